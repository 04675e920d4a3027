#pragma once
// `orvane-api env`: what the environment and ./.env configure, read exactly as the server reads
// them, for the scripts around the server (scripts/run, scripts/task), so that no script reads
// .env by a grammar of its own and takes another value than the server does.
//
//   orvane-api env KEY...       one line KEY='value' for each key that is set and not blank, quoted
//                               for a POSIX shell's eval (nothing for the others)
//   orvane-api env -set KEY...  the names of those keys, one a line, without their values: for a
//                               script that only decides whether something (a secret) is configured

#include <ostream>
#include <string>
#include <vector>

namespace orv::config {

// `args` are the arguments after "env". Returns the exit code: 0, or 2 with a message on `err` when
// .env cannot be read or parsed (the message names its line, never the line) or an argument is not a
// shell variable name.
int RunEnvCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `value` in single quotes for a POSIX shell, each ' written as '\''.
std::string ShellQuote(const std::string& value);

}  // namespace orv::config
