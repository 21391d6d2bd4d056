// Moving a session back from a host: the Host's transcript is copied here
// (whole, or the bytes this computer lacks) and the work in the Host's copy
// of the folder comes into this computer's copy. The agent on the Host is
// left alone.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/remote_move/move_types.hpp"

namespace ondrel::move {

struct BackRequest {
  std::string alias;
  std::string rcwd;
  std::string cwd;
  std::optional<std::string> claude_id;  // none or empty: no transcript
};

struct BackPreflight {
  std::string rcwd;
  std::optional<TranscriptPlan> transcript;
  bool repo = false;
  bool same = false;
  bool behind = false;
  bool missing = false;
  std::optional<std::string> blocked;
};
// The preflight as its answer writes it.
struct WrittenBackPreflight {
  std::string rcwd;
  std::optional<WrittenPlan> transcript;
  bool repo = false;
  bool same = false;
  bool behind = false;
  bool missing = false;
  std::optional<std::string> blocked;

  static constexpr std::string_view record_name = "BackPreflight";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using W = WrittenBackPreflight;
    return std::tuple{required("rcwd", &W::rcwd),      required("transcript", &W::transcript),
                      required("repo", &W::repo),      required("same", &W::same),
                      required("behind", &W::behind),  required("missing", &W::missing),
                      required("blocked", &W::blocked)};
  }
};
WrittenBackPreflight written_back_preflight(const BackPreflight& p);
Json to_json(const BackPreflight& p);

// Shell lines that set f to the conversation's transcript below `root`.
std::string transcript_find_lines(std::string_view root, std::string_view folder, std::string_view id);

struct BackPlan {
  TranscriptPlan plan;
  uint64_t host_size = 0;  // the Host's transcript's size (0 for "none")
  std::string host_bytes;  // the Host's transcript as read
};
std::expected<BackPlan, std::string> back_transcript_plan(const SideRunner& host, const SideRunner& local,
                                                          std::string_view rcwd, std::string_view cwd,
                                                          std::string_view id);

std::expected<BackPreflight, std::string> move_back_preflight(const SideRunner& host, const SideRunner& local,
                                                              const std::string& home, const BackRequest& req);
std::expected<MoveResult, std::string> move_back_run(const SideRunner& host, const SideRunner& local,
                                                     const std::string& home, const BackRequest& req);

// The size of this computer's transcript of the conversation, after
// cutting it back to `cut` bytes when it is longer; none without a file.
std::expected<std::optional<uint64_t>, std::string> back_transcript_size(const SideRunner& local,
                                                                         const std::string& cwd, const std::string& id,
                                                                         std::optional<uint64_t> cut);

std::expected<BackPreflight, std::string> remote_move_back_preflight(const BackRequest& req);
std::expected<MoveResult, std::string> remote_move_back(const BackRequest& req);

}  // namespace ondrel::move
