// URL parsing, redirect targets, and the proxy variables (no_proxy above all).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "net/http_url.h"
#include "net/proxy_env.h"

using namespace vorna::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string urlText = in.ConsumeRandomLengthString(512);
  const std::string reference = in.ConsumeRandomLengthString(512);
  ProxyEnv env;
  env.httpProxy = in.ConsumeRandomLengthString(256);
  env.httpsProxy = in.ConsumeRandomLengthString(256);
  env.allProxy = in.ConsumeRandomLengthString(256);
  // The no_proxy list takes whatever is left, so it must be consumed last and is the only value
  // without a length cap here.
  env.noProxy = in.ConsumeRemainingBytesAsString();
  try {
    const HttpUrl url = parseHttpUrl(urlText);
    if (url.port < 1 || url.port > 65535 || url.target.empty() || url.target.front() != '/') {
      std::abort();
    }
    // What a request writes on the wire holds no line break.
    if (url.text().find_first_of("\r\n") != std::string::npos) std::abort();
    (void)noProxyMatches(env.noProxy, url.host, url.port);
    // Has its own try block so that an error over the proxy values does not skip the reference
    // check below.
    try {
      (void)proxyFor(env, url);
    } catch (const vorna::Error&) {
    }
    // The resolved text is parsed again, as following a redirect would do. It may be refused with
    // an Error; any other exception ends the run.
    const std::string next = resolveReference(url, reference);
    try {
      (void)parseHttpUrl(next);
    } catch (const vorna::Error&) {
    }
  } catch (const vorna::Error&) {
  }
  return 0;
}
