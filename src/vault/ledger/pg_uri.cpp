#include "vault/ledger/pg_uri.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/scope_exit.hpp"

namespace flagvault::vault {
namespace {

// `text` cut at each comma.
std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    items.push_back(text.substr(start, comma - start));
  }
  items.push_back(text.substr(start));
  return items;
}

// Whether `word` is a parameter libpq knows.
bool libpqKeyword(std::string_view word) {
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> names;
    PQconninfoOption* defaults = PQconndefaults();
    for (PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o) {
      names.emplace_back(o->keyword);
    }
    PQconninfoFree(defaults);
    return names;
  }();
  return std::find(keywords.begin(), keywords.end(), word) != keywords.end();
}

// libpq's complaint about a URI, on one line, with every quoted part that is not a parameter
// name or a single character left out: libpq quotes what it could not read, which may be the
// password or the whole URI.
std::string withoutQuotedText(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  std::string out;
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t open = message.find('"', at);
    const std::size_t close = open == message.npos ? message.npos : message.find('"', open + 1);
    if (close == message.npos) {
      out.append(message.substr(at));
      break;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(at, open - at));
    out.append(quoted.size() <= 1 || libpqKeyword(quoted) ? "\"" + std::string(quoted) + "\""
                                                          : std::string("\"...\""));
    at = close + 1;
  }
  for (char& ch : out) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return out;
}

// Parameters whose values libpq checks only as it connects (version 15's sets). Checked here
// so that a mistake in one is a mistake in the settings, not a failed connection.
struct Choices {
  std::string_view keyword;
  std::vector<std::string_view> values;
};
const std::vector<Choices>& checkedChoices() {
  static const std::vector<Choices> choices = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
      {"gssencmode", {"disable", "prefer", "require"}},
      {"channel_binding", {"disable", "prefer", "require"}},
      {"target_session_attrs",
       {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
      {"ssl_min_protocol_version", {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}},
      {"ssl_max_protocol_version", {"", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}},
  };
  return choices;
}

std::string joined(const std::vector<std::string_view>& values) {
  std::string out;
  for (std::string_view v : values) {
    if (v.empty()) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::size_t listLength(std::string_view list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// Each of a comma-separated list of ports is empty (the default) or 1 to 65535.
bool portsReadable(std::string_view ports) {
  for (std::size_t at = 0; at <= ports.size();) {
    std::size_t end = ports.find(',', at);
    if (end == ports.npos) end = ports.size();
    const std::string_view port = ports.substr(at, end - at);
    if (!port.empty()) {
      if (port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) return false;
      const int number = std::stoi(std::string(port));
      if (number < 1 || number > 65535) return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> pgUriProblem(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    std::string reason =
        message != nullptr ? withoutQuotedText(message) : std::string("out of memory");
    PQfreemem(message);
    return reason;
  }
  ScopeExit freeOptions([options] { PQconninfoFree(options); });
  auto value = [options](std::string_view keyword) -> const char* {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (keyword == o->keyword) return o->val;
    }
    return nullptr;
  };
  // The values are not quoted back: a mistyped separator can put the password in one.
  for (const Choices& choice : checkedChoices()) {
    const char* given = value(choice.keyword);
    if (given != nullptr &&
        std::find(choice.values.begin(), choice.values.end(), given) == choice.values.end()) {
      return "invalid " + std::string(choice.keyword) + " value: choose one of " +
             joined(choice.values);
    }
  }
  if (const char* ports = value("port"); ports != nullptr) {
    if (!portsReadable(ports)) return std::string("invalid port number: 1 to 65535");
    const char* hosts = value("host") != nullptr ? value("host") : value("hostaddr");
    const std::size_t hostCount = hosts != nullptr ? listLength(hosts) : 1;
    if (listLength(ports) != 1 && listLength(ports) != hostCount) {
      return "could not match " + std::to_string(listLength(ports)) + " port numbers to " +
             std::to_string(hostCount) + " hosts";
    }
  }
  return std::nullopt;
}

std::vector<PgParams> pgConnectionTargets(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return {};
  PgParams shared;
  std::vector<std::string> hosts, addresses, ports;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "host") {
      hosts = commaList(option->val);
    } else if (keyword == "hostaddr") {
      addresses = commaList(option->val);
    } else if (keyword == "port") {
      ports = commaList(option->val);
    } else {
      shared.emplace_back(option->keyword, option->val);
    }
  }
  PQconninfoFree(options);
  const std::size_t count = std::max(hosts.size(), addresses.size());
  // One host, or lists libpq itself would refuse: the URI goes to libpq as it is.
  if (count < 2 || (!hosts.empty() && hosts.size() != count) ||
      (!addresses.empty() && addresses.size() != count) ||
      (ports.size() > 1 && ports.size() != count)) {
    return {};
  }
  std::vector<PgParams> targets(count, shared);
  for (std::size_t i = 0; i < count; ++i) {
    if (!hosts.empty()) targets[i].emplace_back("host", hosts[i]);
    if (!addresses.empty()) targets[i].emplace_back("hostaddr", addresses[i]);
    if (!ports.empty()) targets[i].emplace_back("port", ports.size() == 1 ? ports[0] : ports[i]);
  }
  return targets;
}

}  // namespace flagvault::vault
