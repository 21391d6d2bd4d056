#include "features/session_data/session_reads.hpp"

#include <cstdio>

#include "base/places.hpp"
#include "features/session_data/host_copies.hpp"

namespace ondrel::session_data {

SharedView transcript_body(const std::string& cwd, const std::string& id, const std::optional<std::string>& host) {
  if (host && !host->empty() && *host != "local") {
    auto copy = remote_read_file(*host, cwd, id);
    if (!copy) {
      std::fprintf(stderr, "remote transcript %s: %s\n", host->c_str(), copy.error().c_str());
      return nullptr;
    }
    if (!*copy) return nullptr;
    return read_transcript_entries(**copy, cwd, id, kTranscriptLimit, false);
  }
  auto path = local_transcript_path(cwd, id);
  if (!path) return nullptr;
  return read_transcript_entries(*path, cwd, id, kTranscriptLimit, false);
}

}  // namespace ondrel::session_data
