// What the companion tool says it can do, as read from its answer to
// "ondrel capabilities --json" (or only its version from "ondrel --version"
// for an older companion), and the record the attach plan is made with. The
// reading is pure: the companion's answer on this computer (access keeps it
// cached) and on a host (the launch's probe brings it) are read alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct OndrelCapabilities {
  bool answered = false;
  std::optional<std::string> version;
  std::vector<std::string> profiles;
  std::optional<std::string> profile_env;
  std::optional<std::string> session_header;
};

// What the companion tool says it can do (its capability report); empty
// when it could not be read.
struct CapabilityRecord {
  std::vector<std::string> profiles;
  std::optional<std::string> profile_env;     // selects a hook profile per session
  std::optional<std::string> session_header;  // the proxy's attribution header
  std::optional<std::string> version;
  bool capabilities = false;  // the answer was a capabilities document
};

// The first line of the text that is a JSON object of kind "capabilities",
// read into the record; the empty record when there is none.
OndrelCapabilities parse_ondrel_capabilities(std::string_view text);
// The second word of the first line whose first word is "ondrel".
std::optional<std::string> parse_ondrel_version_lines(std::string_view text);
// Capabilities of the text, with the version from its version lines when
// the capabilities gave none.
OndrelCapabilities probe_ondrel_cli(std::string_view text);

// The record in the attach plan's form (empty for none).
CapabilityRecord capability_record_of(const std::optional<OndrelCapabilities>& caps);

}  // namespace ondrel
