// One file for the editor: its status, its text and the hash a later save
// quotes, checked against the companion tool's own read; or the file as it
// was at a git revision, fetched through the tool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::code {

inline constexpr uint64_t kReadMax = 5ull << 20;
inline constexpr size_t kBinaryProbe = 8000;

std::expected<Json, Failure> read_editor_file(const HostArg& host, std::string_view cwd, std::string_view path);
std::expected<Json, Failure> read_file_version(const HostArg& host, std::string_view cwd, std::string_view rev,
                                               std::string_view path);

// A branch, tag, commit id or relative form such as HEAD~2.
bool is_revision(std::string_view rev);
// A copy of `base` with the keys of `extra` added after its own.
Json merge_fields(Json base, const Json& extra);

}  // namespace ondrel::code
