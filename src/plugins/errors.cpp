#include "plugins/errors.h"

namespace orv::plugins {

std::string_view SentinelText(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::NotFound:
      return "plugin not found";
    case Error::Kind::InvalidManifest:
      return "invalid plugin manifest";
    case Error::Kind::CapabilityMissing:
      return "plugin capability missing";
    case Error::Kind::Disabled:
      return "plugin disabled";
    case Error::Kind::RuntimeUnsupported:
      return "plugin runtime unsupported";
    default:
      return {};
  }
}

Error Error::Sentinel(Kind kind) {
  return Error(kind, std::string(SentinelText(kind)));
}

Error Error::Wrap(Kind kind, std::string_view detail) {
  std::string msg(SentinelText(kind));
  if (msg.empty()) return Error(kind, std::string(detail));
  msg.append(": ").append(detail);
  return Error(kind, msg);
}

bool IsKind(const std::exception& e, Error::Kind kind) {
  const auto* pe = dynamic_cast<const Error*>(&e);
  return pe != nullptr && pe->kind() == kind;
}

}  // namespace orv::plugins
