#include "features/roles/brief_facts.hpp"

#include <chrono>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/git/project_facts.hpp"
#include "features/remote/runner.hpp"
#include "features/roles/repo_probe.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;

BriefFacts local_facts(const std::string& cwd) {
  const git::ProjectGitFacts g = git::project_git_facts(cwd);
  BriefFacts f;
  f.git = g.is_repo;
  f.has_remote = g.has_remote;
  f.gitlab = g.has_gitlab;
  f.github = g.has_github;
  f.remote_answers = g.reachable;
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
