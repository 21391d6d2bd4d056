// Saving a file: only through the companion tool's `client fs-write`,
// guarded by the hash of the editor's last read (or "absent" to re-create a
// deleted file), the tool's one answer line read strictly, and the file
// looked at again afterwards. Nothing is ever sent twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"
#include "records/record.hpp"

namespace ondrel::code {

struct WriteOutcome {
  enum class Kind { Written, Refused, Unconfirmed };
  Kind kind = Kind::Unconfirmed;
  std::string sentence;
};

// The local executable, or a host's own tool through its file service.
struct SaveChannel {
  std::string program;  // empty on a host
};

std::expected<SaveChannel, std::string> check_save_channel(HostFileService& host_files, const HostArg& host);
// Yes, or the "wasn't found" / "no client calls" sentence.
std::expected<void, std::string> probe_host_client_calls(HostFileService& host_files, const std::string& host);

// A save the companion tool made and the file shows.
struct Saved {
  Always<true> ok;
  std::string path;
  std::string hash;
  uint64_t mtime_ms = 0;
  uint64_t size = 0;
  std::string via = "ondrel";

  static constexpr std::string_view record_name = "Saved";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    return std::tuple{required("ok", &Saved::ok),     required("path", &Saved::path),
                      required("hash", &Saved::hash), required("mtime_ms", &Saved::mtime_ms),
                      required("size", &Saved::size), required("via", &Saved::via)};
  }
};
// The file is not the one edited (before the save, or changed while it ran);
// `hash` is what it holds now.
struct SaveConflict {
  Always<false> ok;
  Always<true> conflict;
  std::string path;
  std::string hash;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "SaveConflict";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("ok", &SaveConflict::ok), required("conflict", &SaveConflict::conflict),
                      required("path", &SaveConflict::path), required("hash", &SaveConflict::hash),
                      field("note", &SaveConflict::note, Omit::when_none)};
  }
};
// The tool's answer did not say whether the file was written.
struct SaveUnconfirmed {
  Always<false> ok;
  Always<true> unconfirmed;
  std::string path;
  std::string hash;
  std::string note;

  static constexpr std::string_view record_name = "SaveUnconfirmed";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("ok", &SaveUnconfirmed::ok), required("unconfirmed", &SaveUnconfirmed::unconfirmed),
                      required("path", &SaveUnconfirmed::path), required("hash", &SaveUnconfirmed::hash),
                      required("note", &SaveUnconfirmed::note)};
  }
};
using SaveAnswer = std::variant<Saved, SaveConflict, SaveUnconfirmed>;

std::expected<SaveAnswer, Failure> save_file(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                             std::string_view path, const std::string& text, std::string_view base,
                                             const std::expected<SaveChannel, std::string>& channel);
// The same as JSON.
std::expected<Json, Failure> save_through_ondrel(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                                 std::string_view path, const std::string& text, std::string_view base,
                                                 const std::expected<SaveChannel, std::string>& channel);

std::vector<std::string> fs_write_args(const std::string& root, const std::string& path);

WriteOutcome run_local_fs_write(const std::string& program, const std::string& root, const std::string& path,
                                const std::string& text,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
WriteOutcome read_fs_write_answer(bool exited_ok, std::string_view out, std::string_view err,
                                  const std::string& path_sent, uint64_t bytes_sent, bool local);
std::string stderr_detail(std::string_view err);

// Forgets the hosts whose probe passed (tests).
void reset_save_probes();

}  // namespace ondrel::code
