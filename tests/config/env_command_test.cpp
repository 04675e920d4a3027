// `orvane-api env`: what the scripts learn is what the server reads, quoted so that a shell's eval
// gives back every value byte for byte.
#include "config/env_command.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "env_fixture.h"

namespace orv::config {
namespace {

using Env = testing::EnvFixture;

struct Result {
  int code;
  std::string out;
  std::string err;
};

Result RunEnv(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = RunEnvCommand(args, out, err);
  return {code, out.str(), err.str()};
}

// What `sh` makes of `assignments` followed by printf '%s|' "$KEY"... for each key.
std::string EvalInShell(const std::string& assignments, const std::vector<std::string>& keys) {
  std::string script = assignments;
  for (const auto& k : keys) script += "printf '%s|' \"$" + k + "\"\n";
  FILE* p = ::popen(("sh -c " + ShellQuote(script)).c_str(), "r");
  std::string got;
  char buf[256];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  ::pclose(p);
  return got;
}

TEST_F(Env, PrintsTheValuesTheServerReadsQuotedForTheShell) {
  Set("ORV_TEST_A", "from env wins");
  WriteFile(".env",
            "ORV_TEST_A=from file\n"
            "export ORV_TEST_B = http://127.0.0.1:8093   # the server\n"
            "ORV_TEST_C = \"it's $(touch pwned) `x` \\\"q\\\" # kept\"  # comment\r\n"
            "ORV_TEST_D='  '\r"
            "ORV_TEST_E=\"line\\nbreak\"\n");
  Result r = RunEnv({"ORV_TEST_A", "ORV_TEST_B", "ORV_TEST_C", "ORV_TEST_D", "ORV_TEST_E", "ORV_TEST_F"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Blank (D) and unset (F) keys are left out, as the server takes them for unset.
  EXPECT_EQ(r.out.find("ORV_TEST_D"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ORV_TEST_F"), std::string::npos) << r.out;
  EXPECT_EQ(EvalInShell(r.out, {"ORV_TEST_A", "ORV_TEST_B", "ORV_TEST_C", "ORV_TEST_E"}),
            "from env wins|http://127.0.0.1:8093|it's $(touch pwned) `x` \"q\" # kept|line\nbreak|");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(Env, SetListsOnlyTheNames) {
  WriteFile(".env", "JWT_SECRET_KEY = 'a secret of more than thirty-two bytes' # ours\nDB_HOST=\n");
  Result r = RunEnv({"-set", "JWT_SECRET_KEY", "DB_HOST", "REDIS_HOST"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "JWT_SECRET_KEY\n");
}

TEST_F(Env, RefusesWhatTheServerRefuses) {
  WriteFile(".env", "ORV_TEST_A=1\nORV_TEST_B=\"open secret\n");
  Result r = RunEnv({"ORV_TEST_A"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(".env line 2 is not KEY=VALUE"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("open secret"), std::string::npos) << r.err;

  WriteFile(".env", "");
  for (const char* bad : {"A;rm -rf /", "1A", "A-B", ""}) {
    r = RunEnv({bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

}  // namespace
}  // namespace orv::config
