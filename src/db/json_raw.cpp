#include "db/json_raw.h"

#include "response/json_text.h"

#include <nlohmann/json.hpp>

namespace orv::db {

namespace {

// The name a value kind goes by in messages, after the types callers know from the driver.
std::string_view ScanTypeName(db::Value::Kind kind) {
  switch (kind) {
    case db::Value::Kind::Int: return "int64";
    case db::Value::Kind::Uint: return "uint64";
    case db::Value::Kind::Double: return "float64";
    case db::Value::Kind::Bool: return "bool";
    case db::Value::Kind::Time: return "time.Time";
    case db::Value::Kind::Null: return "<nil>";
    case db::Value::Kind::String: return "string";
  }
  return "unknown";
}

}  // namespace

void JSONRaw::Scan(const db::Value& v) {
  if (v.is_null()) {
    bytes_.clear();
    return;
  }
  if (const auto* s = std::get_if<std::string>(&v.storage())) {
    bytes_.assign(*s);
    return;
  }
  throw Error("unsupported JSON value type " + std::string(ScanTypeName(v.kind())));
}

db::Value JSONRaw::Value() const {
  if (bytes_.empty()) return db::Value();
  return db::Value(bytes_);
}

bool JSONRaw::IsValidJSON() const { return !bytes_.empty() && nlohmann::json::accept(bytes_); }

std::string JSONRaw::MarshalJSON() const {
  if (bytes_.empty()) return "null";
  if (IsValidJSON()) return bytes_;
  // The text as one JSON string, escaped like every reply.
  return response::EscapeHTMLInJSON(
      nlohmann::json(bytes_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JSONRaw::UnmarshalJSON(std::string_view input) {
  if (input.empty() || input == "null") {
    bytes_.clear();
    return;
  }
  bytes_.assign(input);
}

}  // namespace orv::db
