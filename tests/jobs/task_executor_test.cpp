#include "jobs/task_executor.h"

#include "domain/commerce/admin/tasks.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace orv::jobs {
namespace {

TEST(TaskExecutorTest, TableHoldsTwelveManualTasksInOrderWithUniqueKeys) {
  auto defs = commerce::DefaultTaskDefinitions();
  ASSERT_EQ(defs.size(), 12u);
  EXPECT_EQ(defs.front().Key, "provision");
  EXPECT_EQ(defs.back().Key, "cloud_node_health");
  std::set<std::string> keys;
  for (const auto& d : defs) {
    EXPECT_TRUE(d.ManualEnabled) << d.Key;
    EXPECT_FALSE(d.Name.empty()) << d.Key;
    keys.insert(d.Key);
  }
  EXPECT_EQ(keys.size(), defs.size());
  // A copy each time: callers may change what they get.
  defs[0].Key = "changed";
  EXPECT_EQ(commerce::DefaultTaskDefinitions()[0].Key, "provision");
}

TEST(TaskExecutorTest, RefusesWithoutDatabaseBeforeLookingAtTheKey) {
  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  auto app = std::make_shared<bootstrap::App>();  // database switched off
  for (auto executor : {NewTaskExecutor(nullptr, logger, nullptr), NewTaskExecutor(app, logger, nullptr)}) {
    try {
      executor->Execute("no_such_task");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "database is not configured");
    }
  }
}

}  // namespace
}  // namespace orv::jobs
