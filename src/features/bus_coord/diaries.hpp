// The agents' diaries: the notes each agent keeps while it works, as JSON
// files under "agents/diaries" in the companion tool's data folder. Read
// only: one diary per agent and project, newest first.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::bus_coord {

inline constexpr size_t kDiaryFilesRead = 400;
inline constexpr size_t kDiaryEntriesKept = 100;
// A diary file above this size is skipped like a damaged one.
inline constexpr size_t kDiaryFileMax = 16u << 20;

// One element of a diary's "entries" as {type, content, context, at}; none
// without a string "entry_type", "content" and "timestamp".
std::optional<Json> diary_entry_view(const Json& element);

struct DiaryFile {
  std::filesystem::path path;
  timespec mtime{};
};
// Appends the "*.json" files directly in `folder`, in listing order, with
// the modification time the folder entry itself reports.
void collect_diary_files(const std::filesystem::path& folder, std::vector<DiaryFile>& out);

// {ok: true, diaries: [...]} for the diary folder under `data_dir`.
Json bus_diaries_in(const std::filesystem::path& data_dir);
// The same for the companion tool's own data folder.
Json bus_diaries_body();

// The host script that finds the companion tool's data folder by its rule
// (ONDREL_DATA_DIR, layout.toml's mode = xdg, the folders in use) and prints
// the diary files there, newest first, each as "@@f <size>" and its bytes,
// after a line "@@home <the home folder there>".
std::string host_diaries_script();
// The diaries in that script's output, as this computer's answer, with
// "home": the host's home folder, which a project's folder there may be
// written from ("~/src/app").
Json diaries_from_host_answer(std::string_view out);

// The diaries kept on a host: the same answer as this computer's with the
// host's "home", or {"ok": false, "error"} when the host could not be read.
Json bus_diaries_on_host(const std::string& host);

}  // namespace ondrel::bus_coord
