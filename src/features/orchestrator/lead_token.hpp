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

#include "base/json_read.hpp"

namespace ondrel {

// Reads lead-token.json of the data folder into the state and records the
// folder; a missing or damaged file leaves no token.
void load_lead_token(const std::filesystem::path& data_dir);
// A new 75-character token whose hash replaces the kept one.
std::expected<std::string, std::string> create_lead_token();
// Drops the kept token, then removes the file.
std::expected<void, std::string> revoke_lead_token();
// {active, created}.
Json lead_token_state();
// The kept SHA-256 for the caller check, or none.
std::optional<std::string> lead_token_hash();

// The commands' work: the answers of lead_token_create and
// lead_token_revoke, with their logbook entries.
std::expected<Json, std::string> lead_token_create_command();
std::expected<Json, std::string> lead_token_revoke_command();

// Tests: forget the folder and the token.
void reset_lead_token_for_tests();

}  // namespace ondrel
