/*
 * Implements the metric types, the registry and its text exposition. Registration methods validate
 * names under the registry lock, wrap each family in an Entry and append it to entries_, whose
 * order Expose keeps; the returned family pointer stays owned by the registry. Expose walks
 * entries_ under the registry lock and each family under its own lock, writing HELP and TYPE lines
 * and one sample line per series. Histograms expand into cumulative _bucket lines plus _sum and
 * _count, and collectors are asked for their samples at scrape time.
 */
#include "kube/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace kube::metrics {

void Counter::Inc(double v) {
  if (v < 0) return;  // counters never go down
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Gauge::Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }

// Normalizes the bounds: sorted, duplicates removed, and a trailing +Inf dropped because the +Inf
// bucket is always the extra last slot of counts_. Example: {1, 0.5, 1, +Inf} becomes {0.5, 1},
// with three counters.
Histogram::Histogram(std::vector<double> buckets) : buckets_(std::move(buckets)) {
  std::sort(buckets_.begin(), buckets_.end());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
  if (!buckets_.empty() && std::isinf(buckets_.back()) && buckets_.back() > 0) buckets_.pop_back();
  counts_.assign(buckets_.size() + 1, 0);
}

void Histogram::Observe(double v) {
  // lower_bound finds the first bound >= v, so a value equal to a bound counts in that bucket and
  // a value above every bound lands in the last (+Inf) slot. With bounds {0.1, 0.5}, 0.1 goes to
  // index 0, 0.3 to 1 and 2 to 2. The search runs before locking because buckets_ does not change
  // after construction.
  const auto idx = static_cast<std::size_t>(std::lower_bound(buckets_.begin(), buckets_.end(), v) - buckets_.begin());
  std::lock_guard lock(mu_);
  ++counts_[idx];
  sum_ += v;
  ++count_;
}

// Turns per-bucket counts into running totals under the lock, so one snapshot is consistent.
// Counts {1, 0, 2} give cumulative {1, 1, 3}, and the last entry equals count.
Histogram::Snapshot Histogram::Get() const {
  Snapshot s;
  std::lock_guard lock(mu_);
  s.cumulative.resize(counts_.size());
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    acc += counts_[i];
    s.cumulative[i] = acc;
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// The inputs are not checked: a count of zero or less yields an empty list. A factor at or below 1
// gives non-increasing values, which Histogram then sorts and deduplicates. Example: (1, 2, 4)
// gives {1, 2, 4, 8}.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start *= factor;
  }
  return out;
}

// The first character must be a letter, '_' or ':'; digits are accepted only after it. "a1"
// passes, while "1a" and "a-b" fail.
bool IsValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Same as metric names but without ':', and any name starting with "__" is refused.
bool IsValidLabelName(std::string_view s) {
  if (s.empty() || s.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string EscapeHelp(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

// std::to_chars without a format gives the shortest text that reads back to the same double, so
// 0.1 prints as "0.1" and 3 as "3".
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Runs with mu_ already held by the caller. It checks the name, then each label for validity and
// uniqueness, then scans entries_ for the name, so a collector and a family can never share a
// name.
support::Status Registry::Check(const std::string& name, const std::vector<std::string>& labels) const {
  if (!IsValidMetricName(name)) return support::Fail("invalid metric name \"" + name + "\"");
  std::set<std::string> seen;
  for (const auto& l : labels) {
    if (!IsValidLabelName(l)) return support::Fail("metric " + name + ": invalid label name \"" + l + "\"");
    if (!seen.insert(l).second) return support::Fail("metric " + name + ": duplicate label name \"" + l + "\"");
  }
  for (const auto& e : entries_) {
    if (e->name == name) return support::Fail("duplicate metrics collector registration attempted: " + name);
  }
  return support::Ok();
}

Registry::Entry* Registry::Find(const std::string& name) {
  for (auto& e : entries_) {
    if (e->name == name) return e.get();
  }
  return nullptr;
}

support::Result<CounterFamily*> Registry::AddCounter(std::string name, std::string help,
                                                     std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(Check(name, labels));
  auto e = std::make_unique<Entry>();
  e->counter = std::make_unique<CounterFamily>(labels, [] { return std::make_unique<Counter>(); });
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = Type::kCounter;
  e->labels = std::move(labels);
  CounterFamily* out = e->counter.get();
  entries_.push_back(std::move(e));
  return out;
}

support::Result<GaugeFamily*> Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(Check(name, labels));
  auto e = std::make_unique<Entry>();
  e->gauge = std::make_unique<GaugeFamily>(labels, [] { return std::make_unique<Gauge>(); });
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = Type::kGauge;
  e->labels = std::move(labels);
  GaugeFamily* out = e->gauge.get();
  entries_.push_back(std::move(e));
  return out;
}

support::Result<HistogramFamily*> Registry::AddHistogram(std::string name, std::string help,
                                                         std::vector<std::string> labels,
                                                         std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(Check(name, labels));
  // "le" is refused because Expose appends its own le label to every bucket line.
  for (const auto& l : labels) {
    if (l == "le") return support::Fail("metric " + name + ": label name \"le\" is reserved for histograms");
  }
  auto e = std::make_unique<Entry>();
  // buckets is captured by value, so every series of the family gets the same bounds.
  e->histogram = std::make_unique<HistogramFamily>(
      labels, [buckets] { return std::make_unique<Histogram>(buckets); });
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = Type::kHistogram;
  e->labels = std::move(labels);
  HistogramFamily* out = e->histogram.get();
  entries_.push_back(std::move(e));
  return out;
}

support::Status Registry::AddCollector(std::string name, std::string help, Type type,
                                       std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  // Collectors are registered without label names; each Sample carries its own label pairs.
  RETURN_IF_ERROR(Check(name, {}));
  if (!collector) return support::Fail("metric " + name + ": no collector");
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = type;
  e->collector = std::move(collector);
  entries_.push_back(std::move(e));
  return support::Ok();
}

support::Result<CounterFamily*> Registry::GetOrAddCounter(std::string name, std::string help,
                                                          std::vector<std::string> labels) {
  {
    std::lock_guard lock(mu_);
    // Only a counter family with identical label names in the same order is reused, and on reuse
    // the help text of this call is ignored.
    if (Entry* e = Find(name)) {
      if (e->counter && e->labels == labels) return e->counter.get();
      return support::Fail("metric " + name + " is registered with another type or labels");
    }
  }
  // The lock is released before AddCounter, which takes it again and repeats the duplicate check.
  return AddCounter(std::move(name), std::move(help), std::move(labels));
}

support::Result<GaugeFamily*> Registry::GetOrAddGauge(std::string name, std::string help,
                                                      std::vector<std::string> labels) {
  {
    std::lock_guard lock(mu_);
    if (Entry* e = Find(name)) {
      if (e->gauge && e->labels == labels) return e->gauge.get();
      return support::Fail("metric " + name + " is registered with another type or labels");
    }
  }
  return AddGauge(std::move(name), std::move(help), std::move(labels));
}

support::Result<HistogramFamily*> Registry::GetOrAddHistogram(std::string name, std::string help,
                                                              std::vector<std::string> labels,
                                                              std::vector<double> buckets) {
  {
    std::lock_guard lock(mu_);
    // On reuse both the help text and the buckets of this call are ignored; the existing family
    // keeps its own bounds.
    if (Entry* e = Find(name)) {
      if (e->histogram && e->labels == labels) return e->histogram.get();
      return support::Fail("metric " + name + " is registered with another type or labels");
    }
  }
  return AddHistogram(std::move(name), std::move(help), std::move(labels), std::move(buckets));
}

namespace {

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
    case Type::kUntyped: return "untyped";
  }
  // Reached only for a value outside the enum.
  return "untyped";
}

void AppendLabels(std::string& out, const std::vector<std::pair<std::string, std::string>>& labels) {
  if (labels.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  }
  out += '}';
}

// Pairs names with values up to the shorter of the two lists; WithLabels already sizes the values
// to the names.
std::vector<std::pair<std::string, std::string>> Zip(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) out.emplace_back(names[i], values[i]);
  return out;
}

void Line(std::string& out, const std::string& name, std::string_view suffix,
          const std::vector<std::pair<std::string, std::string>>& labels, double v) {
  out += name;
  out += suffix;
  AppendLabels(out, labels);
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

}  // namespace

// The registry lock is held for the whole walk, and each family's lock is taken inside it. HELP
// and TYPE are written even for a family that has no series yet.
std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    out += "# HELP " + e->name + " " + EscapeHelp(e->help) + "\n";
    out += "# TYPE " + e->name + " " + TypeName(e->type) + "\n";
    if (e->counter) {
      e->counter->ForEach([&](const std::vector<std::string>& lv, const Counter& c) {
        Line(out, e->name, "", Zip(e->labels, lv), c.Value());
      });
    } else if (e->gauge) {
      e->gauge->ForEach([&](const std::vector<std::string>& lv, const Gauge& g) {
        Line(out, e->name, "", Zip(e->labels, lv), g.Value());
      });
    } else if (e->histogram) {
      e->histogram->ForEach([&](const std::vector<std::string>& lv, const Histogram& h) {
        auto labels = Zip(e->labels, lv);
        const Histogram::Snapshot s = h.Get();
        for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
          auto with_le = labels;
          // The cumulative vector has one more slot than there are bounds, and that last slot is
          // labeled +Inf. Bounds {0.1, 0.5} with counts {1, 1, 1} print le="0.1" 1, le="0.5" 2 and
          // le="+Inf" 3, then _count 3.
          with_le.emplace_back("le", i < h.buckets().size() ? FormatValue(h.buckets()[i]) : "+Inf");
          Line(out, e->name, "_bucket", with_le, static_cast<double>(s.cumulative[i]));
        }
        Line(out, e->name, "_sum", labels, s.sum);
        Line(out, e->name, "_count", labels, static_cast<double>(s.count));
      });
    } else if (e->collector) {
      // Collector samples are written as given: the suffix is appended to the name, and their
      // labels are not validated.
      for (const Sample& s : e->collector->Collect()) Line(out, e->name, s.suffix, s.labels, s.value);
    }
  }
  return out;
}

}  // namespace kube::metrics
