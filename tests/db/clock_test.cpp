// The database's clock, which decides the ages of upstream steps, and the word a process whose own
// clock is far from it writes to its log.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "db/clock.h"
#include "db/record.h"
#include "log/logger.h"
#include "support/db_fixture.h"
#include "test_tables.h"

namespace orv::db {
namespace {

// A row whose ages are judged on the database's clock, and one whose stamps are the process's.
struct DatabaseStamped {
  std::int64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  static constexpr bool kStampsOnDatabaseClock = true;
  static constexpr std::string_view TableName() { return "dbt_stamped"; }
};
BOOST_DESCRIBE_STRUCT(DatabaseStamped, (), (ID, CreatedAt, UpdatedAt))
struct ProcessStamped {
  std::int64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  static constexpr std::string_view TableName() { return "dbt_stamped"; }
};
BOOST_DESCRIBE_STRUCT(ProcessStamped, (), (ID, CreatedAt, UpdatedAt))

using std::chrono::seconds;

class DatabaseClockTest : public orv::testsupport::DatabaseTest {
 protected:
  static void SetUpTestSuite() { testing_tables::Create(); }
  std::stringstream out;
  log::LoggerPtr logger = std::make_shared<log::Logger>(out, log::Level::Info);
};

// The test's MariaDB runs on this machine: its clock and the process's agree.
TEST_F(DatabaseClockTest, AProcessInStepWithTheDatabaseSaysNothing) {
  const auto offset = CheckClockAgainstDatabase(Handle(pool()), logger);
  EXPECT_LT(std::chrono::abs(offset), kClockSkewTolerance);
  EXPECT_EQ(out.str(), "");
}

// A process 300 s ahead (or behind) of the database: its own Now() moves, the database's clock does
// not, and the check names the offset in the log. Another thread of the same test is not moved.
TEST_F(DatabaseClockTest, AProcessClockFarFromTheDatabaseIsLoggedAndDecidesNothing) {
  for (const seconds skew : {seconds(300), seconds(-300)}) {
    SCOPED_TRACE(skew.count());
    const auto near = std::chrono::abs(skew) / 2;
    out.str("");
    const Time databaseBefore = DatabaseNow(Handle(pool()));
    Time skewedNow, otherThreadNow;
    std::chrono::milliseconds offset{};
    {
      testing::ProcessClockSkew skewed(skew);
      skewedNow = Now();
      std::thread([&] { otherThreadNow = Now(); }).join();
      offset = CheckClockAgainstDatabase(Handle(pool()), logger);
      EXPECT_LT(std::chrono::abs(DatabaseNow(Handle(pool())) - databaseBefore), near);
    }
    EXPECT_LT(std::chrono::abs(skewedNow - skew - databaseBefore), near);
    EXPECT_LT(std::chrono::abs(otherThreadNow - databaseBefore), near);
    EXPECT_LT(std::chrono::abs(offset + skew), near);
    EXPECT_NE(out.str().find("msg=\"process clock is far from the database clock\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(std::string("offset_ms=") + (skew.count() > 0 ? "-" : "")), std::string::npos) << out.str();
    EXPECT_LT(std::chrono::abs(Now() - databaseBefore), near);  // the skew ends with its scope
  }
}

// A new row of a record stamped on the database's clock carries the database's time in both
// stamps, whatever the inserting process's clock says; other records keep the process's time.
TEST_F(DatabaseClockTest, ANewRowStampedOnTheDatabaseClockIgnoresTheProcessClock) {
  const Handle h(pool());
  const auto skew = std::chrono::hours(24);
  DatabaseStamped onDatabase;
  ProcessStamped onProcess;
  {
    testing::ProcessClockSkew ahead(skew);
    Insert(h, onDatabase);
    Insert(h, onProcess);
  }
  const Time databaseNow = DatabaseNow(h);
  const auto near = seconds(60);
  const std::optional<DatabaseStamped> stored = FindByID<DatabaseStamped>(h, onDatabase.ID);
  ASSERT_TRUE(stored);
  EXPECT_LT(std::chrono::abs(databaseNow - stored->CreatedAt), near);
  EXPECT_EQ(stored->CreatedAt, stored->UpdatedAt);
  const std::optional<ProcessStamped> skewed = FindByID<ProcessStamped>(h, onProcess.ID);
  ASSERT_TRUE(skewed);
  EXPECT_LT(std::chrono::abs(skewed->CreatedAt - skew - databaseNow), near);
  EXPECT_EQ(skewed->CreatedAt, skewed->UpdatedAt);
}

}  // namespace
}  // namespace orv::db
