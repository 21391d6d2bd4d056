// The application's own records of MCP servers (disabled.json, pending.json,
// tests.json, trust.json): JSON arrays of objects in the records folder,
// found by the server's record key and written whole under one process-wide
// lock.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::plugins {

// agent, scope, folder and name joined by U+001F; the folder is empty for
// the scopes that belong to no project.
std::string server_record_key(std::string_view agent, std::string_view scope,
                              const std::optional<std::filesystem::path>& folder, std::string_view name);

// The elements of the file's top-level array; anything else reads as empty.
std::vector<Json> read_record_list(const std::filesystem::path& path);

// Written whole through the same atomic replacement as the agents' files
// (a link stays a link, another account's file is refused), then made 0600:
// the records can hold tokens.
std::expected<void, Failure> write_record_list(const std::filesystem::path& path, const std::vector<Json>& values);

const Json* find_record(const std::vector<Json>& values, std::string_view key);
// The values without the records of `key`; `dropped` tells whether any went.
std::vector<Json> drop_records(const std::vector<Json>& values, std::string_view key, bool* dropped = nullptr);

// Held by every read-change-write of a record file.
std::mutex& plugins_lock();

}  // namespace ondrel::plugins
