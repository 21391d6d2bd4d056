/*
 * Splits a language server's byte stream into message bodies and frames bodies for sending.
 * read_lsp_message takes header lines and then exactly the announced number of bytes through one
 * FdReader, whose buffer may already hold the start of the body or of the next message. The same
 * reader must therefore serve the whole stream.
 */
#include "features/lsp/framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace ondrel::lsp {

namespace {

// An unsigned decimal with an optional "+"; none when empty, signed with
// "-", holding anything else, or too large to be a body length.
std::optional<size_t> parse_length(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = static_cast<size_t>(c - '0');
    // Tests for overflow before multiplying. With a maximum of 255, v = 25 and d = 6 would give 24
    // on the right and be refused, while d = 5 gives 25 and passes.
    if (v > (SIZE_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Overwrites the buffer, so it may be called only when pos_ has reached len_. End of file and
// errors both give false; a read interrupted by a signal is tried again.
bool FdReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool FdReader::read_line(std::string& out, size_t cap) {
  out.clear();
  for (;;) {
    if (pos_ == len_ && !fill()) return false;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    // The "\n" counts towards the cap.
    if (out.size() + take > cap) return false;
    out.append(start, take);
    pos_ += take;
    if (nl) return true;
  }
}

bool FdReader::read_exact(std::string& out, size_t n) {
  out.clear();
  out.reserve(n);
  while (out.size() < n) {
    if (pos_ == len_ && !fill()) return false;
    size_t take = std::min(n - out.size(), len_ - pos_);
    out.append(buf_ + pos_, take);
    pos_ += take;
  }
  return true;
}

std::optional<std::string> read_lsp_message(FdReader& in) {
  std::optional<size_t> length;
  std::string line;
  for (;;) {
    if (!in.read_line(line, kMaxHeaderLine) || !text::is_valid_utf8(line)) return std::nullopt;
    std::string_view l = text::trim_end(line);
    if (l.empty()) {
      // A blank line ends the header block only once a length is known; earlier ones are skipped.
      if (length) break;
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::iequals_ascii(text::trim(l.substr(0, colon)), "content-length")) continue;
    // The last length header wins, and an unreadable one clears an earlier good value.
    length = parse_length(text::trim(l.substr(colon + 1)));
  }
  // Must come before read_exact, which reserves the full length at once.
  if (*length > kMaxBody) return std::nullopt;
  std::string body;
  if (!in.read_exact(body, *length)) return std::nullopt;
  return body;
}

std::string frame_lsp_message(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace ondrel::lsp
