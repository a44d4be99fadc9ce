#pragma once
// The process's metrics, in Prometheus' text exposition format: counters, gauges and
// histograms in labelled families, kept in one registry that every part of the service counts
// into and that the metrics listener renders. Counting is a few relaxed atomic operations; a
// family finds its labelled series under a shared lock, so hot paths keep the reference.
//
// Label values must come from small closed sets (routes, statuses, kernels): a series is never
// dropped. Nothing that a client chooses freely, and nothing secret, may become a label value.
//
// Thread safety: everything may be used from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace flagvault::metrics {

// A value that only grows (counter) or moves both ways (gauge).
class Value {
 public:
  void add(double amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

using Counter = Value;
using Gauge = Value;

// Observations counted into buckets by upper bound, with their sum.
class Histogram {
 public:
  // `bounds`: increasing upper bounds; +Inf is implied.
  explicit Histogram(const std::vector<double>& bounds);
  void observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double>& bounds_;  // the family's, which outlives its series
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Buckets for durations from a tenth of a millisecond to ten seconds.
const std::vector<double>& durationBuckets();

enum class Type { kCounter, kGauge, kHistogram };

class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
         std::vector<double> bounds = {});
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  Type type() const { return type_; }
  // Appends the family's HELP, TYPE and sample lines; nothing while it has no series.
  void render(std::string& out) const;

 protected:
  // Samples that are computed when rendered rather than counted: label values, value.
  virtual void collect(std::vector<std::pair<std::vector<std::string>, double>>&) const {}

  // The series for `values` (one per label name), made on first use. May throw
  // std::bad_alloc.
  void* series(std::initializer_list<std::string_view> values);

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;

 private:
  struct Series {
    std::vector<std::string> values;
    std::unique_ptr<Value> value;          // counters and gauges
    std::unique_ptr<Histogram> histogram;  // histograms
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Series, std::less<>> series_;  // by the values joined with '\0'
};

// Counters, gauges or histograms (T: Counter or Gauge, which are one type, or Histogram),
// counted where they happen.
template <class T>
class SeriesFamily final : public Family {
 public:
  using Family::Family;
  T& with(std::initializer_list<std::string_view> values) {
    return *static_cast<T*>(series(values));
  }
};

using CounterFamily = SeriesFamily<Counter>;
using GaugeFamily = SeriesFamily<Gauge>;
using HistogramFamily = SeriesFamily<Histogram>;

// A gauge or counter whose samples are read when rendered (the process's memory, a pool's
// size): each source gives its label values and a function that reads the value.
class ReadFamily final : public Family {
 public:
  using Family::Family;
  void add(std::vector<std::string> values, std::function<double()> read);

 protected:
  void collect(std::vector<std::pair<std::vector<std::string>, double>>& out) const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::vector<std::string>, std::function<double()>>> sources_;
};

class Registry {
 public:
  // Each returns the family of that name, made by the first call; later calls must agree
  // on its type, labels and buckets.
  CounterFamily& counter(std::string_view name, std::string_view help,
                         std::vector<std::string> labels = {});
  GaugeFamily& gauge(std::string_view name, std::string_view help,
                     std::vector<std::string> labels = {});
  HistogramFamily& histogram(std::string_view name, std::string_view help,
                             std::vector<std::string> labels,
                             std::vector<double> bounds = durationBuckets());
  ReadFamily& read(std::string_view name, std::string_view help, Type type,
                   std::vector<std::string> labels = {});

  // Every family, in name order, in the text exposition format.
  std::string render() const;

 private:
  template <class F>
  F& family(std::string_view name, std::string_view help, Type type,
            std::vector<std::string> labels, std::vector<double> bounds = {});

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

// The process's registry. Lives as long as the process.
Registry& registry();

// The content type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds the standard process_* families (CPU time, memory, descriptors, threads, start time),
// read from /proc when rendered. Once per registry.
void addProcessMetrics(Registry& registry);

// A label value or number as the format writes it (exposed for the tests).
std::string escapeLabelValue(std::string_view value);
std::string formatNumber(double value);

}  // namespace flagvault::metrics
