// Granting a worker its own worktree: the folder "<main>-wt/<slug>" beside
// the repository's main checkout on the worker's branch, made from the base
// line or granted again, with the session recorded as its holder. Runs here
// through bash or on a host over ssh behind the folder check.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/rights/holders.hpp"
#include "records/record.hpp"

namespace ondrel::rights {

struct WorktreeGrant {
  std::string path;
  bool created = false;
  std::optional<std::string> warn;  // warnings joined by a line feed

  static constexpr std::string_view record_name = "WorktreeGrant";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("path", &WorktreeGrant::path), field("created", &WorktreeGrant::created),
                      field("warn", &WorktreeGrant::warn)};
  }
};

// The branch without its first segment ("feat/"), other "/" as "-"; a name
// without "/" is its own slug.
std::string worktree_slug(std::string_view branch);

// The grant script's answer as a grant or the sentence for the person.
std::expected<WorktreeGrant, Failure> parse_grant_answer(std::string_view answer);

// Checks the branch and (on a host) the host and folder, runs the grant and
// checks the granted folder.
std::expected<WorktreeGrant, Failure> grant_worker_worktree(const std::optional<std::string>& host,
                                                            const std::string& folder, const std::string& branch,
                                                            const HolderInfo& holder);

// The holder record of a grant: here watched through our process, on a host
// through the worker's session in the multiplexer server "cloud". The name
// is the given one, else "another session".
HolderInfo worker_holder_record(const std::optional<std::string>& host, std::string_view id,
                                const std::optional<std::string>& name);

}  // namespace ondrel::rights
