#include "config/env_command.h"

#include <cstdlib>

#include "config/env.h"
#include "config/error.h"

namespace orv::config {
namespace {

bool shellName(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string ShellQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int RunEnvCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool namesOnly = false;
  std::vector<std::string> keys;
  for (const auto& a : args) {
    if (a == "-set" || a == "--set") {
      namesOnly = true;
    } else if (shellName(a)) {
      keys.push_back(a);
    } else {
      err << "orvane-api env: " << ValueForMessage(a) << " is not a variable name\n"
          << "usage: orvane-api env [-set] KEY...\n";
      return 2;
    }
  }
  try {
    LoadDotEnv(".env");
  } catch (const ConfigError& e) {
    err << "orvane-api env: " << e.what() << '\n';
    return 2;
  }
  for (const auto& key : keys) {
    // Blank counts as unset, as for every key the server reads.
    if (envString(key.c_str(), "").empty()) continue;
    if (namesOnly) {
      out << key << '\n';
    } else {
      out << key << '=' << ShellQuote(std::getenv(key.c_str())) << '\n';
    }
  }
  out.flush();
  return out ? 0 : 1;
}

}  // namespace orv::config
