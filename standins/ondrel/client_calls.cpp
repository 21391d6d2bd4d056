// Stand-in client calls (`client fs-read|fs-write|exec --json …`): they
// really read, write and run inside the --project-root folder, answer with
// the contract's JSON lines, and take knobs from the scenario's
// "client_calls" object to play the tool's faults.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "standin.hpp"

namespace standin_client_calls {

namespace fs = std::filesystem;
using standin::Json;
using standin::sc;

// One answer line; bytes that are not UTF-8 are replaced.
void emit(const Json& j) {
  // An indent of -1 keeps the document on one line, and the replace handler is needed because dump
  // throws on invalid UTF-8 otherwise. The flush below lets a reader on a pipe see each line as it
  // is made.
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Goes straight to exit code 1 without finish(), so "exit_after" does not change it.
int fail(const std::string& code, const std::string& message) {
  emit(Json{{"kind", "error"}, {"error", {{"code", code}, {"message", message}}}});
  return 1;
}

// The file inside the root, or none when it would lie outside it.
std::optional<fs::path> inside(const std::string& root, const std::string& path) {
  // weakly_canonical resolves links and ".." in the part of the path that exists, so a link
  // leading out of the root is measured by its target. The part that does not exist yet is kept,
  // which lets fs_write name a new file.
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path p = fs::path(path).is_absolute() ? fs::path(path) : base / path;
  fs::path full = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  // Compared name by name and not as text: for the root /a/b, the path /a/bc fails at "b" against
  // "bc", while /a/b/c passes. The root itself passes too.
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f)
    if (f == full.end() || *b != *f) return std::nullopt;
  return full;
}

// The call's log entry: which call, its arguments, with every --env value
// left out (only the names are kept).
void log_call(const std::vector<std::string>& args) {
  Json logged = Json::array();
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i - 1] == "--env") {
      // "A=1" is logged as "A=[withheld]"; a word without "=" is kept whole as the name, since
      // substr then takes all of it.
      logged.push_back(args[i].substr(0, args[i].find('=')) + "=[withheld]");
      continue;
    }
    logged.push_back(args[i]);
  }
  standin::log_line(Json{{"client_call", logged}});
}

// A nonzero "exit_after" replaces the code after the answer has been written; zero leaves it
// alone.
int finish(const Json& knobs, int code) {
  int after = sc<int>(knobs, "exit_after", 0);
  return after != 0 ? after : code;
}

int fs_read(const std::vector<std::string>& args, const std::string& root, const Json& knobs) {
  auto file = inside(root, standin::arg_after(args, "--path"));
  if (!file) return fail("forbidden", "outside the project");
  std::ifstream in(*file, std::ios::binary);
  if (!in) return fail("not_found", "no such file: " + file->string());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  if (!lines.empty() && in.eof()) {
    // getline gave a line feed the file's last line may not have.
    in.clear();
    // The clear has to come first: reading to the end left the stream failed, and the seek and get
    // would do nothing. For "a\nb" the last byte is "b", so the added line feed is taken off
    // again.
    in.seekg(-1, std::ios::end);
    char last = 0;
    if (in.get(last) && last != '\n') lines.back().pop_back();
  }
  size_t first = 0, count = lines.size();
  std::string line = standin::arg_after(args, "--line"), limit = standin::arg_after(args, "--limit");
  if (!line.empty())
    first = std::strtoul(line.c_str(), nullptr, 10) > 0 ? std::strtoul(line.c_str(), nullptr, 10) - 1 : 0;
  if (!limit.empty()) count = std::strtoul(limit.c_str(), nullptr, 10);
  std::string content;
  // Subtracting first, instead of adding it to count, keeps a very large --limit from overflowing.
  for (size_t i = first; i < lines.size() && i - first < count; ++i) content += lines[i];
  emit(Json{{"kind", "client.fs_read"}, {"path", file->string()}, {"content", content}});
  return finish(knobs, 0);
}

int fs_write(const std::vector<std::string>& args, const std::string& root, const Json& knobs) {
  std::string requested = standin::arg_after(args, "--path");
  // Standard input is read to its end before any check, so the caller can finish writing even when
  // the call is then refused.
  std::string content((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto file = inside(root, requested);
  if (!file) return fail("forbidden", "outside the project");
  // Checked before the temporary file is opened, so a refused write leaves the old file as it was.
  // Without the knob the limit is SIZE_MAX.
  if (content.size() > sc<size_t>(knobs, "max_bytes", SIZE_MAX)) return fail("too_large", "content too large");
  std::string tmp = file->string() + ".standin-tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename. The temporary file
    // lies in the target's own folder, so the rename stays on one file system.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("not_found", "no folder for " + file->string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::rename(tmp, *file);
  // The answer repeats the path as it was asked for, where fs_read gives the resolved one. The two
  // knobs spoil only the answer, not the file: five bytes written are reported as six.
  std::string named = sc<bool>(knobs, "wrong_path", false) ? file->string() + ".elsewhere" : requested;
  long long bytes = static_cast<long long>(content.size()) + (sc<bool>(knobs, "wrong_bytes", false) ? 1 : 0);
  emit(Json{{"kind", "client.fs_write"}, {"path", named}, {"bytes", bytes}});
  return finish(knobs, 0);
}

int exec(const std::vector<std::string>& args, const std::string& root, const Json& knobs) {
  // Set before the fork, so the child inherits it; the child puts the default back, since an
  // ignored signal stays ignored across exec.
  if (sc<bool>(knobs, "ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
  auto dash = std::find(args.begin(), args.end(), "--");
  if (dash == args.end() || dash + 1 == args.end()) return fail("invalid_argument", "no command");
  std::vector<std::string> words(dash + 1, args.end());
  std::vector<std::string> env;
  // The scan stops at "--", so an --env among the command's own words is left to the command.
  for (size_t i = 0; i + 1 < static_cast<size_t>(dash - args.begin()); ++i)
    if (args[i] == "--env") env.push_back(args[i + 1]);
  std::string cwd = standin::arg_after(args, "--cwd");
  if (cwd.empty()) cwd = root;
  // An empty text parses as 0, which keeps none of the output in the final answer.
  size_t limit = std::strtoull(standin::arg_after(args, "--output-byte-limit").c_str(), nullptr, 10);
  // Comes before the pipe and the fork, so a refused command is never started.
  if (auto refused = knobs.find("refuse"); refused != knobs.end() && refused->is_string()) {
    emit(Json{{"kind", "error"}, {"error", {{"code", "forbidden"}, {"message", refused->get<std::string>()}}}});
    return 126;
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) return fail("internal", "no pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::signal(SIGTERM, SIG_DFL);
    // putenv keeps the pointer and makes no copy, so the loop goes by reference and env has to
    // live until the exec.
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when the exec failed. _exit leaves the parent's copied output buffers
    // unwritten, which exit would print a second time. The parent reports 127, or 126 for a bad
    // folder, as the command's exit code.
    _exit(127);
  }
  ::close(pipefd[1]);
  if (sc<bool>(knobs, "progress", false)) std::printf("starting %s\n", words[0].c_str());
  if (sc<bool>(knobs, "non_utf8", false)) std::printf("bad \xff\xfe bytes\n");
  std::fflush(stdout);
  std::string kept;
  bool truncated = false;
  char buf[65536];
  ssize_t n;
  // Reading ends once every write end of the pipe is closed, which is why the parent closed its
  // own above. An interrupted read is tried again.
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    std::string chunk(buf, static_cast<size_t>(n));
    kept += chunk;
    // Keeps the tail: with a limit of 4, "abcdef" loses 2 bytes and leaves "cdef". The chunk
    // itself is still sent whole in its own output line.
    if (kept.size() > limit) {
      kept.erase(0, kept.size() - limit);
      truncated = true;
    }
    emit(Json{{"kind", "client.exec.output"}, {"data", chunk}});
  }
  ::close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; the other way round, a command with much output would
  // block on a full pipe and never end.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (sc<bool>(knobs, "no_final", false)) return finish(knobs, 0);
  Json final{{"kind", "client.exec"}, {"truncated", truncated}};
  final["output"] = kept;
  // The command's own result goes into the answer only; the call itself still ends with 0 unless
  // "exit_after" says otherwise. A signal is given by number, as "SIG15".
  if (WIFEXITED(status)) final["exit_code"] = WEXITSTATUS(status);
  else final["signal"] = "SIG" + std::to_string(WTERMSIG(status));
  emit(final);
  return finish(knobs, 0);
}

std::optional<int> client_calls(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[0] != "client") return std::nullopt;
  const std::string& kind = args[1];
  if (kind != "fs-read" && kind != "fs-write" && kind != "exec") return std::nullopt;
  // An older scenario's fixed exec answer stays with the main program.
  if (kind == "exec" && s.contains("client_exec")) return std::nullopt;
  if (std::find(args.begin(), args.end(), "--json") == args.end()) return std::nullopt;
  // Logged only once the call is known to be handled here, and before the scripted error, so calls
  // that are made to fail are in the log too.
  log_call(args);
  Json knobs = s.contains("client_calls") && s["client_calls"].is_object() ? s["client_calls"] : Json::object();
  if (sc<bool>(knobs, "progress", false) && kind != "exec") std::printf("working on it...\n");
  if (auto err = knobs.find("error"); err != knobs.end() && err->is_object()) {
    emit(Json{{"kind", "error"}, {"error", *err}});
    return finish(knobs, 1);
  }
  std::string root = standin::arg_after(args, "--project-root");
  if (root.empty()) return fail("no_project", "no project root");
  if (kind == "fs-read") return fs_read(args, root, knobs);
  if (kind == "fs-write") return fs_write(args, root, knobs);
  return exec(args, root, knobs);
}

// Hands client_calls over during static initialisation; no other code in this file calls it.
standin::StandinVerbs reg(&client_calls);

}  // namespace standin_client_calls
