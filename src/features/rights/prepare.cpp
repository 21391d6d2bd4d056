#include "features/rights/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/repo_facts.hpp"
#include "features/rights/checks.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFeatureListLimit = 4u << 20;
constexpr size_t kCargoConfigLimit = 1u << 20;

// The system's own message with its error number.
Failure system_text(int err) {
  return system_failure(err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder with its missing parents; one already there (a link to a
// folder too) is taken. Then its mode is set to 0700 - unless it is another
// account's, as such a folder's owner could swap the files in it.
std::expected<void, Failure> ensure_private_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) {
    int err = errno;
    if (err == ENOENT && !p.parent_path().empty()) {
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
      if (ec) return std::unexpected(system_text(ec.value()));
      err = ::mkdir(p.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err && (err != EEXIST || !is_folder(p))) return std::unexpected(system_text(err));
  }
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(system_text(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(system_text(EPERM));
  if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

std::expected<UniqueFd, Failure> open_folder(const fs::path& p) {
  UniqueFd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    return std::unexpected(system_failure(err, p.string() + ": " + system_text(err).sentence));
  }
  return dir;
}

std::expected<UniqueFd, Failure> make_private_dir(int parent, const std::string& name, uid_t uid) {
  auto failed = [&name](const char* before, const char* after = "") {
    const int err = errno;
    return std::unexpected(system_failure(err, name + before + system_text(err).sentence + after));
  };
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return failed(": ");
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed(" is not a plain folder (", ")");
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return failed(": ");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Failure(name + " is not a plain folder"));
  if (st.st_uid != uid) return std::unexpected(Failure(name + " belongs to another user"));
  if (::fchmod(dir.get(), 0700) != 0) return failed(": ");
  return dir;
}

namespace {

// The variable's bytes, whether they are text or not.
std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<uint32_t> owner_of(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The key, unquoted, on the left of "=" (also as the last part of a dotted
// name), or after "{" or "," of an inline table.
bool line_sets_key(std::string_view line, std::string_view key) {
  if (auto eq = line.find('='); eq != std::string_view::npos) {
    std::string left;
    for (size_t i = 0; i < eq;) {
      size_t at = i;
      char32_t c = text::next_code_point(line, i);
      if (text::is_unicode_space(c) || c == '\'' || c == '"') continue;
      left.append(line.substr(at, i - at));
    }
    if (left == key || left.ends_with("." + std::string(key))) return true;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '{' && line[i] != ',') continue;
    std::string_view rest = text::trim_start(line.substr(i + 1));
    char quote = 0;
    if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) quote = rest[0], rest.remove_prefix(1);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    if (quote) {
      if (rest.empty() || rest[0] != quote) continue;
      rest.remove_prefix(1);
    }
    if (text::trim_start(rest).starts_with("=")) return true;
  }
  return false;
}

bool config_files_set_key(const std::vector<fs::path>& candidates, std::string_view key) {
  for (const auto& file : candidates) {
    auto content = read_file(file, kCargoConfigLimit);
    // A file that is not UTF-8 text cannot be read as text: it sets nothing.
    if (!content || !text::is_valid_utf8(*content)) continue;
    std::string_view all = *content;
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = text::trim(all.substr(start, end - start));
      start = end + 1;
      if (line.starts_with("#")) continue;
      if (line_sets_key(line, key)) return true;
    }
  }
  return false;
}

// The white space of line_sets_key that is not ASCII, each turned into a
// blank by sed reading bytes: U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000 in UTF-8.
constexpr std::string_view kWideSpaces =
    R"(\302\205 \302\240 \341\232\200 \342\200\200 \342\200\201 \342\200\202 \342\200\203 \342\200\204 )"
    R"(\342\200\205 \342\200\206 \342\200\207 \342\200\210 \342\200\211 \342\200\212 \342\200\250 )"
    R"(\342\200\251 \342\200\257 \342\201\237 \343\200\200)";

// No link directly in the folder or one level of subfolders below it.
std::optional<Failure> check_no_links(const fs::path& folder, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; it != end || ec; it.increment(ec)) {
    if (ec) return system_text(ec.value());
    auto st = it->symlink_status(ec);
    if (ec) return system_text(ec.value());
    if (fs::is_symlink(st)) return "the project's cargo target holds a link (" + it->path().string() + ")";
    if (fs::is_directory(st) && depth > 1)
      if (auto bad = check_no_links(it->path(), depth - 1)) return bad;
  }
  return std::nullopt;
}

bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> git_trimmed_output(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", folder};
  all.insert(all.end(), args.begin(), args.end());
  process::RunOptions opts;
  opts.capture_stderr = false;
  auto ran = process::run(process::Command::argv("git", all), opts);
  if (!ran || !ran->success() || ran->out_truncated) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(ran->out)));
}

std::optional<std::string> git_common_dir(const std::string& folder) {
  process::RunOptions opts;
  opts.capture_stderr = false;
  auto ran = process::run(
      process::Command::argv("git", {"-C", folder, "rev-parse", "--path-format=absolute", "--git-common-dir"}), opts);
  if (!ran || !ran->success() || ran->out_truncated) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::canonical(std::string(text::trim(ran->out)), ec);
  if (ec || !text::is_valid_utf8(resolved.string())) return std::nullopt;
  return resolved.string();
}

std::vector<std::string> agent_temp_folders(const std::vector<std::string>& roots, uint32_t uid,
                                            const std::string& folder, const std::string& agent_session_id) {
  std::vector<std::string> out;
  // Any length of hexadecimal digits and dashes.
  if (agent_session_id.empty() || !std::ranges::all_of(agent_session_id, [](char c) {
        return c == '-' || std::isxdigit(static_cast<unsigned char>(c));
      }))
    return out;
  // One "-" for each character (not byte) that is no ASCII letter or digit.
  std::string code;
  for (size_t i = 0; i < folder.size();) {
    const char c = folder[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      code += c;
      ++i;
    } else {
      (void)text::next_code_point(folder, i);
      code += '-';
    }
  }
  for (const auto& root : roots) {
    std::string r(text::trim(root));
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (r.empty() || r.front() != '/') continue;
    std::string f = r + "/claude-" + std::to_string(uid) + "/" + code + "/" + agent_session_id;
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

std::expected<fs::path, Failure> rights_folder(const fs::path& data_dir, const std::string& session_id) {
  if (auto bad = invalid_session_id_error(session_id)) return std::unexpected(*bad);
  const fs::path base = data_dir / "rights";
  // A folder that cannot be made keeps the file from being written: told
  // as a failed write, with the system's code.
  auto made = ensure_private_dir(base);
  if (made) made = ensure_private_dir(base / session_id);
  if (!made)
    return std::unexpected(Failure(made.error().code, "The role's rights file could not be written: " +
                                                          made.error().sentence + ". The session was not started."));
  return base / session_id;
}

std::expected<SessionFolders, Failure> session_folders(const fs::path& data_dir, const std::string& session_id) {
  if (auto bad = invalid_session_id_error(session_id)) return std::unexpected(*bad);
  const fs::path own = data_dir / "session-folders" / session_id;
  for (const auto& p : {data_dir / "session-folders", own, own / "sandbox", own / "review"}) TRY(ensure_private_dir(p));
  return SessionFolders{(own / "sandbox").string(), (own / "review").string()};
}

RightsInputs collect_rights_inputs(const std::string& folder, std::optional<uint64_t> task, const SessionFolders& own,
                                   const std::string& agent_session_id) {
  RightsInputs in;
  in.root = session_root_text(folder);
  in.task = task;
  in.sandbox = own.sandbox;
  in.review = own.review;

  // The base line: the repository's own choice when it names a remote
  // branch that exists, else the remote's default branch.
  if (auto v = git_trimmed_output(folder, {"config", "--get", "ondrel.baseBranch"});
      v && !v->empty() && git_trimmed_output(folder, {"check-ref-format", "--branch", *v})) {
    auto candidate = is_usable_base_branch("origin/" + *v);
    if (candidate &&
        git_trimmed_output(folder, {"rev-parse", "-q", "--verify", "refs/remotes/" + *candidate + "^{commit}"}))
      in.base_branch = candidate;
  }
  if (!in.base_branch)
    if (auto b = git_trimmed_output(folder, {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"}))
      in.base_branch = is_usable_base_branch(*b);
  if (in.base_branch)
    if (auto c = git_trimmed_output(folder, {"rev-parse", "-q", "--verify", *in.base_branch + "^{commit}"}))
      in.base_commit = trimmed_lowercase(*c);

  // The feature list counts once the file is there. Its text is the file's
  // bytes, which need not read as JSON (then it lists no tests); a file too
  // large or not readable counts with no text.
  if (task) {
    auto text = read_file(fs::path(folder) / "specs" / std::to_string(*task) / "features.json", kFeatureListLimit);
    if (text) in.features_text = std::move(*text);
    else if (const int e = text.error(); e != ENOENT && e != ENOTDIR && e != ENAMETOOLONG && e != ELOOP && e != EINVAL)
      in.features_text = std::string();
  }

  // The folders' owners are looked up by their names' bytes; the
  // document takes the temporary folder as text.
  const std::string tmp = env_bytes("TMPDIR").value_or("/tmp");
  uint32_t uid = 0;
  if (auto o = owner_of(tmp); o && *o != 0) uid = *o;
  else if (auto h = owner_of(env_bytes("HOME").value_or(""))) uid = *h;
  in.agent_temp_folders = agent_temp_folders({"/tmp", text::utf8_lossy(tmp)}, uid, in.root, agent_session_id);
  return in;
}

std::optional<std::string> cargo_home(const std::function<std::optional<std::string>(const char*)>& env) {
  if (auto h = env("CARGO_HOME"); h && !h->empty()) return h;
  if (auto home = env("HOME")) return *home + "/.cargo";
  return std::nullopt;
}

bool cargo_config_sets(const std::string& folder, const std::optional<std::string>& home, const std::string& key) {
  std::vector<fs::path> candidates;
  for (fs::path d = fs::path(folder);; d = d.parent_path()) {
    candidates.push_back(d / ".cargo" / "config.toml");
    candidates.push_back(d / ".cargo" / "config");
    if (d == d.parent_path() || d.empty()) break;
  }
  if (home) {
    candidates.push_back(fs::path(*home) / "config.toml");
    candidates.push_back(fs::path(*home) / "config");
  }
  return config_files_set_key(candidates, key);
}

std::string cargo_config_sets_shell(std::string_view key) {
  // Left of the first "=", blanks and quotes dropped, the name is the key
  // or ends in "." and the key; or the key follows "{" or "," of an inline
  // table, bare or quoted.
  const std::string skip = "[[:space:]\"']*";
  std::string spread;
  for (char c : key) spread += skip + c;
  const std::string std_key(key);
  const std::string pattern = "^([^=]*\\.)?" + spread + skip + "=|[{,][[:space:]]*(" + std_key + "|\"" + std_key +
                              "\"|'" + std_key + "')[[:space:]]*=";
  std::string sed;
  for (size_t at = 0; at < kWideSpaces.size();) {
    size_t end = kWideSpaces.find(' ', at);
    if (end == std::string_view::npos) end = kWideSpaces.size();
    sed += "s/" + std::string(kWideSpaces.substr(at, end - at)) + "/ /g;";
    at = end + 1;
  }
  sed += "/^[[:space:]]*#/d";
  return "u=$(printf " + process::shell_quote(sed) + "); p=" + process::shell_quote(pattern) +
         "; k() { LC_ALL=C sed -e \"$u\" \"$1\" 2>/dev/null | LC_ALL=C grep -Eq -e \"$p\"; }; d=$3; while :; do for f "
         "in \"$d/.cargo/config.toml\" \"$d/.cargo/config\"; do [ -f \"$f\" ] && k \"$f\" && exit 1; done; n=$(dirname "
         "-- \"$d\"); [ \"$n\" = \"$d\" ] && break; d=$n; done; h=${CARGO_HOME:-$HOME/.cargo}; for f in "
         "\"$h/config.toml\" \"$h/config\"; do [ -f \"$f\" ] && k \"$f\" && exit 1; done; ";
}

std::expected<std::string, Failure> shared_build_folder(const fs::path& data_dir, const std::string& folder) {
  auto common = git_common_dir(folder);
  if (!common) return std::unexpected("not a git repository");
  std::string top = git::git_repo_root(folder).value_or(folder);
  while (!top.empty() && (top.back() == '/' || top.back() == '\\')) top.pop_back();
  if (top.empty() || top.front() != '/')
    return std::unexpected("the project's build folder would overlap the worktree");
  std::error_code ec;
  fs::path canonical_top = fs::canonical(top, ec);
  if (ec) canonical_top = top;
  auto key = worktree_folder_key(*common, canonical_top.string());
  if (!key) return std::unexpected("no git repository for a build folder");
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(system_text(ec.value()));
  fs::path data = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(system_text(ec.value()));
  const fs::path builds = data / "builds";
  const fs::path target = builds / *key;
  if (path_inside(target, canonical_top) || path_inside(canonical_top, builds))
    return std::unexpected("the project's build folder would overlap the worktree");
  // Each level opened inside the one above, so a level swapped for a link
  // meanwhile is refused rather than followed.
  const uid_t uid = ::geteuid();
  auto data_fd = TRY(open_folder(data));
  auto builds_fd = TRY(make_private_dir(data_fd.get(), "builds", uid));
  auto target_fd = TRY(make_private_dir(builds_fd.get(), *key, uid));
  TRY(make_private_dir(target_fd.get(), "cargo-target", uid));
  if (auto bad = check_no_links(target / "cargo-target", 2)) return std::unexpected(*bad);
  ::futimens(target_fd.get(), nullptr);  // its time tells the last use
  return target.string();
}

std::expected<PreparedRights, Failure> prepare_role_rights(const fs::path& data_dir, const std::string& session_id,
                                                           const Role& role, const std::string& folder,
                                                           std::optional<uint64_t> task,
                                                           const std::string& agent_session_id) {
  auto rf = TRY(rights_folder(data_dir, session_id));
  auto own = TRY(session_folders(data_dir, session_id));
  RightsInputs in = collect_rights_inputs(folder, task, own, agent_session_id);

  // A build folder of our own only where the person has not told cargo
  // where to build.
  auto set = [](const char* name) { return !env_bytes(name).value_or("").empty(); };
  if (!set("CARGO_TARGET_DIR") && !set("CARGO_BUILD_TARGET_DIR") &&
      !cargo_config_sets(folder, cargo_home([](const char* n) { return text::env_text(n); }), "target-dir")) {
    if (auto b = shared_build_folder(data_dir, folder)) in.build = *b;
    else log_line("", "build folder for %s: %s", folder.c_str(), b.error().sentence.c_str());
  }

  auto doc = build_session_rights(role, in);
  if (!doc) return std::unexpected("This role has no rights profile.");
  if (auto refused = rights_file_in_local_session_folder(*doc, rf / "rights.json")) return std::unexpected(*refused);
  auto written = write_rights_file(rf, *doc);
  if (!written)
    return std::unexpected("The role's rights file could not be written: " + written.error() +
                           ". The session was not started.");
  return PreparedRights{*written, std::move(in)};
}

}  // namespace ondrel::rights
