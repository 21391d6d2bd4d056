// Saving a file: only through the companion tool's `client fs-write`,
// guarded by the hash of the editor's last read (or "absent" to re-create a
// deleted file), the tool's one answer line read strictly, and the file
// looked at again afterwards. Nothing is ever sent twice.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"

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

std::expected<SaveChannel, std::string> check_save_channel(const HostArg& host);
// Yes, or the "wasn't found" / "no client calls" sentence.
std::expected<void, std::string> probe_host_client_calls(const std::string& host);

std::expected<Json, Failure> save_through_ondrel(const HostArg& host, std::string_view cwd, std::string_view path,
                                                 const std::string& text, std::string_view base,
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
