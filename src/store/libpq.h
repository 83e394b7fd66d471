#pragma once

#include <libpq-fe.h>

namespace vorna::store {

// libpq's entry points, loaded from libpq.so.5 on first use. The executable is not linked
// against libpq: the library and the twenty it loads (Kerberos, LDAP, GnuTLS, ...) would be
// mapped at the start of every command, while only a dispatcher with a PostgreSQL store needs
// them.
struct LibPq {
  decltype(&::PQconnectStartParams) connectStartParams;
  decltype(&::PQconnectPoll) connectPoll;
  decltype(&::PQsocket) socket;
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQflush) flush;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQfname) fname;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQclear) clear;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQpass) pass;
  decltype(&::PQbackendPID) backendPid;
  decltype(&::PQtransactionStatus) transactionStatus;
  decltype(&::PQping) ping;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
};

// Loads the library once (thread-safe); throws vorna::Error when it or a symbol is missing.
const LibPq& libpq();

}  // namespace vorna::store
