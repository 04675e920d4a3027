// Durations and command-line flags. The input is the argument list, one argument per line.
#include <sstream>

#include "config/duration.h"
#include "config/env.h"
#include "config/flags.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  // A duration that reads prints as one that reads back to the same value.
  if (auto d = config::ParseDuration(text)) {
    std::string printed = config::FormatDuration(*d);
    auto again = config::ParseDuration(printed);
    if (!again || *again != *d) fuzz::Fail("FormatDuration does not read back");
  }
  // The setting reader takes every duration ParseDuration takes, and whole seconds besides.
  if (auto d = config::ReadDurationSetting(text)) {
    if (auto p = config::ParseDuration(text); p && *p != *d) fuzz::Fail("ReadDurationSetting differs from ParseDuration");
  } else if (config::ParseDuration(text)) {
    fuzz::Fail("ReadDurationSetting refuses a duration");
  }
  (void)config::splitCSV(text);

  std::vector<std::string> args;
  for (std::string_view a : fuzz::SplitAt(text, '\n')) args.emplace_back(a);
  std::string name = "x", secret;
  bool enabled = true;
  int64_t count = 0;
  config::Duration timeout{};
  std::vector<std::string> dirs{"a", "b"};
  config::FlagSet fs("fuzz");
  fs.String("name", &name, "a name");
  fs.String("secret", &secret, "a secret", true);
  fs.Bool("enabled", &enabled, "a switch");
  fs.Int64("count", &count, "a number");
  fs.Duration("timeout", &timeout, "a duration");
  fs.List("dirs", &dirs, "a list");
  std::ostringstream err;
  try {
    auto rest = fs.Parse(args, err);
    if (rest.size() > args.size()) fuzz::Fail("more arguments left than given");
  } catch (const config::ConfigError&) {
  }
  return 0;
}
