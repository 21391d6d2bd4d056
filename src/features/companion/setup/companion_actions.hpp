// Command lines of the companion tool that a shell session runs for the
// person: repair actions and the checks of the texts that go into them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// Exactly three full-stop-separated parts of 1 to 4 ASCII digits each.
bool parse_version_triple(std::string_view text);

// " && printf ..." / " && rm -f ..." that keeps the pinned-version file in
// the data folder in step with a pin or unpin; empty without a data folder
// or when its path holds a line break.
std::string pin_file_suffix(const std::optional<std::filesystem::path>& data_dir,
                            const std::optional<std::string>& version);

// The command line of a repair action, or none for an unknown action or a
// version that is not a triple.
std::optional<std::string> fix_command_for(std::string_view action,
                                           const std::optional<std::filesystem::path>& data_dir);

// "cns_" and 16 characters of the lower-case base32 alphabet.
bool is_share_request_key(std::string_view key);

// 1 to 64 characters: a lower-case letter or digit, then lower-case
// letters, digits, "_" or "-".
bool is_team_id(std::string_view id);

}  // namespace ondrel
