#include "features/agent_cli/mcp_mode.hpp"

#include <signal.h>

#include <fstream>

#include "app_api/modes.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/agent_cli/local_client.hpp"
#include "features/attach/agent_endpoint.hpp"

namespace ondrel {

namespace {

constexpr std::string_view kMcpNotRunning = "Ondrel Code is not running. Open it, then try again.";

// Finds a top-level "id" member whose value is a plain value, in a text that
// does not parse as a whole.
class IdFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<Json> id;
  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(v)); }
  bool binary(binary_t&) override { return scalar(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a batch has no id of its own
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(Json v) {
    if (at_id_ && depth_ == 1) {
      id = std::move(v);
      at_id_ = false;
    }
    return depth_ > 0;
  }
  bool open() {
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

enum class LineRead { line, end };

// One line without its end ("\n" or "\r\n"), however long.
LineRead read_line(std::FILE* in, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  return any ? LineRead::line : LineRead::end;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

bool write_line(std::FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return false;
  if (std::fputc('\n', out) == EOF) return false;
  return std::fflush(out) == 0;
}

}  // namespace

std::optional<std::filesystem::path> mcp_config_argument(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--config") return std::filesystem::path(args[i + 1]);
  return std::nullopt;
}

std::optional<Json> request_id_of(std::string_view line, bool broken) {
  if (!broken) {
    auto v = json::parse(line);
    if (v && v->is_object() && v->contains("id")) return (*v)["id"];
    return std::nullopt;
  }
  IdFinder finder;
  Json::sax_parse(line.begin(), line.end(), &finder, nlohmann::detail::input_format_t::json, false);
  return finder.id;
}

std::string mcp_mode_error_line(const Json& id, std::string_view error, int code) {
  Json e{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::string(error)}}}};
  return json::dump(e);
}

int mcp_mode_run(const std::vector<std::string>& args, const std::filesystem::path& data, std::FILE* in,
                 std::FILE* out) {
  const auto config = mcp_config_argument(args);
  McpSessionState state;
  std::string line;
  while (read_line(in, line) == LineRead::line) {
    if (text::trim(line).empty()) continue;
    // A line that is no JSON text this bridge can read gets its error here
    // (with its id when one can be found), and the next line is served.
    const bool readable = text::is_valid_utf8(line) && json::parse(line).has_value();
    if (!readable) {
      auto id = request_id_of(text::utf8_lossy(line), /*broken=*/true);
      if (!write_line(out, mcp_mode_error_line(id.value_or(Json(nullptr)),
                                               text::is_valid_utf8(line) ? "the line is not JSON this app can read"
                                                                         : "the line is not UTF-8 text",
                                               -32700)))
        break;
      continue;
    }
    auto id = request_id_of(line, /*broken=*/false);
    std::expected<std::string, Failure> answer = std::unexpected(Failure(ErrorCode::refused, "not running"));
    // Found anew for every line: a restarted application on another port
    // is reached without restarting this bridge.
    auto endpoint = config ? read_agent_endpoint_config(*config) : read_agent_endpoint(data);
    if (endpoint) answer = post_mcp_message(state, endpoint->port, endpoint->path, endpoint->headers, line);
    if (answer) {
      std::string_view body = text::trim(*answer);
      if (!body.empty() && !write_line(out, body)) break;
      continue;
    }
    if (!id) continue;
    const Failure& error = answer.error();
    if (!write_line(out, mcp_mode_error_line(*id, error.code == ErrorCode::refused ? kMcpNotRunning : error.sentence)))
      break;
  }
  return 0;
}

int mode_mcp() {
  // A reader that went away ends the loop through the failed write, not
  // the process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto args = own_arguments();
  if (!args.empty()) args.erase(args.begin());
  return mcp_mode_run(args, app_data_dir(), stdin, stdout);
}

}  // namespace ondrel
