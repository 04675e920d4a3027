#include <gtest/gtest.h>

#include "db/dsn.h"
#include "db/error.h"
#include "db/pool.h"

namespace orv::db {
namespace {

struct DSNCase {
  const char* dsn;
  const char* user;
  const char* password;
  const char* net;
  const char* host;
  unsigned port;
  const char* socket;
  const char* database;
};

class ParseDSNTest : public ::testing::TestWithParam<DSNCase> {};

TEST_P(ParseDSNTest, SplitsParts) {
  const DSNCase& c = GetParam();
  DSNParts p = ParseDSN(c.dsn);
  EXPECT_EQ(p.user, c.user);
  EXPECT_EQ(p.password, c.password);
  EXPECT_EQ(p.net, c.net);
  EXPECT_EQ(p.host, c.host);
  EXPECT_EQ(p.port, c.port);
  EXPECT_EQ(p.socket, c.socket);
  EXPECT_EQ(p.database, c.database);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDSNTest,
    ::testing::Values(
        DSNCase{"root:@tcp(127.0.0.1:3306)/vexa?charset=utf8mb4&parseTime=True&loc=Local", "root", "", "tcp",
                "127.0.0.1", 3306, "", "vexa"},
        // Password holding every separator of the format.
        DSNCase{"shop:p@ss/w:rd?x@tcp(db.internal:3310)/orders", "shop", "p@ss/w:rd?x", "tcp", "db.internal", 3310,
                "", "orders"},
        DSNCase{"u:a)b(c@tcp(h:1)/d", "u", "a)b(c", "tcp", "h", 1, "", "d"},
        DSNCase{"u:@@tcp(h:2)/d", "u", "@", "tcp", "h", 2, "", "d"},
        DSNCase{"u:pw@tcp([::1]:3307)/d", "u", "pw", "tcp", "::1", 3307, "", "d"},
        DSNCase{"u:pw@tcp([fe80::1])/d", "u", "pw", "tcp", "fe80::1", 3306, "", "d"},
        DSNCase{"u:pw@tcp(::1)/d", "u", "pw", "tcp", "::1", 3306, "", "d"},
        DSNCase{"u:pw@tcp(dbhost)/d", "u", "pw", "tcp", "dbhost", 3306, "", "d"},
        DSNCase{"u:pw@unix(/run/mysqld/mysqld.sock)/d", "u", "pw", "unix", "", 3306, "/run/mysqld/mysqld.sock", "d"},
        DSNCase{"u:pw@/d", "u", "pw", "tcp", "127.0.0.1", 3306, "", "d"},
        DSNCase{"u@tcp(h:9)/d", "u", "", "tcp", "h", 9, "", "d"},
        DSNCase{"/d", "", "", "tcp", "127.0.0.1", 3306, "", "d"},
        DSNCase{"u:pw@tcp(h:1)/", "u", "pw", "tcp", "h", 1, "", ""},
        DSNCase{"u:pw@tcp(h:1)/my%20db", "u", "pw", "tcp", "h", 1, "", "my db"}));

TEST(ParseDSN, DecodesParameters) {
  DSNParts p = ParseDSN("u:p?w@tcp(h:1)/d?charset=utf8mb4&loc=Asia%2FShanghai&timeout=5s&x=a+b");
  EXPECT_EQ(p.password, "p?w");
  EXPECT_EQ(p.params.at("charset"), "utf8mb4");
  EXPECT_EQ(p.params.at("loc"), "Asia/Shanghai");
  EXPECT_EQ(p.params.at("timeout"), "5s");
  EXPECT_EQ(p.params.at("x"), "a b");
}

TEST(ParseDSN, RejectsMalformedWithoutEchoingTheDSN) {
  for (const char* dsn : {"", "user:secretpw@tcp(h:1)", "user:secretpw@tcp(h:1", "user:secretpw@tcp(h:0)/d",
                          "user:secretpw@tcp(h:99999)/d", "user:secretpw@tcp(h:x)/d", "user:secretpw@tcp([::1/d",
                          "user:secretpw@ftp(h:1)/d", "user:secretpw@tcp(h:1)/d?noval", "db"}) {
    try {
      ParseDSN(dsn);
      ADD_FAILURE() << "accepted: " << dsn;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), 0u);
      EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos) << e.what();
    }
  }
}

// The DSN's timeouts are read like every duration setting: a unit, or whole seconds; anything
// else is refused naming the parameter, before any connection is tried.
TEST(CheckDSNTest, TimeoutsAreDurationsOrWholeSeconds) {
  for (const char* ok : {"20", "20s", "1m30s", "250ms", "0"}) {
    EXPECT_NO_THROW(CheckDSN(std::string("u:p@tcp(h:1)/d?readTimeout=") + ok)) << ok;
  }
  for (const char* bad : {"20x", "-1s", "1d", "", "1.5"}) {
    try {
      CheckDSN(std::string("u:p@tcp(h:1)/d?writeTimeout=") + bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("writeTimeout"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(":p@"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace orv::db
