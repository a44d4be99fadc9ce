/*
 * Drives a metrics registry through its public calls and checks what comes out. The text tests
 * fill a registry of their own and compare render() with the complete expected text, so family
 * order, series order, escaping and the last line break all count. The other two check that
 * conflicting use throws and that counts made by several threads during renders all arrive.
 */
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace flagvault::metrics {
namespace {

// Numbers as prometheus-cpp's serializer writes them: integers and bucket bounds as written,
// other values in 16 significant digits (0.1 + 0.2 loses its 17th), NaN as "Nan". Prometheus
// reads each of them.
TEST(MetricsText, NumbersAsTheSerializerWritesThem) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {1, "1"},         {42, "42"},         {-3, "-3"},
      {0.0001, "0.0001"}, {2.5, "2.5"},     {0.1 + 0.2, "0.3"}, {1e6, "1000000"},
      {1e-9, "1e-09"},    {1e20, "1e+20"},  {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "Nan"},
  };
  for (const auto& [value, text] : cases) {
    Registry r;
    // C++17 does not let a lambda capture a structured binding by name, so the init-capture copies
    // the number. A registry per case keeps the text to one family with one series.
    r.read("t_value", "V.", Type::kGauge).add({}, [value = value] { return value; });
    EXPECT_EQ(r.render(), std::string("# HELP t_value V.\n# TYPE t_value gauge\nt_value ") +
                              text + "\n")
        << value;
  }
}

TEST(MetricsText, LabelValuesAreEscaped) {
  Registry r;
  auto& family = r.counter("t_total", "T.", {"path"});
  family.with({"plain /GetFlags"}).add();
  // Added second but rendered first: series sort by label value, not by insertion, and `a` comes
  // before `p`.
  family.with({"a\"b\\c\nd"}).add();
  EXPECT_EQ(r.render(),
            "# HELP t_total T.\n"
            "# TYPE t_total counter\n"
            "t_total{path=\"a\\\"b\\\\c\\nd\"} 1\n"
            "t_total{path=\"plain /GetFlags\"} 1\n");
}

TEST(MetricsText, FamiliesRenderInNameOrderWithTheirSeries) {
  Registry r;
  auto& requests = r.counter("t_requests_total", "Requests.\nSecond line", {"route", "status"});
  requests.with({"/b", "200"}).add();
  requests.with({"/a", "404"}).add(2);
  requests.with({"/b", "200"}).add();
  r.gauge("t_open", "Open now.").with({}).add(-1);
  // With labels but no series yet, the family leaves no HELP or TYPE line in the text.
  r.counter("t_unused_total", "Never counted.", {"x"});
  EXPECT_EQ(r.render(),
            "# HELP t_open Open now.\n"
            "# TYPE t_open gauge\n"
            "t_open -1\n"
            "# HELP t_requests_total Requests.\\nSecond line\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",status=\"404\"} 2\n"
            "t_requests_total{route=\"/b\",status=\"200\"} 2\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  Histogram& h = r.histogram("t_seconds", "Durations.", {"kind"}, {0.1, 1}).with({"x"});
  // 0.05 and 0.1 land in the first bucket (2), 0.5 in the second (3 with those before it), and 3.0
  // only under +Inf (4).
  for (double v : {0.05, 0.1, 0.5, 3.0}) h.observe(v);
  // The serializer writes a series' count and sum before its buckets.
  EXPECT_EQ(r.render(),
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_count{kind=\"x\"} 4\n"
            "t_seconds_sum{kind=\"x\"} 3.65\n"
            "t_seconds_bucket{kind=\"x\",le=\"0.1\"} 2\n"  // a bound is inclusive
            "t_seconds_bucket{kind=\"x\",le=\"1\"} 3\n"
            "t_seconds_bucket{kind=\"x\",le=\"+Inf\"} 4\n");
}

TEST(MetricsText, ReadFamiliesAreReadWhenRendered) {
  Registry r;
  double pool = 3;
  // The lambda holds `pool` by reference, so the variable has to outlive the render; a value taken
  // at registration would print 3.
  r.read("t_pool", "Pool.", Type::kGauge, {"ledger"}).add({"file"}, [&] { return pool; });
  pool = 5;
  EXPECT_EQ(r.render(), "# HELP t_pool Pool.\n# TYPE t_pool gauge\nt_pool{ledger=\"file\"} 5\n");
}

TEST(MetricsFamily, MisuseIsRefused) {
  Registry r;
  auto& family = r.counter("t_total", "T.", {"a", "b"});
  EXPECT_THROW(family.with({"only one"}), std::logic_error);
  EXPECT_THROW(r.gauge("t_total", "Same name, other type."), std::logic_error);
  // Name and type decide the match: another help text and absent labels do not make a new family.
  EXPECT_EQ(&r.counter("t_total", "Again."), &family);
}

TEST(MetricsConcurrent, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& counter = r.counter("t_total", "T.", {"who"});
  auto& histogram = r.histogram("t_seconds", "T.", {}, {0.5});
  // Set to the thread count before any thread starts, so the scrape loop cannot see zero early.
  std::atomic<int> running = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        counter.with({t % 2 ? "odd" : "even"}).add();
        // Both values are multiples of 0.25, exact in a double, so the sum does not depend on the
        // order of the threads: 40000 x 0.25 + 40000 x 1.0 = 50000.
        histogram.with({}).observe(i % 2 ? 1.0 : 0.25);
      }
      running.fetch_sub(1);
    });
  }
  // Scrapes while the threads count, until the last of them is done.
  std::string text;
  do {
    text = r.render();
  } while (running.load() > 0);
  for (std::thread& t : threads) t.join();
  // The loop's last scrape may have begun before the final counts; after the joins the text must
  // hold all 4 x 20000.
  text = r.render();
  EXPECT_NE(text.find("\nt_seconds_count 80000\n"), std::string::npos) << text;
  EXPECT_EQ(counter.with({"even"}).value(), 40000);
  EXPECT_EQ(counter.with({"odd"}).value(), 40000);
  const Histogram::Snapshot s = histogram.with({}).snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{40000, 80000}));
  EXPECT_EQ(s.sum, 40000 * 1.25);
}

}  // namespace
}  // namespace flagvault::metrics
