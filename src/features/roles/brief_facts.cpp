#include "features/roles/brief_facts.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/project_facts.hpp"
#include "features/git/repo_facts.hpp"
#include "features/remote/runner.hpp"
#include "features/roles/repo_probe.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

std::optional<std::string> git_in(const std::string& cwd, std::vector<std::string> args,
                                  std::chrono::milliseconds limit) {
  args.insert(args.begin(), {"-C", cwd});
  auto cmd = process::Command::argv("git", std::move(args));
  // Never wait for a password or a host key question nobody sees.
  cmd.env("GIT_TERMINAL_PROMPT", "0").env("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  auto run = process::run(cmd, {.capture_stderr = false, .time_limit = limit});
  if (!run || !run->success()) return std::nullopt;
  return std::move(run->out);
}

BriefFacts local_facts(const std::string& cwd) {
  const git::ProjectGitFacts g = git::project_git_facts(cwd);
  BriefFacts f;
  f.git = g.is_repo;
  f.has_remote = g.has_remote;
  f.gitlab = g.has_gitlab;
  f.github = g.has_github;
  f.remote_answers = g.reachable;
  if (!f.has_remote) return f;
  // The URLs as configured too: a forge URL rewritten to a mirror (a
  // url.<base>.insteadOf) still names its forge.
  auto urls = git_in(cwd, {"config", "--get-regexp", "^remote\\..*\\.url$"}, 5s);
  if (!urls) return f;
  for (std::string_view line : lines_of(*urls)) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string kind = git::forge_kind_of_remote(text::trim(line.substr(space + 1)));
    f.gitlab = f.gitlab || kind == "gitlab";
    f.github = f.github || kind == "github";
  }
  return f;
}

}  // namespace

BriefFacts host_brief_facts(const std::string& host, const std::string& folder) {
  BriefFacts facts;
  auto ran = run_host_bash(host, roles::git_repo_probe_line(folder) + "\n", 8s);
  if (!ran || !ran->success) return facts;
  auto kinds = roles::remote_forge_kinds(text::utf8_lossy(ran->out));
  if (!kinds) return facts;
  facts.git = kinds->repository;
  facts.has_remote = facts.host_remote = kinds->has_remote;
  facts.gitlab = kinds->gitlab;
  facts.github = kinds->github;
  return facts;
}

BriefFacts role_brief_facts(const std::optional<std::string>& cwd, const std::optional<std::string>& host) {
  // No folder can hold a NUL in its path: nothing is known of it.
  if (!cwd || cwd->empty() || cwd->find('\0') != std::string::npos) return {};
  // A host name outside the rule never reaches ssh; the brief then reads as
  // for a folder nothing is known of.
  auto place = normalize_host_arg(host);
  if (!place) return {};
  return *place ? host_brief_facts(**place, *cwd) : local_facts(*cwd);
}

}  // namespace ondrel
