/*
 * Copies a JSON-lines transcript up to, but not including, the user message with a given
 * timestamp, into a new file beside the original. Session ids are checked first because they end
 * up in file names. Lines are then rewritten and gathered in memory, and the target is created
 * only after the whole source has been read and the cut found. The answer counts the user and
 * assistant lines kept.
 */
#include "features/rewind/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "base/places.hpp"
#include "base/text.hpp"

namespace ondrel::rewind {

namespace {

Failure system_error_failure(int err) {
  return system_failure(err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// A missing key or a non-boolean value, such as the string "true", counts as false.
bool is_true(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The person's own message stamped `ts`: not a meta or side-chain line, and
// its content text or blocks without a tool result.
bool is_cut_point(const Json& line, const std::string& ts) {
  if (!line.is_object()) return false;
  auto type = line.find("type");
  if (type == line.end() || !type->is_string() || type->get_ref<const std::string&>() != "user") return false;
  if (is_true(line, "isMeta") || is_true(line, "isSidechain")) return false;
  auto stamp = line.find("timestamp");
  // Timestamps are compared as text, so "05Z" and "05.000Z" do not match even though they name the
  // same moment.
  if (stamp == line.end() || !stamp->is_string() || stamp->get_ref<const std::string&>() != ts) return false;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return false;
  auto content = message->find("content");
  if (content == message->end()) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  for (const auto& block : *content) {
    // Blocks that are no objects are passed over, and an empty array still qualifies as a cut
    // point.
    if (!block.is_object()) continue;
    auto t = block.find("type");
    if (t != block.end() && t->is_string() && t->get_ref<const std::string&>() == "tool_result") return false;
  }
  return true;
}

bool is_turn(const Json& line) {
  if (!line.is_object()) return false;
  auto type = line.find("type");
  return type != line.end() && type->is_string() &&
         (type->get_ref<const std::string&>() == "user" || type->get_ref<const std::string&>() == "assistant");
}

// Writes the copy as a new file (never over one that exists, never through
// a link) with mode 0600; a copy that could not be written whole goes
// again. The error number on failure, else 0.
int write_new_file(const std::string& target, std::string_view text) {
  // O_EXCL makes the open fail if the name is taken, so the unlink below is reached only for a
  // file this call created.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into EIO; otherwise the loop could spin without progress.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    // Handles short writes: if 4 of 10 bytes went out, the next round sends the remaining 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a late write error, but an earlier error number takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(target.c_str());
  return err;
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

// Allows 1 to 64 hex digits and dashes, which keeps slashes and dots out of the file name built
// from the id. The unsigned char matters because isxdigit is undefined for negative values.
std::expected<void, std::string> check_transcript_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return std::unexpected(std::string("bad session id"));
  for (unsigned char c : id)
    if (!std::isxdigit(c) && c != '-') return std::unexpected(std::string("bad session id"));
  return {};
}

std::expected<ForkedCopy, Failure> fork_transcript_file(const std::string& transcript, const std::string& ts,
                                                        const std::string& new_sid) {
  TRY(check_transcript_session_id(new_sid));
  std::ifstream in(transcript, std::ios::binary);
  if (!in) return std::unexpected(system_error_failure(errno ? errno : ENOENT));
  const std::filesystem::path dir = std::filesystem::path(transcript).parent_path();
  const std::string target = (dir / (new_sid + ".jsonl")).string();

  // The copy is gathered first: with no message kept nothing is written.
  std::string body;
  auto write = [&](std::string_view text) { body += text; };
  uint64_t kept = 0;
  bool cut = false;
  std::string line;
  // Cleared so that the check after the loop does not report a stale error number.
  errno = 0;
  while (std::getline(in, line)) {
    // Only a line ended by a newline loses its carriage return; at end of file without one, the
    // text stays as read.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) return std::unexpected(std::string(kNotUtf8));
    if (cut) continue;  // the rest is only checked, as a reader of the whole file would
    // Read with the depth limit: a line nested past it is copied as it is,
    // like any line that is no JSON value.
    auto parsed = json::parse(line);
    Json value = parsed ? std::move(*parsed) : Json();
    std::string out;
    if (!parsed) {
      // Blank lines are dropped. Other unparsable lines are copied but never counted in `kept`.
      if (line.find_first_not_of(" \t\n\v\f\r") == std::string::npos) continue;
      out = line;
    } else if (is_cut_point(value, ts)) {
      cut = true;
      continue;
    } else {
      // Only a top-level sessionId that already exists is replaced; none is added.
      if (value.is_object())
        if (auto sid = value.find("sessionId"); sid != value.end()) *sid = new_sid;
      // With a summary line, a user line and an assistant line before the cut, three lines are
      // copied and `kept` is 2.
      if (is_turn(value)) ++kept;
      out = value.dump();
    }
    out += '\n';
    write(out);
  }
  // Checked before `cut`, so a read that broke off is not reported as a missing message.
  if (in.bad()) return std::unexpected(system_error_failure(errno != 0 ? errno : EIO));
  if (!cut) return std::unexpected(std::string("That message is not in the session's transcript any more."));
  // Cutting at the first message succeeds with 0 and creates no file, so callers must look at the
  // count before using the new id.
  if (kept == 0) return ForkedCopy{0};
  if (int err = write_new_file(target, body); err != 0) return std::unexpected(system_error_failure(err));
  return ForkedCopy{kept};
}

std::expected<Json, Failure> fork_claude_transcript(const std::string& cwd, const std::string& sid,
                                                    const std::string& ts, const std::string& new_sid) {
  auto forked = TRY(fork_claude_conversation(cwd, sid, ts, new_sid));
  return write_record(forked);
}

std::expected<ForkedCopy, Failure> fork_claude_conversation(const std::string& cwd, const std::string& sid,
                                                            const std::string& ts, const std::string& new_sid) {
  // `sid` must pass before it is used to look up the transcript path.
  TRY(check_transcript_session_id(sid));
  TRY(check_transcript_session_id(new_sid));
  auto path = local_transcript_path(cwd, sid);
  if (!path) return std::unexpected(std::string("This session has no transcript to go back in."));
  return fork_transcript_file(*path, ts, new_sid);
}

}  // namespace ondrel::rewind
