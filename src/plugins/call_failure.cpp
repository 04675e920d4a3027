/*
 * Sorts a failed plugin call into an outcome and a kind word, gives it a fixed text for callers,
 * and writes a log line from which known and likely secrets are masked. A FailureScrubber is first
 * fed the configuration, personal values and secrets of the call, which Add keeps in several
 * written forms. Scrub then replaces those known values, looks for secrets by name, by
 * authorisation word and by shape, and cuts the result to the log limit last. RethrowWithFixedText
 * drops the detailed text for several kinds of failure, so LogCallFailure has to see the exception
 * before that.
 */
#include "plugins/call_failure.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "plugins/errors.h"
#include "text/utf8.h"

namespace orv::plugins {
namespace {

// The asterisk is neither a name nor a token character here, so a later pass does not take a mask
// already written for part of a name or a token.
constexpr std::string_view kMasked = "***";

bool ScrubAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ScrubDigit(char c) { return c >= '0' && c <= '9'; }
bool ScrubNameChar(char c) { return ScrubAlpha(c) || ScrubDigit(c) || c == '_' || c == '-' || c == '.'; }
// Covers the plain and the URL-safe base64 alphabets with their padding, and the dots that join
// the parts of a JWT, so that such a token is read as one run.
bool ScrubTokenChar(char c) {
  return ScrubAlpha(c) || ScrubDigit(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-' || c == '.';
}
bool ScrubEmailLocalChar(char c) { return ScrubAlpha(c) || ScrubDigit(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '%'; }
bool ScrubHostChar(char c) { return ScrubAlpha(c) || ScrubDigit(c) || c == '.' || c == '-'; }
// Ends a value after a "name=" or "name:".
bool ScrubEndsValue(char c) {
  return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' ||
         c == ';' || c == ')' || c == ']' || c == '}' || c == '<' || c == '>';
}

// Lowers ASCII letters only and keeps the length, so an offset found in the lowered copy is valid
// in the original too. MaskSchemeCredentials depends on that.
std::string ScrubLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name in a plugin's own words that looks like it carries a credential. This only decides what
// a log line leaves out of a failure text, where no schema tells the plugin's words apart; what is
// a secret of a configuration is its schema's mark (settings/secret_keys.h).
bool ScrubLooksLikeCredential(const std::string& lower) {
  // These words count anywhere in the name, so "total_tokens" is taken for a credential as well: a
  // harmless number lost from a log line costs less than a leaked secret.
  for (std::string_view word : {"secret", "password", "passwd", "token", "private"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  if (lower == "appcode" || lower == "key") return true;
  // A name merely ending in "key" needs a separator or a known word before it: "api_key" and
  // "apikey" match through the stems "api_" and "api", while "monkey" leaves "mon" and does not.
  if (!lower.ends_with("key")) return false;
  const std::string_view stem = std::string_view(lower).substr(0, lower.size() - 3);
  if (stem.ends_with('_') || stem.ends_with('-') || stem.ends_with('.')) return true;
  for (std::string_view word : {"api", "app", "access", "secret", "private", "sign", "auth", "merchant", "mch", "pay",
                                "aes", "hmac", "encrypt", "encoding", "master", "client", "license", "session"}) {
    if (stem.ends_with(word)) return true;
  }
  return false;
}

// Judges the part after the last dot only: "auth.token" is judged as "token" and is a secret,
// "token.count" as "count" and is not.
bool ScrubNamesSecret(std::string_view name) {
  if (name.empty()) return false;
  const std::size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  const std::string lower = ScrubLower(last);
  if (ScrubLooksLikeCredential(lower)) return true;
  // These are compared with the whole name, as they occur inside ordinary words: "sign" matches,
  // "design" does not.
  for (std::string_view word : {"sign", "sig", "signature", "authorization", "auth", "credential", "credentials",
                                "cookie", "code", "ticket", "pwd"}) {
    if (lower == word) return true;
  }
  return false;
}

// Writes each byte outside the unreserved URL characters as % and two upper-case hex digits, so "a
// b&c" becomes "a%20b%26c". The loop variable is unsigned so that bytes from 0x80 up give a valid
// index into the digits.
std::string ScrubPercentEncoded(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ScrubAlpha(static_cast<char>(c)) || ScrubDigit(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The JSON text of a string without its quotes, non-ASCII as \uXXXX (as Python's json.dumps writes it).
std::string ScrubJSONEscaped(std::string_view s) {
  // The replace handler puts a substitute character for invalid UTF-8, where the default one would
  // throw while a failure is being reported.
  const std::string dumped = Json(std::string(s)).dump(-1, ' ', true, Json::error_handler_t::replace);
  return dumped.substr(1, dumped.size() - 2);
}

int ScrubHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes of `text` from `at` write `value`, each of its bytes as itself, as %XX (either
// case), as "+" for a blank or behind a backslash; 0 when `value` is not written there.
std::size_t ScrubEncodedLengthAt(std::string_view text, std::size_t at, std::string_view value) {
  std::size_t p = at;
  for (const char want : value) {
    if (p >= text.size()) return 0;
    const char c = text[p];
    // An escape that decodes to another byte is not a mismatch yet: the checks below still compare
    // the percent sign itself, which a value may contain literally.
    if (c == '%' && p + 2 < text.size()) {
      const int hi = ScrubHexDigit(text[p + 1]);
      const int lo = ScrubHexDigit(text[p + 2]);
      if (hi >= 0 && lo >= 0 && static_cast<char>(hi * 16 + lo) == want) {
        p += 3;
        continue;
      }
    }
    if (c == want || (want == ' ' && c == '+')) {
      ++p;
    } else if (c == '\\' && p + 1 < text.size() && text[p + 1] == want) {
      p += 2;
    } else {
      return 0;
    }
  }
  // The length in the text can exceed that of the value: "a b" is found in "a+b" with length 3 and
  // in "a%20b" with length 5.
  return p - at;
}

// Every place `value` is written (ScrubEncodedLengthAt) becomes "***".
void ScrubEncodedAll(std::string& text, std::string_view value) {
  if (value.empty()) return;
  std::string out;
  std::size_t at = 0, copied = 0;
  while (at < text.size()) {
    const std::size_t n = ScrubEncodedLengthAt(text, at, value);
    if (n == 0) {
      ++at;
      continue;
    }
    // Copies the untouched text since the previous match, then continues behind this one, so
    // matches never overlap.
    out.append(text, copied, at - copied);
    out.append(kMasked);
    at += n;
    copied = at;
  }
  // A match is at least one byte long and moves this forward, so zero means that nothing was found
  // and the text stays as it is.
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void ScrubReplaceAll(std::string& text, std::string_view value) {
  if (value.empty()) return;
  // The search resumes behind the inserted mask. Otherwise a value made of asterisks could be
  // found in its own mask again and again.
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + kMasked.size())) {
    text.replace(at, value.size(), kMasked);
  }
}

// "name=value", "name: value", "\"name\": \"value\"": the value goes when the name names a secret.
std::string MaskNamedValues(const std::string& text) {
  // The result is also where the name is looked up: at a separator, the characters just before it
  // are already at its end. For "api_key=abc&x=1" the walk back finds "api_key", the value stops
  // at "&", and the result is "api_key=***&x=1".
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '=' && c != ':') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The name before the separator, past a closing quote.
    std::size_t end = out.size();
    if (end > 0 && (out[end - 1] == '"' || out[end - 1] == '\'')) --end;
    std::size_t begin = end;
    while (begin > 0 && ScrubNameChar(out[begin - 1])) --begin;
    out.push_back(c);
    ++i;
    if (!ScrubNamesSecret(std::string_view(out).substr(begin, end - begin))) continue;
    // Blanks and an opening quote stay; the value up to its end goes.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) out.push_back(text[i++]);
    char quote = 0;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      quote = text[i];
      out.push_back(text[i++]);
    }
    std::size_t start = i;
    if (quote != 0) {
      while (i < text.size() && text[i] != quote) {
        // A character behind a backslash is skipped, so an escaped quote does not end the value
        // early. The closing quote itself is left for the main loop to copy.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
    } else {
      while (i < text.size() && !ScrubEndsValue(text[i])) ++i;
    }
    // An empty value gets no mask, so the log still shows that nothing was given.
    if (i > start) out.append(kMasked);
  }
  return out;
}

// The credential after an authorisation scheme word.
void MaskSchemeCredentials(std::string& text) {
  const std::string lower = ScrubLower(text);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::string_view word : {"bearer ", "basic ", "appcode ", "token "}) {
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      // The word must not be the tail of a longer name: "mytoken abcd" is left alone by this pass.
      if (at > 0 && ScrubNameChar(lower[at - 1])) continue;
      std::size_t start = at + word.size();
      while (start < text.size() && text[start] == ' ') ++start;
      std::size_t end = start;
      while (end < text.size() && ScrubTokenChar(text[end])) ++end;
      // Shorter words stay, as they are more likely prose: in "token is missing" the "is" is kept.
      // Four characters are enough to be masked, so "token expired" does become "token ***".
      if (end - start >= 4) spans.emplace_back(start, end);
    }
  }
  std::sort(spans.begin(), spans.end());
  // Replaces from the back, because a mask usually differs in length from what it replaces and
  // would shift the offsets of the spans behind it.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (std::next(it) != spans.rend() && std::next(it)->second > it->first) continue;  // overlapping
    text.replace(it->first, it->second - it->first, kMasked);
  }
}

// ID-card numbers, mobile numbers, e-mail addresses and token-like runs, in one pass.
std::string MaskShapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A run of token characters, taken whole.
    if (ScrubTokenChar(c) && (i == 0 || !ScrubTokenChar(text[i - 1]))) {
      std::size_t end = i;
      bool letters = false, digits = false;
      while (end < text.size() && ScrubTokenChar(text[end])) {
        letters = letters || ScrubAlpha(text[end]);
        digits = digits || ScrubDigit(text[end]);
        ++end;
      }
      // An e-mail address: the run continues with "@host".
      if (end < text.size() && text[end] == '@') {
        std::size_t local = i;
        while (local < end && !ScrubEmailLocalChar(text[local])) ++local;
        std::size_t host = end + 1;
        while (host < text.size() && ScrubHostChar(text[host])) ++host;
        const std::string_view domain = std::string_view(text).substr(end + 1, host - end - 1);
        // A host without a dot is not taken for an e-mail domain; the run then goes on to the
        // checks below.
        if (local < end && domain.find('.') != std::string_view::npos) {
          out.append(text, i, local - i);
          out.append(kMasked);
          i = host;
          continue;
        }
      }
      const std::string_view run = std::string_view(text).substr(i, end - i);
      // Both letters and digits are required, so a long plain word or a long number is not masked
      // here. Slashes and dashes belong to a run, so a long path with a digit in it, or a typical
      // UUID, is masked whole.
      if (run.size() >= 32 && letters && digits) {
        out.append(kMasked);
        i = end;
        continue;
      }
      // Digit runs inside the token run: ID-card and mobile numbers.
      std::size_t j = i;
      while (j < end) {
        if (!ScrubDigit(text[j])) {
          out.push_back(text[j++]);
          continue;
        }
        std::size_t k = j;
        while (k < end && ScrubDigit(text[k])) ++k;
        std::size_t n = k - j;
        std::size_t stop = k;
        // An ID-card number may end in X instead of an 18th digit; the letter is then counted and
        // masked with the 17 digits.
        if (n == 17 && k < end && (text[k] == 'X' || text[k] == 'x')) stop = k + 1, n = 18;
        const bool idCard = n == 15 || n == 18;
        // Only the whole digit run is measured: 11 digits starting with 1 are masked, while a
        // 10-digit or 13-digit timestamp stays readable.
        const bool mobile = n == 11 && text[j] == '1';
        if (idCard || mobile) {
          out.append(kMasked);
        } else {
          out.append(text, j, stop - j);
        }
        j = stop;
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string CutScrubbedForLog(std::string text) {
  if (text.size() <= kFailureLogBytes) return text;
  // The prefix may be shorter than the limit, so the count of dropped bytes is taken from its real
  // size. The note added below comes on top of the limit.
  const std::size_t n = orv::text::utf8BytePrefix(text, kFailureLogBytes).size();
  const std::size_t dropped = text.size() - n;
  text.resize(n);
  return text + " ...[" + std::to_string(dropped) + " bytes cut]";
}

// Gathers the string and number values at every level down to 32, numbers in their JSON text.
// Member names, booleans and nulls are not gathered, since masking words like "true" would spoil
// ordinary text.
void CollectConfigValues(const Json& value, std::vector<std::string>& out, int depth) {
  if (depth > 32) return;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_number()) {
    out.push_back(value.dump());
  } else if (value.is_object() || value.is_array()) {
    for (const auto& member : value) CollectConfigValues(member, out, depth + 1);
  }
}

}  // namespace

// Anything other than a busy or timed-out call counts as no answer, exceptions of foreign types
// included.
CallOutcome OutcomeOf(const std::exception& e) {
  if (IsKind(e, Error::Kind::Busy)) return CallOutcome::Busy;
  if (IsKind(e, Error::Kind::CallTimeout)) return CallOutcome::TimedOut;
  return CallOutcome::NoAnswer;
}

std::string_view FailureKindName(const std::exception& e) {
  const auto* pe = dynamic_cast<const Error*>(&e);
  if (pe == nullptr) return "error";
  // There is no default case, so that a compiler that warns about unhandled enumerators can point
  // at a kind added later.
  switch (pe->kind()) {
    case Error::Kind::NotFound:
      return "not_found";
    case Error::Kind::InvalidManifest:
      return "invalid_manifest";
    case Error::Kind::CapabilityMissing:
      return "capability_missing";
    case Error::Kind::Disabled:
      return "disabled";
    case Error::Kind::RuntimeUnsupported:
      return "runtime_unsupported";
    case Error::Kind::CallFailed:
      return "failed";
    case Error::Kind::CallTimeout:
      return "timeout";
    case Error::Kind::OutputLimit:
      return "output_limit";
    case Error::Kind::InvalidResponse:
      return "invalid_response";
    case Error::Kind::RemoteError:
      return "remote_error";
    case Error::Kind::ResultDecode:
      return "result_decode";
    case Error::Kind::Busy:
      return "busy";
    case Error::Kind::Other:
      return "other";
  }
  return "error";
}

// Keeps a value in two lists: plain_ holds it as given, for the match that decodes as it goes, and
// values_ holds its literal, percent-encoded and JSON-escaped forms. For a value of ASCII letters
// and digits the three forms are equal and one is stored.
void FailureScrubber::Add(std::string_view value, std::size_t minBytes) {
  // Blanks around a value are not part of what it gives away.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '\n')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  // Measured in bytes after trimming. A very short value would occur by chance all over a text and
  // mask harmless parts of it.
  if (value.size() < minBytes) return;
  if (std::find(plain_.begin(), plain_.end(), value) == plain_.end()) {
    plain_.emplace_back(value);
    std::stable_sort(plain_.begin(), plain_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  for (std::string form : {std::string(value), ScrubPercentEncoded(value), ScrubJSONEscaped(value)}) {
    if (std::find(values_.begin(), values_.end(), form) == values_.end()) values_.push_back(std::move(form));
  }
  // Longer first, so that a value containing another goes whole.
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

FailureScrubber& FailureScrubber::Config(const Json& config) {
  std::vector<std::string> found;
  CollectConfigValues(config, found, 0);
  for (const std::string& v : found) Add(v, 4);
  return *this;
}

FailureScrubber& FailureScrubber::Personal(std::string_view value) {
  // The lower limit of two bytes lets short personal values such as names through; a single
  // Chinese character already takes three bytes in UTF-8.
  Add(value, 2);
  return *this;
}

FailureScrubber& FailureScrubber::Secret(std::string_view value) {
  Add(value, 4);
  return *this;
}

std::string FailureScrubber::ScrubKnown(std::string_view text) const {
  std::string out(text);
  for (const std::string& value : values_) ScrubReplaceAll(out, value);
  // Finds spellings that equal none of the stored forms, such as lower-case hex or "+" for a
  // blank: "a/b c" is stored as "a%2Fb%20c" but may appear as "a%2fb+c".
  for (const std::string& value : plain_) ScrubEncodedAll(out, value);
  return out;
}

// Returns a copy in which string values are scrubbed at every level; member names, numbers,
// booleans and nulls stay, so the structure of the answer is unchanged.
Json FailureScrubber::ScrubKnownIn(const Json& value) const {
  if (values_.empty()) return value;
  if (value.is_string()) return ScrubKnown(value.get_ref<const std::string&>());
  if (!value.is_object() && !value.is_array()) return value;
  Json out = value;
  // Iteratively, so that a deep answer cannot exhaust the stack.
  std::vector<Json*> pending{&out};
  while (!pending.empty()) {
    // The pointers stay valid because strings are replaced in place and no object or array gains
    // or loses a member.
    Json* at = pending.back();
    pending.pop_back();
    for (Json& member : *at) {
      if (member.is_string()) {
        member = ScrubKnown(member.get_ref<const std::string&>());
      } else if (member.is_object() || member.is_array()) {
        pending.push_back(&member);
      }
    }
  }
  return out;
}

std::string FailureScrubber::Scrub(std::string_view text) const {
  // Known values go first, while they are still whole: the pass by name stops at a blank or comma,
  // and the rest of a value cut there would no longer be recognised.
  std::string out = ScrubKnown(text);
  out = MaskNamedValues(out);
  MaskSchemeCredentials(out);
  out = MaskShapes(out);
  // Cutting comes after the masking, since a secret split at the limit would match nothing and its
  // first half would be logged.
  return CutScrubbedForLog(std::move(out));
}

// For a failed, timed-out, busy or unreadable call the text is built from the plugin id and method
// alone, so nothing the plugin said reaches the caller. Other kinds, and exceptions that are not
// an Error, keep their own text.
std::string FixedFailureText(const std::exception& e, std::string_view pluginID, std::string_view method) {
  const auto* pe = dynamic_cast<const Error*>(&e);
  if (pe == nullptr) return e.what();
  const std::string call = "plugin " + std::string(pluginID) + " call " + std::string(method);
  switch (pe->kind()) {
    case Error::Kind::CallFailed:
    case Error::Kind::RemoteError:
      return call + " failed";
    case Error::Kind::CallTimeout:
      return call + " timed out";
    case Error::Kind::Busy:
      return call + " busy";
    case Error::Kind::InvalidResponse:
    case Error::Kind::ResultDecode:
    case Error::Kind::OutputLimit:
      return "plugin " + std::string(pluginID) + " returned invalid json-rpc response";
    default:
      return e.what();
  }
}

// Must be called from within a catch block: the bare throw passes on the exception being handled,
// with its type intact, and ends the program when there is none. A replaced Error keeps its kind,
// so OutcomeOf and FailureKindName answer the same for it.
void RethrowWithFixedText(const std::exception& e, std::string_view pluginID, std::string_view method) {
  if (const auto* pe = dynamic_cast<const Error*>(&e)) throw Error(pe->kind(), FixedFailureText(e, pluginID, method));
  throw;
}

void LogCallFailure(log::Logger* logger, std::string_view message, std::string_view pluginID, std::string_view method,
                    const std::exception& e, const FailureScrubber& scrub) {
  if (logger == nullptr) return;
  // Only the exception text goes through the scrubber; the message, plugin id and method are
  // logged as given, so callers must keep secrets out of them.
  logger->Warn(message, {{"plugin", pluginID},
                         {"method", method},
                         {"kind", FailureKindName(e)},
                         {"error", scrub.Scrub(e.what())}});
}

}  // namespace orv::plugins
