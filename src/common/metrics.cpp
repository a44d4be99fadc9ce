#include "common/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace flagvault::metrics {

// ---- values ----

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::observe(double value) {
  // Few buckets: a linear scan beats a binary search.
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& durationBuckets() {
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                             5,      10};
  return bounds;
}

// ---- text ----

namespace {

// Backslashes and line feeds escaped, and double quotes too when `quotes` (a label value's;
// HELP text keeps them as they are).
std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' && quotes) {
      out += "\\\"";
    } else {
      out += ch;
    }
  }
  return out;
}

const char* typeName(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

// `{a="1",b="2"}` from names and values, with `extra` (already formatted) last; empty when
// there is nothing to write.
std::string labelSet(const std::vector<std::string>& names, const std::vector<std::string>& values,
                     std::string_view extra = {}) {
  if (names.empty() && extra.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    out += escape(values[i], true);
    out += '"';
  }
  if (!extra.empty()) {
    if (!names.empty()) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

void sample(std::string& out, std::string_view name, const std::string& labels, double value) {
  out += name;
  out += labels;
  out += ' ';
  out += formatNumber(value);
  out += '\n';
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escape(value, true); }

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];
  // The shortest text that reads back as the same double: integers stay integers, and bucket
  // bounds read as written (0.0001, not 1e-04) unless the number is very large or small.
  const double size = std::fabs(value);
  const auto format = size == 0 || (size >= 1e-6 && size < 1e15) ? std::chars_format::fixed
                                                                  : std::chars_format::general;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

// ---- families ----

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
               std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)),
      bounds_(std::move(bounds)) {}

void* Family::series(std::initializer_list<std::string_view> values) {
  if (values.size() != labels_.size()) {
    throw std::logic_error("metric " + name_ + ": wrong number of label values");
  }
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key.append(v);
    key.push_back('\0');
  }
  auto pointer = [this](const Series& s) -> void* {
    return type_ == Type::kHistogram ? static_cast<void*>(s.histogram.get())
                                     : static_cast<void*>(s.value.get());
  };
  {
    std::shared_lock lock(mutex_);
    if (auto it = series_.find(key); it != series_.end()) return pointer(it->second);
  }
  Series made;
  made.values.assign(values.begin(), values.end());
  if (type_ == Type::kHistogram) {
    made.histogram = std::make_unique<Histogram>(bounds_);
  } else {
    made.value = std::make_unique<Value>();
  }
  std::unique_lock lock(mutex_);
  auto [it, inserted] = series_.try_emplace(key, std::move(made));
  return pointer(it->second);
}

void Family::render(std::string& out) const {
  std::vector<std::pair<std::vector<std::string>, double>> read;
  collect(read);
  std::shared_lock lock(mutex_);
  if (series_.empty() && read.empty()) return;
  out += "# HELP " + name_ + " " + escape(help_, false) + "\n";
  out += "# TYPE " + name_ + " " + typeName(type_) + "\n";
  for (const auto& [values, value] : read) sample(out, name_, labelSet(labels_, values), value);
  for (const auto& [key, s] : series_) {
    if (type_ != Type::kHistogram) {
      sample(out, name_, labelSet(labels_, s.values), s.value->value());
      continue;
    }
    const Histogram::Snapshot snap = s.histogram->snapshot();
    const std::string bucket = name_ + "_bucket";
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      const std::string le =
          "le=\"" + (i < bounds_.size() ? formatNumber(bounds_[i]) : std::string("+Inf")) + "\"";
      sample(out, bucket, labelSet(labels_, s.values, le),
             static_cast<double>(snap.cumulative[i]));
    }
    const std::string labels = labelSet(labels_, s.values);
    sample(out, name_ + "_sum", labels, snap.sum);
    sample(out, name_ + "_count", labels, static_cast<double>(snap.cumulative.back()));
  }
}

void ReadFamily::add(std::vector<std::string> values, std::function<double()> read) {
  std::lock_guard lock(mutex_);
  sources_.emplace_back(std::move(values), std::move(read));
}

void ReadFamily::collect(std::vector<std::pair<std::vector<std::string>, double>>& out) const {
  std::lock_guard lock(mutex_);
  for (const auto& [values, read] : sources_) out.emplace_back(values, read());
}

// ---- registry ----

template <class F>
F& Registry::family(std::string_view name, std::string_view help, Type type,
                    std::vector<std::string> labels, std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_
             .emplace(std::string(name),
                      std::make_unique<F>(std::string(name), std::string(help), type,
                                          std::move(labels), std::move(bounds)))
             .first;
  }
  F* found = dynamic_cast<F*>(it->second.get());
  if (found == nullptr || found->type() != type) {
    throw std::logic_error("metric " + std::string(name) + ": two types");
  }
  return *found;
}

CounterFamily& Registry::counter(std::string_view name, std::string_view help,
                                 std::vector<std::string> labels) {
  return family<CounterFamily>(name, help, Type::kCounter, std::move(labels));
}

GaugeFamily& Registry::gauge(std::string_view name, std::string_view help,
                             std::vector<std::string> labels) {
  return family<GaugeFamily>(name, help, Type::kGauge, std::move(labels));
}

HistogramFamily& Registry::histogram(std::string_view name, std::string_view help,
                                     std::vector<std::string> labels, std::vector<double> bounds) {
  return family<HistogramFamily>(name, help, Type::kHistogram, std::move(labels),
                                 std::move(bounds));
}

ReadFamily& Registry::read(std::string_view name, std::string_view help, Type type,
                           std::vector<std::string> labels) {
  return family<ReadFamily>(name, help, type, std::move(labels));
}

std::string Registry::render() const {
  std::string out;
  out.reserve(16 * 1024);
  std::lock_guard lock(mutex_);
  for (const auto& [name, family] : families_) family->render(out);
  return out;
}

Registry& registry() {
  static Registry& instance = *new Registry();  // counted into until the process ends
  return instance;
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
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double statField(const std::vector<std::string>& fields, std::size_t number) {
  const std::size_t i = number - 3;
  if (i >= fields.size()) return 0;
  return std::strtod(fields[i].c_str(), nullptr);
}

double bootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void addProcessMetrics(Registry& r) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  r.read("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
         Type::kCounter)
      .add({}, [tick] {
        const auto f = selfStat();
        return (statField(f, 14) + statField(f, 15)) / tick;
      });
  r.read("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge)
      .add({}, [page] { return statField(selfStat(), 24) * page; });
  r.read("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge)
      .add({}, [] { return statField(selfStat(), 23); });
  r.read("process_threads", "Number of OS threads in the process.", Type::kGauge)
      .add({}, [] { return statField(selfStat(), 20); });
  // Read once: the boot time and the process's start do not move.
  const double start = bootTime() + statField(selfStat(), 22) / tick;
  r.read("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
         Type::kGauge)
      .add({}, [start] { return start; });
  r.read("process_open_fds", "Number of open file descriptors.", Type::kGauge)
      .add({}, [] { return openDescriptors(); });
  r.read("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge).add({}, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0.0;
    return static_cast<double>(limit.rlim_cur);
  });
}

}  // namespace flagvault::metrics
