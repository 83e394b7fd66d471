#include "standins/standin.h"

#include <cstdio>

namespace vorna::standins {

void announceListening(const std::string& url) {
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);
}

}  // namespace vorna::standins
