#pragma once
// The process's metrics on prometheus-cpp's core library: counters, gauges and histograms in
// labelled families, kept in one registry that main() makes and hands to every part that
// counts, and that the metrics listener renders in Prometheus' text exposition format with the
// library's serializer. Counting is the library's (a few atomic operations; a histogram's under a lock of
// its series). A family finds its labelled series in a map of its own under a shared lock (the
// library's lookup builds a label map and a fresh metric on every call), so hot paths keep the
// reference.
//
// Label values must come from small closed sets (routes, statuses, kernels): a series is never
// dropped. Nothing that a client chooses freely, and nothing secret, may become a label value.
//
// Thread safety: everything may be used from any thread.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace flagvault::metrics {

// A value that only grows (P: prometheus::Counter) or moves both ways (prometheus::Gauge).
template <class P>
class Value {
 public:
  explicit Value(P& value) : value_(value) {}
  void add(double amount = 1) { value_.Increment(amount); }
  void set(double value)
    requires std::is_same_v<P, prometheus::Gauge>
  {
    value_.Set(value);
  }
  double value() const { return value_.Value(); }

 private:
  P& value_;
};

using Counter = Value<prometheus::Counter>;
using Gauge = Value<prometheus::Gauge>;

// Observations counted into buckets by upper bound (inclusive), with their sum.
class Histogram {
 public:
  explicit Histogram(prometheus::Histogram& histogram) : histogram_(histogram) {}
  void observe(double value) { histogram_.Observe(value); }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  prometheus::Histogram& histogram_;
};

// Buckets for durations from a tenth of a millisecond to ten seconds.
const std::vector<double>& durationBuckets();

enum class Type { kCounter, kGauge, kHistogram };

class Family {
 public:
  Family(std::string name, Type type, std::vector<std::string> labels)
      : name_(std::move(name)), type_(type), labels_(std::move(labels)) {}
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  Type type() const { return type_; }
  // The label names, in the order the samples write them.
  const std::vector<std::string>& labels() const { return labels_; }

 protected:
  const std::string name_;
  const Type type_;
  const std::vector<std::string> labels_;
};

// Counters, gauges or histograms (T), counted where they happen, in a family of the library's
// (P).
template <class T, class P>
class SeriesFamily final : public Family {
 public:
  SeriesFamily(prometheus::Family<P>& family, std::string name, Type type,
               std::vector<std::string> labels, std::vector<double> bounds);

  // The series for `values` (one per label name), made on first use: only then does the family
  // appear in the text. May throw std::bad_alloc.
  T& with(std::initializer_list<std::string_view> values);

 private:
  prometheus::Family<P>& family_;
  const std::vector<double> bounds_;  // histograms'
  std::shared_mutex mutex_;
  std::map<std::string, T, std::less<>> series_;  // by the values joined with '\0'
};

using CounterFamily = SeriesFamily<Counter, prometheus::Counter>;
using GaugeFamily = SeriesFamily<Gauge, prometheus::Gauge>;
using HistogramFamily = SeriesFamily<Histogram, prometheus::Histogram>;

// A gauge or counter whose samples are read when rendered (the process's memory, a pool's
// size): each source gives its label values and a function that reads the value. Collected
// beside the library's registry; a family without sources writes nothing.
class ReadFamily final : public Family, public prometheus::Collectable {
 public:
  ReadFamily(std::string name, std::string help, Type type, std::vector<std::string> labels);
  void add(std::vector<std::string> values, std::function<double()> read);
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string help_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::vector<std::string>, std::function<double()>>> sources_;
};

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each returns the family of that name, made by the first call; later calls must agree
  // on its type (a disagreement throws std::logic_error) and are taken to agree on the rest.
  CounterFamily& counter(std::string_view name, std::string_view help,
                         std::vector<std::string> labels = {});
  GaugeFamily& gauge(std::string_view name, std::string_view help,
                     std::vector<std::string> labels = {});
  HistogramFamily& histogram(std::string_view name, std::string_view help,
                             std::vector<std::string> labels,
                             std::vector<double> bounds = durationBuckets());
  ReadFamily& read(std::string_view name, std::string_view help, Type type,
                   std::vector<std::string> labels = {});

  // Every family with a series, in name order, its series in the order of their label values,
  // in the text exposition format.
  std::string render() const;

 private:
  template <class F, class Make>
  F& family(std::string_view name, Type type, Make make);
  template <class F, class Builder>
  F& counted(Builder builder, std::string_view name, std::string_view help, Type type,
             std::vector<std::string> labels, std::vector<double> bounds = {});

  prometheus::Registry counted_;  // the counters, gauges and histograms
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
  std::vector<const prometheus::Collectable*> collectables_;  // counted_, then each ReadFamily
};

// The content type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds the standard process_* families (CPU time, memory, descriptors, threads, start time),
// read from /proc when rendered. Once per registry.
void addProcessMetrics(Registry& registry);

}  // namespace flagvault::metrics
