/*
 * Runs a server's program as a child and speaks JSON-RPC with it over its pipes. run_stdio_test
 * finds the program, starts it and hands its output and error pipes to reader threads;
 * stdio_request then writes a line and waits on the channel for the matching answer. One deadline,
 * fixed before the program is looked up, bounds the waiting for all answers together. Once the
 * child has started, success and failure both pass through the same shutdown before the result is
 * built.
 */
#include "features/plugins/stdio_test.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/plugins/test_children.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& p) {
  std::error_code ec;
  // The file type is checked as well because X_OK also succeeds on a folder that may be searched.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

struct StdioContext {
  int in_fd;
  TestClock::time_point deadline;
  Receiver<std::string>* lines;
};

// A pipe may take only part of the line, so `done` marks where the next write goes on; an
// interrupted write is simply repeated.
std::expected<void, std::string> write_request_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("The server closed its input."));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<Json, std::string> stdio_request(StdioContext& ctx, const Json& request, uint64_t id) {
  TRY(write_request_line(ctx.in_fd, request.dump()));
  for (;;) {
    // Each wait gets what is left of the shared deadline, so a server that keeps logging can't
    // extend the test. If 12 s are gone, 18 s remain for this and all later requests.
    auto left = ctx.deadline - TestClock::now();
    if (left < TestClock::duration::zero()) left = TestClock::duration::zero();
    auto item = ctx.lines->recv_for(left);
    if (item.status == Receiver<std::string>::Status::Closed) return std::unexpected(std::string("The server ended."));
    if (item.status == Receiver<std::string>::Status::Timeout)
      return std::unexpected("No answer within " + std::to_string(kStdioTestLimit.count()) + " s.");
    // Log lines, notifications, the server's own requests and answers to
    // other ids are passed over.
    const std::string_view line = trim(*item.value);
    // Parsing without exceptions gives a discarded value for plain log text, which is not an
    // object and so is passed over.
    Json answer = Json::parse(line, nullptr, false);
    if (!answer.is_object()) continue;
    auto got = answer.find("id");
    // Only the integer id itself counts: "1" or 1.0 answer something else.
    if (got == answer.end() || !(got->is_number_unsigned() || got->is_number_integer())) continue;
    // Must come before the unsigned read below, where -1 would turn into a huge number.
    if (got->is_number_integer() && got->get<long long>() < 0) continue;
    if (got->get<uint64_t>() == id) return answer;
  }
}

}  // namespace

std::optional<std::string> find_test_program(const std::string& name, const VarMap& vars, const fs::path& folder) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    fs::path p(name);
    if (p.is_relative()) p = folder / p;
    if (executable_file(p)) return p.string();
    return std::nullopt;
  }
  auto path = vars.find("PATH");
  if (path == vars.end()) return std::nullopt;
  // Empty and relative entries are skipped, so with "/usr/bin::bin:/opt/x" only /usr/bin and
  // /opt/x are tried, in that order.
  std::string_view rest = path->second;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / name;
      if (executable_file(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string program_not_found(const std::string& program) { return program + " was not found on the login PATH."; }

Json run_stdio_test(const ServerRecord& record, const fs::path& folder, const VarMap& vars) {
  const auto start = TestClock::now();
  const auto deadline = start + kStdioTestLimit;
  const auto& spec = record.spec;
  const std::string program = fill_references(spec.command, vars);
  auto found = find_test_program(program, vars, folder);
  if (!found) return build_test_result(start, std::nullopt, std::unexpected(program_not_found(program)));

  process::Command cmd = process::Command::argv(*found);
  for (const auto& a : spec.args) cmd.args.push_back(fill_references(a, vars));
  cmd.clear_env = true;
  // The child sees only this map: `vars` overlaid with the definition's own entries, which win on
  // the same name. Their references are filled from `vars`, not from `env`, so one entry does not
  // see another's value.
  VarMap env = vars;
  for (const auto& [name, value] : spec.env) env[name] = fill_references(value, vars);
  for (const auto& [name, value] : env) cmd.set_env.emplace_back(name, value);
  cmd.cwd = folder.string();
  auto started = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!started)
    return build_test_result(start, std::nullopt,
                             std::unexpected(program + " did not start: " + started.error().sentence));
  process::Child child = std::move(*started);

  auto lines = spawn_stdout_reader(std::move(child.stdout_pipe()));
  auto tail = std::make_shared<StderrTail>();
  spawn_stderr_tail(std::move(child.stderr_pipe()), tail);
  UniqueFd input = std::move(child.stdin_pipe());
  StdioContext ctx{input.get(), deadline, &lines};

  // Stays none if initialize brings no answer, but is set before the error check, so a later
  // failure still reports which server spoke.
  std::optional<Json> info;
  TestOutcome outcome = [&]() -> TestOutcome {
    auto init = TRY(stdio_request(ctx, initialize_request(), 1));
    info = server_info_of(init);
    if (auto e = jsonrpc_error_text(init)) return std::unexpected("initialize: " + *e);
    TRY(write_request_line(ctx.in_fd, std::string(kInitializedNote)));
    return list_tool_names([&](const Json& request, uint64_t id) { return stdio_request(ctx, request, id); });
  }();
  // Closing the input first gives the server an end of file, so it can leave by itself during the
  // grace period in stop_child_group.
  input.reset();
  stop_child_group(child);
  if (!outcome) {
    // Lines still in the pipe when the program is gone are not waited for:
    // a process it left behind may hold the pipe open.
    auto said = tail->copy();
    if (!said.empty()) {
      std::string joined;
      for (const auto& l : said) joined += (joined.empty() ? "" : " \u00b7 ") + l;
      outcome = std::unexpected(outcome.error() + " It said: " + joined);
    }
  }
  return build_test_result(start, info, outcome);
}

}  // namespace ondrel::plugins
