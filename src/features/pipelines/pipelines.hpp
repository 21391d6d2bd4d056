// One pass over a project's open pull or merge requests on its forge: the
// requests with their CI state, and in automatic mode the upkeep of
// accepted requests that conflict with their target and the merge of those
// green on their head. What a pass must remember (lasting refusals, upkeep
// outcomes, size holds already told) lives in memory for one head commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/forges/origin.hpp"
#include "features/forges/records.hpp"
#include "features/pipelines/mr_update.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::pipelines {

// The memory of size refusals told is emptied when it reaches this many keys.
inline constexpr size_t kMemoryMax = 1024;

// None when every automatic-merge gate passes, else the first failing one's
// sentence.
std::optional<std::string> merge_gate(const forges::Mr& request, bool automatic);

// A request a pass merged: the pipeline it merged on, and the changed lines
// its size label let through.
struct MergedItem {
  uint64_t number = 0;
  std::string ref, title, sha;
  std::optional<std::string> pipeline;
  std::optional<uint64_t> size_override;
  static constexpr std::string_view record_name = "PollMerged";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = MergedItem;
    return std::tuple{required("number", &I::number),     required("ref", &I::ref),
                      required("title", &I::title),       required("sha", &I::sha),
                      required("pipeline", &I::pipeline), field("size_override", &I::size_override, Omit::when_none)};
  }
};

// A merge the forge refused, with its words.
struct RefusedItem {
  uint64_t number = 0;
  std::string ref, title, sha, reason;
  static constexpr std::string_view record_name = "PollRefused";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = RefusedItem;
    return std::tuple{required("number", &I::number), required("ref", &I::ref), required("title", &I::title),
                      required("sha", &I::sha), required("reason", &I::reason)};
  }
};

// A merge held for the request's size, told once per head commit.
struct SizeRefusedItem {
  uint64_t number = 0;
  std::string ref, title, branch, sha, reason;
  std::optional<std::string> split;
  static constexpr std::string_view record_name = "PollSizeRefused";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = SizeRefusedItem;
    return std::tuple{required("number", &I::number), required("ref", &I::ref), required("title", &I::title),
                      required("branch", &I::branch), required("sha", &I::sha), required("reason", &I::reason),
                      required("split", &I::split)};
  }
};

// The request an upkeep item is about, first in every upkeep item.
template <class I>
constexpr auto upkeep_fields() {
  return std::tuple{required("number", &I::number), required("ref", &I::ref),       required("title", &I::title),
                    required("branch", &I::branch), required("target", &I::target), required("sha", &I::sha)};
}

// An upkeep that pushed the target merged in: the new head and the files
// whose conflicts were resolved.
struct UpdatedItem {
  uint64_t number = 0;
  std::string ref, title, branch, target, sha;
  std::string head;
  std::vector<std::string> resolved;
  static constexpr std::string_view record_name = "PollUpdated";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = UpdatedItem;
    return std::tuple_cat(upkeep_fields<I>(),
                          std::tuple{required("head", &I::head), required("resolved", &I::resolved)});
  }
};

// An upkeep that stopped at conflicts in these files.
struct UpdateConflictItem {
  uint64_t number = 0;
  std::string ref, title, branch, target, sha;
  std::vector<std::string> files;
  static constexpr std::string_view record_name = "PollUpdateConflict";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = UpdateConflictItem;
    return std::tuple_cat(upkeep_fields<I>(), std::tuple{required("files", &I::files)});
  }
};

// An upkeep that failed, with why.
struct UpdateFailedItem {
  uint64_t number = 0;
  std::string ref, title, branch, target, sha;
  std::string reason;
  static constexpr std::string_view record_name = "PollUpdateFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = UpdateFailedItem;
    return std::tuple_cat(upkeep_fields<I>(), std::tuple{required("reason", &I::reason)});
  }
};

// A pass that listed the project's requests: the forge, its sign and the
// project, how many the forge listed and whether every one was read, the
// requests, and what the pass did.
struct PollDone {
  Always<true> ok;
  std::string forge, sign, repo;
  uint64_t listed = 0;
  bool complete = false;
  std::vector<forges::Mr> mrs;
  std::vector<MergedItem> merged;
  std::vector<RefusedItem> refused;
  std::vector<SizeRefusedItem> size_refused;
  std::vector<UpdatedItem> updated;
  std::vector<UpdateConflictItem> update_conflicts;
  std::vector<UpdateFailedItem> update_failed;
  static constexpr std::string_view record_name = "PollDone";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using P = PollDone;
    return std::tuple{required("ok", &P::ok),
                      required("forge", &P::forge),
                      required("sign", &P::sign),
                      required("repo", &P::repo),
                      required("listed", &P::listed),
                      required("complete", &P::complete),
                      required("mrs", &P::mrs),
                      required("merged", &P::merged),
                      required("refused", &P::refused),
                      required("size_refused", &P::size_refused),
                      required("updated", &P::updated),
                      required("update_conflicts", &P::update_conflicts),
                      required("update_failed", &P::update_failed)};
  }
};

// A pass that ended early, with the sentence that says why.
struct PollFailed {
  Always<false> ok;
  std::string reason;
  static constexpr std::string_view record_name = "PollFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using P = PollFailed;
    return std::tuple{required("ok", &P::ok), required("reason", &P::reason)};
  }
};

using PollAnswer = std::variant<PollDone, PollFailed>;

PollFailed poll_failure_answer(const Failure& why);

// The upkeep of a request on a host, through the host file service's
// "mr_update". Blocking.
UpdateOutcome host_update(HostFileService& host_files, const std::string& host, const std::string& cwd,
                          const forges::Mr& request);

// The whole answer of `pipelines_poll`. Blocking.
PollAnswer poll_pipelines(HostFileService& host_files, const std::optional<std::string>& host, const std::string& cwd,
                          bool automatic);

void clear_poll_memories_for_tests();

}  // namespace ondrel::pipelines
