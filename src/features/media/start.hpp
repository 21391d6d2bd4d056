// The media feature's start-up: the data folder of its cache and copies,
// and the handler of the "cloudmedia" scheme.
#pragma once

#include <filesystem>
#include <memory>

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::media {

// Records the data folder and sets the previous run's cache aside, removed
// off the start-up path; the scheme's requests are answered while the host
// file service lives (a host's file is checked through it).
void start(const std::filesystem::path& data, std::weak_ptr<HostFileService> host_files);

}  // namespace ondrel::media
