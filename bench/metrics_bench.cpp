// Cost of counting: one counter increment, one gauge move, one histogram observation (each on a
// series the caller holds), a labelled lookup followed by an increment as the engine counts a
// request, and a scrape of a registry the size of the service's. The threaded runs share one
// series between the threads, as the event loops do. Absolute times on a shared machine mean
// little; compare runs made side by side.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "common/metrics.hpp"

namespace {

using flagvault::metrics::Registry;

// Request durations of a fast path: most land in the first buckets, a few further out.
constexpr std::array<double, 8> kSeconds = {0.00004, 0.00012, 0.0003, 0.00007,
                                            0.0009,  0.00002, 0.004,  0.00015};

Registry& shared() {
  static Registry& r = *new Registry();
  return r;
}

void BM_CounterAdd(benchmark::State& state) {
  auto& counter = shared().counter("b_counter_total", "B.").with({});
  for (auto _ : state) counter.add();
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(2);

void BM_GaugeAddAndBack(benchmark::State& state) {
  auto& gauge = shared().gauge("b_gauge", "B.").with({});
  for (auto _ : state) {
    gauge.add(1);
    gauge.add(-1);
  }
}
BENCHMARK(BM_GaugeAddAndBack)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  auto& histogram = shared().histogram("b_seconds", "B.", {}).with({});
  std::size_t i = 0;
  for (auto _ : state) histogram.observe(kSeconds[i++ % kSeconds.size()]);
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

// As the engine counts an answered request: the series found by its labels, then counted.
void BM_RequestCounted(benchmark::State& state) {
  auto& requests = shared().counter("b_requests_total", "B.", {"route", "method", "status"});
  auto& durations = shared().histogram("b_request_seconds", "B.", {"route"});
  const std::string status = "401";
  std::size_t i = 0;
  for (auto _ : state) {
    requests.with({"/GetFlags", "GET", status}).add();
    durations.with({"/GetFlags"}).observe(kSeconds[i++ % kSeconds.size()]);
  }
}
BENCHMARK(BM_RequestCounted)->Threads(1)->Threads(2);

// A scrape of about the service's families: requests by route and status, their durations, a
// few gauges and the process families.
void BM_Render(benchmark::State& state) {
  Registry r;
  auto& requests = r.counter("b_requests_total", "B.", {"route", "method", "status"});
  auto& durations = r.histogram("b_request_seconds", "B.", {"route"});
  for (const char* route : {"/", "/GetFlags", "/MakeFlag", "other"}) {
    for (const char* status : {"200", "401", "404", "500"}) {
      requests.with({route, "GET", status}).add();
    }
    durations.with({route}).observe(0.001);
  }
  r.gauge("b_open", "B.").with({}).add();
  flagvault::metrics::addProcessMetrics(r);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += r.render().size();
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
