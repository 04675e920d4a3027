#pragma once
// The text of an outgoing e-mail, shared by the account mails and the business mails: one
// single-part message (HTML, or plain text when there is no HTML), header words in RFC 2047
// base64 form and HTML escaping of inserted texts.

#include <string>
#include <string_view>

namespace orv::net {

struct MailHeaders {
  std::string from_name;
  std::string from;  // address
  std::string to;    // address
  std::string subject;
  std::string reply_to;  // address; no header when empty
};

// From, To, Subject, MIME-Version, Content-Type and Reply-To, an empty line and the body, joined
// with CRLF. The HTML body is sent when it is not blank, else the plain text. Throws
// net::Error(Other) when an address holds a line break (it would add header lines).
std::string ComposeMail(const MailHeaders& headers, std::string_view html_body, std::string_view text_body);

// "=?UTF-8?B?<base64>?=" of the whole text, ASCII included, as one word.
std::string EncodeHeaderWord(std::string_view text);

// &, <, >, " and ' as entities.
std::string EscapeHTML(std::string_view text);

}  // namespace orv::net
