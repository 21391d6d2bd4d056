// trust.json: the definitions the person approved for a test, one record per
// trust folder and definition fingerprint, the newest 400 kept.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace ondrel::plugins {

// Trusted, not trusted, or a sentence. With `approve` equal to the
// fingerprint an unrecorded pair is recorded and trusted; an approval of
// another fingerprint means the definition changed since the person looked.
std::expected<bool, Failure> check_trust(const std::filesystem::path& records_dir, const std::string& folder,
                                         const std::string& fingerprint, const std::optional<std::string>& approve);

}  // namespace ondrel::plugins
