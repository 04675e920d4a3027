#pragma once
// Nullable members of the instance replies: an absent value is JSON null.
#include <optional>

#include "db/record_json.h"
#include "db/value.h"
#include "domain/commerce/core/errors.h"

namespace orv::commerce {

inline Json optionalTimeJSON(const std::optional<db::Time>& t) {
  return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr);
}
template <class T>
Json optionalJSON(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace orv::commerce
