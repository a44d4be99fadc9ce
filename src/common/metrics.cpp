/*
 * Registers labelled metric families by name and turns them into exposition text on request.
 * Counters, gauges and histograms live in the prometheus registry inside Registry, and a
 * SeriesFamily keeps its own map of references into it; a ReadFamily stores callbacks instead and
 * calls them while render() collects. Both kinds are created through Registry::family, which
 * decides what render() will visit. During render() the registry's lock is held, then each
 * ReadFamily's own, so a read callback must not call back into the same registry or family.
 */
#include "common/metrics.hpp"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace flagvault::metrics {

// ---- values ----

Histogram::Snapshot Histogram::snapshot() const {
  const prometheus::ClientMetric metric = histogram_.Collect();
  Snapshot s;
  // The library hands out counts that are already cumulative, the +Inf bucket last: with bounds 1
  // and 5, observing 0.5, 3 and 9 gives 1, 2, 3.
  for (const auto& bucket : metric.histogram.bucket) {
    s.cumulative.push_back(bucket.cumulative_count);
  }
  s.sum = metric.histogram.sample_sum;
  return s;
}

const std::vector<double>& durationBuckets() {
  // Bounds must ascend, as the library requires. The static is built once, even under concurrent
  // first calls, so the returned reference stays valid until exit.
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                             5,      10};
  return bounds;
}

namespace {

// HELP text with its backslashes and line feeds escaped, which the library's serializer leaves
// as they are (it escapes label values only).
std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A raw line feed would end the HELP line early, and escaping the backslash too keeps a
    // literal backslash followed by n distinct from an escaped line feed.
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// The library writes a series' labels in name order and a family's series in the order of a
// hash table: the labels go back to the family's order, and the series in the order of their
// values.
void arrange(const std::vector<std::string>& names, std::vector<prometheus::ClientMetric>& series) {
  // For names {status, route} the library yields route, status; this loop puts status first again.
  // A label that is not in `names` is dropped, and a name the series lacks is skipped.
  for (prometheus::ClientMetric& s : series) {
    std::vector<prometheus::ClientMetric::Label> ordered;
    ordered.reserve(s.label.size());
    for (const std::string& name : names) {
      auto it = std::find_if(s.label.begin(), s.label.end(),
                             [&](const auto& label) { return label.name == name; });
      if (it != s.label.end()) ordered.push_back(std::move(*it));
    }
    s.label = std::move(ordered);
  }
  // Must follow the reordering, because labels are compared position by position. Values compare
  // as text, so "10" sorts before "9".
  std::stable_sort(series.begin(), series.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
        [](const auto& x, const auto& y) { return x.value < y.value; });
  });
}

}  // namespace

// ---- families ----

template <class T, class P>
SeriesFamily<T, P>::SeriesFamily(prometheus::Family<P>& family, std::string name, Type type,
                                 std::vector<std::string> labels, std::vector<double> bounds)
    : Family(std::move(name), type, std::move(labels)), family_(family),
      bounds_(std::move(bounds)) {}

// Looks the series up under the shared lock and takes the exclusive one only to create it. The
// returned reference stays valid as long as the family, since map nodes do not move and nothing is
// erased.
template <class T, class P>
T& SeriesFamily<T, P>::with(std::initializer_list<std::string_view> values) {
  if (values.size() != labels_.size()) {
    throw std::logic_error("metric " + name_ + ": wrong number of label values");
  }
  // Reused by later calls on the same thread, so a lookup normally allocates nothing once the
  // buffer has grown.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key.append(v);
    // Ending each value keeps {"ab", "c"} and {"a", "bc"} apart, which plain joining would not.
    key.push_back('\0');
  }
  {
    std::shared_lock lock(mutex_);
    if (auto it = series_.find(key); it != series_.end()) return it->second;
  }
  prometheus::Labels labels;
  auto name = labels_.begin();
  // Pairs names with values by position; the size check above keeps `name` within labels_.
  for (std::string_view v : values) labels.emplace(*name++, v);
  std::unique_lock lock(mutex_);
  // Another thread may have created the series between the release of the shared lock and this
  // one, so look again.
  if (auto it = series_.find(key); it != series_.end()) return it->second;
  P* made;
  // Chosen at compile time because only the histogram's Add takes bounds.
  if constexpr (std::is_same_v<P, prometheus::Histogram>) {
    made = &family_.Add(labels, bounds_);
  } else {
    made = &family_.Add(labels);
  }
  return series_.try_emplace(key, *made).first->second;
}

// The member templates are defined in this source file, so other translation units link against
// these three instantiations; a further kind of series needs its own line here.
template class SeriesFamily<Counter, prometheus::Counter>;
template class SeriesFamily<Gauge, prometheus::Gauge>;
template class SeriesFamily<Histogram, prometheus::Histogram>;

ReadFamily::ReadFamily(std::string name, std::string help, Type type,
                       std::vector<std::string> labels)
    : Family(std::move(name), type, std::move(labels)), help_(escapeHelp(help)) {
  // Each source returns a single number, which cannot fill a histogram's buckets.
  if (type == Type::kHistogram) throw std::logic_error("metric " + name_ + ": a read histogram");
}

// Values follow the order of the label names. The callback is kept as long as the family and may
// run on whichever thread renders, so what it captures must live that long and tolerate that.
void ReadFamily::add(std::vector<std::string> values, std::function<double()> read) {
  if (values.size() != labels_.size()) {
    throw std::logic_error("metric " + name_ + ": wrong number of label values");
  }
  std::lock_guard lock(mutex_);
  sources_.emplace_back(std::move(values), std::move(read));
}

std::vector<prometheus::MetricFamily> ReadFamily::Collect() const {
  std::lock_guard lock(mutex_);
  if (sources_.empty()) return {};
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type =
      type_ == Type::kCounter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
  // Callbacks run under mutex_, so a slow one delays add() and the whole rendering. Indexing
  // `values` by label is in range because add() checked the size.
  for (const auto& [values, read] : sources_) {
    prometheus::ClientMetric& sample = family.metric.emplace_back();
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      sample.label.push_back({labels_[i], values[i]});
    }
    (type_ == Type::kCounter ? sample.counter.value : sample.gauge.value) = read();
  }
  std::vector<prometheus::MetricFamily> out;
  out.push_back(std::move(family));
  return out;
}

// ---- registry ----

Registry::Registry() : collectables_{&counted_} {}

// Finds or creates under one lock, so two racing first calls get the same family. `make` runs with
// the lock held and must not use this Registry; if it throws, nothing is registered.
template <class F, class Make>
F& Registry::family(std::string_view name, Type type, Make make) {
  std::lock_guard lock(mutex_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), make()).first;
    if constexpr (std::is_same_v<F, ReadFamily>) {
      // Families made by counted() are already reached through counted_, so only read families get
      // an entry. The pointer stays good because families_ owns the object and never erases it.
      collectables_.push_back(static_cast<ReadFamily*>(it->second.get()));  // beside counted_
    }
  }
  // Both tests are needed: a ReadFamily and a CounterFamily can share Type::kCounter, and a
  // ReadFamily can be either a counter or a gauge.
  F* found = dynamic_cast<F*>(it->second.get());
  if (found == nullptr || found->type() != type) {
    throw std::logic_error("metric " + std::string(name) + ": two types");
  }
  return *found;
}

template <class F, class Builder>
F& Registry::counted(Builder builder, std::string_view name, std::string_view help, Type type,
                     std::vector<std::string> labels, std::vector<double> bounds) {
  // Capturing by reference and moving out is fine here: family() runs the lambda at most once,
  // before returning. For an existing name it does not run, and the help, labels and bounds passed
  // are ignored.
  return family<F>(name, type, [&] {
    auto& made = builder.Name(std::string(name)).Help(escapeHelp(help)).Register(counted_);
    return std::make_unique<F>(made, std::string(name), type, std::move(labels),
                               std::move(bounds));
  });
}

CounterFamily& Registry::counter(std::string_view name, std::string_view help,
                                 std::vector<std::string> labels) {
  return counted<CounterFamily>(prometheus::BuildCounter(), name, help, Type::kCounter,
                                std::move(labels));
}

GaugeFamily& Registry::gauge(std::string_view name, std::string_view help,
                             std::vector<std::string> labels) {
  return counted<GaugeFamily>(prometheus::BuildGauge(), name, help, Type::kGauge,
                              std::move(labels));
}

HistogramFamily& Registry::histogram(std::string_view name, std::string_view help,
                                     std::vector<std::string> labels, std::vector<double> bounds) {
  return counted<HistogramFamily>(prometheus::BuildHistogram(), name, help, Type::kHistogram,
                                  std::move(labels), std::move(bounds));
}

ReadFamily& Registry::read(std::string_view name, std::string_view help, Type type,
                           std::vector<std::string> labels) {
  return family<ReadFamily>(name, type, [&] {
    // The help goes in unescaped, since the ReadFamily constructor escapes it; escaping here as
    // well would double the backslashes.
    return std::make_unique<ReadFamily>(std::string(name), std::string(help), type,
                                        std::move(labels));
  });
}

std::string Registry::render() const {
  std::vector<prometheus::MetricFamily> families;
  {
    std::lock_guard lock(mutex_);
    for (const prometheus::Collectable* collectable : collectables_) {
      for (prometheus::MetricFamily& f : collectable->Collect()) {
        // A family without samples would otherwise leave at most a bare heading in the text.
        if (f.metric.empty()) continue;
        if (auto it = families_.find(f.name); it != families_.end()) {
          arrange(it->second->labels(), f.metric);
        }
        families.push_back(std::move(f));
      }
    }
  }
  // Merges the library's families and the read ones into one name order. The lock is already
  // released, as `families` holds copies.
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return prometheus::TextSerializer().Serialize(families);
}

// ---- process ----

namespace {

// The fields of /proc/self/stat after the command name, numbered as proc(5) numbers them
// (field 3, the state, first). Empty when it cannot be read.
std::vector<std::string> selfStat() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::size_t close = text.rfind(')');
  // Also the path for an unreadable file, whose text is empty; statField then answers 0 for each
  // field.
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double statField(const std::vector<std::string>& fields, std::size_t number) {
  // Field 3 sits at index 0, so field 14 is at index 11. A number below 3 wraps to a huge index
  // and gives 0, like a missing field.
  const std::size_t i = number - 3;
  if (i >= fields.size()) return 0;
  return std::strtod(fields[i].c_str(), nullptr);
}

double bootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    // The value starts after the six characters of "btime " and is in seconds since the epoch.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing also shows the one opendir
    // took, so 4 are counted and 3 returned.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

// A second call on the same registry would find the same families and add a second source to each,
// duplicating the samples.
void addProcessMetrics(Registry& r) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  r.read("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
         Type::kCounter)
      .add({}, [tick] {
        const auto f = selfStat();
        // Both fields come from one read of the file and are in clock ticks: 250 + 50 ticks at 100
        // per second make 3 seconds.
        return (statField(f, 14) + statField(f, 15)) / tick;
      });
  // Field 24 counts pages, hence the multiplication, while field 23 below is already in bytes.
  r.read("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge)
      .add({}, [page] { return statField(selfStat(), 24) * page; });
  r.read("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge)
      .add({}, [] { return statField(selfStat(), 23); });
  r.read("process_threads", "Number of OS threads in the process.", Type::kGauge)
      .add({}, [] { return statField(selfStat(), 20); });
  // Read once: the boot time and the process's start do not move.
  const double start = bootTime() + statField(selfStat(), 22) / tick;
  // Field 22 is in ticks since boot: a boot time of 1700000000 and 12345 ticks at 100 per second
  // give 1700000123.45.
  r.read("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
         Type::kGauge)
      .add({}, [start] { return start; });
  r.read("process_open_fds", "Number of open file descriptors.", Type::kGauge)
      .add({}, [] { return openDescriptors(); });
  r.read("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge).add({}, [] {
    rlimit limit{};
    // No limit is reported as 0, the same as a failed call. The literal is 0.0 because both
    // returns must have type double for the lambda's type to be deduced.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0.0;
    return static_cast<double>(limit.rlim_cur);
  });
}

}  // namespace flagvault::metrics
