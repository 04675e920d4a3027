#include "domain/commerce/core/errors.h"

#include "db/value_refusal.h"

namespace orv::commerce {

std::optional<HTTPError> FindHTTPError(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const HTTPError& h) {
    return h;
  } catch (const std::nested_exception& n) {
    return FindHTTPError(n.nested_ptr());
  } catch (...) {
  }
  return std::nullopt;
}

bool IsRefusedColumnValue(const std::exception_ptr& e) { return db::IsRefusedColumnValue(e); }

std::string ErrorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown error";
}

void WrapCurrent(std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += ErrorText(std::current_exception());
  std::throw_with_nested(std::runtime_error(text));
}

}  // namespace orv::commerce
