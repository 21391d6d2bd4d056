// The launch feature's start-up: what the installed Claude Code knows, so
// that no session's start waits for the program to be asked.
#pragma once

#include <filesystem>

namespace ondrel::launch {

// Learns off the start-up path which deny-rule tools the installed Claude
// Code knows, unless the data folder's store already holds it.
void start(const std::filesystem::path& data);

}  // namespace ondrel::launch
