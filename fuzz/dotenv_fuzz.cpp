// The .env reader, and the typed readers of the keys it set. Every key it adds is removed again
// after the run, so inputs do not leak into each other through the environment.
#include <unistd.h>

#include <fstream>
#include <set>

#include "config/env.h"
#include "config/error.h"
#include "fuzz_support.h"

extern char** environ;

using namespace orv;

namespace {

std::set<std::string> EnvironmentNames() {
  std::set<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    out.emplace(entry.substr(0, entry.find('=')));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/.env";
  static const std::set<std::string> before = EnvironmentNames();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A file that does not parse is refused with ConfigError, never anything else, and sets nothing.
  try {
    config::LoadDotEnv(path);
  } catch (const config::ConfigError&) {
    if (EnvironmentNames() != before) __builtin_trap();
    return 0;
  }
  for (const std::string& key : EnvironmentNames()) {
    if (before.count(key)) continue;
    (void)config::envString(key.c_str(), "");
    // A value a reader cannot read is refused with ConfigError, never anything else.
    try {
      (void)config::envBool(key.c_str(), false);
    } catch (const config::ConfigError&) {
    }
    try {
      (void)config::envInt(key.c_str(), 0);
    } catch (const config::ConfigError&) {
    }
    try {
      (void)config::envDuration(key.c_str(), config::Duration{});
    } catch (const config::ConfigError&) {
    }
    ::unsetenv(key.c_str());
  }
  return 0;
}
