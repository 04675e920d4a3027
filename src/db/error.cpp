#include "db/error.h"

namespace orv::db {

namespace {

std::string FormatServerError(unsigned code, const std::string& sqlstate, const std::string& message) {
  std::string out = "Error " + std::to_string(code);
  if (!sqlstate.empty()) out += " (" + sqlstate + ")";
  out += ": ";
  out += message;
  return out;
}

}  // namespace

Error::Error(unsigned code, std::string sqlstate, const std::string& message)
    : std::runtime_error(FormatServerError(code, sqlstate, message)), code_(code), sqlstate_(std::move(sqlstate)) {}

Error::Error(const std::string& message) : std::runtime_error(message) {}

}  // namespace orv::db
