#include "domain/identity/validation.h"

#include <regex>

namespace orv::identity {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte, cp = byte).
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = c;
    return 1;
  }
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      cp = c;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that show nothing (or only steer the rendering of their neighbours) and are ignored
// by the database's folding collation, so that "a\u200Bb" would look and compare like "ab".
bool IsInvisibleRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case 0xAD: case 0x34F: case 0x61C: case 0x115F: case 0x1160: case 0x17B4: case 0x17B5: case 0x3164:
    case 0xFEFF: case 0xFFA0:
      return true;
    default:
      break;
  }
  return (r >= 0x180B && r <= 0x180F) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xFFF0 && r <= 0xFFFB) ||
         (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0000 && r <= 0xE0FFF) ||
         (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF;
}

const std::regex& Compiled(const char* pattern) {
  // Built once per pattern, before or at first use; std::regex matching is safe concurrently.
  static const std::regex username(usernamePattern), phone(phonePattern), code(codePattern),
      idcard(idCardPattern), plugin(pluginIDPattern);
  if (pattern == usernamePattern) return username;
  if (pattern == phonePattern) return phone;
  if (pattern == codePattern) return code;
  if (pattern == idCardPattern) return idcard;
  return plugin;
}

// \d of std::regex follows the C locale for char, so only ASCII digits match. The inputs are
// bounded before matching to keep the backtracking matcher shallow.
bool MatchWhole(const char* pattern, std::string_view text, size_t max_len) {
  if (text.size() > max_len) return false;
  return std::regex_match(text.begin(), text.end(), Compiled(pattern));
}

// A small RFC 5322 addr-spec parser: a bare address ("user@example.com"). A display name with
// the address in angle brackets, or blanks inside the address, are refused: such a text would
// name the same mailbox as the bare address and still pass the unique index on users.email.
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view s) : s_(s) {}

  bool ParseBare() { return AddrSpec() && Empty(); }

 private:
  bool Empty() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  bool Consume(char c) {
    if (Empty() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  static bool IsAtext(char32_t r) {
    switch (r) {
      case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@':
      case '\\': case ',': case '"':
        return false;
      default:
        return (r >= '!' && r <= '~') || r >= 0x80;
    }
  }

  // dot-atom: no leading, trailing or doubled dot.
  bool Atom() {
    size_t start = i_;
    while (!Empty()) {
      char32_t r;
      size_t n = DecodeRune(s_, i_, r);
      if (!IsAtext(r)) break;
      i_ += n;
    }
    std::string_view atom = s_.substr(start, i_ - start);
    if (atom.empty()) return false;
    return atom.front() != '.' && atom.back() != '.' && atom.find("..") == std::string_view::npos;
  }

  bool QuotedString(std::string* out) {
    if (!Consume('"')) return false;
    std::string text;
    while (!Empty()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        *out = text;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        text += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      char32_t r;
      size_t n = DecodeRune(s_, i_, r);
      bool qtext = r == ' ' || r == '\t' || (r >= '!' && r <= '~') || r >= 0x80;
      if (!qtext) return false;
      text.append(s_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

  bool AddrSpec() {
    if (Empty()) return false;
    if (Peek() == '"') {
      std::string local;
      if (!QuotedString(&local) || local.empty()) return false;
    } else if (!Atom()) {
      return false;
    }
    if (!Consume('@')) return false;
    if (Empty()) return false;
    if (Peek() == '[') {
      ++i_;
      size_t start = i_;
      while (!Empty() && Peek() != ']') {
        char c = Peek();
        if (!(c >= '!' && c <= '~') || c == '[' || c == '\\') return false;
        ++i_;
      }
      if (i_ == start || !Consume(']')) return false;
      return true;
    }
    return Atom();
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

const std::map<std::string, std::string, std::less<>> smsTemplateByPurpose = {
    {"register", "100001"},
    {"login", "100001"},
    {"change_phone", "100002"},
    {"reset_password", "100003"},
    {"bind", "100004"},
};

std::string trimSpace(std::string_view value) {
  size_t b = 0;
  while (b < value.size()) {
    char32_t r;
    size_t n = DecodeRune(value, b, r);
    if (!IsSpaceRune(r) || (n == 1 && r >= 0x80)) break;
    b += n;
  }
  size_t e = value.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(value[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    char32_t r;
    size_t n = DecodeRune(value, k, r);
    if (k + n != e || !IsSpaceRune(r) || (n == 1 && r >= 0x80)) break;
    e = k;
  }
  return std::string(value.substr(b, e - b));
}

std::string normalizeEmail(std::string_view value) {
  std::string out = trimSpace(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validateEmail(std::string_view value) {
  std::string text = trimSpace(value);
  if (text.empty()) return false;
  return MailboxParser(text).ParseBare();
}

bool visibleText(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    char32_t r;
    const std::size_t n = DecodeRune(value, i, r);
    // A stray byte decodes as itself: not UTF-8.
    if ((n == 1 && r >= 0x80) || IsInvisibleRune(r) || IsSpaceRune(r)) return false;
    // Overlong forms spell an ASCII character in more bytes than it takes.
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000)) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> canonicalEmail(std::string_view value) {
  std::string address = normalizeEmail(value);
  if (address.empty() || !visibleText(address) || !MailboxParser(address).ParseBare()) return std::nullopt;
  const std::size_t at = address.rfind('@');
  for (std::size_t i = at + 1; i < address.size(); ++i) {
    if (static_cast<unsigned char>(address[i]) >= 0x80) return std::nullopt;
  }
  return address;
}

std::optional<std::string> canonicalUsername(std::string_view value) {
  std::string name = trimSpace(value);
  if (!validateUsername(name)) return std::nullopt;
  return name;
}

std::optional<std::string> canonicalPhone(std::string_view value) {
  std::string number = trimSpace(value);
  if (!validatePhone(number)) return std::nullopt;
  return number;
}

bool validateUsername(std::string_view value) { return MatchWhole(usernamePattern, trimSpace(value), 50); }
bool validatePhone(std::string_view value) { return MatchWhole(phonePattern, trimSpace(value), 11); }
bool validateCode(std::string_view value) { return MatchWhole(codePattern, trimSpace(value), 6); }
bool validateIDCard(std::string_view value) { return MatchWhole(idCardPattern, value, 18); }
bool validatePluginID(std::string_view value) { return MatchWhole(pluginIDPattern, value, 64); }

bool validatePassword(std::string_view value) { return value.size() >= 8 && value.size() <= 128; }

}  // namespace orv::identity
