/*
 * Keeps metric families in a registry and renders them as text. Callers update counters and
 * histograms directly through the references they get, while a gauge holds a callback that is run
 * at render time. Registry::render holds the registry mutex and goes through Family::render, which
 * writes the two header lines and then calls renderSamples. Counters and histograms take their own
 * mutex in there, so the lock order is registry first, then family.
 */
#include "base/metrics.h"

#include <fmt/format.h>

#include <cmath>

#include "base/error.h"
#include "base/version.h"

namespace vorna::metrics {
namespace {

// Text with backslash and line feed escaped, and double quotes too in a label value (help
// text keeps them as they are).
enum class Quotes { kKeep, kEscape };
// Looks at each input character once, so a backslash it adds is never escaped again.
std::string escapeText(std::string_view text, Quotes quotes) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes == Quotes::kEscape && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeLabel(std::string_view value) { return escapeText(value, Quotes::kEscape); }

std::string escapeHelp(std::string_view text) { return escapeText(text, Quotes::kKeep); }

}  // namespace

std::vector<double> latencyBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

std::vector<double> durationBuckets() {
  return {1, 10, 30, 60, 300, 600, 1800, 3600, 7200, 14400, 28800, 86400};
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The bound keeps the cast within long long: 2.0 gives "2", while whole numbers from 1e15 up go
  // to fmt's own form.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

void Family::render(std::string& out) const {
  out += "# HELP " + name_ + " " + escapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + type_ + "\n";
  renderSamples(out);
}

// Reads values[i] for each label without a check, so checkArity must have passed for these values.
// One label a with value x and extra le="0.5" gives {a="x",le="0.5"}; with neither labels nor
// extra the result is empty and the metric name stands alone.
std::string Family::labelText(const LabelValues& values, std::string_view extra) const {
  if (labels_.empty() && extra.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ',';
    out += labels_[i] + "=\"" + escapeLabel(values[i]) + "\"";
  }
  if (!extra.empty()) {
    if (!labels_.empty()) out += ',';
    out += extra;
  }
  return out + "}";
}

void Family::checkArity(const LabelValues& values) const {
  if (values.size() != labels_.size()) {
    throw Error(fmt::format("metric {}: {} label values for {} labels", name_, values.size(),
                            labels_.size()));
  }
}

std::atomic<double>& Counter::cell(const LabelValues& values) {
  checkArity(values);
  std::lock_guard lock(mu_);
  // Map nodes don't move and series are never erased, so the reference outlives the lock; inc then
  // adds to the atomic without holding mu_.
  return values_.try_emplace(values, 0.0).first->second;
}

void Counter::inc(const LabelValues& values, double by) { cell(values).fetch_add(by); }

void Counter::declare(const LabelValues& values) { inc(values, 0); }

double Counter::value(const LabelValues& values) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(values);
  return it == values_.end() ? 0 : it->second.load();
}

void Counter::renderSamples(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, value] : values_) {
    out += name_ + labelText(values) + " " + formatValue(value.load()) + "\n";
  }
}

Histogram::Series& Histogram::series(const LabelValues& values) {
  auto [it, added] = series_.try_emplace(values);
  // observe and renderSamples index counts by bucket, so it needs its full size from the start.
  if (added) it->second.counts.assign(buckets_.size(), 0);
  return it->second;
}

void Histogram::observe(double value, const LabelValues& values) {
  checkArity(values);
  std::lock_guard lock(mu_);
  Series& s = series(values);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Bounds are inclusive and must ascend, as only the first fitting bucket is counted. With
    // bounds 0.5 and 2, the values 0.5, 1.25 and 99 leave counts 1 and 1; 99 fits neither and
    // shows only in count and sum.
    if (value <= buckets_[i]) {
      ++s.counts[i];
      break;
    }
  }
  ++s.count;
  s.sum += value;
}

void Histogram::declare(const LabelValues& values) {
  checkArity(values);
  std::lock_guard lock(mu_);
  series(values);
}

void Histogram::renderSamples(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [values, s] : series_) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      // Turns the per-bucket counts into running totals: counts 1 and 1 are written as 1 and 2,
      // and the +Inf line then takes count, which includes values above the last bound.
      cumulative += s.counts[i];
      out += name_ + "_bucket" + labelText(values, "le=\"" + formatValue(buckets_[i]) + "\"") +
             " " + std::to_string(cumulative) + "\n";
    }
    out +=
        name_ + "_bucket" + labelText(values, "le=\"+Inf\"") + " " + std::to_string(s.count) + "\n";
    out += name_ + "_sum" + labelText(values) + " " + formatValue(s.sum) + "\n";
    out += name_ + "_count" + labelText(values) + " " + std::to_string(s.count) + "\n";
  }
}

void Gauge::renderSamples(std::string& out) const {
  // The callback runs while Registry::render holds the registry's mutex, so it must not declare or
  // render on the same registry. A row with the wrong number of label values throws out of the
  // whole render.
  for (const auto& [values, value] : collect_()) {
    checkArity(values);
    out += name_ + labelText(values) + " " + formatValue(value) + "\n";
  }
}

Counter& Registry::counter(std::string name, std::string help, std::vector<std::string> labels) {
  auto family = std::make_unique<Counter>(std::move(name), std::move(help), std::move(labels));
  // Taken before the move; the family stays at its heap address when the vector grows, so the
  // reference lasts as long as the registry.
  Counter& ref = *family;
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
  return ref;
}

Histogram& Registry::histogram(std::string name, std::string help, std::vector<double> buckets,
                               std::vector<std::string> labels) {
  auto family = std::make_unique<Histogram>(std::move(name), std::move(help), std::move(buckets),
                                            std::move(labels));
  Histogram& ref = *family;
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
  return ref;
}

void Registry::gauge(std::string name, std::string help, std::vector<std::string> labels,
                     Gauge::Collect collect) {
  auto family = std::make_unique<Gauge>(std::move(name), std::move(help), std::move(labels),
                                        std::move(collect));
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
}

void Registry::constant(std::string name, std::string help, std::vector<std::string> labels,
                        LabelValues values, double value) {
  gauge(std::move(name), std::move(help), std::move(labels), [values = std::move(values), value] {
    return std::vector<std::pair<LabelValues, double>>{{values, value}};
  });
}

std::string Registry::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& family : families_) family->render(out);
  return out;
}

void addBuildInfo(Registry& registry) {
  registry.constant("vorna_build_info",
                    "The build of this process: git description, build type and OpenSSL linked in.",
                    {"version", "build_type", "openssl"},
                    {buildDescription(), buildType(), opensslVersion()}, 1);
}

}  // namespace vorna::metrics
