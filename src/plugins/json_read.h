#pragma once
// Strict readers of JSON members into typed fields: an absent member or JSON null leaves the
// field as it is, a member of the wrong JSON type throws JsonTypeError. Shared by the manifest
// reader and the typed call records; not part of the plugin host's interface.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/manifest.h"

namespace orv::plugins::internal {

struct JsonTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "object", "array", "string", "number", "bool" or "null" as JSON names them.
const char* JsonTypeName(const Json& v);

// Throws JsonTypeError unless `v` is an object (or null when `allow_null`).
void RequireObject(const Json& v, const char* what, bool allow_null);

void ReadString(const Json& obj, const char* key, std::string& out);
void ReadBool(const Json& obj, const char* key, bool& out);
void ReadInt(const Json& obj, const char* key, int64_t& out);
// A whole number read by its value (WholeNumber: 1000, 1000.0 and "1000" alike); a fraction or
// anything else that is no whole number throws. For the values of a plugin's reply.
void ReadWholeNumber(const Json& obj, const char* key, int64_t& out);
// An identifier by its value (IdentifierText): a text as it stands, a whole number as its digits
// (a gateway's trade number 4200001234 sent as a JSON number); anything else throws.
void ReadIdentifier(const Json& obj, const char* key, std::string& out);
void ReadNumber(const Json& obj, const char* key, std::optional<double>& out);
// Any object member, kept as it is.
void ReadObject(const Json& obj, const char* key, Json& out);
// A side member of a reply, one the shop only records or shows (a gateway's trade number, a
// message id, a raw object): read by `read`, but a value of a type the shop cannot read (a trade
// number 9.2e18 written as a float, true) leaves `out` as it is and adds `key` to `dropped`, so that
// the answer around it still stands.
template <class Out>
void ReadSide(void (*read)(const Json&, const char*, Out&), const Json& obj, const char* key, Out& out,
              std::vector<std::string>& dropped) {
  try {
    read(obj, key, out);
  } catch (const JsonTypeError&) {
    dropped.emplace_back(key);
  }
}
// A list whose elements are objects (or null).
void ReadObjectList(const Json& obj, const char* key, Json& out);
// A list of texts (null elements read as ""), kept as JSON.
void ReadStringListJson(const Json& obj, const char* key, Json& out);
void ReadStringList(const Json& obj, const char* key, std::vector<std::string>& out);
// An object of text values (null values read as "").
void ReadStringMap(const Json& obj, const char* key, std::map<std::string, std::string>& out);

}  // namespace orv::plugins::internal
