#include "net/error.h"

namespace orv::net {

std::string_view KindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Timeout: return "timeout";
    case Error::Kind::Connect: return "connect";
    case Error::Kind::TLS: return "tls";
    case Error::Kind::Transport: return "transport";
    case Error::Kind::Protocol: return "protocol";
    case Error::Kind::TooLarge: return "too_large";
    case Error::Kind::Other: return "other";
  }
  return "other";
}

}  // namespace orv::net
