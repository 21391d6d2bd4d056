/*
 * Cleans a task proposal and passes it to the companion tool, as an argument list on a host and as
 * a quoted shell line on this computer. The tool's two outputs are joined into one text, which is
 * the answer on success and the error on failure. Folders are checked before the proposal's text,
 * so a missing folder is the error reported when both are bad. Finished runs mark the place's task
 * reads, except for a local task proposed on this computer.
 */
#include "features/tasks/propose.hpp"

#include <filesystem>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/task_view.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/task_text.hpp"

namespace ondrel {

namespace {

constexpr const char* kInvalid = "A task needs a title (5 characters or more) and acceptance criteria.";

// Counts code points, not bytes: "Größe" is 7 bytes but 5 characters, just enough for a title. The
// loop has no step of its own because next_code_point moves `i` on.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

// Nothing is expanded inside single quotes in a POSIX shell, so only the quote itself needs care:
// it closes the string, adds an escaped quote and reopens it. `it's` becomes `'it'\''s'`, and an
// empty value stays a real argument, `''`.
std::string quoted(const std::string& v) {
  std::string q = "'";
  for (char c : v) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The outer trim removes the joining newline when one side is empty: "ok\n" with no error output
// gives "ok", and two blank outputs give an empty text, which callers replace with a sentence of
// their own.
std::string joined_output(const std::string& out, const std::string& err) {
  return std::string(text::trim(std::string(text::trim(out)) + "\n" + std::string(text::trim(err))));
}

// A path holding a NUL would be read only up to it, so it names no folder.
bool local_dir(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return false;
  // With the error code a failed lookup answers false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

}  // namespace

// The checks apply to the clipped text, which is what gets sent. The goal may be empty; both
// command builders then leave out its option.
std::expected<Proposal, std::string> clean_proposal(const std::string& title, const std::string& goal,
                                                    const std::string& acceptance) {
  Proposal p{clip_one_line(title, 180), clip_one_line(goal, 2000), clip_one_line(acceptance, 2000)};
  if (char_count(p.title) < 5 || p.acceptance.empty()) return std::unexpected(kInvalid);
  return p;
}

// Values stand unquoted, each as its own argument. propose_shell_line builds the same command as
// text, so an option changed here must change there too.
std::vector<std::string> propose_cli_args(bool shared, const Proposal& p) {
  std::vector<std::string> args;
  if (shared) args.push_back("cloud");
  args.insert(args.end(), {"tasks", "propose", "--title", p.title});
  if (!p.goal.empty()) args.insert(args.end(), {"--goal", p.goal});
  args.insert(args.end(), {"--acceptance", p.acceptance});
  return args;
}

// Every value from the user has to pass through `quoted`, since the line is read by a shell.
std::string propose_shell_line(bool shared, const Proposal& p) {
  std::string line = shared ? "ondrel cloud tasks propose --title " : "ondrel tasks propose --title ";
  line += quoted(p.title);
  if (!p.goal.empty()) line += " --goal " + quoted(p.goal);
  line += " --acceptance " + quoted(p.acceptance);
  return line;
}

std::expected<std::string, std::string> propose_local_task(const std::string& folder, const std::string& title,
                                                           const std::string& goal, const std::string& acceptance) {
  if (!local_dir(folder)) return std::unexpected("folder not found");
  auto p = TRY(clean_proposal(title, goal, acceptance));
  auto run = TRY(run_ondrel_shell_line(propose_shell_line(false, p), folder));
  std::string text = joined_output(run.stdout_bytes, run.stderr_bytes);
  // Looked at before the exit result, so text naming the command as unsupported is a failure even
  // if the run reported success.
  if (names_unsupported(text)) return std::unexpected("Local tasks need a newer Ondrel.");
  if (run.success) return text;
  return std::unexpected(text.empty() ? std::string("ondrel tasks propose failed") : text);
}

std::expected<std::string, std::string> propose_task(HostFileService& host_files,
                                                     const std::optional<std::string>& host, const std::string& folder,
                                                     bool shared, const std::string& title, const std::string& goal,
                                                     const std::string& acceptance) {
  if (host) {
    // Tried before the proposal is cleaned, and its sentence is returned as it stands.
    if (auto problem = run_cli_read_on_host(host_files, host, folder)) return std::unexpected(*problem);
    auto p = TRY(clean_proposal(title, goal, acceptance));
    auto run = host_ondrel_cli_text(host_files, host, folder, propose_cli_args(shared, p));
    // No run came about here, so the function leaves before the task reads are marked.
    if (!run) return std::unexpected(run.error().sentence);
    // A run stopped at the time limit is the runner's failure, and leaves
    // the reads alone.
    if (run->timed_out) return std::unexpected(*cli_run_cut_short(*run));
    // A finished run, proposed or refused, may have changed the list: read it again.
    mark_place_task_reads(host, folder);
    // Output the file service stopped at its cap is no answer, even after a
    // run that had ended well.
    if (run->cut) return std::unexpected("ondrel wrote more than 16 MiB");
    std::string text = joined_output(run->out, run->err);
    if (run->ok) return text;
    // On a host a silent failure reads the same for shared and local tasks.
    return std::unexpected(text.empty() ? std::string("ondrel tasks propose failed") : text);
  }
  // From here on the work is on this computer. A local task takes its own path, which checks the
  // folder itself and recognises a tool too old for local tasks.
  if (!shared) return propose_local_task(folder, title, goal, acceptance);
  if (!local_dir(folder)) return std::unexpected("folder not found");
  auto p = TRY(clean_proposal(title, goal, acceptance));
  auto run = run_ondrel_shell_line(propose_shell_line(true, p), folder);
  if (!run) return std::unexpected(run.error());
  // Marked before the result is judged, because a refused proposal may have changed the shared
  // list too.
  mark_place_task_reads(std::nullopt, folder);
  std::string text = joined_output(run->stdout_bytes, run->stderr_bytes);
  if (run->success) return text;
  return std::unexpected(text.empty() ? std::string("ondrel cloud tasks propose failed") : text);
}

}  // namespace ondrel
