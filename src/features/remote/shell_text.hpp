// Shell text for launch lines: quoting words and turning environment lists
// into assignment prefixes, so every launch line quotes the same way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

using EnvPair = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvPair>;

// posix: the text in single quotes, an inner ' written as '\''.
// windows (the second form): "" for an empty argument; the argument as it is
// when it holds no blank, tab, line break, vertical tab, carriage return or
// double quote; otherwise in double quotes with inner quotes escaped and the
// backslashes before a quote doubled.
std::string quote_shell_arg(std::string_view arg, bool windows = false);

// Assignments for a host shell: names that are not made of ASCII letters,
// digits and "_" are left out; ANTHROPIC_CUSTOM_HEADERS is appended to the
// value the host already has.
std::string host_env_prefix(const EnvList& env);
std::string host_env_assignment(const EnvPair& entry);
// NAME='value' and a space for every entry, names unchecked.
std::string plain_env_prefix(const EnvList& env);
std::string plain_env_assignment(const EnvPair& entry);

std::vector<std::string> quoted_paths_in(std::string_view folder, const std::vector<std::string>& names);
std::vector<std::string> quoted_words(const std::vector<std::string>& words);
// A space and the quoted form of each argument.
std::string quoted_arg_list(const std::vector<std::string>& args, bool windows);

}  // namespace ondrel
