#pragma once
// A command-line flag set in the style operators know from Go programs: "-name value",
// "-name=value", one or two dashes, bool flags switched on alone or set with "=value", parsing
// stops at the first non-flag argument or after "--".

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "config/duration.h"
#include "config/error.h"

namespace orv::config {

class FlagSet {
 public:
  // `name` heads the usage text ("Usage of <name>:").
  explicit FlagSet(std::string name);

  // Each flag writes into `target`, which must outlive Parse; the target's value at registration is
  // the default shown in the usage text, unless `secret` is set.
  void String(const std::string& name, std::string* target, const std::string& usage, bool secret = false);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  // Integer notation with optional sign: decimal, 0x hex, 0b binary, 0o or leading-0 octal, '_' between digits.
  void Int64(const std::string& name, int64_t* target, const std::string& usage);
  void Duration(const std::string& name, config::Duration* target, const std::string& usage);
  // The value runs through splitCSV and replaces the whole list on every occurrence.
  void List(const std::string& name, std::vector<std::string>* target, const std::string& usage);

  // Parses `args` (without the program name) and returns the arguments after the flags. On a help
  // flag (-h, -help) writes the usage text to `err` and throws HelpRequested (a ConfigError
  // reading "flag: help requested");
  // on any other failure writes the error line and the usage text to `err` and throws it.
  std::vector<std::string> Parse(const std::vector<std::string>& args, std::ostream& err);

  // "Usage of <name>:" and every flag in name order with its type, usage and non-zero default.
  void PrintUsage(std::ostream& out) const;

 private:
  enum class Kind { String, Bool, Int64, Duration, List };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string defValue;  // default in text form; empty means none shown
    bool secret = false;
  };

  void add(Flag f);
  const Flag* find(const std::string& name) const;
  [[noreturn]] void fail(std::ostream& err, const std::string& message) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace orv::config
