#include "net/http_client.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <memory>

// Only types and constants come from the header; the functions are resolved at run time.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "base/error.h"
#include "base/quote.h"

namespace vorna::net {

namespace {

// The few libcurl functions the client uses. libcurl (and the TLS stack it brings) is opened
// on first use, so commands that never do HTTP do not pay for loading it at start-up.
struct CurlApi {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyPerform)(CURL* handle);
  CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
  void (*easyCleanup)(CURL* handle);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
};

struct LoadedCurl {
  CurlApi api{};
  std::string error;  // non-empty when loading failed
};

template <typename F>
bool resolve(void* lib, const char* name, F& out, std::string& error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* text = dlerror();
    error = std::string("loading libcurl: ") + (text != nullptr ? text : name);
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

LoadedCurl loadCurl() {
  LoadedCurl loaded;
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* text = dlerror();
    loaded.error = std::string("loading libcurl: ") + (text != nullptr ? text : "unknown error");
    return loaded;
  }
  CurlApi& a = loaded.api;
  std::string& e = loaded.error;
  bool ok = resolve(lib, "curl_global_init", a.globalInit, e) &&
            resolve(lib, "curl_easy_init", a.easyInit, e) &&
            resolve(lib, "curl_easy_setopt", a.easySetopt, e) &&
            resolve(lib, "curl_easy_perform", a.easyPerform, e) &&
            resolve(lib, "curl_easy_getinfo", a.easyGetinfo, e) &&
            resolve(lib, "curl_easy_cleanup", a.easyCleanup, e) &&
            resolve(lib, "curl_easy_strerror", a.easyStrerror, e) &&
            resolve(lib, "curl_slist_append", a.slistAppend, e) &&
            resolve(lib, "curl_slist_free_all", a.slistFreeAll, e);
  if (ok) {
    CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) e = std::string("loading libcurl: ") + a.easyStrerror(rc);
  }
  return loaded;
}

const CurlApi& curl() {
  static const LoadedCurl loaded = loadCurl();  // once, thread-safe
  if (!loaded.error.empty()) throw Error(loaded.error);
  return loaded.api;
}

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl reports the header lines of every response it reads (redirects, "100 Continue");
// only the last response's headers are kept.
size_t collectHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* headers = static_cast<std::vector<HttpHeader>*>(userdata);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return line.size();
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!headers->empty()) {  // obsolete line folding
      headers->back().value += ' ';
      headers->back().value += trim(line);
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

// libcurl is told not to use signals; a write to a connection the peer closed must then not
// raise SIGPIPE in a process that has not ignored it. Block it for this thread while curl
// runs and discard one that became pending meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (headerNameEquals(h.name, name)) return true;
  }
  return false;
}

}  // namespace

HttpDoer::~HttpDoer() = default;

std::string HttpResponse::header(std::string_view name) const { return headerValue(headers, name); }

std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> timeout, Redirects redirects)
    : timeout_(timeout), redirects_(redirects) {}

HttpResponse HttpClient::send(const HttpRequest& request) {
  return static_cast<const HttpClient&>(*this).send(request);
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  const CurlApi& api = curl();
  auto fail = [&](std::string_view reason) {
    return Error(methodTitle(request.method) + " " + quote(request.url) + ": " +
                 std::string(reason));
  };
  std::unique_ptr<CURL, EasyDeleter> handle(api.easyInit());
  if (!handle) throw fail("cannot create a curl handle");
  CURL* h = handle.get();

  HttpResponse response;
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = api.slistAppend(headerList.get(), line.c_str());
    if (next == nullptr) throw fail("out of memory");
    (void)headerList.release();  // next is the same list, grown
    headerList.reset(next);
  };
  for (const auto& header : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    addHeader(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // POST goes through curl's own POST so that a redirect can turn it into a GET; other
  // methods with a body are a POST with another verb.
  const bool sendsBody = request.method == "POST" || request.body.has_value();
  addHeader("Expect:");
  if (sendsBody && !hasHeader(request.headers, "Content-Type")) addHeader("Content-Type:");

  api.easySetopt(h, CURLOPT_URL, request.url.c_str());
  api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(h, CURLOPT_HTTPHEADER, headerList.get());
  if (!hasHeader(request.headers, "User-Agent")) api.easySetopt(h, CURLOPT_USERAGENT, "vorna");
  if (redirects_ == Redirects::kFollow) {
    api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easySetopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (timeout_) api.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_->count()));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    api.easySetopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    api.easySetopt(h, CURLOPT_CAPATH, dir);
  }

  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (sendsBody) {
    api.easySetopt(h, CURLOPT_POST, 1L);
    api.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easySetopt(h, CURLOPT_POSTFIELDS, body.c_str());
    if (request.method != "POST") api.easySetopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    api.easySetopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    api.easySetopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  api.easySetopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  api.easySetopt(h, CURLOPT_WRITEDATA, &response.body);
  api.easySetopt(h, CURLOPT_HEADERFUNCTION, &collectHeader);
  api.easySetopt(h, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc;
  {
    SigpipeBlock noSigpipe;
    rc = api.easyPerform(h);
  }
  if (rc != CURLE_OK) throw fail(api.easyStrerror(rc));
  long status = 0;
  api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace vorna::net
