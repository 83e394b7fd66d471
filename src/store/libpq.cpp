/*
 * Opens the PostgreSQL client library at run time and fills one table of function pointers for
 * callers to use. The first call to libpq() does the loading; later calls share that table or get
 * the same error. Every name is resolved up front, so a library lacking one fails here, not in the
 * middle of a query.
 */
#include "store/libpq.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/error.h"

namespace vorna::store {
namespace {

template <typename F>
void bind(void* handle, F& slot, const char* name) {
  // The compiler cannot check that the name matches the slot: F comes from the slot alone.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) throw Error(std::string("loading libpq: missing symbol ") + name);
  slot = reinterpret_cast<F>(symbol);
}

LibPq load() {
  // Never closed: connections may live until the process ends.
  void* handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror() also clears it, so it is called once and the pointer kept.
    const char* why = ::dlerror();
    throw Error(std::string("loading libpq: ") + (why ? why : "unknown error") +
                " (install the libpq5 package)");
  }
  // A member added to LibPq without a bind line below stays null.
  LibPq pq{};
  bind(handle, pq.connectStartParams, "PQconnectStartParams");
  bind(handle, pq.connectPoll, "PQconnectPoll");
  bind(handle, pq.socket, "PQsocket");
  bind(handle, pq.setnonblocking, "PQsetnonblocking");
  bind(handle, pq.sendQueryParams, "PQsendQueryParams");
  bind(handle, pq.flush, "PQflush");
  bind(handle, pq.consumeInput, "PQconsumeInput");
  bind(handle, pq.isBusy, "PQisBusy");
  bind(handle, pq.getResult, "PQgetResult");
  bind(handle, pq.status, "PQstatus");
  bind(handle, pq.errorMessage, "PQerrorMessage");
  bind(handle, pq.finish, "PQfinish");
  bind(handle, pq.resultStatus, "PQresultStatus");
  bind(handle, pq.resultErrorField, "PQresultErrorField");
  bind(handle, pq.resultErrorMessage, "PQresultErrorMessage");
  bind(handle, pq.ntuples, "PQntuples");
  bind(handle, pq.nfields, "PQnfields");
  bind(handle, pq.fname, "PQfname");
  bind(handle, pq.getvalue, "PQgetvalue");
  bind(handle, pq.getisnull, "PQgetisnull");
  bind(handle, pq.clear, "PQclear");
  bind(handle, pq.conninfoParse, "PQconninfoParse");
  bind(handle, pq.conninfoFree, "PQconninfoFree");
  bind(handle, pq.pass, "PQpass");
  bind(handle, pq.backendPid, "PQbackendPID");
  bind(handle, pq.transactionStatus, "PQtransactionStatus");
  bind(handle, pq.ping, "PQping");
  bind(handle, pq.freemem, "PQfreemem");
  bind(handle, pq.setNoticeProcessor, "PQsetNoticeProcessor");
  return pq;
}

}  // namespace

const LibPq& libpq() {
  static std::once_flag once;
  static LibPq loaded{};
  static std::string failure;
  // An exception leaving the lambda would leave the flag unset and the next caller would load
  // again; keeping its text makes the failure last until the process ends.
  std::call_once(once, [] {
    try {
      loaded = load();
    } catch (const Error& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw Error(failure);
  return loaded;
}

}  // namespace vorna::store
