/*
 * Runs one command against the running application over its local MCP endpoint. agent_cli_main
 * checks the command line and the arguments first, then sends initialize, the initialized
 * notification and one request, in that order, through a Client that carries the session from one
 * message to the next. jsonrpc_call serves the messages that expect an answer and builds on
 * post_value, which the notification uses directly. Results go to the out stream and failures to
 * err, except that --json sends a tool's failed result to out as well.
 */
#include "features/agent_cli/agent_cli.hpp"

#include <signal.h>

#include "app_api/app_config.hpp"
#include "app_api/modes.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/agent_cli/local_client.hpp"
#include "features/attach/agent_endpoint.hpp"
#include "features/queen/tool_gate.hpp"

namespace ondrel {

namespace {

constexpr std::string_view kNotRunning = "Ondrel Code is not running. Open it, then try again.";

// Lives for one run. post_mcp_message fills state at initialize and reads it for the later
// messages, so the same object has to serve them all; next_id gives initialize 0 and the request
// after it 1.
struct Client {
  AgentEndpoint endpoint;
  McpSessionState state;
  int64_t next_id = 0;
};

void print_error_line(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

std::string usage_text() {
  return "usage: ondrel-workspace tools [--json]\n"
         "       ondrel-workspace call <tool> [<arguments as a JSON object> | -] [--json]\n"
         "  - reads the arguments from stdin (at most 1 MiB).";
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::expected<std::string, std::string> post_value(Client& c, const Json& value) {
  auto body = post_mcp_message(c.state, c.endpoint.port, c.endpoint.path, c.endpoint.headers, json::dump(value));
  // An endpoint can be on record while nothing listens on its port; that case gets the same
  // sentence as a missing endpoint.
  if (!body && body.error().code == ErrorCode::refused) return std::unexpected(std::string(kNotRunning));
  return sentence_only(std::move(body));
}

// An "error" member becomes the failure, with its message if that is a string. An answer with
// neither error nor result counts as success with null, which later prints as nothing, or as
// "null" with --json.
std::expected<Json, std::string> jsonrpc_call(Client& c, std::string_view method, Json params) {
  Json msg{{"jsonrpc", "2.0"}, {"id", c.next_id++}, {"method", std::string(method)}, {"params", std::move(params)}};
  auto body = TRY(post_value(c, msg));
  auto answer = json::parse(body);
  if (!answer) return std::unexpected("the app gave no answer to " + std::string(method));
  if (answer->is_object() && answer->contains("error")) {
    const Json& e = (*answer)["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      return std::unexpected(e["message"].get<std::string>());
    return std::unexpected(std::string("the app refused it"));
  }
  if (answer->is_object() && answer->contains("result")) return (*answer)["result"];
  return Json(nullptr);
}

// The arguments of a call: the empty object, or one JSON object.
std::expected<Json, std::string> read_arguments(const std::optional<std::string>& given, std::FILE* in) {
  std::string text;
  if (given && *given == "-") {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      text.append(buf, n);
      // Tested after each block, so an endless input is given up within one buffer's length of the
      // limit; exactly 1 MiB is still accepted.
      if (text.size() > kMaxCallArguments) return std::unexpected(std::string("the arguments are larger than 1 MiB"));
    }
    if (std::ferror(in)) return std::unexpected("could not read the arguments: " + os_error_text(errno));
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string("the arguments are not UTF-8 text"));
  } else if (given) {
    if (given->size() > kMaxCallArguments) return std::unexpected(std::string("the arguments are larger than 1 MiB"));
    text = *given;
  }
  std::string_view t = text::trim(text);
  // Blank input counts as no arguments, so an empty pipe calls the tool with an empty object.
  if (t.empty()) return Json::object();
  auto v = json::parse(t);
  if (!v) return std::unexpected("the arguments are no JSON: " + v.error());
  if (!v->is_object()) return std::unexpected(std::string("the arguments must be a JSON object"));
  return *v;
}

}  // namespace

std::string tool_listing_text(const Json& result) {
  std::string out;
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) return out;
  for (const auto& t : result["tools"]) {
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
    const std::string name = t["name"].get<std::string>();
    out += name + "\t" + tool_audience_label(name) + "\n";
  }
  return out;
}

std::string content_item_text(const Json& item) {
  if (item.is_object() && item.value("type", Json()) == "text" && item.contains("text") && item["text"].is_string())
    return item["text"].get<std::string>();
  Json shown = item;
  // Works on a copy, so the item stays whole. The number is the length of the string as it stands,
  // not of what it encodes: "data" holding "QUJD" is shown as "(4 bytes; --json shows them)".
  if (shown.is_object() && shown.contains("data") && shown["data"].is_string())
    shown["data"] = "(" + std::to_string(shown["data"].get_ref<const std::string&>().size()) +
                    " bytes; --json shows them)";
  return json::dump(shown);
}

int agent_cli_main(const std::vector<std::string>& raw, const std::filesystem::path& data, const CliStreams& io) {
  std::vector<std::string> args = raw;
  bool as_json = false;
  // Only the last argument is looked at: "call x --json" leaves two words and passes, while "call
  // x --json {}" keeps four and ends as a usage error.
  if (!args.empty() && args.back() == "--json") {
    as_json = true;
    args.pop_back();
  }
  bool list = args.size() == 1 && args[0] == "tools";
  bool call = (args.size() == 2 || args.size() == 3) && args[0] == "call";
  if (!list && !call) {
    print_error_line(io.err, usage_text());
    return 2;
  }
  std::string tool;
  Json arguments = Json::object();
  if (call) {
    tool = args[1];
    if (!valid_tool_name(tool)) {
      print_error_line(io.err, "not a tool name: " + json::dump(Json(tool)));
      return 2;
    }
  }
  auto endpoint = read_agent_endpoint(data);
  if (call) {
    // Checked before any connection: a wrong call is wrong whether or not
    // the application runs.
    auto read = read_arguments(args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt, io.in);
    if (!read) {
      print_error_line(io.err, read.error());
      return 2;
    }
    arguments = std::move(*read);
  }
  if (!endpoint) {
    print_error_line(io.err, kNotRunning);
    return 1;
  }
  Client client{*endpoint, {}, 0};
  Json init_params{{"protocolVersion", "2025-06-18"},
                   {"capabilities", Json::object()},
                   {"clientInfo", Json{{"name", "ondrel-cli"}, {"version", std::string(app_version())}}}};
  // Has to come first: its answer sets the session id that the messages after it carry.
  if (auto r = jsonrpc_call(client, "initialize", std::move(init_params)); !r) {
    print_error_line(io.err, r.error());
    return 1;
  }
  // A notification has no id and may be answered by an empty body, which jsonrpc_call would take
  // for a missing answer; post_value accepts it.
  if (auto r = post_value(client, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !r) {
    print_error_line(io.err, r.error());
    return 1;
  }
  auto result = list ? jsonrpc_call(client, "tools/list", Json::object())
                     : jsonrpc_call(client, "tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}});
  if (!result) {
    print_error_line(io.err, result.error());
    return 1;
  }
  std::string text;
  bool is_error = false;
  if (as_json) {
    text = json::dump(*result, 2);
  } else if (list) {
    text = tool_listing_text(*result);
  } else if (result->is_object() && result->contains("content") && (*result)["content"].is_array()) {
    bool first = true;
    for (const auto& item : (*result)["content"]) {
      if (!first) text += "\n";
      text += content_item_text(item);
      first = false;
    }
  }
  if (call && result->is_object() && result->contains("isError") && (*result)["isError"].is_boolean())
    is_error = (*result)["isError"].get<bool>();
  // Trailing white space goes, so the line break written below is the only one at the end. A
  // result with no text left prints nothing on out, not even an empty line.
  text = std::string(text::trim_end(text));
  // With --json a failed result still goes to out, so a program reading it finds the JSON in one
  // place; the exit code is 1 all the same.
  if (!is_error || as_json) {
    if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), io.out);
      std::fputc('\n', io.out);
    }
  } else {
    print_error_line(io.err, text);
  }
  std::fflush(io.out);
  return is_error ? 1 : 0;
}

// The signal setting covers the whole process, so it is made before the run starts and also holds
// for the socket writes to the application.
int mode_tools(const std::vector<std::string>& args) {
  // Output to a reader that went away fails; it does not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return agent_cli_main(args, app_data_dir());
}

}  // namespace ondrel
