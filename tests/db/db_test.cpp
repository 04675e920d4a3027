#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "db/db.h"
#include "support/db_fixture.h"
#include "test_tables.h"

namespace orv::db {
namespace {

using namespace std::chrono;
using orv::testsupport::TestDatabase;

class DbTest : public orv::testsupport::DatabaseTest {
 protected:
  static void SetUpTestSuite() { testing_tables::Create(); }
};

TEST_F(DbTest, TrickyStringsRoundTripUnchanged) {
  const std::vector<std::string> values = {
      "O'Brien", "back\\slash\\", "'; DROP TABLE users; --", "\"double\" `tick`", "中文测试：订单",
      "emoji 😀🎉 mix", std::string("nul\0byte", 8), "", "100% _like_ \\%", "line\nbreak\r\ttab"};
  const auto tables_before = TestDatabase::Get().Tables();
  Conn conn = pool().Acquire();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = "n" + std::to_string(i);
    int64_t id = conn.Exec("INSERT INTO dbt_items (name, note) VALUES (?, ?)", {name, values[i]}).last_insert_id;
    auto by_id = conn.QueryRow("SELECT note FROM dbt_items WHERE id = ?", {id});
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->Get<std::string>("note"), values[i]) << i;
    // Compared by the server as a value, not as SQL text.
    auto by_value = conn.QueryRow("SELECT name FROM dbt_items WHERE note = ? AND name = ?", {values[i], name});
    ASSERT_TRUE(by_value) << i;
    EXPECT_EQ(by_value->Get<std::string>(0), name);
  }
  EXPECT_EQ(TestDatabase::Get().Tables(), tables_before);

  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  std::string big(300 * 1024, 'x');
  big += "尾";
  conn.Exec("INSERT INTO dbt_items (name, data, body) VALUES (?, ?, ?)", {"bin", bytes, big});
  auto row = conn.QueryRow("SELECT data, body FROM dbt_items WHERE name = ?", {"bin"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("data"), bytes);
  EXPECT_EQ(row->Get<std::string>("body"), big);
}

TEST_F(DbTest, TypedValuesRoundTrip) {
  pool().Exec("INSERT INTO dbt_items (name, amount, big, price, ratio, flag) VALUES (?, ?, ?, ?, ?, ?)",
              {"a", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 12.34, 0.125, true});
  pool().Exec("INSERT INTO dbt_items (name, amount, flag) VALUES (?, ?, ?)",
              {"b", std::numeric_limits<int64_t>::max(), false});
  Rows rows = pool().Query("SELECT name, amount, big, price, ratio, flag FROM dbt_items ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.columns(), (std::vector<std::string>{"name", "amount", "big", "price", "ratio", "flag"}));
  EXPECT_EQ(rows[0].Get<int64_t>("amount"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rows[0].Get<uint64_t>("big"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rows[0].Get<std::string>("price"), "12.34");
  EXPECT_DOUBLE_EQ(rows[0].Get<double>("price"), 12.34);
  EXPECT_DOUBLE_EQ(rows[0].Get<double>("ratio"), 0.125);
  EXPECT_TRUE(rows[0].Get<bool>("flag"));
  EXPECT_EQ(rows[1].Get<int64_t>("amount"), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(rows[1].Get<bool>("flag"));
  EXPECT_EQ(rows[1].GetOpt<uint64_t>("big"), std::nullopt);
}

TEST_F(DbTest, EmptyOptionalBindsNull) {
  std::optional<std::string> none;
  std::optional<int64_t> some = 42;
  pool().Exec("INSERT INTO dbt_items (name, note, amount, at) VALUES (?, ?, ?, ?)",
              {"x", none, some, std::optional<Time>{}});
  auto row = pool().QueryRow("SELECT note IS NULL AS note_null, note, amount, at FROM dbt_items WHERE name = ?", {"x"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<int>("note_null"), 1);
  EXPECT_EQ(row->GetOpt<std::string>("note"), std::nullopt);
  EXPECT_EQ(row->GetOpt<int64_t>("amount"), 42);
  EXPECT_EQ(row->GetOpt<Time>("at"), std::nullopt);
  EXPECT_FALSE(pool().QueryRow("SELECT id FROM dbt_items WHERE name = ?", {"nobody"}).has_value());
}

// Restores the process time zone when the test ends.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(DbTest, TimesAreWrittenAndReadInUTCWhateverTheHostZone) {
  ScopedTZ tz("Asia/Shanghai");
  const Time t = sys_days(year{2024} / 3 / 1) + hours(23) + minutes(34) + seconds(56) + milliseconds(789);
  pool().Exec("INSERT INTO dbt_items (name, at, day) VALUES (?, ?, ?)", {"t", t, sys_days(year{2024} / 3 / 1)});
  auto row = pool().QueryRow(
      "SELECT at, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') AS text, day FROM dbt_items WHERE name = ?", {"t"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("text"), "2024-03-01 23:34:56.789000");  // stored as UTC, not +08:00
  EXPECT_EQ(row->Get<Time>("at"), t);
  EXPECT_EQ(row->Get<Time>("day"), sys_days(year{2024} / 3 / 1));

  // The session clock is UTC too.
  auto now = pool().QueryRow("SELECT NOW(3) AS now, UTC_TIMESTAMP(3) AS utc, @@session.time_zone AS tz");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Get<std::string>("tz"), "+00:00");
  auto skew = now->Get<Time>("now") - system_clock::now();
  EXPECT_LT(std::chrono::abs(duration_cast<minutes>(skew)), minutes(5));
}

// A DATETIME reaches the year 9999, the clock only April 2262: a stored date beyond the clock reads
// as its last (first) instant, later (earlier) than any time the server computes, never as a date
// of another century (9999-12-31 once read as 1816-03-29). Both protocols alike.
TEST_F(DbTest, DatesBeyondTheClockReadAsItsEnds) {
  pool().Exec("INSERT INTO dbt_items (name, at) VALUES ('late', '9999-12-31 23:59:59'), ('early', '1000-01-01 00:00:00'), "
              "('inside', '2262-04-10 23:59:59')");
  // Bound parameters (the binary protocol) and none (text).
  EXPECT_EQ(pool().QueryRow("SELECT at FROM dbt_items WHERE name = ?", {"late"})->Get<Time>(0), Time::max());
  EXPECT_EQ(pool().QueryRow("SELECT at FROM dbt_items WHERE name = 'late'")->Get<Time>(0), Time::max());
  EXPECT_EQ(pool().QueryRow("SELECT at FROM dbt_items WHERE name = ?", {"early"})->Get<Time>(0), Time::min());
  EXPECT_EQ(pool().QueryRow("SELECT at FROM dbt_items WHERE name = 'early'")->Get<Time>(0), Time::min());
  EXPECT_EQ(pool().QueryRow("SELECT at FROM dbt_items WHERE name = ?", {"inside"})->Get<Time>(0),
            sys_days(year{2262} / 4 / 10) + hours(23) + minutes(59) + seconds(59));
}

TEST_F(DbTest, ReportsAffectedRowsAndLastInsertId) {
  Conn conn = pool().Acquire();
  EXPECT_EQ(conn.Exec("INSERT INTO dbt_items (name, amount) VALUES (?, ?)", {"a", 1}).last_insert_id, 1);
  ExecResult two = conn.Exec("INSERT INTO dbt_items (name, amount) VALUES (?, ?), (?, ?)", {"b", 1, "c", 2});
  EXPECT_EQ(two.affected_rows, 2);
  EXPECT_EQ(two.last_insert_id, 2);  // the first id of a multi-row insert
  EXPECT_EQ(conn.Exec("UPDATE dbt_items SET amount = amount + 10 WHERE amount = ?", {1}).affected_rows, 2);
  EXPECT_EQ(conn.Exec("UPDATE dbt_items SET amount = 11 WHERE name = ?", {"a"}).affected_rows, 0);  // unchanged
  EXPECT_EQ(conn.Exec("DELETE FROM dbt_items WHERE name = ?", {"nobody"}).affected_rows, 0);
  EXPECT_EQ(conn.Exec("DELETE FROM dbt_items").affected_rows, 3);
}

TEST_F(DbTest, FailuresCarryTheServerErrorNumber) {
  Conn conn = pool().Acquire();
  conn.Exec("INSERT INTO dbt_items (name) VALUES (?)", {"dup"});
  try {
    conn.Exec("INSERT INTO dbt_items (name) VALUES (?)", {"dup"});
    FAIL() << "duplicate accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 1062u);
    EXPECT_TRUE(e.IsDuplicateKey());
    EXPECT_EQ(e.sqlstate(), "23000");
  }
  // Several statements in one text are refused outside ExecScript.
  try {
    conn.Exec("SELECT 1; DELETE FROM dbt_items");
    FAIL() << "multi-statement accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 1064u);
  }
  EXPECT_THROW(conn.Exec("INSERT INTO dbt_items (name) VALUES (?)", {"a", "b"}), Error);
  // The connection stays usable after failures.
  EXPECT_EQ(conn.QueryRow("SELECT COUNT(*) FROM dbt_items")->Get<int64_t>(0), 1);
}

TEST_F(DbTest, ExecScriptRunsSeveralStatements) {
  Conn conn = pool().Acquire();
  conn.ExecScript(
      "-- comment\nINSERT INTO dbt_items (name) VALUES ('s1');\n"
      "INSERT INTO dbt_items (name) VALUES ('s2');\nUPDATE dbt_items SET amount = 5;");
  EXPECT_EQ(conn.QueryRow("SELECT SUM(amount) FROM dbt_items")->Get<int64_t>(0), 10);
  EXPECT_THROW(conn.ExecScript("INSERT INTO dbt_items (name) VALUES ('s3'); INSERT INTO nope VALUES (1);"), Error);
}

TEST_F(DbTest, LogsSlowAndFailedStatementsWithoutParameterValues) {
  std::stringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  PoolOptions opts;
  opts.slow_threshold = milliseconds(100);
  Pool logged = Pool::Open(TestDatabase::Get().dsn_parts(), opts, logger);

  logged.QueryRow("SELECT SLEEP(?), ?", {0.2, "secret-param-value"});
  logged.Exec("INSERT INTO dbt_items (name) VALUES (?)", {"secret-dup-value"});
  EXPECT_THROW(logged.Exec("INSERT INTO dbt_items (name) VALUES (?)", {"secret-dup-value"}), Error);
  EXPECT_FALSE(logged.QueryRow("SELECT id FROM dbt_items WHERE name = ?", {"missing"}));
  logged.Close();

  const std::string text = out.str();
  EXPECT_NE(text.find("slow sql"), std::string::npos) << text;
  EXPECT_NE(text.find("SELECT SLEEP(?), ?"), std::string::npos) << text;
  EXPECT_NE(text.find("sql failed"), std::string::npos) << text;
  EXPECT_NE(text.find("errno=1062"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-param-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-dup-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("missing"), std::string::npos) << text;  // a miss is not a failure
  // One failed line: the miss is not a failure. (Other statements may also be slow on a busy
  // machine, so slow lines are not counted.)
  std::size_t failed = 0;
  for (auto p = text.find("sql failed"); p != std::string::npos; p = text.find("sql failed", p + 1)) ++failed;
  EXPECT_EQ(failed, 1u) << text;
}

TEST(DbOpen, FailsWhenTheServerRefusesWithoutLeakingThePassword) {
  DSNParts bad = orv::testsupport::TestServerDSN();
  bad.password = "wrong-Pa55word";
  try {
    Pool::Open(bad);
    FAIL() << "opened with a wrong password";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 1045u);  // access denied
    EXPECT_EQ(std::string(e.what()).find("wrong-Pa55word"), std::string::npos);
  }
  DSNParts nobody = orv::testsupport::TestServerDSN();
  nobody.port = 1;  // nothing listens there
  try {
    Pool::Open(nobody);
    FAIL() << "opened a closed port";
  } catch (const Error& e) {
    EXPECT_GE(e.code(), 2000u);  // a connector error
  }
}

TEST(DbOpen, OpensFromDSNText) {
  Pool pool = Open(TestDatabase::Get().dsn());
  EXPECT_EQ(pool.QueryRow("SELECT DATABASE()")->Get<std::string>(0), TestDatabase::Get().name());
  pool.Ping();
  EXPECT_EQ(pool.QueryRow("SELECT @@character_set_client, @@character_set_results")->Get<std::string>(1), "utf8mb4");
}

}  // namespace
}  // namespace orv::db
