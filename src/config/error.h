#pragma once
// The one failure type of configuration loading: a bad flag, a help request or a failed check.

#include <stdexcept>

namespace orv::config {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace orv::config
