// The remote-hosts feature's start-up: where its ssh sockets and files live,
// and the host list a build machine starts with.
#pragma once

#include <filesystem>
#include <string>

namespace ondrel::remote {

// Records the data folder for the ssh connection sockets and the host
// files. Runs once the folder exists, before the single-instance lock.
void record_data_folder(const std::filesystem::path& data);

// Writes the first host list when none exists yet. Runs once, with the
// single-instance lock held and before the update guard starts.
void start(const std::filesystem::path& data, const std::string& home);

}  // namespace ondrel::remote
