#include "service/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/fakes.h"

namespace vorna::service {
namespace {

using testing::FakeHttp;
using testing::FakeHttpFactory;

// The service blocks the termination signals in the thread that makes it; the test thread
// gets its own mask back.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
  ~ServiceTest() override { pthread_sigmask(SIG_SETMASK, &mask_, nullptr); }

  std::vector<std::string> relayCalls() const {
    std::vector<std::string> calls;
    for (const auto& request : http_.requests()) {
      calls.push_back(request.method + " " + request.url + " " + request.body.value_or(""));
    }
    return calls;
  }

  sigset_t mask_;
  FakeHttp http_;
  FakeHttpFactory factory_{http_};
  std::vector<std::string> lines_;
};

// A start that fails after the relay heard of the service (a later step throws before it
// serves) withdraws the registration: the relay must not post to a service that never served.
TEST_F(ServiceTest, AStartThatFailsAfterRegisteringWithdrawsTheRegistration) {
  http_.reply("POST", "http://relay/register", 200, "");
  http_.reply("DELETE", "http://relay/register", 200, "");
  const std::string registration = R"({"repo":"o/r","url":"http://me/wakeup"})";
  {
    Service service({.shuttingDown = "shutting down...",
                     .deregistered = "deregistered",
                     .deregisterFailed = "warning: deregister failed: ",
                     .chatExited = ""},
                    [this](const std::string& line) { lines_.push_back(line); });
    service.registerWithRelay(factory_, "http://relay", {"o/r", 0, "", "http://me/wakeup"},
                              [](const std::exception*) {});
    EXPECT_EQ(relayCalls(), std::vector<std::string>{"POST http://relay/register " + registration});
  }
  EXPECT_EQ(relayCalls(),
            (std::vector<std::string>{"POST http://relay/register " + registration,
                                      "DELETE http://relay/register " + registration}));
  EXPECT_EQ(lines_, std::vector<std::string>{"deregistered"});
}

}  // namespace
}  // namespace vorna::service
