#pragma once
// The one clock that decides. Several server processes share one database, and their own clocks
// may differ by minutes: an age that decides what happens to a step (when it was sent, whether its
// settle time has passed, whether a claim or a call may still be in flight) is measured on the
// database's clock, both when it is stamped and when it is judged, so every process decides alike.
// Display times and business dates keep using Now().
//
//   const db::Time now = db::DatabaseNow(h);
//   if (now - sentAt >= settle) ...
//
// A process whose own clock is far from the database's says so in its log: at start, and now and
// then from the task runs (CheckClockNowAndThen).

#include <chrono>

#include "db/handle.h"
#include "log/logger.h"

namespace orv::db {

// The database's current UTC time in whole milliseconds (the precision of the DATETIME(3)
// columns that store such stamps). Throws db::Error like any query.
Time DatabaseNow(const Handle& h);

// How far this process's clock (Now()) is behind the database's: database minus process, taken
// around one reading of the database's clock.
std::chrono::milliseconds ProcessClockOffset(const Handle& h);

// Beyond this the process clock is reported as far from the database's.
inline constexpr std::chrono::milliseconds kClockSkewTolerance{2000};

// Measures the offset and, when it is beyond the tolerance, logs at warn "process clock is far
// from the database clock" with offset_ms (database minus process). A reading that fails is
// logged at warn "database clock check failed" and answered as no offset. Answers the offset.
std::chrono::milliseconds CheckClockAgainstDatabase(const Handle& h, const log::LoggerPtr& logger);

// The same check at most once per `every` in this process (calls in between do nothing).
void CheckClockNowAndThen(const Handle& h, const log::LoggerPtr& logger,
                          std::chrono::seconds every = std::chrono::seconds(60));

namespace testing {
// Runs the current thread as a process whose clock is `skew` off the real one: Now() on this
// thread answers the real time plus `skew` while the object lives. DatabaseNow is not affected.
class ProcessClockSkew {
 public:
  explicit ProcessClockSkew(std::chrono::milliseconds skew);
  ~ProcessClockSkew();
  ProcessClockSkew(const ProcessClockSkew&) = delete;
  ProcessClockSkew& operator=(const ProcessClockSkew&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
// The skew of this thread's Now() (zero unless a ProcessClockSkew lives on it).
std::chrono::milliseconds ThreadClockSkew();
}  // namespace testing

}  // namespace orv::db
