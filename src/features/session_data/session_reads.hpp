// The transcript of one session, found here or on its host.
#pragma once

#include <optional>
#include <string>

#include "features/session_data/transcript.hpp"

namespace ondrel::session_data {

// The session's transcript picture (limit 400, side chains left out), or
// null when there is none to show. A failed host read writes one line to
// standard error.
SharedView transcript_body(const std::string& cwd, const std::string& id, const std::optional<std::string>& host);

}  // namespace ondrel::session_data
