#pragma once
// Sending one mail over SMTP with libcurl: implicit TLS, STARTTLS (required or when offered) or
// plain, and AUTH PLAIN.
//
//   net::SendMail({.host = "smtp.example.com", .port = 465, .tls = net::SmtpTLS::Implicit,
//                  .username = user, .password = pass},
//                 {.from = "noreply@example.com", .to = {"a@example.com"}, .data = message});
//
// The client greets as `helo_name` (EHLO, falling back to HELO). Message lines starting with a
// dot are dot-stuffed and bare line feeds go out as CRLF. Credentials are never logged and never
// part of an error text.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace orv::net {

enum class SmtpTLS {
  Implicit,           // TLS from the first byte (smtps, usually port 465)
  StartTLS,           // plain connection upgraded with STARTTLS; a server without it fails
  StartTLSIfOffered,  // upgraded when the server offers STARTTLS, else stays plain
  None,               // never TLS
};

struct SmtpOptions {
  std::string host{};  // name or address; also the name the certificate must match
  int port = 25;
  SmtpTLS tls = SmtpTLS::Implicit;
  bool verify_certificate = true;
  std::string ca_file{};  // PEM roots to trust instead of the system store (empty: system store)
  // A non-empty user name makes AUTH PLAIN (empty authorisation identity) mandatory: a server
  // that does not offer AUTH fails the send before the message is transferred. The credentials
  // only travel over TLS, or to a server named localhost, 127.0.0.1 or ::1; otherwise
  // StartTLSIfOffered insists on STARTTLS and None is refused before connecting.
  std::string username{};
  std::string password{};
  std::chrono::milliseconds timeout{30000};  // whole exchange
  std::string helo_name = "localhost";
};

struct SmtpMessage {
  std::string from{};             // envelope sender, bare address
  std::vector<std::string> to{};  // envelope recipients, bare addresses
  std::string data{};             // header lines, empty line, body
};

// Throws net::Error: Connect, Timeout, TLS (handshake, certificate, STARTTLS missing where
// required), Protocol (a refusing reply, login denied, AUTH not offered; the text carries the
// server's last reply), Transport or Other (bad addresses).
void SendMail(const SmtpOptions& options, const SmtpMessage& message);

// localhost, 127.0.0.1 or ::1 (the names credentials may reach without TLS).
bool IsLoopbackName(std::string_view host);

// Bare "\n" (and lone "\r") become "\r\n"; existing CRLF pairs stay.
std::string NormalizeCRLF(std::string_view text);

}  // namespace orv::net
