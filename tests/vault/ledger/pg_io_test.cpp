/*
 * Checks that pgDefaultWording turns a connection error in libpq's verbose form into the default
 * wording and a separate SQLSTATE. Every case pairs a verbose text with the text and code expected
 * from it, and one loop compares both. The function works on strings alone, so no server is
 * needed. One text may hold several refusals, one for each attempt, and their labels may be in any
 * language.
 */
#include "vault/ledger/pg_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flagvault::vault {
namespace {

// Messages as libpq 15 words them with PQERRORS_VERBOSE (the first case seen on this machine),
// against the default wording and the code.
TEST(PgDefaultWordingTest, TakesOutTheCodeAndTheLocationOfEachRefusal) {
  // libpq puts this before the server's words, so a refusal's severity and code stand in the
  // middle of a line, after a prefix with a colon of its own.
  const std::string kAt = "connection to server on socket \"/tmp/s/.s.PGSQL.5432\" failed: ";
  struct Case {
    const char* name;
    std::string verbose;
    std::string text;
    std::string sqlstate;
  };
  // In the first case "FATAL:  57P03: the database" becomes "FATAL:  the database": the code goes
  // with its colon and one blank, and the location line goes with its newline. The Russian case
  // has neither FATAL nor LOCATION, so matching must rest on the shape of a line, not its label.
  // With two refusals both are cleaned, but the code is the last one's, 3D000 and not 28000. The
  // DETAIL and HINT lines that imitate a code and a location must survive.
  const Case cases[] = {
      {"shutting down", kAt + "FATAL:  57P03: the database system is shutting down\n"
                              "LOCATION:  ProcessStartupPacket, postmaster.c:2432\n",
       kAt + "FATAL:  the database system is shutting down\n", "57P03"},
      {"in German, with a detail",
       kAt + "FATAL:  57P03: das Datenbanksystem nimmt keine Verbindungen an\n"
             "DETAIL:  Hot-Standby-Modus ist deaktiviert.\n"
             "LOCATION:  ProcessStartupPacket, postmaster.c:2426\n",
       kAt + "FATAL:  das Datenbanksystem nimmt keine Verbindungen an\n"
             "DETAIL:  Hot-Standby-Modus ist deaktiviert.\n",
       "57P03"},
      {"labels in another language, a severity too",
       kAt + "ВАЖНО:  28P01: пользователь \"x\" не прошёл проверку подлинности (по паролю)\n"
             "ПОЛОЖЕНИЕ:  auth_failed, auth.c:334\n",
       kAt + "ВАЖНО:  пользователь \"x\" не прошёл проверку подлинности (по паролю)\n", "28P01"},
      {"libpq's own words after the refusal stay",
       kAt + "FATAL:  28P01: password authentication failed for user \"x\"\n"
             "LOCATION:  auth_failed, auth.c:334\n"
             "password retrieved from file \"/root/.pgpass\"\n",
       kAt + "FATAL:  password authentication failed for user \"x\"\n"
             "password retrieved from file \"/root/.pgpass\"\n",
       "28P01"},
      {"the last refusal's code",
       kAt + "FATAL:  28000: no pg_hba.conf entry for host \"h\", user \"u\", SSL encryption\n"
             "LOCATION:  ClientAuthentication, auth.c:542\n" +
           kAt + "FATAL:  3D000: database \"d\" does not exist\n"
                 "LOCATION:  InitPostgres, postinit.c:948\n",
       kAt + "FATAL:  no pg_hba.conf entry for host \"h\", user \"u\", SSL encryption\n" + kAt +
           "FATAL:  database \"d\" does not exist\n",
       "3D000"},
      {"an address refused, then a refusal",
       "connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: "
       "FATAL:  53300: sorry, too many clients already\n"
       "LOCATION:  InitProcess, proc.c:357\n",
       "connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: "
       "FATAL:  sorry, too many clients already\n",
       "53300"},
      {"a detail that looks like a code or a location is the detail's",
       kAt + "FATAL:  57P03: not now\nDETAIL:  see:  ABCDE: here\nHINT:  try, later:5\n"
             "LOCATION:  f, x.c:1\n",
       kAt + "FATAL:  not now\nDETAIL:  see:  ABCDE: here\nHINT:  try, later:5\n", "57P03"},
      {"no server spoke",
       kAt + "No such file or directory\n"
             "\tIs the server running locally and accepting connections on that socket?\n",
       kAt + "No such file or directory\n"
             "\tIs the server running locally and accepting connections on that socket?\n",
       ""},
      {"timed out", kAt + "timeout expired\n", kAt + "timeout expired\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PgWording wording = pgDefaultWording(c.verbose);
    // The whole text is compared, newlines included. Where no server answered, it must come back
    // unchanged and the code must be empty.
    EXPECT_EQ(wording.text, c.text);
    EXPECT_EQ(wording.sqlstate, c.sqlstate);
  }
}

}  // namespace
}  // namespace flagvault::vault
