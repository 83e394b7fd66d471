#pragma once

// Shared checks of the end-to-end tests of the query commands (logs, codesearch, search).

#include <gtest/gtest.h>

#include <string>

#include "support/vorna_runner.h"

namespace vorna::testing {

// The frame's failure: "Error: <message>" first, the bare message last, status 1, nothing on
// standard output.
inline void expectCommandFailure(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
}

// A run that succeeded without writing to standard error.
inline void expectCleanSuccess(const RunResult& result) {
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace vorna::testing
