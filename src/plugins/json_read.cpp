#include "plugins/json_read.h"

#include <limits>

#include "plugins/reply_values.h"

namespace orv::plugins::internal {
namespace {

[[noreturn]] void TypeError(const Json& v, const char* key, const char* want) {
  throw JsonTypeError(std::string("cannot unmarshal ") + JsonTypeName(v) + " into field \"" + key + "\" of type " +
                      want);
}

const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

void RequireObject(const Json& v, const char* what, bool allow_null) {
  if (v.is_object() || (allow_null && v.is_null())) return;
  throw JsonTypeError(std::string("cannot unmarshal ") + JsonTypeName(v) + " into " + what);
}

void ReadString(const Json& obj, const char* key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) TypeError(*v, key, "string");
  out = v->get<std::string>();
}

void ReadBool(const Json& obj, const char* key, bool& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) TypeError(*v, key, "bool");
  out = v->get<bool>();
}

void ReadInt(const Json& obj, const char* key, int64_t& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) TypeError(*v, key, "int64");
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) TypeError(*v, key, "int64");
  out = v->get<int64_t>();
}

void ReadWholeNumber(const Json& obj, const char* key, int64_t& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  const auto n = WholeNumber(*v);
  if (!n) TypeError(*v, key, "whole number");
  out = *n;
}

void ReadIdentifier(const Json& obj, const char* key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  const auto id = IdentifierText(*v);
  if (!id) TypeError(*v, key, "identifier");
  out = *id;
}

void ReadNumber(const Json& obj, const char* key, std::optional<double>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_number()) TypeError(*v, key, "float64");
  out = v->get<double>();
}

void ReadObject(const Json& obj, const char* key, Json& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_object()) TypeError(*v, key, "object");
  out = *v;
}

void ReadObjectList(const Json& obj, const char* key, Json& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_array()) TypeError(*v, key, "list of objects");
  for (const auto& el : *v) {
    if (!el.is_object() && !el.is_null()) TypeError(el, key, "list of objects");
  }
  out = *v;
}

void ReadStringListJson(const Json& obj, const char* key, Json& out) {
  std::vector<std::string> list;
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  ReadStringList(obj, key, list);
  out = Json::array();
  for (auto& s : list) out.push_back(std::move(s));
}

void ReadStringList(const Json& obj, const char* key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_array()) TypeError(*v, key, "list of strings");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& el : *v) {
    if (el.is_null()) {
      list.emplace_back();
    } else if (el.is_string()) {
      list.push_back(el.get<std::string>());
    } else {
      TypeError(el, key, "list of strings");
    }
  }
  out = std::move(list);
}

void ReadStringMap(const Json& obj, const char* key, std::map<std::string, std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_object()) TypeError(*v, key, "object of strings");
  std::map<std::string, std::string> map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      map[it.key()] = "";
    } else if (it->is_string()) {
      map[it.key()] = it->get<std::string>();
    } else {
      TypeError(*it, key, "object of strings");
    }
  }
  out = std::move(map);
}

}  // namespace orv::plugins::internal
