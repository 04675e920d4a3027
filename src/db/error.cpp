#include "db/error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include "db/value_refusal.h"

namespace orv::db {

namespace {

std::string FormatServerError(unsigned code, const std::string& sqlstate, const std::string& message) {
  std::string out = "Error " + std::to_string(code);
  if (!sqlstate.empty()) out += " (" + sqlstate + ")";
  out += ": ";
  out += message;
  return out;
}

// Whether `is` holds for `e` or for an exception it wraps (std::nested_exception), at any depth.
template <class Test>
bool AnyInChain(const std::exception& e, const Test& is) {
  if (is(e)) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return AnyInChain(inner, is);
  } catch (...) {
  }
  return false;
}

template <class Test>
bool AnyInChain(const std::exception_ptr& e, const Test& is) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return AnyInChain(x, is);
  } catch (...) {
  }
  return false;
}

}  // namespace

Error::Error(unsigned code, std::string sqlstate, const std::string& message)
    : std::runtime_error(FormatServerError(code, sqlstate, message)), code_(code), sqlstate_(std::move(sqlstate)) {}

Error::Error(const std::string& message) : std::runtime_error(message) {}

namespace {

bool CommitUnknownItself(const std::exception& e) { return dynamic_cast<const CommitUnknown*>(&e) != nullptr; }

bool UnreachableItself(const std::exception& e) {
  if (dynamic_cast<const Unavailable*>(&e)) return true;
  const auto* d = dynamic_cast<const Error*>(&e);
  if (!d) return false;
  switch (d->code()) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SSL_CONNECTION_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CON_COUNT_ERROR:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

bool RefusedColumnValueItself(const std::exception& e) {
  const auto* d = dynamic_cast<const Error*>(&e);
  if (!d) return false;
  // Strict mode raises a text cut to fit a number or date column (1265, SQLSTATE 01000) and a null
  // for a column without null (1048, SQLSTATE 23000) as errors of their own classes.
  if (d->code() == WARN_DATA_TRUNCATED || d->code() == ER_BAD_NULL_ERROR) return true;
  return d->code() != 0 && d->sqlstate().rfind("22", 0) == 0;
}

}  // namespace

bool IsCommitUnknown(const std::exception& e) { return AnyInChain(e, CommitUnknownItself); }
bool IsCommitUnknown(const std::exception_ptr& e) { return AnyInChain(e, CommitUnknownItself); }

bool IsUnreachable(const std::exception& e) { return AnyInChain(e, UnreachableItself); }
bool IsUnreachable(const std::exception_ptr& e) { return AnyInChain(e, UnreachableItself); }

bool IsRefusedColumnValue(const std::exception& e) { return AnyInChain(e, RefusedColumnValueItself); }
bool IsRefusedColumnValue(const std::exception_ptr& e) { return AnyInChain(e, RefusedColumnValueItself); }

}  // namespace orv::db
