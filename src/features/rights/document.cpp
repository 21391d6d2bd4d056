/*
 * Turns a worker role and the facts of one session into a JSON rights document, tests where that
 * document may be stored, writes it to disk and derives the session's folder variables.
 * build_session_rights is the centre: it joins the role's path classes to folders under the
 * session root and takes test files from feature_list_tests. The placement checks then read the
 * "bindings" object back out of that document, so they cover exactly the folders it grants.
 * session_folder_env works from the same write list but needs no document. Nothing is kept between
 * calls.
 */
#include "features/rights/document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/rights/checks.hpp"
#include "features/roles/roles.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

namespace {

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Accepts ASCII letters, digits and underscores only, whatever the locale. "web_fetch" passes,
// while an empty name or one with a bracket, blank or dash fails and is left out of denied_tools.
bool plain_tool_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Json profile_object(const Role& role, const Profile& p, const std::string& id, bool with_feature_list) {
  Json o = Json::object();
  o["id"] = id;
  // Trimming comes before the cut, so leading blanks do not use up the 64 characters; a blank name
  // falls back to the id.
  std::string name = text::first_chars(text::trim(role.name), 64);
  o["name"] = name.empty() ? id : name;
  o["stages"] = p.stages;
  o["delivers"] = p.delivers;
  o["read"] = p.read;
  o["write"] = p.write;
  o["deny_write"] = p.deny_write;
  o["may_stop"] = p.may_stop;
  o["availability"] = p.availability;
  // These three flags are written only when true, so a reader has to take a missing key as false.
  if (p.outside_development) o["outside_development"] = true;
  if (p.needs_person_to_publish) o["needs_person_to_publish"] = true;
  if (p.deletes_by_rule_only) o["deletes_by_rule_only"] = true;
  if (with_feature_list && p.write_until) o["write_until"] = *p.write_until;
  return o;
}

// Drops the empty component that a trailing slash leaves and keeps "/" only in first place:
// "/a//b/" gives "/", "a", "b". "." and ".." stay as ordinary components.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == "/") {
      if (out.empty() && s == "/") out.push_back("/");
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// The folder's components are a prefix of the file's, compared as written.
// An empty folder has no components, so every file lies inside it.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = path_components(file);
  auto d = path_components(folder);
  // Has to come before std::equal, which reads d.size() elements from f without knowing where f
  // ends. Comparing whole components also keeps "/w/ab" out of "/w/a", which a plain text prefix
  // test would not.
  if (d.size() > f.size()) return false;
  return std::equal(d.begin(), d.end(), f.begin());
}

// The path with its links resolved as far as it exists.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::vector<std::string> feature_list_tests(std::string_view features_text) {
  std::vector<std::string> out;
  // With exceptions switched off, broken JSON comes back as a discarded value and leads to an
  // empty list instead of a throw.
  Json doc = Json::parse(features_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto features = doc.find("features");
  if (features == doc.end() || !features->is_array()) return out;
  for (const auto& f : *features) {
    if (!f.is_object()) continue;
    auto tests = f.find("tests");
    if (tests == f.end() || !tests->is_array()) continue;
    for (const auto& t : *tests) {
      if (!t.is_string()) continue;
      std::string_view s = t.get_ref<const std::string&>();
      // Keeps the file part of a test id: "tests/a.rs::case_one" becomes "tests/a.rs". The trim
      // follows the cut so that blanks before "::" go too. The view points into doc, and
      // emplace_back makes the copy that outlives it.
      if (auto at = s.find("::"); at != std::string_view::npos) s = s.substr(0, at);
      s = text::trim(s);
      if (s.empty() || s.front() == '/') continue;
      bool up = false;
      // Walks the segments between slashes and looks for one that is exactly "..": "a/../b" is
      // dropped, "a..b/c" is kept. The last segment sets end to s.size(), so start moves past the
      // size and the loop ends.
      for (size_t start = 0; start <= s.size();) {
        size_t end = s.find('/', start);
        if (end == std::string_view::npos) end = s.size();
        if (s.substr(start, end - start) == "..") up = true;
        start = end + 1;
      }
      if (up || listed(out, s)) continue;
      out.emplace_back(s);
    }
  }
  return out;
}

std::optional<Json> build_session_rights(const Role& role, const RightsInputs& in) {
  if (!role.profile || !is_worker_profile(role)) return std::nullopt;
  const Profile& p = *role.profile;
  const std::string id(role_profile_alias(role.id));
  // Both the task number and the list's text are required, because this one value decides whether
  // write_until and feature_list appear; they must not refer to a list the session lacks.
  const bool with_feature_list = in.task && in.features_text;

  Json doc = Json::object();
  doc["schema"] = "ondrel.session-rights/v1";
  doc["process"] = "1.0";
  doc["profile"] = profile_object(role, p, id, with_feature_list);

  const std::string& root = in.root;
  auto at = [&](std::string_view rel) { return join_folder_text(root, rel); };
  Json b = Json::object();
  // The root is bound for every role that gets a document, even one that may not write it. The
  // temp folders, the sandbox and the build folder join it only when the write list names
  // own_worktree.
  Json own = Json::array({root});
  if (listed(p.write, "own_worktree")) {
    for (const auto& t : in.agent_temp_folders) own.push_back(t);
    own.push_back(in.sandbox);
    if (in.build) own.push_back(*in.build);
  }
  b["own_worktree"] = std::move(own);
  // Task 7 binds only specs/7 under the root; a session without a task binds the whole specs
  // folder.
  b["spec"] = Json::array({in.task ? at("specs/" + std::to_string(*in.task)) : at("specs")});
  b["sandbox"] = Json::array({in.sandbox});
  b["review_records"] = Json::array({in.review});
  b["docs"] = Json::array({at("docs"), at("README.md"), at("CHANGELOG.md")});
  b["design"] = Json::array({at("design"), at("docs/design")});
  b["decisions"] = Json::array({at("docs/adr"), at("docs/decisions")});
  b["release_notes"] = Json::array({at("CHANGELOG.md"), at("RELEASE_NOTES.md"), at("docs/releases")});
  if (in.features_text) {
    Json tests = Json::array();
    for (const auto& t : feature_list_tests(*in.features_text)) tests.push_back(at(t));
    // The key is left out when no usable test path was found, so "tests" is never bound to an
    // empty array.
    if (!tests.empty()) b["tests"] = std::move(tests);
  }
  doc["bindings"] = std::move(b);

  Json denied = Json::array();
  for (const auto& d : role.deny)
    if (plain_tool_name(d)) denied.push_back(d);
  doc["denied_tools"] = std::move(denied);
  // Relative to the session root, unlike the bindings, which are joined to it.
  if (with_feature_list) doc["feature_list"] = "specs/" + std::to_string(*in.task) + "/features.json";
  // The commit depends on the branch: without a usable branch neither key is written, while a
  // commit id that cannot be normalised leaves base_ref standing alone.
  if (in.base_branch)
    if (auto ref = is_usable_base_branch(*in.base_branch)) {
      doc["base_ref"] = *ref;
      if (in.base_commit)
        if (auto commit = normalize_commit_id(*in.base_commit)) doc["base_commit"] = *commit;
    }
  return doc;
}

namespace {

// Returns the sentence for the first bound folder that contains the file. The file is resolved
// once up front, each folder only when the comparison as written found nothing. A path that cannot
// be resolved is judged by its written form alone, and a document without bindings gives no
// refusal.
std::optional<std::string> placement_refusal(const Json& doc, const fs::path& file, bool also_resolved) {
  auto bindings = doc.find("bindings");
  if (bindings == doc.end() || !bindings->is_object()) return std::nullopt;
  const auto file_resolved = also_resolved ? resolved(file) : std::nullopt;
  for (const auto& [key, value] : bindings->items()) {
    if (!value.is_array()) continue;
    for (const auto& item : value) {
      if (!item.is_string()) continue;
      const std::string& folder = item.get_ref<const std::string&>();
      bool inside = lies_inside(file, folder);
      if (!inside && file_resolved)
        if (auto folder_resolved = resolved(folder)) inside = lies_inside(*file_resolved, *folder_resolved);
      if (inside)
        return "The rights file would lie inside the session's " + key + " folder (" + folder +
               "), so the session was not started.";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rights_file_in_session_folder(const Json& doc, const fs::path& file) {
  return placement_refusal(doc, file, false);
}

std::optional<std::string> rights_file_in_local_session_folder(const Json& doc, const fs::path& file) {
  return placement_refusal(doc, file, true);
}

bool binds_spec_docs_or_tests(const Profile& profile) {
  // A role that writes only "sandbox" or "review_records" gets false.
  for (const char* c : {"spec", "docs", "tests", "locked", "design", "decisions", "own_worktree", "release_notes"})
    if (listed(profile.write, c)) return true;
  return false;
}

std::expected<fs::path, std::string> write_rights_file(const fs::path& folder, const Json& doc) {
  const fs::path target = folder / "rights.json";
  // A text that is no UTF-8 cannot be written as JSON; the serialiser
  // says where.
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.mode_exact = true;  // 0600 whatever the umask
  // The process id keeps two running copies of the application from writing to the same temporary
  // file.
  opts.temp_suffix = "." + std::to_string(::getpid()) + ".tmp";
  opts.hidden_temp = true;  // ".rights.json.<pid>.tmp"
  auto written = write_file_atomic_errno(target, text, opts);
  if (!written) return std::unexpected(error_kind_text(written.error()));
  return target;
}

EnvList session_folder_env(const std::optional<Profile>& profile, const std::string& sandbox, const std::string& review,
                           const std::optional<std::string>& build, const EnvList& cache_pairs) {
  EnvList out;
  if (!profile) return out;
  const auto& w = profile->write;
  const bool own = listed(w, "own_worktree");
  // Writing own_worktree includes the sandbox, as it does in the document's own_worktree binding.
  if (own || listed(w, "sandbox")) out.emplace_back("ONDREL_WS_SANDBOX", sandbox);
  if (own && build) {
    const std::string s = slash_form(*build);
    // Recognises a drive path such as "C:/b" after slash_form, so an absolute Windows path counts
    // on any platform. A relative build folder yields no build variables and no cache pairs.
    const bool drive = s.size() > 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':' &&
                       s[2] == '/';
    if (s.starts_with("/") || drive) {
      out.emplace_back("ONDREL_WS_BUILD", *build);
      // A path with backslashes only keeps that style: "C:\b\" gives "C:\b\cargo-target". A mixed
      // or slash path uses "/", and "/b//" gives "/b/cargo-target".
      const bool backslashes = build->find('\\') != std::string::npos && build->find('/') == std::string::npos;
      const char sep = backslashes ? '\\' : '/';
      std::string target = *build;
      while (!target.empty() && target.back() == sep) target.pop_back();
      out.emplace_back("CARGO_BUILD_TARGET_DIR", target + sep + "cargo-target");
      // The cache pairs go in all together or not at all: without a non-empty RUSTC_WRAPPER the
      // compiler would not run through the cache, and its other settings would have no use.
      const bool wrapper = std::any_of(cache_pairs.begin(), cache_pairs.end(), [](const auto& kv) {
        return kv.first == "RUSTC_WRAPPER" && !kv.second.empty();
      });
      if (wrapper) out.insert(out.end(), cache_pairs.begin(), cache_pairs.end());
    }
  }
  if (listed(w, "review_records")) out.emplace_back("ONDREL_WS_REVIEW", review);
  return out;
}

}  // namespace ondrel::rights
