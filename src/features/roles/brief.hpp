// The role brief: the text that tells an agent session which role it holds
// and how to work and finish, composed from the role and a few facts about
// the session's project folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/role_records.hpp"

namespace ondrel {

// Facts about the session's folder and the session itself; all false when
// nothing is known.
struct BriefFacts {
  bool git = false;             // inside a git work tree
  bool has_remote = false;      // the repository has a remote
  bool gitlab = false;          // a remote points at GitLab
  bool github = false;          // a remote points at GitHub
  bool remote_answers = false;  // on this computer, and its remote could be reached
  bool solo = false;            // works for the person in a chat, not the orchestrator
  bool host_remote = false;     // on a host, and its repository has a remote
};

// The brief of `role`; `task` is the shared task the session works on. The
// build computer of the setting (build_host_alias), which the ops role names
// as an example, loses that mention in every brief.
std::string role_brief_text(const Role& role, const BriefFacts& facts, std::optional<uint64_t> task);

// The paragraph for a session on this computer whose heavy builds belong on
// `host`.
std::string build_host_paragraph(std::string_view host);

}  // namespace ondrel
