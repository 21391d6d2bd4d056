/*
 * Runs git in a folder under a deadline and an optional cancel flag, and builds on that the steps
 * that turn a worktree into a tree and a tree into a commit. Each git run first asks whether it
 * may still start and then gets just the time left, so a chain of runs shares a single limit.
 * Snapshots go through a temporary index, so the user's staged changes stay as they are. Neither
 * the tree nor the commit gets a ref here; the caller has to keep them reachable.
 */
#include "features/rewind/snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/hostfs/name_path_helpers.hpp"
#include "features/review/state.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

process::Command git_command(const fs::path& folder, const std::vector<std::string>& args,
                             const std::optional<fs::path>& index_file, const EnvPairs& extra_env) {
  auto cmd = process::Command::argv("git", args);
  cmd.in(folder.string());
  // Git could otherwise ask for credentials on the terminal and wait there.
  cmd.env("GIT_TERMINAL_PROMPT", "0");
  if (index_file) cmd.env("GIT_INDEX_FILE", index_file->string());
  for (const auto& [name, value] : extra_env) cmd.env(name, value);
  return cmd;
}

std::string git_failure(const std::vector<std::string>& args, std::string_view err) {
  return "git " + (args.empty() ? std::string() : args[0]) + ": " + std::string(text::trim(text::utf8_lossy(err)));
}

std::chrono::nanoseconds time_left(const OpLimit& limit) {
  auto left = limit.deadline - Clock::now();
  return left < Clock::duration::zero() ? std::chrono::nanoseconds(0)
                                        : std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

// Rounded up, so 1.2 seconds reads as 2 and a fraction of a second as 1, not 0.
std::string timed_out_text(std::chrono::nanoseconds limit) {
  auto seconds = static_cast<long long>(std::ceil(std::chrono::duration<double>(limit).count()));
  return "timed out after " + std::to_string(seconds) + " s";
}

}  // namespace

// The cancel is looked at first, so it wins when the deadline has passed too. A limit may come
// without a cancel flag.
std::optional<std::string> op_stop_reason(const OpLimit& limit) {
  if (limit.cancel && limit.cancel->load()) return std::string(kCancelled);
  if (Clock::now() >= limit.deadline) return std::string(kTooLong);
  return std::nullopt;
}

// Accepts 40 to 64 hex digits, which covers SHA-1 names (40) and SHA-256 names (64).
bool is_object_id(std::string_view text) {
  if (text.size() < 40 || text.size() > 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Answers standard output byte for byte, untrimmed, as blobs and NUL-separated lists need it.
std::expected<std::string, std::string> rewind_git(const OpLimit& limit, const fs::path& folder,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<fs::path>& index_file,
                                                   const EnvPairs& extra_env) {
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  // The whole output or a time-out: an answer cut short would read as
  // another tree or list.
  auto run = TRY(sentence_only(
      process::run_with_timeout(git_command(folder, args, index_file, extra_env), time_left(limit), true)));
  if (!run.status.success()) return std::unexpected(git_failure(args, run.err));
  return std::move(run.out);
}

std::expected<std::string, std::string> rewind_git_text(const OpLimit& limit, const fs::path& folder,
                                                        const std::vector<std::string>& args) {
  auto out = TRY(rewind_git(limit, folder, args));
  return std::string(text::trim(text::utf8_lossy(out)));
}

// On an error the descriptor may already have been given part of the output, so the caller must
// throw that file away.
std::expected<void, std::string> rewind_git_to_fd(const OpLimit& limit, const fs::path& folder,
                                                  const std::vector<std::string>& args, int out_fd) {
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  const auto allowed = time_left(limit);
  // As rewind_git, with standard output written on instead of kept: the
  // exit and both outputs' ends all within the time left.
  process::RunOptions opts;
  opts.output_fd = out_fd;
  opts.output_cap = SIZE_MAX;
  // Rounded up to whole milliseconds, so 0.4 ms left becomes 1 and not 0.
  opts.time_limit = std::chrono::ceil<std::chrono::milliseconds>(allowed);
  opts.drain_after_exit = *opts.time_limit;
  opts.error_numbers = true;
  auto run = TRY(sentence_only(process::run(git_command(folder, args, {}, {}), opts)));
  if (run.timed_out || run.cut) return std::unexpected(timed_out_text(allowed));
  if (run.output_failed) return std::unexpected(os_error_text(run.output_error));
  if (!run.status.success()) return std::unexpected(git_failure(args, run.err));
  return {};
}

// Answers nothing for every failure alike: a branch with no commit yet, a time-out or a cancel.
std::optional<std::string> head_commit(const OpLimit& limit, const fs::path& folder) {
  auto text = rewind_git_text(limit, folder, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  if (!text || !is_object_id(*text)) return std::nullopt;
  return std::move(*text);
}

std::expected<std::string, std::string> snapshot_tree(const OpLimit& limit, const fs::path& folder) {
  // Git is asked for the path because a linked worktree has its index elsewhere than in
  // .git/index.
  auto real_index = TRY(rewind_git_text(limit, folder, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  auto dir = review::review_dir();
  if (!dir) return std::unexpected(std::string("review store not ready"));
  const fs::path temp = *dir / ("idx-" + new_random_token());
  fs::path temp_lock = temp;
  temp_lock += ".lock";
  struct stat st{};
  // Starting from a copy keeps the file times git remembers, so `add` need not read unchanged
  // files again. A repository without an index yet skips this, and git makes one at the temporary
  // path.
  if (::stat(real_index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::error_code ec;
    fs::copy_file(real_index, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code gone;
      fs::remove(temp, gone);
      return std::unexpected(os_error_text(ec.value()));
    }
    // Git re-reads a file whose time is not older than the index's own; a fresh time on the copy
    // could make a file changed right after the real index was written look unchanged.
    copy_file_mtime(real_index, temp);
  }
  std::vector<std::string> untracked;
  // With -z the names come as they are, each ended by NUL, where plain output would quote unusual
  // ones. If the listing fails, the list stays empty and the snapshot goes on.
  if (auto listed = rewind_git(limit, folder, {"ls-files", "-z", "--others", "--exclude-standard"})) {
    const std::string text = text::utf8_lossy(*listed);
    size_t start = 0;
    while (start < text.size()) {
      size_t nul = text.find('\0', start);
      if (nul == std::string::npos) nul = text.size();
      if (nul > start) untracked.push_back(text.substr(start, nul - start));
      start = nul + 1;
    }
  }
  std::vector<std::string> add = {"add", "-A", "--", "."};
  for (auto& spec : exclude_pathspecs(review::stat_paths_in(folder, untracked))) add.push_back(std::move(spec));
  auto added = rewind_git(limit, folder, add, temp);
  std::expected<std::string, std::string> written = std::unexpected(std::string());
  if (added) written = rewind_git(limit, folder, {"write-tree"}, temp);
  // Removed before the results are looked at, so success and failure both clean up. A git that was
  // stopped midway can leave the lock file behind.
  std::error_code ec;
  fs::remove(temp, ec);
  fs::remove(temp_lock, ec);
  if (!added) return std::unexpected(added.error());
  if (!written) return std::unexpected(written.error());
  std::string tree(text::trim(text::utf8_lossy(*written)));
  if (!is_object_id(tree)) return std::unexpected(std::string("git write-tree gave no tree"));
  return tree;
}

// Without a parent the commit is a root commit. The names are given in the environment, so it
// works where the user has set no git identity.
std::expected<std::string, std::string> commit_tree(const OpLimit& limit, const fs::path& folder,
                                                    const std::string& tree, const std::optional<std::string>& parent,
                                                    const std::string& message) {
  std::vector<std::string> args = {"commit-tree", tree, "-m", message};
  if (parent) {
    args.push_back("-p");
    args.push_back(*parent);
  }
  const std::string email(kCheckpointEmail);
  auto out = TRY(rewind_git(limit, folder, args, {},
                            {{"GIT_AUTHOR_NAME", "Ondrel"},
                             {"GIT_AUTHOR_EMAIL", email},
                             {"GIT_COMMITTER_NAME", "Ondrel"},
                             {"GIT_COMMITTER_EMAIL", email}}));
  std::string id(text::trim(text::utf8_lossy(out)));
  if (!is_object_id(id)) return std::unexpected(std::string("git commit-tree gave no commit"));
  return id;
}

}  // namespace ondrel::rewind
