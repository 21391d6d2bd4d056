// The Lead token: the bearer secret with which the person's own coding
// session outside the application reaches the agent endpoint. Only its
// SHA-256 and its creation time are kept, in memory and in lead-token.json
// (0600) in the data folder; the token itself is handed out once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// Reads lead-token.json of the data folder into the state and records the
// folder; a missing or damaged file leaves no token.
void load_lead_token(const std::filesystem::path& data_dir);
// A new 75-character token whose hash replaces the kept one.
std::expected<std::string, Failure> create_lead_token();
// Drops the kept token, then removes the file.
std::expected<void, Failure> revoke_lead_token();
// Whether a token is kept and when it was made; a new token itself only in
// the answer that creates it.
struct LeadTokenState {
  bool active = false;
  std::optional<uint64_t> created;
  std::optional<std::string> token;

  static constexpr std::string_view record_name = "LeadTokenState";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    using L = LeadTokenState;
    return std::tuple{required("active", &L::active), required("created", &L::created),
                      field("token", &L::token, Omit::when_none)};
  }
};
LeadTokenState lead_token_status();
// The same as JSON.
Json lead_token_state();
// The kept SHA-256 for the caller check, or none.
std::optional<std::string> lead_token_hash();

// The commands' work: the answers of lead_token_create and
// lead_token_revoke, with their logbook entries.
std::expected<LeadTokenState, Failure> lead_token_create();
std::expected<LeadTokenState, Failure> lead_token_revoke();
// The same as JSON.
std::expected<Json, Failure> lead_token_create_command();
std::expected<Json, Failure> lead_token_revoke_command();

// Tests: forget the folder and the token.
void reset_lead_token_for_tests();

}  // namespace ondrel
