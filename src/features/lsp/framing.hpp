// The language-server wire format: a "Content-Length" header block, a blank
// line, then the JSON body. Reading is lenient about the header block (other
// headers, stray blank lines, case and spacing) but bounded: a body over
// 64 MiB or a header line over 64 KiB ends the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::lsp {

inline constexpr size_t kMaxBody = 64u << 20;
// A server that writes a header line and never ends it would otherwise grow
// the line without bound.
inline constexpr size_t kMaxHeaderLine = 64u << 10;

// Buffered reads (8192 bytes at a time) from a descriptor it does not own.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  // One line with its "\n"; false at the end, on an error, or when the line
  // passes `cap` bytes without ending.
  bool read_line(std::string& out, size_t cap);
  // Exactly `n` bytes; false when the stream ends first.
  bool read_exact(std::string& out, size_t n);

 private:
  bool fill();
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// The next message's body; none when the stream is over.
std::optional<std::string> read_lsp_message(FdReader& in);

// "Content-Length: N\r\n\r\n" and the body, as one buffer.
std::string frame_lsp_message(std::string_view body);

}  // namespace ondrel::lsp
