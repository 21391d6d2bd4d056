// The agreement between the application and a session's keeper process:
// the records each side writes, the frames the application sends, the
// credential-checked reads both sides use, and the private meta file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/terminals/keeper/keeper_files.hpp"

namespace ondrel::keeper {

inline constexpr uint32_t kVersion = 3;
inline constexpr size_t kFrameMax = 1u << 20;  // body bytes of one frame
inline constexpr size_t kRingMax = 262144;     // saved output bytes
inline constexpr size_t kLineMax = 4096;       // a keeper's line, "\n" included

enum FrameKind : uint8_t {
  kInput = 0,
  kResize = 1,
  kStop = 2,
  kSpec = 3,
  kProof = 4,
  kWantLength = 5,
  kHandover = 6,
};

// What a keeper is to run.
struct Spec {
  std::string id;
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  uint16_t cols = 80, rows = 24;
  uint64_t idle_secs = 0;  // 0 means a day
};
std::string spec_json(const Spec& s);
// Every key but idle_secs is required; unknown keys are passed over and a
// key given twice is an error.
std::expected<Spec, std::string> parse_spec(std::string_view text);

// The Meta line and file; a Hello is the same with the keeper's nonce.
std::string meta_json(const KeeperMeta& m);
std::string hello_json(const KeeperMeta& m, std::string_view nonce_hex);
struct Hello {
  KeeperMeta meta;
  std::string nonce;
};
std::expected<Hello, std::string> parse_hello(std::string_view text);

// ONDREL_KEEPER_IDLE_HOURS in seconds; a day when unset or unusable.
uint64_t keeper_idle_secs(const std::optional<std::string>& hours);
uint64_t keeper_idle_secs();

std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);
// 16 bytes from /dev/urandom.
std::optional<std::string> random_nonce();

// A read error of a keeper connection: the errno value and a sentence.
struct IoError {
  int err = 0;
  std::string text;
};

// Receives with the sender's credentials and refuses bytes that another
// process than `pid` sent ("sent by another process"); descriptors passed
// along are closed at once. 0 at the end of the stream.
std::expected<size_t, IoError> read_from_peer(int fd, pid_t pid, char* buf, size_t len);
// Exactly `len` bytes through read_from_peer; the end of the stream inside
// is an error, and so is a receive time-out once a byte has come
// (ETIMEDOUT: the bytes read are lost, unlike a time-out before any byte).
std::expected<void, IoError> read_exact_from_peer(int fd, pid_t pid, char* buf, size_t len);

struct Frame {
  uint8_t kind = 0;
  std::string body;
};
// The 5-byte header, then the body ("frame too long" past 1 MiB). A
// receive time-out gives EAGAIN only when no byte of the frame came.
std::expected<Frame, IoError> read_keeper_frame(int fd, pid_t pid);

// Writes every byte (never raising SIGPIPE); the errno value on failure.
std::expected<void, int> send_all(int fd, std::string_view bytes);
// One input frame with at most the first 1 MiB; how many bytes it took.
std::expected<size_t, int> write_input_frames(int fd, std::string_view bytes);

// Writes the file readable by its owner alone, whole, through a temporary
// name and a rename.
std::expected<void, Failure> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Reads and drops what arrives until the peer closes the connection or the
// limit has passed, then closes it.
void drain_and_close(int fd, std::chrono::milliseconds limit);

}  // namespace ondrel::keeper
