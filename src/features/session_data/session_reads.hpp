// The transcript of one session, found here or on its host.
#pragma once

#include <optional>
#include <string>

#include "features/session_data/transcript.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::session_data {

// The session's transcript picture (limit 400, side chains left out), or
// null when there is none to show. A failed host read writes one line to
// standard error.
SharedView transcript_body(HostFileService& host_files, const std::string& cwd, const std::string& id,
                           const std::optional<std::string>& host);

}  // namespace ondrel::session_data

#include <expected>
#include <map>
#include <vector>

#include "features/session_data/artifacts.hpp"

namespace ondrel::session_data {

// Whether a Claude Code session's transcript exists (id: 1 to 64 hex digits
// and "-"); a host other than absent, empty or "local" is asked.
bool transcript_exists(HostFileService& host_files, const std::string& cwd, const std::string& id,
                       const std::optional<std::string>& host);

// Shows the session's transcript in the file manager (a host's copied here
// first); "This conversation has no file yet" when there is none.
std::expected<void, Failure> reveal_transcript(HostFileService& host_files, const std::optional<std::string>& host,
                                               const std::string& cwd, const std::string& id);

// One session of a touched-files request: the interface's key, the folder
// of its conversation and its Claude Code id.
// Read from the command's [key, cwd, id].
struct TouchedRequest {
  std::string key, cwd, id;
  static std::expected<TouchedRequest, std::string> read(const Json& v);
  static std::string ts_type() { return "[string, string, string]"; }
};
// The files each session's agent changed, from its own transcript, in
// request order; a key mapped to a host is read there.
std::vector<std::pair<std::string, std::vector<TouchedFile>>> touched_files_for(
    HostFileService& host_files, const std::vector<TouchedRequest>& list,
    const std::map<std::string, std::string>& hosts);

}  // namespace ondrel::session_data
