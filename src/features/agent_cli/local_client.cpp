/*
 * Sends one MCP message as an HTTP POST to the application on the loopback address and gives back
 * the body of its answer. post_mcp_message is the way in: it adds the session header and renews a
 * lost session once. Below it, post_local_endpoint connects, writes the request, reads the whole
 * answer and has parse_local_answer split it into status, session id and body. The caller's
 * McpSessionState ties the messages together, so initialize has to pass through before the others
 * for a session to be known.
 */
#include "features/agent_cli/local_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/http_client.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// An empty string passes, so the caller tests for emptiness itself.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_initialize(std::string_view body) {
  auto v = json::parse(body);
  return v && v->is_object() && v->contains("method") && (*v)["method"] == "initialize";
}

// The second word of `s`, words being separated by Unicode white space;
// empty when there is none.
std::string_view second_word(std::string_view s) {
  // With "HTTP/1.1 200 OK" the second word starts at 9, the space at 12 ends it, and substr(9, 3)
  // gives "200". A second word that runs to the end of s is returned after the loop.
  size_t i = 0, start = 0;
  int words = 0;
  bool in_word = false;
  while (i < s.size()) {
    const size_t at = i;
    const bool space = text::is_unicode_space(text::next_code_point(s, i));
    if (!space && !in_word) {
      in_word = true;
      start = at;
      ++words;
    } else if (space && in_word) {
      in_word = false;
      if (words == 2) return s.substr(start, at - start);
    }
  }
  return in_word && words == 2 ? s.substr(start) : std::string_view();
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

// initialize goes out without a session id because it is the message that opens a session.
HeaderPairs with_session_header(const McpSessionState& state, const HeaderPairs& headers, bool initialize) {
  HeaderPairs out = headers;
  if (!initialize && state.session_id) out.emplace_back("Mcp-Session-Id", *state.session_id);
  return out;
}

// A "4" line, "abcd" and a "0" line give "abcd". The zero chunk is the only good end: input that
// stops after a full chunk leaves no size line to find and fails as "bad chunk". Whatever follows
// the zero chunk is not looked at.
std::expected<std::string, std::string> decode_chunked(std::string_view rest) {
  std::string body;
  while (true) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::unexpected(std::string("bad chunk"));
    std::string_view size_line = rest.substr(0, eol);
    // An extension after ";" is cut off: "1a;x=y" is read as 1a, 26 bytes. Without a ";" find
    // gives npos and substr keeps the whole line.
    size_line = text::trim(size_line.substr(0, size_line.find(';')));
    auto size = parse_hex(size_line);
    if (!size) return std::unexpected(std::string("bad chunk size"));
    if (*size == 0) return body;
    rest.remove_prefix(eol + 2);
    // substr would quietly shorten a chunk that is not all there, so the length is tested first.
    if (rest.size() < *size) return std::unexpected(std::string("short chunk"));
    std::string_view data = rest.substr(0, *size);
    // A chunk that ends inside a character cannot be UTF-8 text on its own.
    size_t back = data.size();
    while (back > 0 && (static_cast<unsigned char>(data[back - 1]) & 0xC0) == 0x80) --back;
    // Data ending in a lone 0xC3 has 1 of the 2 bytes that lead needs and is refused; ending in
    // 0xC3 0xA9 it has both and passes.
    if (back > 0) {
      unsigned char lead = static_cast<unsigned char>(data[back - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (data.size() - (back - 1) < need) return std::unexpected(std::string("short chunk"));
    }
    body.append(data);
    rest.remove_prefix(*size);
    if (!rest.starts_with("\r\n")) return std::unexpected(std::string("bad chunk end"));
    rest.remove_prefix(2);
  }
}

std::expected<LocalAnswer, std::string> parse_local_answer(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  size_t split = raw.find("\r\n\r\n");
  if (split == std::string_view::npos) return std::unexpected(std::string("bad response"));
  std::string_view head = raw.substr(0, split), rest = raw.substr(split + 4);
  LocalAnswer out;
  out.status = std::string(second_word(head));
  auto lines = text::lines(head);
  bool chunked = false;
  for (auto line : lines) {
    std::string lower = text::ascii_lower(line);
    if (lower.size() >= 18 && lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
      chunked = true;
  }
  if (chunked) {
    auto body = TRY(decode_chunked(rest));
    out.body = std::move(body);
  } else {
    // Without chunking everything after the blank line is the body; Content-Length is not
    // consulted.
    out.body = std::string(rest);
  }
  // Only the first such header counts: the break comes even when its value is empty or not hex,
  // and no session is taken then.
  for (auto line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(line.substr(0, colon))) != "mcp-session-id") continue;
    std::string_view value = text::trim(line.substr(colon + 1));
    if (!value.empty() && all_hex(value)) out.session = std::string(value);
    break;
  }
  return out;
}

std::expected<LocalAnswer, Failure> post_local_endpoint(uint16_t port, std::string_view path,
                                                        const HeaderPairs& headers, std::string_view body,
                                                        std::chrono::seconds read_limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Failure(ErrorCode::refused, "not running"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (port == 0 || rc != 0) return std::unexpected(Failure(ErrorCode::refused, "not running"));

  // Each wait for the application's next bytes may take the read limit (a
  // tool call can run for minutes); sending waits as long as it takes.
  HttpClientLimits limits;
  limits.each_read = read_limit;
  limits.error_text = errno_text;
  // A read that waits past the limit reads as a socket's read time-out does.
  limits.timed_out = EAGAIN;
  const std::string request = write_http_request("POST", path, std::string(body), "application/json", headers,
                                                 {.host = "127.0.0.1", .user_agent = {}});
  TRY(write_all(fd.get(), request, limits));
  // The whole answer is read before any of it is looked at, up to the
  // limit: a byte beyond it ends the read.
  std::string raw;
  BufferedReader reader(fd.get(), limits);
  TRY(reader.read_to_end(kMaxLocalAnswer + 1, raw));
  // The read asked for one byte more than the limit, so an answer of exactly kMaxLocalAnswer bytes
  // passes and a longer one is noticed. The shift by 20 turns bytes into MiB.
  if (raw.size() > kMaxLocalAnswer)
    return std::unexpected("the app's answer is larger than " + std::to_string(kMaxLocalAnswer >> 20) + " MiB");
  return parse_local_answer(raw);
}

std::expected<std::string, Failure> post_mcp_message(McpSessionState& state, uint16_t port, std::string_view path,
                                                     const HeaderPairs& headers, std::string_view body) {
  const bool initialize = is_initialize(body);
  if (initialize) state.initialize_body = std::string(body);
  auto answer = post_local_endpoint(port, path, with_session_header(state, headers, initialize), body);
  if (!answer) return std::unexpected(answer.error());
  // Replaces the old id even when the answer brings none, so a stale one is not sent on.
  if (initialize) state.session_id = answer->session;
  if (answer->status == "404" && !initialize && state.initialize_body) {
    // The application no longer knows this session (it restarted): a new
    // one from the saved initialize, then the message once more.
    auto again = TRY(json::parse(*state.initialize_body));
    // The repeated initialize gets an id of its own. Its answer serves for the session id alone
    // and its body is dropped, so the caller sees only the answer to its own message.
    if (again.is_object()) again["id"] = "cloud-reinit";
    auto reinit = TRY(post_local_endpoint(port, path, headers, json::dump(again)));
    state.session_id = reinit.session;
    // Sent again once only: a second 404 starts no further initialize but falls through to the
    // return below.
    answer = post_local_endpoint(port, path, with_session_header(state, headers, false), body);
    if (!answer) return std::unexpected(answer.error());
  }
  // A 404 hands its body on like a 200, which lets jsonrpc_call report an error object found in
  // it. A 202 gives an empty string, which is success without an answer.
  if (answer->status == "200" || answer->status == "404") return std::move(answer->body);
  if (answer->status == "202") return std::string();
  return std::unexpected("the app answered HTTP " + answer->status);
}

}  // namespace ondrel
