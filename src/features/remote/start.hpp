// The remote-hosts feature's start-up: where its ssh sockets and files live,
// and the host list a build machine starts with.
#pragma once

#include <filesystem>
#include <string>

namespace ondrel::remote {

// Records the data folder for the ssh connection sockets and the host
// files, and writes the first host list when none exists yet. Runs once,
// with the single-instance lock held.
void start(const std::filesystem::path& data, const std::string& home);

}  // namespace ondrel::remote
