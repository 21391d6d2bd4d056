// The auto-take store, "auto-answer.json" in the data folder: the settings
// of taking a waiting question's recommended option and the decisions
// taken. The interface composes the whole text; the core checks it, writes
// it whole and hands it back as stored. A store that fails the check on
// load is renamed aside and the interface starts from its defaults.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::logbook {

inline constexpr size_t kAutoTakeCap = 262144;

// The first problem of the store's text as a sentence, or none.
std::optional<std::string> auto_take_validate(std::string_view text);

// The stored text, or "" when there is none (or a damaged one was set aside).
std::expected<std::string, std::string> auto_take_load(const std::filesystem::path& data_dir);
std::expected<void, std::string> auto_take_save(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace ondrel::logbook
