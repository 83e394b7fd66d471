#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small registry of counters, gauges and histograms, written in the Prometheus text
// exposition format (version 0.0.4) for GET /metrics. Families are declared at start-up;
// their label names are fixed there, and every label value must come from a bounded set
// (configured slot names, fixed outcome words, status codes), never from users or issues.
// Thread-safe.
namespace vorna::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using LabelValues = std::vector<std::string>;

// Seconds-scale buckets for request latencies and for waiting and working times.
std::vector<double> latencyBuckets();   // 5 ms .. 30 s
std::vector<double> durationBuckets();  // 1 s .. 1 day

class Family {
 public:
  Family(std::string name, std::string help, std::string type, std::vector<std::string> labels)
      : name_(std::move(name)),
        help_(std::move(help)),
        type_(std::move(type)),
        labels_(std::move(labels)) {}
  virtual ~Family() = default;
  void render(std::string& out) const;

 protected:
  // The series lines after # HELP and # TYPE.
  virtual void renderSamples(std::string& out) const = 0;
  // `{a="x",b="y"}` for the family's labels with these values (and `extra`, e.g. le="0.5").
  std::string labelText(const LabelValues& values, std::string_view extra = {}) const;
  void checkArity(const LabelValues& values) const;

  const std::string name_;
  const std::string help_;
  const std::string type_;
  const std::vector<std::string> labels_;
};

// A monotonic count; its name ends in "_total".
class Counter : public Family {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> labels)
      : Family(std::move(name), std::move(help), "counter", std::move(labels)) {}
  void inc(const LabelValues& values = {}, double by = 1);
  // The series itself, for a hot path that counts it often: cell(values).fetch_add(1). The
  // reference stays valid for the counter's life.
  std::atomic<double>& cell(const LabelValues& values = {});
  // Makes the series appear with 0 before anything has counted it.
  void declare(const LabelValues& values = {});
  double value(const LabelValues& values = {}) const;

 private:
  void renderSamples(std::string& out) const override;
  mutable std::mutex mu_;
  std::map<LabelValues, std::atomic<double>> values_;
};

// Observations into cumulative buckets, with their sum and count.
class Histogram : public Family {
 public:
  Histogram(std::string name, std::string help, std::vector<double> buckets,
            std::vector<std::string> labels)
      : Family(std::move(name), std::move(help), "histogram", std::move(labels)),
        buckets_(std::move(buckets)) {}
  void observe(double value, const LabelValues& values = {});
  void declare(const LabelValues& values = {});

 private:
  struct Series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  void renderSamples(std::string& out) const override;
  Series& series(const LabelValues& values);  // mu_ held

  const std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<LabelValues, Series> series_;
};

// A value read when the metrics are written, from state the program keeps anyway.
class Gauge : public Family {
 public:
  using Collect = std::function<std::vector<std::pair<LabelValues, double>>()>;
  Gauge(std::string name, std::string help, std::vector<std::string> labels, Collect collect)
      : Family(std::move(name), std::move(help), "gauge", std::move(labels)),
        collect_(std::move(collect)) {}

 private:
  void renderSamples(std::string& out) const override;
  Collect collect_;
};

class Registry {
 public:
  Counter& counter(std::string name, std::string help, std::vector<std::string> labels = {});
  Histogram& histogram(std::string name, std::string help, std::vector<double> buckets,
                       std::vector<std::string> labels = {});
  void gauge(std::string name, std::string help, std::vector<std::string> labels,
             Gauge::Collect collect);
  // One series with a fixed value (build info, leader, epoch).
  void constant(std::string name, std::string help, std::vector<std::string> labels,
                LabelValues values, double value);

  // Every family in the order declared.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// "vorna_build_info{version,build_type,openssl} 1".
void addBuildInfo(Registry& registry);

// A number as the format writes it: "+Inf", "-Inf", "NaN", integers without a point.
std::string formatValue(double value);

}  // namespace vorna::metrics
