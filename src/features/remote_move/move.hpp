// Moving a group of sessions that share one folder from this computer to a
// host: the preflight that reads and compares everything, and the move that
// copies the conversations and brings the host's copy to this computer's
// state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "features/remote_move/move_types.hpp"

namespace ondrel::move {

struct MoveRequest {
  std::string alias;
  std::string cwd;
  std::string rcwd;
  bool queen = false;
  std::vector<TranscriptRequest> transcripts;
};

// The preflight after the host checks: the transcripts' plans, the
// Orchestrator's private folder, the two copies compared and screened;
// `fingerprint`, when given, gets the copy's fingerprint when both are the
// same.
std::expected<MovePreflight, std::string> remote_move_state(const SideRunner& local, const SideRunner& host,
                                                            const std::string& home, const MoveRequest& req,
                                                            std::string* fingerprint = nullptr);

// Checks everything again, then copies the transcripts and moves the work.
std::expected<MoveResult, std::string> host_move_push(const SideRunner& local, const SideRunner& host,
                                                      const std::string& home, const MoveRequest& req);

// The host's home folder, after the host folders of the request passed the
// work-folder check.
std::expected<std::string, std::string> checked_host_home(const MoveRequest& req);

std::expected<MovePreflight, std::string> remote_move_preflight(const MoveRequest& req);
std::expected<MoveResult, std::string> remote_move_group(const MoveRequest& req);

}  // namespace ondrel::move
