#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>

#include "config/flags.h"

namespace orv::config {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A flag set with one flag of each kind.
struct Flags {
  std::string name = "def";
  std::string secret = "hunter2";
  bool on = true;
  bool off = false;
  int64_t n = 10;
  Duration wait = 60s;
  Strings dirs = {"a", "b"};
  FlagSet fs{"prog"};
  std::ostringstream err;

  Flags() {
    fs.String("name", &name, "a name");
    fs.String("secret", &secret, "a secret", /*secret=*/true);
    fs.Bool("on", &on, "starts on");
    fs.Bool("off", &off, "starts off");
    fs.Int64("n", &n, "a count");
    fs.Duration("wait", &wait, "a wait");
    fs.List("dirs", &dirs, "a list");
  }

  Strings parse(const Strings& args) { return fs.Parse(args, err); }

  // The error text of a failing parse.
  std::string failure(const Strings& args) {
    try {
      fs.Parse(args, err);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

TEST(FlagSet, ValueSyntaxes) {
  Flags f;
  auto rest = f.parse({"-name", "x y ", "--n=0x1F", "-wait", "1m30s", "--off", "-on=false", "-dirs= c ,,d",
                       "-secret=", "tail", "-n=5"});
  EXPECT_EQ(f.name, "x y ");  // text taken unchanged
  EXPECT_EQ(f.n, 31);
  EXPECT_EQ(f.wait, 90s);
  EXPECT_TRUE(f.off);
  EXPECT_FALSE(f.on);
  EXPECT_EQ(f.dirs, (Strings{"c", "d"}));
  EXPECT_EQ(f.secret, "");
  EXPECT_EQ(rest, (Strings{"tail", "-n=5"}));  // parsing stopped at the first non-flag
  EXPECT_EQ(f.err.str(), "");
}

TEST(FlagSet, StopsAtDoubleDashAndLoneDash) {
  Flags f;
  EXPECT_EQ(f.parse({"-n", "1", "--", "-n", "2"}), (Strings{"-n", "2"}));
  EXPECT_EQ(f.n, 1);
  EXPECT_EQ(f.parse({"-", "-n", "3"}), (Strings{"-", "-n", "3"}));
  EXPECT_EQ(f.n, 1);
}

TEST(FlagSet, BoolFlagNeverTakesNextArgument) {
  Flags f;
  f.on = false;
  auto rest = f.parse({"-on", "false", "-n", "2"});
  EXPECT_TRUE(f.on);
  EXPECT_EQ(rest, (Strings{"false", "-n", "2"}));
  EXPECT_EQ(f.n, 10);
}

TEST(FlagSet, ListReplacedOnEachOccurrence) {
  Flags f;
  f.parse({"-dirs=x,y", "-dirs", "z"});
  EXPECT_EQ(f.dirs, (Strings{"z"}));
}

TEST(FlagSet, IntegerNotation) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"42", 42},   {"-42", -42}, {"+42", 42},    {"010", 8},       {"0o17", 15},
      {"0O17", 15}, {"0b101", 5}, {"-0x10", -16}, {"0XfF", 255},    {"0", 0},
      {"1_000", 1000}, {"0x_1f", 31}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    Flags f;
    f.parse({std::string("-n=") + c.text});
    EXPECT_EQ(f.n, c.want) << c.text;
  }
}

TEST(FlagSet, ErrorMessages) {
  struct Case {
    Strings args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-wait=30x"},
       "invalid value \"30x\" for flag -wait: parse error (write whole seconds, or a number with a unit: 30s, 1m30s, "
       "250ms)"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help=1"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    Flags f;
    EXPECT_EQ(f.failure(c.args), c.want) << c.args[0];
    // Every failure prints the usage; all but the help request print the error line first.
    std::string printed = f.err.str();
    std::string head = c.want == "flag: help requested" ? "" : c.want + "\n";
    EXPECT_EQ(printed.substr(0, head.size() + 15), head + "Usage of prog:\n") << c.args[0];
  }
}

TEST(FlagSet, UsageLikeGo) {
  Flags f;
  std::ostringstream out;
  f.fs.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -dirs value\n    \ta list (default a,b)\n"
            "  -n int\n    \ta count (default 10)\n"
            "  -name string\n    \ta name (default \"def\")\n"
            "  -off\n    \tstarts off\n"
            "  -on\n    \tstarts on (default true)\n"
            "  -secret string\n    \ta secret\n"
            "  -wait duration\n    \ta wait (default 1m0s)\n");
}

}  // namespace
}  // namespace orv::config
