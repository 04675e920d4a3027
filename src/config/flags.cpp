#include "config/flags.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>

#include "config/env.h"

namespace orv::config {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// '_' may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { None, Syntax, Range };

// Integer in source-code notation; the base follows from the prefix.
IntError parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return IntError::Syntax;
  std::string_view whole = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntError::Syntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return IntError::Syntax;
    }
    if (d >= base) return IntError::Syntax;
    if (n > UINT64_MAX / base) return IntError::Range;
    uint64_t next = n * base + d;
    if (next < n * base) return IntError::Range;
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return IntError::Syntax;
  if (!neg && n >= kCutoff) return IntError::Range;
  if (neg && n > kCutoff) return IntError::Range;
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntError::None;
}

// Double-quoted with backslash escapes, as operators see values in error lines.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string joinCSV(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(Flag f) {
  if (find(f.name) != nullptr) throw std::logic_error("flag redefined: " + f.name);
  flags_.push_back(std::move(f));
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage, bool secret) {
  add({name, Kind::String, target, usage, *target, secret});
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  add({name, Kind::Bool, target, usage, *target ? "true" : "", false});
}

void FlagSet::Int64(const std::string& name, int64_t* target, const std::string& usage) {
  add({name, Kind::Int64, target, usage, *target != 0 ? std::to_string(*target) : "", false});
}

void FlagSet::Duration(const std::string& name, config::Duration* target, const std::string& usage) {
  add({name, Kind::Duration, target, usage, target->count() != 0 ? FormatDuration(*target) : "", false});
}

void FlagSet::List(const std::string& name, std::vector<std::string>* target, const std::string& usage) {
  add({name, Kind::List, target, usage, joinCSV(*target), false});
}

void FlagSet::PrintUsage(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  out << "Usage of " << name_ << ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::String: line += " string"; break;
      case Kind::Bool: break;
      case Kind::Int64: line += " int"; break;
      case Kind::Duration: line += " duration"; break;
      case Kind::List: line += " value"; break;
    }
    // A one-letter bool flag keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (!f->secret && !f->defValue.empty()) {
      line += " (default " + (f->kind == Kind::String ? quote(f->defValue) : f->defValue) + ")";
    }
    out << line << '\n';
  }
}

void FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << '\n';
  PrintUsage(err);
  throw ConfigError(message);
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') fail(err, "bad flag syntax: " + s);
    ++i;

    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        PrintUsage(err);
        throw HelpRequested();
      }
      fail(err, "flag provided but not defined: -" + name);
    }

    if (flag->kind == Kind::Bool) {
      // A bool flag never takes the next argument: only "-name=value" sets it to false.
      if (!hasValue) {
        *static_cast<bool*>(flag->target) = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) fail(err, "invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      *static_cast<bool*>(flag->target) = *b;
      continue;
    }

    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) fail(err, "flag needs an argument: -" + name);

    auto invalid = [&](const char* why) {
      fail(err, "invalid value " + quote(value) + " for flag -" + name + ": " + why);
    };
    switch (flag->kind) {
      case Kind::String:
        *static_cast<std::string*>(flag->target) = value;
        break;
      case Kind::Int64: {
        int64_t n = 0;
        IntError e = parseInt64(value, n);
        if (e == IntError::Syntax) invalid("parse error");
        if (e == IntError::Range) invalid("value out of range");
        *static_cast<int64_t*>(flag->target) = n;
        break;
      }
      case Kind::Duration: {
        auto d = ReadDurationSetting(value);
        if (!d) invalid("parse error (write whole seconds, or a number with a unit: 30s, 1m30s, 250ms)");
        *static_cast<config::Duration*>(flag->target) = *d;
        break;
      }
      case Kind::List:
        *static_cast<std::vector<std::string>*>(flag->target) = splitCSV(value);
        break;
      case Kind::Bool:
        break;
    }
  }
  return {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()};
}

}  // namespace orv::config
