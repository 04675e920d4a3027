#include "db/clock.h"

#include <atomic>

#include "db/record.h"

namespace orv::db {

namespace {
thread_local std::chrono::milliseconds threadSkew{0};
}  // namespace

namespace testing {
ProcessClockSkew::ProcessClockSkew(std::chrono::milliseconds skew) : previous_(threadSkew) { threadSkew = skew; }
ProcessClockSkew::~ProcessClockSkew() { threadSkew = previous_; }
std::chrono::milliseconds ThreadClockSkew() { return threadSkew; }
}  // namespace testing

Time DatabaseNow(const Handle& h) {
  // UTC_TIMESTAMP does not depend on the session's time zone.
  const std::optional<Row> row = h.QueryRow("SELECT UTC_TIMESTAMP(3)");
  if (!row) throw Error("database clock: no answer");
  return std::chrono::time_point_cast<std::chrono::milliseconds>(row->Get<Time>(0));
}

std::chrono::milliseconds ProcessClockOffset(const Handle& h) {
  const Time before = Now();
  const Time database = DatabaseNow(h);
  const Time after = Now();
  const Time midpoint = before + (after - before) / 2;
  return std::chrono::duration_cast<std::chrono::milliseconds>(database - midpoint);
}

std::chrono::milliseconds CheckClockAgainstDatabase(const Handle& h, const log::LoggerPtr& logger) {
  std::chrono::milliseconds offset{0};
  try {
    offset = ProcessClockOffset(h);
  } catch (const std::exception& e) {
    if (logger) logger->Warn("database clock check failed", {{"error", e.what()}});
    return offset;
  }
  if (logger && (offset > kClockSkewTolerance || offset < -kClockSkewTolerance)) {
    logger->Warn("process clock is far from the database clock",
                 {{"offset_ms", static_cast<std::int64_t>(offset.count())},
                  {"tolerance_ms", static_cast<std::int64_t>(kClockSkewTolerance.count())}});
  }
  return offset;
}

void CheckClockNowAndThen(const Handle& h, const log::LoggerPtr& logger, std::chrono::seconds every) {
  static std::atomic<std::int64_t> lastCheck{0};  // steady-clock nanoseconds; 0: never
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = lastCheck.load();
  const std::int64_t gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every).count();
  if (last != 0 && now - last < gap) return;
  if (!lastCheck.compare_exchange_strong(last, now)) return;  // another thread checks now
  CheckClockAgainstDatabase(h, logger);
}

}  // namespace orv::db
