// File: metrics.h
//
// A Prometheus registry: counters, gauges and histograms with label names,
// custom collectors, and the text exposition format 0.0.4.
//
//   kube::metrics::Registry reg;
//   auto* reconciles = reg.AddCounter("controller_runtime_reconcile_total",
//                                     "Total number of reconciliations per controller",
//                                     {"controller", "result"});
//   if (!reconciles) ...;                       // duplicate name or bad label names
//   (*reconciles)->WithLabels({"session", "success"}).Inc();
//   std::string text = reg.Expose();           // served on /metrics
//
// Families appear in registration order; series inside a family in label
// order. Every method is thread-safe. Metrics live as long as the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kube::metrics {

enum class Type { kCounter, kGauge, kHistogram, kUntyped };

// A value that only goes up.
class Counter {
 public:
  void Inc(double v = 1);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> buckets);
  void Observe(double v);
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bucket, then +Inf last
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Get() const;
  const std::vector<double>& buckets() const { return buckets_; }

 private:
  std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;  // non-cumulative, size buckets+1
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// The default buckets of the Prometheus client libraries (seconds).
std::vector<double> DefBuckets();
// `count` buckets starting at `start`, each `factor` times the previous.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// One labelled family of metrics of type M. WithLabels creates the series on
// first use; the values must match the label names in number.
template <class M>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<M>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The series for these label values (created on first use). Values beyond
  // or short of the label names are padded/truncated so a wrong call never
  // crashes; callers pass exactly one value per label.
  M& WithLabels(std::vector<std::string> values) {
    values.resize(label_names_.size());
    std::lock_guard lock(mu_);
    auto& slot = series_[values];
    if (!slot) slot = make_();
    return *slot;
  }
  // Removes one series; returns whether it existed.
  bool Remove(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    return series_.erase(values) > 0;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    series_.clear();
  }
  const std::vector<std::string>& label_names() const { return label_names_; }

  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& [labels, m] : series_) f(labels, *m);
  }

 private:
  std::vector<std::string> label_names_;
  std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// One sample a collector reports. `suffix` is appended to the family name
// (histograms: "_bucket", "_sum", "_count"); `labels` are name/value pairs.
struct Sample {
  std::string suffix;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// A metric family whose samples are computed at scrape time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Sample> Collect() = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each fails on a name already registered or an invalid metric/label name.
  support::Result<CounterFamily*> AddCounter(std::string name, std::string help,
                                             std::vector<std::string> labels = {});
  support::Result<GaugeFamily*> AddGauge(std::string name, std::string help,
                                         std::vector<std::string> labels = {});
  support::Result<HistogramFamily*> AddHistogram(std::string name, std::string help,
                                                 std::vector<std::string> labels,
                                                 std::vector<double> buckets);
  support::Status AddCollector(std::string name, std::string help, Type type,
                               std::shared_ptr<Collector> collector);

  // The same family when `name` is registered with the same type and labels
  // (so independent parts can share one metric), else a new one.
  support::Result<CounterFamily*> GetOrAddCounter(std::string name, std::string help,
                                                  std::vector<std::string> labels = {});
  support::Result<GaugeFamily*> GetOrAddGauge(std::string name, std::string help,
                                              std::vector<std::string> labels = {});
  support::Result<HistogramFamily*> GetOrAddHistogram(std::string name, std::string help,
                                                      std::vector<std::string> labels,
                                                      std::vector<double> buckets);

  // The text exposition format 0.0.4.
  std::string Expose() const;

  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Entry {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::string> labels;
    std::unique_ptr<CounterFamily> counter;
    std::unique_ptr<GaugeFamily> gauge;
    std::unique_ptr<HistogramFamily> histogram;
    std::shared_ptr<Collector> collector;
  };
  support::Status Check(const std::string& name, const std::vector<std::string>& labels) const;
  Entry* Find(const std::string& name);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Text helpers of the exposition format (exposed for tests).
std::string EscapeHelp(std::string_view s);        // \ and newline
std::string EscapeLabelValue(std::string_view s);  // \ " and newline
std::string FormatValue(double v);                 // +Inf, -Inf, NaN, shortest round-trip

bool IsValidMetricName(std::string_view s);
bool IsValidLabelName(std::string_view s);

}  // namespace kube::metrics
