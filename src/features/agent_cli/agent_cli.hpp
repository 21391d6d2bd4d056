// The `tools` and `call` modes: list the tools the running application
// offers agents, or call one with JSON arguments and print its text. Exit
// codes: 0 done, 1 the tool failed or the application could not be asked,
// 2 a usage error.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

inline constexpr size_t kMaxCallArguments = 1024 * 1024;

struct CliStreams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// `args` starts with the mode word ("tools" or "call").
int agent_cli_main(const std::vector<std::string>& args, const std::filesystem::path& data,
                   const CliStreams& streams = {});

// One line per tool: its name, a tab, who may call it.
std::string tool_listing_text(const Json& result);
// The text of one content item: a text item's text, else its compact JSON
// with a string "data" replaced by its size.
std::string content_item_text(const Json& item);

}  // namespace ondrel
