// One file for the editor: its status, its text and the hash a later save
// quotes, checked against the companion tool's own read; or the file as it
// was at a git revision, fetched through the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"
#include "records/record.hpp"

namespace ondrel::code {

inline constexpr uint64_t kReadMax = 5ull << 20;
inline constexpr size_t kBinaryProbe = 8000;

// A file read for the editor. A read of the file now names its place, time
// and size; a read of a version names the version. Then the text with its
// hash and the way it was read, or what kept it out (too large, binary,
// not UTF-8, refused by the tool), and a note for the person.
struct FileRead {
  std::string path;
  std::optional<std::string> abs;
  std::optional<uint64_t> mtime_ms, size;
  bool too_large = false, binary = false, not_utf8 = false;
  std::optional<std::string> text, hash, via;
  std::optional<bool> readonly;
  std::optional<std::string> rev;
  bool eol_unknown = false, refused = false;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "FileRead";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using F = FileRead;
    constexpr Omit n = Omit::when_none, f = Omit::when_false;
    return std::tuple{field("path", &F::path),
                      field("abs", &F::abs, n),
                      field("mtime_ms", &F::mtime_ms, n),
                      field("size", &F::size, n),
                      field("too_large", &F::too_large, f),
                      field("binary", &F::binary, f),
                      field("not_utf8", &F::not_utf8, f),
                      field("text", &F::text, n),
                      field("hash", &F::hash, n),
                      field("via", &F::via, n),
                      field("readonly", &F::readonly, n),
                      field("rev", &F::rev, n),
                      field("eol_unknown", &F::eol_unknown, f),
                      field("refused", &F::refused, f),
                      field("note", &F::note, n)};
  }
};

std::expected<FileRead, Failure> read_editor_file(HostFileService& host_files, const HostArg& host,
                                                  std::string_view cwd, std::string_view path);
std::expected<FileRead, Failure> read_file_version(HostFileService& host_files, const HostArg& host,
                                                   std::string_view cwd, std::string_view rev, std::string_view path);

// A branch, tag, commit id or relative form such as HEAD~2.
bool is_revision(std::string_view rev);

}  // namespace ondrel::code
