#pragma once
// JSON form of table records (see db/record.h): an object with the record's JSON keys in field
// order, hidden fields left out.
//
//   nlohmann::ordered_json j = db::ToJSON(product);
//
// Values: integers and bools as themselves, text as strings, times as RFC 3339 UTC text
// ("2024-05-01T08:30:00Z", fractions without trailing zeros), decimals as numbers, JSON columns
// embedded (see JSONRaw::MarshalJSON), absent optionals as null.

#include <nlohmann/json.hpp>

#include "db/record.h"

namespace orv::db {

using OrderedJSON = nlohmann::ordered_json;

std::string FormatRFC3339(Time t);
// Whole seconds in the process's local time zone with its offset ("Z" in UTC).
std::string FormatLocalRFC3339(Time t);
OrderedJSON DecimalJSON(const Decimal& d);
// null when empty, the parsed value when valid JSON, else the bytes as a string.
OrderedJSON JSONRawJSON(const JSONRaw& raw);

namespace detail {

template <class F>
OrderedJSON FieldJSON(const F& v) {
  if constexpr (IsOptionalField<F>::value) {
    return v ? FieldJSON(*v) : OrderedJSON(nullptr);
  } else if constexpr (std::same_as<F, JSONRaw>) {
    return JSONRawJSON(v);
  } else if constexpr (std::same_as<F, Decimal>) {
    return DecimalJSON(v);
  } else if constexpr (std::same_as<F, Time>) {
    return FormatRFC3339(v);
  } else {
    return OrderedJSON(v);
  }
}

}  // namespace detail

template <Record T>
OrderedJSON ToJSON(const T& rec) {
  const RecordInfo& info = Info<T>();
  OrderedJSON out = OrderedJSON::object();
  detail::ForEachField(rec, [&](std::size_t i, const auto& field) {
    if (!info.fields[i].hidden) out[info.fields[i].json] = detail::FieldJSON(field);
  });
  return out;
}

// The same values under the column names ("user_id"), hidden fields included: the view of a row
// as the table holds it.
template <Record T>
OrderedJSON ToColumnJSON(const T& rec) {
  const RecordInfo& info = Info<T>();
  OrderedJSON out = OrderedJSON::object();
  detail::ForEachField(rec, [&](std::size_t i, const auto& field) { out[info.fields[i].column] = detail::FieldJSON(field); });
  return out;
}

template <Record T>
OrderedJSON ToJSON(const std::vector<T>& recs) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& r : recs) out.push_back(ToJSON(r));
  return out;
}

}  // namespace orv::db
