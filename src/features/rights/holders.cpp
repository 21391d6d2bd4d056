/*
 * Reads, judges and clears the record of which session holds a worktree. Reading and clearing both
 * check the folder with check_place, run a shell script there and turn its "@@" marker lines into
 * a value or a sentence for the person. holder_status_text makes the judgement in between, from
 * the holder's host, process ids and state and from the caller's list of live sessions. Clearing
 * reads the holder afresh and repeats that judgement before it runs its script. No holder is
 * remembered between calls.
 */
#include "features/rights/holders.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/rights/worktree_shell.hpp"
#include "features/session_lifecycle/host_scripts.hpp"

namespace ondrel::rights {

namespace {

using std::chrono::seconds;

constexpr std::string_view kJail = "That folder is outside ~/src and ~/ondrel-orchestrator on the host.";

// The fallback starts with a capital because the name opens each refusal sentence.
std::string shown_name(const HolderInfo& h) { return h.name.empty() ? "That session" : h.name; }

// "box:412" gives "box"; a label without a colon is returned whole, since substr accepts npos as a
// length.
std::string_view host_part(std::string_view label) { return label.substr(0, label.find(':')); }

// An unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<uint32_t> parse_u32(std::string_view t) {
  // std::from_chars takes no "+", so one is removed first. "+42" gives 42; "42x" fails because
  // parsing stops before the end, and "4294967296" because it does not fit in 32 bits.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// An empty id never matches, so a holder record without a session is not taken for one living
// here.
bool is_live(const std::vector<std::string>& ids, std::string_view id) {
  return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::expected<std::string, std::string> run_holder_script(const lifecycle::Place& place, const std::string& body) {
  // A host ssh could not reach gives ssh's own sentence; otherwise the
  // script's exit code is not looked at.
  return lifecycle::run_place_script(place, body, seconds(30), /*ssh_failure_told=*/true);
}

}  // namespace

Json holder_json(const HolderInfo& h) { return write_record(h); }

std::string clean_holder_value(std::string_view text) { return lifecycle::clean_session_id(text); }

std::string app_host_name(const std::optional<std::string>& hostname_file, const std::optional<std::string>& env) {
  if (hostname_file)
    if (auto trimmed = text::trim(*hostname_file); !trimmed.empty()) return std::string(trimmed);
  // A HOSTNAME that is set names the host even when it is empty.
  if (env) return *env;
  return "mac";
}

std::string app_instance_label() {
  std::optional<std::string> file;
  // Content that is not valid UTF-8 is treated like a missing file, and the name then comes from
  // HOSTNAME or the fallback.
  if (auto f = read_file("/etc/hostname", 4096); f && text::is_valid_utf8(*f)) file = *f;
  return app_host_name(file, text::env_text("HOSTNAME")) + ":" + std::to_string(::getpid());
}

// Sets pid and leaves tmux empty, the combination the last test of holder_status_text needs to
// refuse on a running process.
HolderInfo new_holder_info(std::string_view session, std::string_view name) {
  HolderInfo h;
  h.session = clean_holder_value(session);
  h.name = clean_holder_value(name);
  h.app = clean_holder_value(app_instance_label());
  h.pid = std::to_string(::getpid());
  return h;
}

// Sets tmux and leaves pid empty: this application's process id says nothing about a worker that
// lives in a multiplexer session on a host.
HolderInfo new_holder_info_full(std::string_view session, std::string_view name, std::string_view server,
                                std::string_view session_name) {
  HolderInfo h;
  h.session = clean_holder_value(session);
  h.name = clean_holder_value(name);
  h.app = clean_holder_value(app_instance_label());
  h.tmux = clean_holder_value(std::string(server) + ":" + std::string(session_name));
  return h;
}

bool pid_alive(uint32_t pid) {
  // "pid=" gives the column an empty heading, so any text left after trimming is a listed process.
  // When ps does not start the answer is true, which blocks a clear rather than letting it through
  // on a guess.
  auto run = process::run(process::Command::argv("ps", {"-o", "pid=", "-p", std::to_string(pid)}),
                          {.capture_stderr = false});
  if (!run) return true;
  return !text::trim(process::utf8_lossy(run->out)).empty();
}

std::optional<std::string> holder_status_text(const HolderInfo& h, std::string_view instance, bool here) {
  return holder_status_text(h, instance, here, &pid_alive);
}

// The first matching test gives the sentence, so the order matters: a session living here, then
// one that is starting, then another host. Process ids are compared only after that, because they
// mean something only on the machine that issued them.
std::optional<std::string> holder_status_text(const HolderInfo& h, std::string_view instance, bool here,
                                              bool (*alive)(uint32_t)) {
  const std::string name = shown_name(h);
  if (here) return name + " still runs in this app; close it there to give the worktree back.";
  if (h.state == "starting") return name + " is starting; try again in up to 2 minutes.";
  if (!h.app.empty() && host_part(h.app) != host_part(instance))
    return name + " belongs to the app on " + std::string(host_part(h.app)) + "; clear it there.";
  const std::string own_pid = std::to_string(::getpid());
  // Same host, different label. For instance "box:100" and a holder of "box:200", process 200 is
  // looked up: alive, it refuses; gone, the judgement moves on. The number is formatted again
  // before the comparison, so "+100" still counts as our own process. An empty app or one without
  // a colon skips this step.
  if (h.app != instance) {
    const auto colon = h.app.find(':');
    if (colon != std::string::npos) {
      auto other = parse_u32(std::string_view(h.app).substr(colon + 1));
      if (other && std::to_string(*other) != own_pid && alive(*other))
        return name + " belongs to another copy of Ondrel Code that still runs on this machine (process " +
               std::to_string(*other) + "); close it there.";
    }
  }
  // Relies on the state the read script reported and does not ask ps again. A holder with a
  // multiplexer session is not refused here, nor is one that carries our own process id.
  if (!h.pid.empty() && h.pid != own_pid && h.state == "runs" && h.tmux.empty())
    return name + "'s process " + h.pid + " still runs; close it first.";
  return std::nullopt;
}

std::expected<std::optional<HolderInfo>, std::string> parse_holder_answer(std::string_view answer) {
  // Markers and reasons are read trimmed; a value keeps its blanks.
  const std::vector<std::string_view> raw = lifecycle::answer_lines(answer);
  std::vector<std::string_view> lines;
  for (auto line : raw) lines.push_back(text::trim(line));
  // The first known marker decides, and other lines before it, such as a login greeting, are
  // passed over.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "@@jail") return std::unexpected(std::string(kJail));
    if (lines[i] == "@@err") {
      std::string why = i + 1 < lines.size() ? std::string(lines[i + 1]) : "";
      return std::unexpected(why.empty() ? "The worktree's holder could not be read." : why);
    }
    if (lines[i] == "@@none") return std::optional<HolderInfo>();
    if (lines[i] == "@@holder") {
      HolderInfo h;
      h.state.clear();  // fields the answer does not give stay empty
      h.lock.clear();
      const std::pair<std::string_view, std::string*> keys[] = {{"session", &h.session}, {"name", &h.name},
                                                                {"app", &h.app},         {"pid", &h.pid},
                                                                {"tmux", &h.tmux},       {"at", &h.at},
                                                                {"state", &h.state},     {"lock", &h.lock}};
      // key=value lines up to the first line without "=".
      for (size_t k = i + 1; k < raw.size(); ++k) {
        const size_t eq = raw[k].find('=');
        // Splits at the first "=", so "name=a=b" gives the value "a=b". Unknown keys are ignored,
        // and of a repeated key the last value stays.
        if (eq == std::string_view::npos) break;
        for (auto& [key, field] : keys)
          if (raw[k].substr(0, eq) == key) *field = std::string(raw[k].substr(eq + 1));
      }
      return std::optional<HolderInfo>(std::move(h));
    }
  }
  // Output without a marker is an error and must not pass for "no holder", which would make a held
  // worktree look free.
  return std::unexpected("The worktree's holder could not be read (no answer).");
}

std::expected<void, std::string> parse_clear_answer(std::string_view answer) {
  std::vector<std::string_view> lines;
  for (auto line : lifecycle::answer_lines(answer)) lines.push_back(text::trim(line));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "@@none" || lines[i] == "@@cleared") return {};
    if (lines[i] == "@@changed")
      return std::unexpected("Another session took that worktree meanwhile; nothing was cleared.");
    if (lines[i] == "@@jail") return std::unexpected(std::string(kJail));
    if (lines[i] == "@@err") {
      std::string why = i + 1 < lines.size() ? std::string(lines[i + 1]) : "";
      return std::unexpected(why.empty() ? "The holder could not be cleared." : why);
    }
  }
  // Only an explicit marker counts as success, so a script that ended early is not reported as a
  // finished clear.
  return std::unexpected("The holder could not be cleared (no answer).");
}

std::expected<std::optional<HolderInfo>, std::string> read_worktree_holder(const std::optional<std::string>& host,
                                                                           const std::string& folder) {
  // TRY hands a refused place straight back to the caller, so no script runs for it.
  auto place = TRY(lifecycle::check_place(folder, host));
  auto answer = TRY(run_holder_script(place, read_holder_script(lifecycle::folder_value(place), folder)));
  return parse_holder_answer(answer);
}

std::expected<std::optional<HolderAnswer>, std::string> worktree_holder(const std::optional<std::string>& host,
                                                                        const std::string& folder,
                                                                        const std::vector<std::string>& live_ids) {
  auto holder = TRY(read_worktree_holder(host, folder));
  // The empty optional is a successful result, "nobody holds it", and distinct from the error
  // side, which means the holder could not be read.
  if (!holder) return std::nullopt;
  const bool here = is_live(live_ids, holder->session);
  // Has to be worked out before the return moves the holder's strings away.
  auto refused = holder_status_text(*holder, app_instance_label(), here);
  return HolderAnswer{std::move(*holder), here, std::move(refused)};
}

std::expected<Json, std::string> worktree_holder_answer(const std::optional<std::string>& host,
                                                        const std::string& folder,
                                                        const std::vector<std::string>& live_ids) {
  return write_record(TRY(worktree_holder(host, folder, live_ids)));
}

std::expected<void, std::string> clear_worktree_holder(const std::optional<std::string>& host,
                                                       const std::string& folder, std::string_view session,
                                                       std::string_view at, const std::vector<std::string>& live_ids) {
  auto holder = TRY(read_worktree_holder(host, folder));
  if (!holder) return std::unexpected("That worktree has no holder any more.");
  const HolderInfo& h = *holder;
  // Both values must match: the same session may have taken the worktree again at a later time,
  // and that newer hold is not the one the person chose to clear.
  if (h.session != session || h.at != at)
    return std::unexpected("Another session took that worktree meanwhile; nothing was cleared.");
  if (auto refused = holder_status_text(h, app_instance_label(), is_live(live_ids, h.session)))
    return std::unexpected(*refused);

  auto place = TRY(lifecycle::check_place(folder, host));
  // The session and time are passed on because the holder can change between the read above and
  // this script; an "@@changed" answer then gives the same sentence as the comparison above.
  return parse_clear_answer(
      TRY(run_holder_script(place, clear_holder_script(lifecycle::folder_value(place), folder, session, at))));
}

}  // namespace ondrel::rights
