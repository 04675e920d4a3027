#include "net/mail_text.h"

#include <openssl/evp.h>

#include "net/error.h"

namespace orv::net {

namespace {

void RequireSingleLine(std::string_view value, const char* what) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw Error(Error::Kind::Other, std::string("smtp: invalid ") + what + " address");
  }
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string ComposeMail(const MailHeaders& h, std::string_view html_body, std::string_view text_body) {
  RequireSingleLine(h.from, "sender");
  RequireSingleLine(h.to, "recipient");
  RequireSingleLine(h.reply_to, "reply-to");
  const bool html = !Blank(html_body);
  std::string out;
  out += "From: " + EncodeHeaderWord(h.from_name) + " <" + h.from + ">\r\n";
  out += "To: <" + h.to + ">\r\n";
  out += "Subject: " + EncodeHeaderWord(h.subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += std::string("Content-Type: ") + (html ? "text/html" : "text/plain") + "; charset=UTF-8\r\n";
  if (!h.reply_to.empty()) out += "Reply-To: <" + h.reply_to + ">\r\n";
  out += "\r\n";
  out += html ? html_body : text_body;
  return out;
}

std::string EncodeHeaderWord(std::string_view text) {
  std::string b64((text.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  b64.resize(static_cast<std::size_t>(n));
  return "=?UTF-8?B?" + b64 + "?=";
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace orv::net
