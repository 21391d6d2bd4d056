// How the editor asks the companion tool about files: one call of its
// `ctx_read`, `ctx_tree` or `ctx_shell` through the local service, else its
// command line (here or on the project's host), and the small readers of
// what those tools answer. The editor never shows more than the tool would
// show an agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"
#include "records/record.hpp"

namespace ondrel::code {

struct ToolOutcome {
  enum class Kind { Answered, Failed, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string text;       // the answer (Answered) or the error (Failed)
  std::string via;        // "service" or "cli" (Answered)
  bool too_long = false;  // Failed: the output passed the run's cap and was not read
};

ToolOutcome call_ondrel_tool(HostFileService& host_files, const HostArg& host, const std::string& tool,
                             const Json& arguments, const std::string& root);
ToolOutcome ondrel_ctx_read(HostFileService& host_files, const HostArg& host, const std::string& root,
                            const std::string& rel_path);

// "call <tool> --project-root <root> --json <arguments>".
std::vector<std::string> ondrel_call_args(const std::string& tool, const Json& arguments, const std::string& root);

// Drops a leading "[CONTEXT STALE]" banner up to its first empty line.
std::string strip_stale_banner(std::string text);
// The one sentence shown for a refused read.
std::string refusal_sentence(std::string_view text);
// Whether an error text names a policy refusal rather than a plain failure.
bool is_policy_refusal(std::string_view text);

struct TreeEntry {
  std::string name;
  bool dir = false;
  bool operator==(const TreeEntry&) const = default;

  static constexpr std::string_view record_name = "TreeEntry";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &TreeEntry::name), required("dir", &TreeEntry::dir)};
  }
};
// The direct entries of a `ctx_tree` text, in its order.
std::vector<TreeEntry> parse_ctx_tree(std::string_view text);
// Whether a `ctx_tree` text answered something other than a listing.
bool ctx_tree_unlisted(std::string_view text);

// The readers of a `ctx_shell` answer.
bool has_failed_exit_note(std::string_view text);
std::optional<std::string> output_unless_failed(std::string_view text, std::string_view via);
struct GatewaySplit {
  std::string body;
  std::optional<std::string> note;
};
GatewaySplit split_gateway_note(std::string_view text);

}  // namespace ondrel::code
