#pragma once
// The one exception type of the database layer. Callers test failures by number, never by text.

#include <exception>
#include <stdexcept>
#include <string>

namespace orv::db {

class Error : public std::runtime_error {
 public:
  // Server error numbers callers branch on.
  static constexpr unsigned kDuplicateKey = 1062;     // ER_DUP_ENTRY
  static constexpr unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
  static constexpr unsigned kDeadlock = 1213;         // ER_LOCK_DEADLOCK

  // A failure reported by the server or the connector: what() reads "Error 1062 (23000): ...".
  Error(unsigned code, std::string sqlstate, const std::string& message);
  // A failure of this layer itself (bad DSN, pool closed, type mismatch): code() is 0.
  explicit Error(const std::string& message);

  // The MySQL error number (server 1000-1999/3000+/4000+, connector 2000-2999), 0 for our own.
  unsigned code() const noexcept { return code_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }

  bool IsDuplicateKey() const noexcept { return code_ == kDuplicateKey; }
  bool IsDeadlock() const noexcept { return code_ == kDeadlock; }
  bool IsLockWaitTimeout() const noexcept { return code_ == kLockWaitTimeout; }

 private:
  unsigned code_ = 0;
  std::string sqlstate_;
};

// A COMMIT whose answer never came (the link was lost or timed out after it was sent): the server
// may have committed or rolled back, and nothing on this side can tell which. Never a refusal and
// never a rollback: a caller that cannot look the outcome up must not present it as failed (a
// client that retries would apply the change twice). code() is the connector's error number.
class CommitUnknown : public Error {
 public:
  using Error::Error;
};

// A database this layer cannot use now, though nothing is wrong with the statement: no free
// connection came in time, the link of the connection was lost earlier, the pool is closed.
// code() is 0.
class Unavailable : public Error {
 public:
  using Error::Error;
};

// Whether `e`, or an error nested in it, says the database cannot be reached or used now: a link
// that could not be opened or was lost (the server down, frozen past the read timeout, a cut
// connection, too many connections, a server shutting down), or Unavailable. Such a failure is
// answered 503, never 500: nothing is wrong with the request.
bool IsUnreachable(const std::exception& e);
bool IsUnreachable(const std::exception_ptr& e);

// Whether `e`, or an error nested in it, is a CommitUnknown.
bool IsCommitUnknown(const std::exception& e);
bool IsCommitUnknown(const std::exception_ptr& e);

}  // namespace orv::db
