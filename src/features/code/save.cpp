/*
 * Saves an edited file through the companion program and reports how sure the result is. save_file
 * compares the disk with the caller's base hash, runs the program locally or on the host, has its
 * output judged by read_fs_write_answer, and hashes the file again before it reports a save. A
 * refusal becomes a failure, while a conflict or an unclear result is an ordinary answer that
 * carries the hash now on disk. The channel is checked by the caller beforehand and passed in;
 * successful host probes are remembered for the whole process under one mutex.
 */
#include "features/code/save.hpp"

#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/failure.hpp"
#include "base/one_line.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/code/project_files.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/client.hpp"

namespace ondrel::code {

namespace {

constexpr const char* kNotFound =
    "Not saved: Ondrel wasn't found, and the editor saves only through Ondrel. Install Ondrel, then save again.";
constexpr const char* kNoClientCalls =
    "Not saved: this Ondrel has no client calls (client-calls/1), and the editor saves only through Ondrel. Update "
    "Ondrel, then save again.";
constexpr const char* kChangedDuringSave =
    "The file on disk is not what was saved: it changed during the save or Ondrel wrote something else.";

// Guards g_probed, which holds only hosts whose probe passed.
std::mutex g_probe_mu;
std::set<std::string> g_probed;

SaveConflict conflict(const std::string& rel, const std::string& hash) { return {{}, {}, rel, hash, std::nullopt}; }

// A closing newline adds no empty last line, and "\r\n" counts as one ending: "a\r\nb\n" gives "a"
// and "b". The lines are views into `t`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < t.size()) {
    size_t lf = t.find('\n', i);
    if (lf == std::string_view::npos) lf = t.size();
    std::string_view line = t.substr(i, lf - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    i = lf + 1;
  }
  return out;
}

// Splits a path so that spellings can be compared: "/a//./b" and "/a/b" both give "/", "a", "b". A
// ".." stays as a part, since dropping it with its neighbour could name another file when links
// are involved.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  // The root is a part of its own: "/a/b" and "a/b" name different files.
  if (p.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  while (i <= p.size()) {
    size_t s = p.find('/', i);
    if (s == std::string_view::npos) s = p.size();
    auto c = p.substr(i, s - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = s + 1;
  }
  return out;
}

bool same_file_named(const std::string& a, const std::string& b, bool local) {
  if (components(a) == components(b)) return true;
  // A host's paths mean nothing to this machine's file system, so for them only the spelling
  // counts.
  if (!local) return false;
  std::error_code e1, e2;
  auto ra = std::filesystem::canonical(a, e1);
  auto rb = std::filesystem::canonical(b, e2);
  // Both lookups must succeed: canonical returns an empty path on error, and two failures would
  // otherwise compare as equal.
  return !e1 && !e2 && components(ra.string()) == components(rb.string());
}

// Where a restore writes: the joined path below the root, after its folder
// checks; a sentence when one fails.
std::expected<std::string, std::string> restore_target(HostFileService& host_files, const HostArg& host,
                                                       const std::string& root, std::string_view path) {
  // The file itself is gone and has no real path to test, so the folder that should hold it is
  // tested in its place.
  auto rel = TRY(relative_project_path(root, path));
  std::string joined = join_path(root, rel);
  std::string parent = std::filesystem::path(joined).parent_path().string();
  // The order matters below: st[0] is the folder and st[1] the file. The size test covers an
  // answer with fewer records.
  auto st = stat_paths(host_files, host, {parent, joined});
  if (st.size() != 2 || !st[0].exists || !st[0].dir) return std::unexpected(std::string("Its folder is gone too."));
  // Uses the folder's path after links, so a linked folder that leads out of the project is
  // refused although its spelling lies inside.
  if (!lies_below(root, st[0].real.empty() ? parent : st[0].real))
    return std::unexpected(std::string("This file is outside the project."));
  if (st[1].exists) return std::unexpected(std::string("A file is there again."));
  return joined;
}

}  // namespace

std::vector<std::string> fs_write_args(const std::string& root, const std::string& path) {
  return {"client",         "fs-write", "--json", "--session", "cloud-editor", "--agent", "person",
          "--project-root", root,       "--path", path};
}

// Takes the last line of the error output, where "warning\ndisk full\n" gives " (disk full)". The
// leading space lets callers append it straight to a sentence, and empty output adds nothing.
std::string stderr_detail(std::string_view err) {
  std::string_view t = text::trim(err);
  if (t.empty()) return {};
  auto lines = lines_of(t);
  std::string_view last = lines.empty() ? std::string_view() : text::trim(lines.back());
  if (last.empty()) return {};
  return " (" + clip_one_line(last, 200) + ")";
}

// Written needs every sign to agree: a JSON object of the expected kind, a clean exit, the path
// that was sent and the exact byte count. Refused is kept for an answer of kind "error"; whatever
// else comes back is Unconfirmed, because the file may have been written.
WriteOutcome read_fs_write_answer(bool exited_ok, std::string_view out, std::string_view err,
                                  const std::string& path_sent, uint64_t bytes_sent, bool local) {
  using K = WriteOutcome::Kind;
  std::optional<Json> answer;
  auto lines = lines_of(out);
  // Searches from the end, so other output before the answer is skipped. The last line that parses
  // decides, even when it is not an object.
  for (auto it = lines.rbegin(); it != lines.rend() && !answer; ++it) {
    auto v = json::parse(text::trim(*it));
    if (v) answer = std::move(*v);
  }
  const std::string no_answer = "Ondrel gave no write answer" + stderr_detail(err) + ".";
  if (!answer || !answer->is_object()) return {K::Unconfirmed, no_answer};
  std::string kind = answer->value("kind", Json()).is_string() ? (*answer)["kind"].get<std::string>() : "";
  // Comes before the exit status test, so a refusal that also ends with a failing status keeps its
  // own message.
  if (kind == "error") {
    // Looked up member by member: an "error" of another shape (an array,
    // a text) has no message and reads as refused.
    const Json* e = answer->contains("error") ? &(*answer)["error"] : nullptr;
    auto member = [&](const char* key) { return e && e->is_object() && e->contains(key) ? (*e)[key] : Json(); };
    // A message that is there but not text reads as refused too.
    const bool has_message = e && e->is_object() && e->contains("message");
    Json m = has_message ? member("message") : member("code");
    return {K::Refused, "Not saved. Ondrel: " + (m.is_string() ? m.get<std::string>() : std::string("refused"))};
  }
  if (kind != "client.fs_write") return {K::Unconfirmed, no_answer};
  if (!exited_ok) return {K::Unconfirmed, "Ondrel answered but ended with an error" + stderr_detail(err) + "."};
  auto p = answer->find("path");
  // A matching byte count proves nothing if the program wrote some other file, so the path is
  // compared first.
  if (p == answer->end() || !p->is_string() || !same_file_named(p->get<std::string>(), path_sent, local))
    return {K::Unconfirmed, "Ondrel's answer names another file."};
  auto b = answer->find("bytes");
  std::optional<uint64_t> reported;
  if (b != answer->end() && b->is_number_unsigned()) reported = b->get<uint64_t>();
  else if (b != answer->end() && b->is_number_integer() && b->get<int64_t>() >= 0) reported = b->get<int64_t>();
  // With 12 bytes sent, a report of 10 or no usable number leaves the save unconfirmed.
  if (reported && *reported == bytes_sent) return {K::Written, {}};
  return {K::Unconfirmed, "Ondrel reports " + (reported ? std::to_string(*reported) : std::string("no")) +
                              " bytes written; " + std::to_string(bytes_sent) + " were sent."};
}

WriteOutcome run_local_fs_write(const std::string& program, const std::string& root, const std::string& path,
                                const std::string& text, std::chrono::milliseconds limit) {
  using K = WriteOutcome::Kind;
  auto cmd = process::Command::argv(program, fs_write_args(root, path)).in(root);
  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  // Refused and not Unconfirmed: no process ran, so nothing can have been written.
  if (!child) return {K::Refused, "Not saved: Ondrel did not start (" + child.error().sentence + ")."};
  std::string out, err;
  // Each pipe gets its own thread because a full pipe blocks its writer: fed and read in turn, the
  // child and this function could wait for each other forever. The thread holds its own copy of
  // `text`.
  std::thread writer(process::feed_stdin, std::move(child->stdin_pipe()), text);
  std::thread out_reader(
      [&, fd = std::move(child->stdout_pipe())]() mutable { out = process::read_pipe_to_end(std::move(fd)); });
  std::thread err_reader(
      [&, fd = std::move(child->stderr_pipe())]() mutable { err = process::read_pipe_to_end(std::move(fd)); });
  // `out` and `err` are filled by the reader threads, so they may be read only after this. It has
  // to run on every way out, since destroying a thread that was not joined ends the program.
  auto join_all = [&] {
    writer.join();
    out_reader.join();
    err_reader.join();
  };
  const auto start = std::chrono::steady_clock::now();
  std::optional<process::ExitStatus> status;
  for (;;) {
    auto s = child->try_wait();
    if (!s) {
      // The whole group is killed before the join: a process the child started could hold the
      // pipes open, and the readers would wait for their end.
      child->kill_group(SIGKILL);
      child->wait();
      join_all();
      return {K::Unconfirmed, "Ondrel: " + s.error().sentence + "."};
    }
    if (*s) {
      status = **s;
      break;
    }
    // Tested only after try_wait found the child still running, so an exit seen late still counts
    // as an answer.
    if (std::chrono::steady_clock::now() - start > limit) {
      child->kill_group(SIGKILL);
      child->wait();
      join_all();
      return {K::Unconfirmed, "Ondrel did not answer in time."};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  join_all();
  return read_fs_write_answer(status->success(), text::utf8_lossy(out), text::utf8_lossy(err), path, text.size(), true);
}

std::expected<void, std::string> probe_host_client_calls(HostFileService& host_files, const std::string& host) {
  {
    // The lock covers only the lookup and is released before the slow call to the host, so one
    // slow host does not hold up the others. Two saves may then probe the same host at once, which
    // is harmless because the set keeps one entry.
    std::lock_guard lk(g_probe_mu);
    if (g_probed.contains(host)) return {};
  }
  auto home = hostfs_session(host_files, host);
  std::string folder = home ? *home + "/src" : std::string("/src");
  auto run = host_ondrel_cli(host_files, HostArg(host), folder, {"client", "--help"}, {});
  if (!run) return std::unexpected(std::string(run.error().code == ErrorCode::missing ? kNotFound : kNoClientCalls));
  // 127 is the shell's status for a command that was not found; another nonzero status means the
  // program ran but did not accept the call.
  if (run->code == 127) return std::unexpected(std::string(kNotFound));
  if (run->code != 0) return std::unexpected(std::string(kNoClientCalls));
  std::lock_guard lk(g_probe_mu);
  // Failures are not stored, so installing or updating the program on the host takes effect at the
  // next probe.
  g_probed.insert(host);
  return {};
}

void reset_save_probes() {
  std::lock_guard lk(g_probe_mu);
  g_probed.clear();
}

std::expected<SaveChannel, std::string> check_save_channel(HostFileService& host_files, const HostArg& host) {
  if (host) {
    TRY(probe_host_client_calls(host_files, *host));
    return SaveChannel{};
  }
  auto program = locate_ondrel_program();
  if (!program) return std::unexpected(std::string(kNotFound));
  if (!cli_supports_client_calls(*program)) return std::unexpected(std::string(kNoClientCalls));
  return SaveChannel{*program};
}

// `base` is the hash the editor last read, or "absent" to create a deleted file again. The
// channel's own error is raised only after the checks on the file, so a conflict is reported even
// when no save would be possible.
std::expected<SaveAnswer, Failure> save_file(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                             std::string_view path, const std::string& text, std::string_view base,
                                             const std::expected<SaveChannel, std::string>& channel) {
  const bool restoring = base == kAbsent;
  std::string target, rel;
  // The base pre-check: the file on disk must still be the one edited.
  if (!restoring) {
    auto file = TRY(resolve_project_file(host_files, host, cwd, path));
    auto hash = TRY(hash_file(host_files, host, file.real));
    // Compared as text with what the editor sent; the conflict carries the hash found now.
    if (hash != base) return conflict(file.rel, hash);
    target = file.real;
    rel = file.rel;
  } else {
    auto root = TRY(check_project_dir(host_files, host, cwd));
    auto joined = restore_target(host_files, host, root, path);
    if (!joined) {
      // If a regular file of the project is there again, the restore is a conflict with that
      // file's hash. If it does not resolve, for example because a folder took the name, the
      // sentence from restore_target stands.
      auto there = resolve_project_file(host_files, host, cwd, path);
      if (!there) return std::unexpected(joined.error());
      return conflict(there->rel, file_hash_or_absent(host_files, host, there->real));
    }
    target = *joined;
    // Cannot fail here: restore_target already passed the same root and path through this purely
    // lexical check.
    rel = *relative_project_path(root, path);
  }
  if (!channel) return std::unexpected(channel.error());

  // The second check narrows the window between the look and the write.
  auto root = TRY(check_project_dir(host_files, host, cwd));
  if (!restoring) {
    auto again = hash_file(host_files, host, target);
    if (!again || *again != base) return conflict(rel, again ? *again : std::string());
  }

  WriteOutcome outcome;
  if (!host) {
    outcome = run_local_fs_write(channel->program, root, target, text);
  } else {
    auto run = host_ondrel_cli(host_files, host, root, fs_write_args(root, target), text);
    // Done before the answer is looked at, since even a run without an answer may have written the
    // file. A cached copy would make the hash below describe the old content.
    forget_cached_file(host_files, *host, target);
    if (!run)
      outcome = {WriteOutcome::Kind::Unconfirmed,
                 "The host did not answer (" + clip_one_line(run.error().sentence, 200) + ")."};
    else
      outcome = read_fs_write_answer(run->code == 0, text::utf8_lossy(run->out), run->err, target, text.size(), false);
  }
  using K = WriteOutcome::Kind;
  // Nothing was written according to the program, so this is a plain failure and the file is not
  // hashed again.
  if (outcome.kind == K::Refused) return std::unexpected(outcome.sentence);
  if (outcome.kind == K::Unconfirmed)
    return SaveUnconfirmed{{},
                           {},
                           rel,
                           file_hash_or_absent(host_files, host, target),
                           "Not confirmed: " + outcome.sentence +
                               " The file may or may not be saved; the app does not send it again."};
  // The program's word is not enough: the file must hash to the text that was sent. This relies on
  // fnv1a_hex and the piecewise hash giving identical text. An unreadable file comes back as
  // "absent", which matches no hash and so ends as a conflict.
  std::string sent = fnv1a_hex(text);
  std::string now = file_hash_or_absent(host_files, host, target);
  if (now != sent) {
    SaveConflict c = conflict(rel, now);
    c.note = std::string(kChangedDuringSave);
    return c;
  }
  StatRecord st = stat_path(host_files, host, target);
  return Saved{{}, rel, sent, st.mtime_ms, st.size};
}

std::expected<Json, Failure> save_through_ondrel(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                                 std::string_view path, const std::string& text, std::string_view base,
                                                 const std::expected<SaveChannel, std::string>& channel) {
  return write_record(TRY(save_file(host_files, host, cwd, path, text, base, channel)));
}

}  // namespace ondrel::code
