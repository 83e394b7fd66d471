/*
 * Fills a registry with a counter, a histogram and a constant, then compares the whole rendered
 * text, so family order, series order, escaping and number format are pinned together.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

namespace vorna::metrics {
namespace {

TEST(MetricsTest, WritesTheTextFormatWithEscapedLabelsAndCumulativeBuckets) {
  Registry registry;
  Counter& calls = registry.counter("x_calls_total", "Calls,\nby \\ slot.", {"slot"});
  // This value has a quote, a backslash and a line feed to escape, and it sorts before "plain" in
  // the output.
  calls.inc({"a\"b\\c\nd"}, 2);
  calls.inc({"plain"});
  Histogram& wait = registry.histogram("x_wait_seconds", "Waits.", {0.5, 2});
  // Exactly on the bound, so it counts in the 0.5 bucket; 99 below reaches +Inf alone.
  wait.observe(0.5);
  wait.observe(1.25);
  wait.observe(99);
  registry.constant("x_up", "Up.", {}, {}, 1);
  EXPECT_EQ(registry.render(),
            "# HELP x_calls_total Calls,\\nby \\\\ slot.\n"
            "# TYPE x_calls_total counter\n"
            "x_calls_total{slot=\"a\\\"b\\\\c\\nd\"} 2\n"
            "x_calls_total{slot=\"plain\"} 1\n"
            "# HELP x_wait_seconds Waits.\n"
            "# TYPE x_wait_seconds histogram\n"
            "x_wait_seconds_bucket{le=\"0.5\"} 1\n"
            "x_wait_seconds_bucket{le=\"2\"} 2\n"
            "x_wait_seconds_bucket{le=\"+Inf\"} 3\n"
            "x_wait_seconds_sum 100.75\n"
            "x_wait_seconds_count 3\n"
            "# HELP x_up Up.\n"
            "# TYPE x_up gauge\n"
            "x_up 1\n");
  // A call with the wrong number of label values is a programming error, not a new series.
  EXPECT_THROW(calls.inc({}), std::exception);
}

}  // namespace
}  // namespace vorna::metrics
