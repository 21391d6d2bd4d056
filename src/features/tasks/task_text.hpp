// Small text rules that every task command shares: the companion tool's
// command line with the person's words quoted, the phrases of a tool too old
// for a command, and the readers of its printed output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

// Each word unchanged when it is only ASCII letters, digits and "-" (and not
// empty), else single-quoted with every inner quote written as '\''.
std::vector<std::string> quote_cli_words(const std::vector<std::string>& words);
// "ondrel " and the quoted words joined by single spaces. The line holds only
// plain and single-quoted words, so the runner starts the program with the
// words directly and no shell reads the person's text.
std::string ondrel_command_line(const std::vector<std::string>& args);

// The output names "unknown tasks subcommand", "unknown command" or
// "unrecognized subcommand" (exact case).
bool names_unsupported(std::string_view text);
// The first line that is not blank, trimmed (CR LF dropped); none when none.
std::optional<std::string> first_nonblank_line(std::string_view text);

// {ok: false, error: first non-blank line (one line, 240) or the fallback,
// tasks: []}.
Json error_from_output_text(std::string_view output, std::string_view fallback);

}  // namespace ondrel
