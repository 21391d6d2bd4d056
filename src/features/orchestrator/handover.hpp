// Hand-over records between sessions: the git facts of the handing
// session's folder (branch, base, a snapshot tree of the worktree, the
// changed files and a bounded patch), and the check and keeping of the
// record in the project's knowledge.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

inline constexpr size_t kHandoverPatchCap = 12000;

// The knowledge key ("handover-" and the id), or the refusal sentence.
std::expected<std::string, std::string> check_handover_record(std::string_view record);

// How a record reaches the project's knowledge: the folder, the action and
// its arguments in; the knowledge service's answer ({confirmed, message})
// or its sentence out. The project intelligence's knowledge action unless
// a test sets another (nullptr puts it back).
using KnowledgeAction = std::function<std::expected<Json, std::string>(const std::string& folder,
                                                                       const std::string& action, const Json& args)>;
void set_knowledge_action(KnowledgeAction action);

// A record kept: the knowledge key, the project folder it went to, and the
// knowledge service's confirmed and message as it gave them.
struct HandoverSaved {
  Always<true> ok;
  Json confirmed;
  std::string key;
  std::string project;
  Json message;

  static constexpr std::string_view record_name = "HandoverSaved";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using H = HandoverSaved;
    return std::tuple{required("ok", &H::ok), required("confirmed", &H::confirmed), required("key", &H::key),
                      required("project", &H::project), required("message", &H::message)};
  }
};
std::expected<HandoverSaved, std::string> save_handover(const std::string& cwd, const std::string& record);
// The same as JSON.
std::expected<Json, std::string> handover_save(const std::string& cwd, const std::string& record);

// One changed file: its path, the lines added and deleted (none for a binary
// file) and whether it is not committed.
struct HandoverFile {
  std::string p;
  std::optional<uint64_t> a;
  std::optional<uint64_t> d;
  bool u = false;

  static constexpr std::string_view record_name = "HandoverFile";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using F = HandoverFile;
    return std::tuple{required("p", &F::p), required("a", &F::a), required("d", &F::d),
                      field("u", &F::u, Omit::when_false)};
  }
};

struct HandoverFacts {
  std::string root;
  std::optional<std::string> branch;
  std::optional<std::string> base;
  std::optional<std::string> head;
  std::string tree;
  std::vector<HandoverFile> files;
  uint64_t uncommitted = 0;
  std::string patch;
  bool patch_cut = false;

  static constexpr std::string_view record_name = "HandoverFacts";
  static constexpr std::size_t array_min = 9;
  static constexpr auto fields() {
    using H = HandoverFacts;
    return std::tuple{required("root", &H::root),
                      required("branch", &H::branch),
                      required("base", &H::base),
                      required("head", &H::head),
                      required("tree", &H::tree),
                      required("files", &H::files),
                      required("uncommitted", &H::uncommitted),
                      required("patch", &H::patch),
                      required("patch_cut", &H::patch_cut)};
  }
};

// The git facts of the session's folder on this computer (no host) or on a
// host: {root, branch, base, head, tree, files, uncommitted, patch, patch_cut}.
// The tree is the review store's snapshot, so its folder must be set up
// first (the command does; without it: "review store not ready").
std::expected<HandoverFacts, std::string> handover_facts(HostFileService& host_files,
                                                         const std::optional<std::string>& host,
                                                         const std::string& cwd);
// The same as JSON.
std::expected<Json, std::string> handover_git(HostFileService& host_files, const std::optional<std::string>& host,
                                              const std::string& cwd);

// The file entries of `git diff --numstat -z -M` output.
std::vector<HandoverFile> numstat_files(std::string_view output);
Json numstat_entries(std::string_view output);
// The text cut at the last character boundary at or before `cap` bytes.
std::string cut_at_char(std::string_view text, size_t cap, bool& cut);

}  // namespace ondrel
