#pragma once
// The failure type of configuration loading (a bad flag or value, a failed check), and the help
// request, which ends the load the same way but is no failure.

#include <stdexcept>

namespace orv::config {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// -h, -help or --help: the usage text was written; the process ends with success.
struct HelpRequested : ConfigError {
  HelpRequested() : ConfigError("flag: help requested") {}
};

}  // namespace orv::config
