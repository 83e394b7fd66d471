#pragma once

// Reading a /metrics answer with Prometheus's own text parser (python3-prometheus-client),
// so a test sees what a Prometheus server would scrape.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {

struct ScrapedMetrics {
  // "name{a=\"x\",b=\"y\"}" (labels sorted by name; no braces without labels) -> value.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram

  // The value of a sample; fails the test when the sample is missing.
  double at(const std::string& key) const {
    auto it = samples.find(key);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << key;
      return -1;
    }
    return it->second;
  }
};

// Parses the text, failing the test when the parser refuses it.
inline ScrapedMetrics parsePrometheusText(const Sandbox& sandbox, const std::string& text) {
  static constexpr const char* kScript = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples, types = {}, {}
for family in text_string_to_metric_families(sys.stdin.read()):
    types[family.name] = family.type
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        samples[s.name + ("{" + labels + "}" if labels else "")] = s.value
print(json.dumps({"samples": samples, "types": types}))
)";
  const RunResult r = runInSandbox(sandbox, {"/usr/bin/python3", "-c", kScript}, text);
  EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
  ScrapedMetrics out;
  if (r.exitCode != 0) return out;
  const JsonMap parsed = parseJson(r.out);
  for (const auto& [key, value] : parsed["samples"].items()) out.samples[key] = value.get<double>();
  for (const auto& [key, value] : parsed["types"].items()) {
    out.types[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace vorna::testing
