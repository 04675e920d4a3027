#pragma once
// The one exception type of outgoing HTTP and SMTP. Callers branch on kind(); the message is the
// text to show (never a credential): connection failures read "... dial tcp <host>:<port>: ...",
// so code that maps network failures by text keeps working.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::net {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    Timeout,    // the deadline passed before the exchange finished
    Connect,    // the host name did not resolve or the connection was refused / unreachable
    TLS,        // handshake or certificate failure
    Transport,  // the connection broke or the peer answered nothing / garbage
    Protocol,   // the peer answered with a refusal (SMTP reply codes, missing extensions)
    TooLarge,   // the reply body passed the client's size bound
    Other,      // bad input (URL, addresses), library failure
  };

  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  // A failure to reach the peer at all (connect, resolve, time-out): what callers answer 502.
  bool IsNetwork() const noexcept { return kind_ == Kind::Timeout || kind_ == Kind::Connect; }

 private:
  Kind kind_;
};

std::string_view KindName(Error::Kind kind);

}  // namespace orv::net
