/*
 * Tests an MCP server over HTTP by running curl as a child process and reading its output line by
 * line. run_curl starts curl and writes its settings to standard input; read_response_head then
 * takes the status and headers, and what follows is read either as events or as one JSON body.
 * run_http_test sends each message as its own POST through http_exchange and finds the answer in
 * that response. probe_sse_server keeps a GET stream open, learns from it where to post, and reads
 * the answers from the stream. Both go through initialize, the initialized note and the tool list
 * in that order, under one deadline for the whole test.
 */
#include "features/plugins/http_test.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/plugins/add.hpp"
#include "features/plugins/rows.hpp"
#include "features/plugins/stdio_test.hpp"
#include "features/plugins/test_children.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace {

constexpr size_t kHeaderNamesLimit = 200;
constexpr size_t kCurlErrorLimit = 4096;

// Stops curl whatever way the exchange leaves.
struct CurlStop {
  CurlChild& curl;
  ~CurlStop() { stop_child_group(curl.child); }
};

// The process's own PATH counts only when the login environment could not be had; a login
// environment without a PATH does not fall back to it.
std::optional<std::string> curl_program() {
  VarMap vars;
  if (LoginEnv login = login_shell_env()) {
    if (auto p = login->find("PATH"); p != login->end()) vars["PATH"] = p->second;
  } else if (const char* p = std::getenv("PATH")) {
    vars["PATH"] = p;
  }
  return find_test_program("curl", vars, "/");
}

std::chrono::milliseconds left_until(TestClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TestClock::now());
  // Never negative, because poll takes a negative timeout as "wait for ever".
  return left < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : left;
}

// curl's error output, at most 4096 bytes, waiting no longer than the deadline.
std::string curl_error_text(CurlChild& curl, TestClock::time_point deadline) {
  std::string text;
  int fd = curl.child.stderr_pipe().get();
  if (fd < 0) return text;
  char buf[1024];
  while (text.size() < kCurlErrorLimit) {
    pollfd p{fd, POLLIN, 0};
    // Once the deadline has passed the timeout is 0, which still collects bytes already in the
    // pipe.
    int ready = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Asks for no more than the room left: with 4000 bytes held, the next read takes at most 96.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kCurlErrorLimit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Without this, the blank line that ends a head or an event could arrive as "\r" and would not
// test as empty.
void drop_trailing_cr(std::string& line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
}

// When there is no line, `ended` tells the reasons apart: true if the output closed, false if the
// wait ran out. It is not written when a line is returned, so callers set it to false first.
std::optional<std::string> next_line(CurlChild& curl, TestClock::time_point deadline, bool* ended) {
  auto item = curl.lines.recv_for(left_until(deadline));
  if (item.status == Receiver<std::string>::Status::Value) return std::move(*item.value);
  *ended = item.status == Receiver<std::string>::Status::Closed;
  return std::nullopt;
}

// The member "id" as a non-negative integer equal to `id`.
bool has_id(const Json& answer, uint64_t id) {
  if (!answer.is_object()) return false;
  auto got = answer.find("id");
  if (got == answer.end()) return false;
  if (got->is_number_unsigned()) return got->get<uint64_t>() == id;
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. The string
  // "1" and the number 1.0 do not match an id of 1.
  if (got->is_number_integer()) return got->get<long long>() >= 0 && static_cast<uint64_t>(got->get<long long>()) == id;
  return false;
}

// These characters leave out the colon, blanks and line breaks, so a name cannot run into its
// value or onto another line of curl's settings.
bool header_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

// Builds one option per line. The address, headers and body are quoted, but `method` is written
// bare and must be a plain word.
std::string curl_config(const std::string& address, const std::string& method, const Pairs& headers,
                        const std::optional<std::string>& body, uint64_t max_time) {
  std::string config = "url = " + curl_config_quote(address) + "\n";
  config += "request = " + method + "\n";
  // Limits curl to the two web protocols. No option asks it to follow redirects, so a 3xx answer
  // reaches the caller as a status.
  config += "proto = \"=http,https\"\nproto-redir = \"=http,https\"\n";
  // `include` puts the response head into standard output, where read_response_head looks for it;
  // `no-buffer` passes events on as they arrive; `show-error` keeps the error message that
  // `silent` would hide.
  config += "silent\nshow-error\nno-buffer\ninclude\n";
  // curl takes 0 as no limit at all, so a time rounded down to 0 becomes one second.
  config += "max-time = " + std::to_string(max_time == 0 ? 1 : max_time) + "\n";
  for (const auto& [name, value] : headers) config += "header = " + curl_config_quote(name + ": " + value) + "\n";
  // `data-raw` sends a body that starts with @ as it stands, where `data` would read a file of
  // that name.
  if (body) config += "data-raw = " + curl_config_quote(*body) + "\n";
  return config;
}

std::expected<CurlChild, std::string> run_curl(const std::string& address, const std::string& method,
                                               const Pairs& headers, const std::optional<std::string>& body,
                                               uint64_t max_time) {
  if (!is_server_url(address))
    return std::unexpected(std::string("The address is not an http:// or https:// address."));
  auto program = curl_program();
  if (!program) return std::unexpected(std::string("curl was not found on the login PATH."));
  // The settings go through standard input, which keeps header values out of the process list.
  // `-q` must come first for curl to skip the user's own curlrc.
  auto started = process::spawn(process::Command::argv(*program, {"-q", "--config", "-"}), process::Stdio::Pipe,
                                process::Stdio::Pipe, process::Stdio::Pipe);
  if (!started) return std::unexpected("curl did not start: " + started.error().sentence);
  process::Child child = std::move(*started);
  if (auto fed = process::feed_stdin_checked(std::move(child.stdin_pipe()),
                                             curl_config(address, method, headers, body, max_time));
      !fed) {
    // curl is already running at this point, so it has to be stopped before the error is returned.
    stop_child_group(child);
    return std::unexpected(std::move(fed.error().sentence));
  }
  auto lines = spawn_stdout_reader(std::move(child.stdout_pipe()));
  // The caller now has a running curl and must stop it: http_exchange does so through CurlStop,
  // probe_sse_server after its exchange. Standard error stays with the child for curl_error_text.
  return CurlChild{std::move(child), std::move(lines)};
}

std::expected<ResponseHead, std::string> read_response_head(CurlChild& curl, TestClock::time_point deadline) {
  ResponseHead head;
  for (;;) {
    bool ended = false;
    auto line = next_line(curl, deadline, &ended);
    if (!line) {
      if (!ended) return std::unexpected(std::string("The server did not answer in time."));
      // The output closed before a full head came, so curl's own message is the best reason to
      // give: "curl: (7) Failed to connect" is reported as "(7) Failed to connect".
      std::string said(trim(utf8_lossy(curl_error_text(curl, deadline))));
      while (said.starts_with("curl: ")) said.erase(0, 6);
      if (said.empty()) return std::unexpected(std::string("The server did not answer."));
      return std::unexpected(said);
    }
    drop_trailing_cr(*line);
    if (line->starts_with("HTTP/")) {
      // Each status line starts a new head, so headers of an interim answer do not mix with those
      // of the final one.
      head.status = 0;
      head.headers.clear();
      std::string_view rest(*line);
      size_t sp = rest.find_first_of(" \t");
      if (sp != std::string_view::npos) {
        rest.remove_prefix(sp);
        rest = trim_start(rest);
        std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
        // from_chars accepts no plus sign, so one is removed here.
        if (word.starts_with('+')) word.remove_prefix(1);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
        // A word that is not wholly a number in range leaves the status at 0, and the blank line
        // after that head then does not end the reading.
        if (ec == std::errc() && p == word.data() + word.size() && !word.empty() && v <= 65535)
          head.status = static_cast<uint16_t>(v);
      }
      continue;
    }
    if (line->empty()) {
      // A blank line after a 1xx head is passed over: "100 Continue", blank, "200 OK", headers,
      // blank returns the 200 head.
      if (head.status > 199) return head;
      continue;
    }
    auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    // Lowercased so that lookups such as "content-type" match whatever case the server used. Of a
    // repeated name the last value is kept.
    std::string name = ascii_lower(trim(std::string_view(*line).substr(0, colon)));
    // A full map takes no further line, not even a repeated name.
    if (head.headers.size() >= kHeaderNamesLimit)
      return std::unexpected(std::string("The server sent too many headers."));
    head.headers[name] = std::string(trim(std::string_view(*line).substr(colon + 1)));
  }
}

std::string http_status_text(unsigned status) {
  if (status == 401 || status == 403) return "The server refused the sign-in (HTTP " + std::to_string(status) + ").";
  if (status == 404) return "Nothing answers at this address (HTTP 404).";
  if (status == 405) return "The address does not take MCP requests (HTTP 405).";
  return "The server answered HTTP " + std::to_string(status) + ".";
}

// Returns none when the stream ends, the deadline passes or one event's data grows past the limit;
// the caller cannot tell these apart. An event not closed by a blank line is dropped.
std::optional<SseEvent> read_sse_event(CurlChild& curl, TestClock::time_point deadline) {
  std::optional<std::string> name;
  std::vector<std::string> data;
  size_t bytes = 0;
  for (;;) {
    bool ended = false;
    auto line = next_line(curl, deadline, &ended);
    if (!line) return std::nullopt;
    drop_trailing_cr(*line);
    if (line->empty()) {
      if (!data.empty()) {
        SseEvent e;
        e.name = name && !name->empty() ? *name : "message";
        // Lines are joined by a newline without a final one: "data: a" and "data: b" give "a\nb".
        for (size_t i = 0; i < data.size(); ++i) e.data += (i ? "\n" : "") + data[i];
        return e;
      }
      // An event without data is not delivered, and its name must not pass to the next one.
      name.reset();
      continue;
    }
    if (line->starts_with("event:")) {
      name = std::string(trim(std::string_view(*line).substr(6)));
    } else if (line->starts_with("data:")) {
      std::string rest = line->substr(5);
      bytes += rest.size();
      if (bytes > kHttpAnswerLimit) return std::nullopt;
      // Takes off a single space, so further indentation stays part of the data.
      if (rest.starts_with(' ')) rest.erase(0, 1);
      data.push_back(std::move(rest));
    }
  }
}

// Runs a new curl for each message and stops it on return. `answer` in the result is set whenever
// `answer_expected` is true and the call succeeds; otherwise the body is not read and `id` is not
// used.
std::expected<HttpAnswer, std::string> http_exchange(const std::string& address, const Pairs& headers,
                                                     const std::optional<std::string>& session_id, const Json& message,
                                                     bool answer_expected, uint64_t id,
                                                     TestClock::time_point deadline) {
  Pairs all{{"Content-Type", "application/json"},
            {"Accept", "application/json, text/event-stream"},
            {"MCP-Protocol-Version", "2025-06-18"}};
  all.insert(all.end(), headers.begin(), headers.end());
  if (session_id) all.emplace_back("Mcp-Session-Id", *session_id);
  // Rounds down, so 9.4 s left gives curl 9 s and curl can give up first with its own message.
  // With less than a second left curl gets 1 s, and the deadline ends the wait instead.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left_until(deadline)).count();
  auto curl = TRY(run_curl(address, "POST", all, message.dump(-1, ' ', false, Json::error_handler_t::replace),
                           static_cast<uint64_t>(seconds)));
  CurlStop stop{curl};
  auto head = TRY(read_response_head(curl, deadline));
  HttpAnswer out;
  if (auto sid = head.headers.find("mcp-session-id"); sid != head.headers.end()) out.session_id = sid->second;
  if (head.status < 200 || head.status > 299) return std::unexpected(http_status_text(head.status));
  if (!answer_expected) return out;
  auto type = head.headers.find("content-type");
  // Tests the start of the value, so "text/event-stream; charset=utf-8" counts too.
  if (type != head.headers.end() && type->second.starts_with("text/event-stream")) {
    while (auto event = read_sse_event(curl, deadline)) {
      Json answer = Json::parse(event->data, nullptr, false);
      // Notifications and answers to other requests may share the stream, so events are skipped
      // until one carries this id. Data that is not JSON comes back as discarded instead of
      // throwing.
      if (!answer.is_discarded() && has_id(answer, id)) {
        out.answer = std::move(answer);
        return out;
      }
    }
    return std::unexpected(std::string("The server's event stream ended without an answer."));
  }
  std::string text;
  for (;;) {
    bool ended = false;
    auto line = next_line(curl, deadline, &ended);
    // The deadline ends the loop just as the end of the output does; whatever has arrived is then
    // parsed.
    if (!line) break;
    if (text.size() + line->size() > kHttpAnswerLimit)
      return std::unexpected(std::string("The server's answer is larger than 4 MB."));
    text += *line;
    text += '\n';
  }
  Json answer = Json::parse(trim(text), nullptr, false);
  if (answer.is_discarded()) return std::unexpected(std::string("The server did not answer in JSON."));
  out.answer = std::move(answer);
  return out;
}

std::expected<HttpTarget, std::string> prepare_http_target(const ServerRecord& record, const VarMap& vars) {
  HttpTarget target;
  target.address = fill_references(record.spec.url, vars);
  // Checked after the references are filled in, since a variable may supply any part of the
  // address, even its scheme.
  if (!is_server_url(target.address))
    return std::unexpected(
        std::string("With its references filled in, the address is not an http:// or https:// address."));
  for (const auto& [name, value] : record.spec.headers) {
    std::string filled = fill_references(value, vars);
    // The length 3 is needed because the literal begins with a NUL and would otherwise count as
    // empty. The message names the header but not its value, which may come from a variable.
    if (!header_name_ok(name) || filled.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return std::unexpected("The header " + name + " does not fit on one line.");
    target.headers.emplace_back(name, std::move(filled));
  }
  return target;
}

Json run_http_test(const ServerRecord& record, const VarMap& vars) {
  const auto start = TestClock::now();
  // One limit for the whole test: each exchange gets what the earlier ones left over.
  const auto deadline = start + kHttpTestLimit;
  auto target = prepare_http_target(record, vars);
  if (!target) return build_test_result(start, std::nullopt, std::unexpected(target.error()));
  auto init = http_exchange(target->address, target->headers, std::nullopt, initialize_request(), true, 1, deadline);
  if (!init) return build_test_result(start, std::nullopt, std::unexpected(init.error()));
  // Present on success, because the call above asked for an answer.
  const Json& answer = *init->answer;
  // Taken before the error check so that a refused initialize still reports what the server said
  // about itself.
  const Json info = server_info_of(answer);
  if (auto e = jsonrpc_error_text(answer)) return build_test_result(start, info, std::unexpected("initialize: " + *e));
  // The session id from the initialize answer goes with each later message; ids in later answers
  // are not taken up.
  const std::optional<std::string> session = init->session_id;
  if (auto note = http_exchange(target->address, target->headers, session, Json::parse(kInitializedNote), false, 0,
                                deadline);
      !note)
    return build_test_result(start, info, std::unexpected(note.error()));
  auto outcome = list_tool_names([&](const Json& request, uint64_t id) -> std::expected<Json, std::string> {
    auto r = TRY(http_exchange(target->address, target->headers, session, request, true, id, deadline));
    return *r.answer;
  });
  return build_test_result(start, info, outcome);
}

// ---------------------------------------------------------------- SSE

std::optional<UrlOrigin> url_origin(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlOrigin o;
  o.scheme = ascii_lower(address.substr(0, sep));
  uint16_t port = 0;
  if (o.scheme == "http") port = 80;
  else if (o.scheme == "https") port = 443;
  else return std::nullopt;
  std::string_view rest = address.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // URL readers differ on whether a backslash ends the host, so such an address gets no origin.
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;
  auto at = authority.find('@');
  if (at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port_text;
  bool has_port = false;
  // An IPv6 host has colons of its own; in "[::1]:8080" only a colon right after the bracket
  // starts the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      has_port = true;
      port_text = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (has_port && !port_text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535) return std::nullopt;
    port = static_cast<uint16_t>(v);
  }
  if (host.empty()) return std::nullopt;
  // A final dot only marks a full DNS name, so names with and without it compare equal.
  std::string h = ascii_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  o.host = std::move(h);
  o.port = port;
  return o;
}

std::string resolve_endpoint(std::string_view stream, std::string_view endpoint) {
  auto scheme_sep = stream.find("://");
  const size_t scheme_end = scheme_sep == std::string_view::npos ? 0 : scheme_sep + 3;
  if (auto sep = endpoint.find("://"); sep != std::string_view::npos && sep > 0) {
    bool scheme_chars = true;
    for (char c : endpoint.substr(0, sep))
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
            c == '.'))
        scheme_chars = false;
    if (scheme_chars) return std::string(endpoint);
  }
  if (endpoint.starts_with("//")) {
    std::string base = scheme_sep == std::string_view::npos ? "" : std::string(stream.substr(0, scheme_sep + 1));
    return base + std::string(endpoint);
  }
  size_t authority_end = stream.find_first_of("/?#", scheme_end);
  if (authority_end == std::string_view::npos) authority_end = stream.size();
  if (endpoint.starts_with('/')) return std::string(stream.substr(0, authority_end)) + std::string(endpoint);
  std::string_view base = stream.substr(0, std::min(stream.find_first_of("?#"), stream.size()));
  auto slash = base.rfind('/');
  if (slash != std::string_view::npos && slash >= authority_end)
    return std::string(base.substr(0, slash + 1)) + std::string(endpoint);
  return std::string(base) + "/" + std::string(endpoint);
}

Json probe_sse_server(const ServerRecord& record, const VarMap& vars) {
  const auto start = TestClock::now();
  const auto deadline = start + kHttpTestLimit;
  // `info` and `stream` live outside the lambda: a failure after initialize still reports the
  // server's details, and the stream can be stopped whichever way the lambda returns.
  std::optional<Json> info;
  std::optional<CurlChild> stream;
  TestOutcome outcome = [&]() -> TestOutcome {
    auto target = TRY(prepare_http_target(record, vars));
    Pairs get_headers{{"Accept", "text/event-stream"}};
    get_headers.insert(get_headers.end(), target.headers.begin(), target.headers.end());
    auto curl = TRY(
        run_curl(target.address, "GET", get_headers, std::nullopt, static_cast<uint64_t>(kHttpTestLimit.count())));
    // Stored before the head is read, so that a failure there still reaches the stop below.
    stream.emplace(std::move(curl));
    auto head = TRY(read_response_head(*stream, deadline));
    if (head.status < 200 || head.status > 299) return std::unexpected(http_status_text(head.status));
    std::optional<std::string> endpoint;
    while (auto event = read_sse_event(*stream, deadline)) {
      if (event->name == "endpoint") {
        endpoint = std::string(trim(event->data));
        break;
      }
    }
    if (!endpoint) return std::unexpected(std::string("The server sent no endpoint event."));
    const std::string post_to = resolve_endpoint(target.address, *endpoint);
    auto there = url_origin(post_to);
    auto here = url_origin(target.address);
    // Each post carries the record's headers, so it goes only to the scheme, host and port the
    // record itself names.
    if (!is_server_url(post_to) || post_to.find('\\') != std::string::npos || !there || !here || !(*there == *here))
      return std::unexpected("The server named another address to post to (" + display_url(post_to) +
                             "); the test stopped and sent nothing there.");
    auto request = [&](const Json& message, uint64_t id) -> std::expected<Json, std::string> {
      // Returns as soon as the post's head shows success. The answer itself comes on the open
      // stream, where the loop below skips events with another id.
      TRY(http_exchange(post_to, target.headers, std::nullopt, message, false, id, deadline));
      while (auto event = read_sse_event(*stream, deadline)) {
        Json answer = Json::parse(event->data, nullptr, false);
        if (!answer.is_discarded() && has_id(answer, id)) return answer;
      }
      return std::unexpected("No answer within " + std::to_string(kHttpTestLimit.count()) + " s.");
    };
    auto init = TRY(request(initialize_request(), 1));
    info = server_info_of(init);
    if (auto e = jsonrpc_error_text(init)) return std::unexpected("initialize: " + *e);
    TRY(http_exchange(post_to, target.headers, std::nullopt, Json::parse(kInitializedNote), false, 0, deadline));
    // The same `request` serves initialize and the tool list, so all of it shares the one stream
    // and deadline.
    return list_tool_names(request);
  }();
  if (stream) stop_child_group(stream->child);
  return build_test_result(start, info, outcome);
}

}  // namespace ondrel::plugins
