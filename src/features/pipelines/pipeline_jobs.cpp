#include "features/pipelines/pipeline_jobs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::pipelines {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_word(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One character as a detector reads it: percent-escapes (also doubly
// encoded ones) count as the character they stand for.
struct Ch {
  char c = 0;
  size_t len = 0;
  bool raw() const { return len == 1; }
};

Ch decoded(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
    char c = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    if (c == '%' && i + 4 < s.size() && is_hex(s[i + 3]) && is_hex(s[i + 4]))
      return {static_cast<char>(hex_value(s[i + 3]) * 16 + hex_value(s[i + 4])), 5};
    return {c, 3};
  }
  return {s[i], 1};
}

bool on_boundary(std::string_view s, size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

bool begins_redacted(std::string_view s, size_t at) { return s.substr(at).starts_with(kRedacted); }

std::string replace_ranges(std::string_view text, Ranges ranges) {
  std::erase_if(ranges, [&](const auto& r) {
    return r.first >= r.second || r.second > text.size() || !on_boundary(text, r.first) || !on_boundary(text, r.second);
  });
  if (ranges.empty()) return std::string(text);
  std::stable_sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= cursor) continue;
    size_t from = std::max(start, cursor);
    out.append(text.substr(cursor, from - cursor));
    out.append(kRedacted);
    cursor = end;
  }
  out.append(text.substr(cursor));
  return out;
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// An authorization value that is an error message about authorization,
// such as "failed to read the header".
bool authorization_prose(std::string_view value) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') ++i;
    if (i > start) words.push_back(value.substr(start, i - start));
  }
  if (words.size() < 3) return false;
  if (!one_of(words[0], {"not", "denied", "failed", "needed", "missing", "invalid", "expired", "refused", "required",
                         "rejected", "forbidden", "unauthorized"}))
    return false;
  for (size_t k = 0; k < words.size(); ++k) {
    auto w = words[k];
    if (w.size() > 16) return false;
    for (char c : w)
      if (c < 'a' || c > 'z') return false;
    if (k > 0 && one_of(w, {"key", "pwd", "otp", "sso", "sig", "jwt", "ntlm", "pass", "hmac", "auth", "token", "basic",
                            "oauth", "bearer", "digest", "apikey", "secret", "passwd", "cookie", "session", "password",
                            "negotiate", "signature", "credential", "credentials"}))
      return false;
  }
  return true;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::vector<size_t> find_all_ignore_case(std::string_view text, std::string_view needle) {
  std::vector<size_t> out;
  if (needle.empty() || needle.size() > text.size()) return out;
  std::string lowered = text::ascii_lower(text);
  size_t at = 0;
  while ((at = lowered.find(needle, at)) != std::string::npos) {
    out.push_back(at);
    at += needle.size();
  }
  return out;
}

Ranges redact_url_credentials(std::string_view s) {
  Ranges out;
  for (std::string_view sep : {"://", ":\\/\\/", "%3a%2f%2f", "%253a%252f%252f"}) {
    for (size_t at : find_all_ignore_case(s, sep)) {
      size_t start = at + sep.size();
      std::optional<size_t> last_at;
      size_t i = start;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        char c = ch.c;
        if (c == '@') last_at = i;
        else if (c == '\t' || c == ' ' || c == '"' || c == '#' || c == '\'' || c == '(' || c == ')' || c == '/' ||
                 c == '<' || c == '>' || c == '?' || c == '\\' || c == '`')
          break;
        i += ch.len;
      }
      if (last_at && !begins_redacted(s, start)) out.emplace_back(start, *last_at);
    }
  }
  return out;
}

Ranges redact_header_values(std::string_view s) {
  Ranges out;
  for (std::string_view name :
       {"authorization", "private-token", "job-token", "deploy-token", "x-api-key", "x-gitlab-token", "cookie"}) {
    for (size_t at : find_all_ignore_case(s, name)) {
      size_t after = at + name.size();
      if (at > 0 && is_word(s[at - 1])) continue;
      if (after >= s.size() || is_word(s[after])) continue;
      size_t i = after;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || is_quote(ch.c) || ch.c == '\\') i += ch.len;
        else break;
      }
      if (i >= s.size()) continue;
      Ch sep = decoded(s, i);
      if (sep.c != '=' && sep.c != ':') continue;
      if (sep.raw() && i + 1 < s.size() && s[i + 1] == '=') continue;
      i += sep.len;
      bool quote = false;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || ch.c == '\\') i += ch.len;
        else if (is_quote(ch.c) && !quote) {
          quote = true;
          i += ch.len;
        } else
          break;
      }
      size_t start = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\'' && s[i] != '\\') ++i;
      if (i == start || begins_redacted(s, start)) continue;
      if (name == "authorization" && authorization_prose(s.substr(start, i - start))) continue;
      out.emplace_back(start, i);
    }
  }
  return out;
}

Ranges redact_bearer_basic(std::string_view s) {
  Ranges out;
  auto token_char = [](char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
  };
  for (std::string_view scheme : {"bearer ", "basic "}) {
    for (size_t at : find_all_ignore_case(s, scheme)) {
      if (at > 0 && is_alnum(s[at - 1])) continue;
      size_t start = at + scheme.size(), i = start;
      while (i < s.size() && token_char(s[i])) ++i;
      if (i - start >= 8) out.emplace_back(start, i);
    }
  }
  return out;
}

Ranges redact_vendor_tokens(std::string_view s) {
  enum Form { GitLab, GitHubShort, GitHubFine, Slack, Aws };
  struct Prefix {
    std::string_view text;
    Form form;
  };
  static constexpr std::array<Prefix, 24> kPrefixes = {{
      {"glpat-", GitLab},  {"gldt-", GitLab},       {"glrt-", GitLab},       {"glcbt-", GitLab},  {"glptt-", GitLab},
      {"glsoat-", GitLab}, {"glft-", GitLab},       {"glimt-", GitLab},      {"glagent-", GitLab}, {"gloas-", GitLab},
      {"glffct-", GitLab}, {"glwt-", GitLab},       {"ghp_", GitHubShort},   {"gho_", GitHubShort}, {"ghu_", GitHubShort},
      {"ghs_", GitHubShort}, {"ghr_", GitHubShort}, {"github_pat_", GitHubFine}, {"xoxb-", Slack}, {"xoxp-", Slack},
      {"xoxa-", Slack},    {"xoxs-", Slack},        {"akia", Aws},           {"asia", Aws},
  }};
  Ranges out;
  for (const auto& p : kPrefixes) {
    for (size_t at : find_all_ignore_case(s, p.text)) {
      size_t start = at + p.text.size(), i = start;
      while (i < s.size()) {
        if (is_word(s[i])) ++i;
        else if (p.form == GitLab && s[i] == '.' && i + 1 < s.size() && is_alnum(s[i + 1])) ++i;
        else break;
      }
      size_t n = i - start;
      switch (p.form) {
        case Aws: {
          if (at > 0 && is_word(s[at - 1])) continue;
          if (i - at != 20) continue;
          bool upper = true;
          for (size_t k = at; k < i; ++k) upper = upper && ((s[k] >= 'A' && s[k] <= 'Z') || (s[k] >= '0' && s[k] <= '9'));
          if (!upper) continue;
          break;
        }
        case GitHubFine: {
          if (n != 82) continue;
          bool ok = true;
          for (size_t k = start; k < i; ++k) ok = ok && (is_alnum(s[k]) || s[k] == '_');
          if (!ok) continue;
          break;
        }
        case GitHubShort: {
          if (n != 36) continue;
          bool ok = true;
          for (size_t k = start; k < i; ++k) ok = ok && is_alnum(s[k]);
          if (!ok) continue;
          break;
        }
        case GitLab:
        case Slack:
          if (n < 8) continue;
          break;
      }
      out.emplace_back(at, i);
    }
  }
  return out;
}

Ranges redact_key_values(std::string_view s) {
  Ranges out;
  for (std::string_view key : {"token", "secret", "password", "passwd", "_pass", "api_key", "apikey", "api-key",
                               "access_key", "private_key", "secret_key", "credentials"}) {
    for (size_t at : find_all_ignore_case(s, key)) {
      size_t after = at + key.size();
      if (after >= s.size() || is_alnum(s[after])) continue;
      size_t i = after;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || is_quote(ch.c) || ch.c == '\\') i += ch.len;
        else break;
      }
      std::optional<char> quote;  // the raw quote of a quoted value
      bool weak = false;
      size_t start = 0;
      Ch sep = decoded(s, i);
      bool assignment = i < s.size() && (sep.c == '=' || sep.c == ':') &&
                        !(sep.raw() && i + 1 < s.size() && s[i + 1] == '=');
      if (assignment) {
        i += sep.len;
        bool skipped_quote = false;
        while (i < s.size()) {
          Ch ch = decoded(s, i);
          if (ch.c == ' ' || ch.c == '\\') {
            i += ch.len;
          } else if (is_quote(ch.c) && !skipped_quote) {
            skipped_quote = true;
            i += ch.len;
            if (ch.raw()) {
              quote = ch.c;
              break;
            }
          } else {
            break;
          }
        }
        weak = !quote && sep.raw() && sep.c == ':' && !skipped_quote;
        start = i;
      } else {
        // A command-line option such as --api-key or --db-password.
        if (s[after] != ' ' || after + 1 >= s.size() || s[after + 1] == ' ' || s[after + 1] == '-') continue;
        size_t b = at;
        while (b > 0 && is_word(s[b - 1])) --b;
        if (!s.substr(b).starts_with("--")) continue;
        if (b > 0 && s[b - 1] != '\t' && s[b - 1] != ' ' && !is_quote(s[b - 1])) continue;
        start = after + 1;
        if (is_quote(s[start])) quote = s[start++];
        else weak = true;
      }
      size_t end = start;
      if (quote) {
        while (end < s.size() && s[end] != *quote && s[end] != '\n' && s[end] != '\\') ++end;
      } else {
        while (end < s.size()) {
          char c = s[end];
          if (c == '\t' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' ||
              c == '\\' || c == ']' || c == '`' || c == '}')
            break;
          Ch ch = decoded(s, end);
          if (!ch.raw() && (ch.c == ' ' || ch.c == '"' || ch.c == '&' || ch.c == '\'' || ch.c == ')' || ch.c == ',' ||
                            ch.c == ';' || ch.c == '\\' || ch.c == ']' || ch.c == '}'))
            break;
          end += ch.len;
        }
        end = std::min(end, s.size());
      }
      std::string_view value = s.substr(start, end - start);
      // The marker itself ends an unquoted value at its "]": look at the text.
      if (value.empty() || begins_redacted(s, start) || value.front() == '$') continue;
      std::string low = text::ascii_lower(value);
      if (one_of(low, {"nil", "true", "null", "none", "false", "undefined"})) continue;
      if (weak) {
        bool digit = false, upper = false, lower = false;
        for (char c : value) {
          digit = digit || (c >= '0' && c <= '9');
          upper = upper || (c >= 'A' && c <= 'Z');
          lower = lower || (c >= 'a' && c <= 'z');
        }
        if (value.size() < 8 || !(digit || (upper && lower))) continue;
      }
      out.emplace_back(start, end);
    }
  }
  return out;
}

Ranges redact_user_option(std::string_view s) {
  Ranges out;
  for (std::string_view opt : {" -u", " --user"}) {
    for (size_t at : find_all_ignore_case(s, opt)) {
      size_t i = at + opt.size();
      if (opt == " --user" && (i >= s.size() || (s[i] != '=' && s[i] != ' '))) continue;
      while (i < s.size() && (s[i] == ' ' || is_quote(s[i]) || s[i] == '=')) ++i;
      size_t start = i;
      while (i < s.size() && s[i] != '\t' && s[i] != ' ' && !is_quote(s[i])) ++i;
      std::string_view arg = s.substr(start, i - start);
      size_t colon = arg.find(':');
      if (colon == std::string_view::npos) continue;
      size_t from = start + colon + 1;
      if (from >= i || begins_redacted(s, from)) continue;
      out.emplace_back(from, i);
    }
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string s(text);
  for (auto detector : {redact_url_credentials, redact_header_values, redact_bearer_basic, redact_vendor_tokens,
                        redact_key_values, redact_user_option})
    s = replace_ranges(s, detector(s));
  return s;
}

// ---- job logs

std::string clip_error_text(const Json& value) {
  if (!value.is_string()) return {};
  std::string_view in = value.get_ref<const std::string&>();
  std::string kept;
  size_t i = 0, count = 0;
  while (i < in.size() && count < 200) {
    size_t from = i;
    char32_t c = text::next_code_point(in, i);
    if (text::is_control(c)) continue;
    kept.append(in.substr(from, i - from));
    ++count;
  }
  return std::string(text::trim(text::utf8_lossy(kept)));
}

bool ci_state_predicate(const Json& status) {
  if (!status.is_object()) return false;
  auto it = status.find("status");
  if (it == status.end() || !it->is_string()) it = status.find("state");
  if (it == status.end() || !it->is_string()) return false;
  return *it == "error" || *it == "failure";
}

std::optional<int> gitlab_job_selected(const Json& job) {
  if (!job.is_object()) return std::nullopt;
  auto it = job.find("status");
  if (it == job.end() || !it->is_string()) return std::nullopt;
  if (*it == "failed") {
    auto allow = job.find("allow_failure");
    return allow != job.end() && allow->is_boolean() && allow->get<bool>() ? 1 : 0;
  }
  if (*it == "canceled") return 2;
  return std::nullopt;
}

std::optional<int> github_run_selected(const Json& run) {
  if (!run.is_object()) return std::nullopt;
  auto it = run.find("conclusion");
  if (it == run.end() || !it->is_string()) return std::nullopt;
  if (*it == "failure" || *it == "timed_out" || *it == "action_required" || *it == "startup_failure") return 0;
  if (*it == "cancelled") return 1;
  return std::nullopt;
}

bool npm_script_runnable(const Json& scripts, const std::string& name, const Json& value) {
  if (!value.is_string() || name.empty() || name.front() == '-') return false;
  auto other = [&](std::string_view rest) { return scripts.is_object() && scripts.contains(std::string(rest)); };
  if (name.starts_with("pre") && other(std::string_view(name).substr(3))) return false;
  if (name.starts_with("post") && other(std::string_view(name).substr(4))) return false;
  return true;
}

namespace {

// One redraw segment of a log line without tabs, escape sequences and
// control characters, trimmed.
std::string clean_segment(std::string_view seg) {
  std::string out;
  size_t i = 0;
  while (i < seg.size()) {
    unsigned char c = static_cast<unsigned char>(seg[i]);
    if (c == '\t') {
      out += ' ';
      ++i;
    } else if (c == 0x1b) {
      if (i + 1 >= seg.size()) break;
      char next = seg[i + 1];
      i += 2;
      if (next == '[') {
        while (i < seg.size() && !(seg[i] >= 64 && seg[i] <= 126)) ++i;
        if (i < seg.size()) ++i;
      } else if (next == ']') {
        while (i < seg.size()) {
          if (seg[i] == '\a') {
            ++i;
            break;
          }
          if (seg[i] == 0x1b && i + 1 < seg.size() && seg[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      }
    } else {
      size_t from = i;
      char32_t cp = text::next_code_point(seg, i);
      if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
      out.append(seg.substr(from, i - from));
    }
  }
  return std::string(text::trim(out));
}

}  // namespace

std::string log_tail(std::string_view bytes) {
  // Only the last kLogLines kept lines matter, so read from the end, one
  // line at a time (a line break never sits inside a UTF-8 sequence).
  std::string_view all = bytes;
  std::vector<std::string> kept;
  size_t end = all.size();
  while (kept.size() < kLogLines) {
    size_t nl = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line_text = text::utf8_lossy(all.substr(start, end - start));
    std::string_view line = line_text;
    std::string chosen;
    size_t seg_end = line.size();
    while (true) {
      size_t cr = seg_end == 0 ? std::string_view::npos : line.rfind('\r', seg_end - 1);
      size_t seg_start = cr == std::string_view::npos ? 0 : cr + 1;
      chosen = clean_segment(line.substr(seg_start, seg_end - seg_start));
      if (!chosen.empty() || cr == std::string_view::npos) break;
      seg_end = cr;
    }
    if (!chosen.empty()) {
      std::string low = text::ascii_lower(chosen);
      if (low.find("error") != std::string::npos || low.find("failed") != std::string::npos ||
          low.find("denied") != std::string::npos)
        kept.push_back(std::move(chosen));
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(kept.begin(), kept.end());
  std::vector<std::string> lines;
  for (auto& l : kept) {
    std::string r = redact_secrets(l);
    if (text::first_chars(r, kLogLineChars).size() < r.size()) r = text::first_chars(r, kLogLineChars - 1) + "\u2026";
    lines.push_back(std::move(r));
  }
  auto joined_size = [&](size_t from) {
    size_t n = 0;
    for (size_t k = from; k < lines.size(); ++k) n += lines[k].size() + (k > from ? 1 : 0);
    return n;
  };
  size_t from = 0;
  while (from < lines.size() && joined_size(from) > kLogBytes) ++from;
  std::string out;
  for (size_t k = from; k < lines.size(); ++k) {
    if (k > from) out += '\n';
    out += lines[k];
  }
  return out;
}

forges::FailedJob gitea_failed_job(const Json& status) {
  forges::FailedJob j;
  auto field = [&](const char* key) { return status.is_object() && status.contains(key) ? status[key] : Json(); };
  j.name = clip_error_text(field("context"));
  j.reason = clip_error_text(field("description"));
  if (j.reason.empty()) j.reason = clip_error_text(field("status"));
  if (j.reason.empty()) j.reason = "failed";
  return j;
}

namespace {

struct CachedJobs {
  std::vector<forges::FailedJob> jobs;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> expires;
};

std::mutex g_jobs_mu;
std::map<std::string, CachedJobs>& jobs_cache() {
  static std::map<std::string, CachedJobs> cache;
  return cache;
}

constexpr size_t kCacheMax = 256;
constexpr auto kAuthLife = std::chrono::seconds(600);

std::optional<uint64_t> pipeline_number(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty() || id.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n == 0 ? std::nullopt : std::optional<uint64_t>(n);
}

std::optional<std::string> head_commit(std::string_view sha) {
  if (sha.size() != 40) return std::nullopt;
  for (char c : sha)
    if (!is_hex(c)) return std::nullopt;
  return text::ascii_lower(sha);
}

std::optional<uint64_t> job_id(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find("id");
  if (it == obj.end() || !it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() > 0))
    return std::nullopt;
  auto v = forges::json_u64(*it);
  return v && *v != 0 ? v : std::nullopt;
}

Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

struct Chosen {
  forges::FailedJob job;
  std::optional<std::vector<std::string>> log_source;
};

std::vector<Chosen> choose_jobs(const forges::ForgeOrigin& origin, const Json& value) {
  std::vector<std::pair<int, const Json*>> picked;
  std::vector<Chosen> out;
  switch (origin.kind) {
    case forges::ForgeKind::GitLab:
      if (value.is_array())
        for (const auto& j : value)
          if (auto k = gitlab_job_selected(j)) picked.emplace_back(*k, &j);
      break;
    case forges::ForgeKind::GitHub: {
      Json runs = field(value, "check_runs");
      if (runs.is_array())
        for (const auto& r : value["check_runs"])
          if (auto k = github_run_selected(r)) picked.emplace_back(*k, &r);
      break;
    }
    case forges::ForgeKind::Gitea: {
      Json statuses = field(value, "statuses");
      if (statuses.is_array())
        for (const auto& st : value["statuses"])
          if (ci_state_predicate(st) && picked.size() < kMaxJobs) picked.emplace_back(0, &st);
      break;
    }
  }
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (picked.size() > kMaxJobs) picked.resize(kMaxJobs);
  for (const auto& [kind, obj] : picked) {
    Chosen c;
    const Json& j = *obj;
    switch (origin.kind) {
      case forges::ForgeKind::GitLab:
        c.job.name = clip_error_text(field(j, "name"));
        c.job.stage = clip_error_text(field(j, "stage"));
        c.job.reason = clip_error_text(field(j, "failure_reason"));
        if (c.job.reason.empty()) c.job.reason = clip_error_text(field(j, "status"));
        if (auto id = job_id(j)) c.log_source = forges::gitlab_job_trace_args(origin.host, origin.path, *id);
        break;
      case forges::ForgeKind::GitHub: {
        c.job.name = clip_error_text(field(j, "name"));
        c.job.reason = clip_error_text(field(j, "conclusion"));
        Json app = field(j, "app");
        Json slug = field(app, "slug");
        if (slug.is_string() && slug == "github-actions")
          if (auto id = job_id(j)) c.log_source = forges::gh_api_args(origin.path, *id);
        break;
      }
      case forges::ForgeKind::Gitea: c.job = gitea_failed_job(j); break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string run_error(const forges::ForgeRun& run) { return run ? forges::cli_error_text(*run) : run.error(); }

}  // namespace

void read_failed_jobs(const std::optional<std::string>& host, const std::string& cwd,
                      const forges::ForgeOrigin& origin, std::vector<forges::Mr>& requests,
                      const forges::BoundForgeCall& call) {
  for (auto& r : requests) {
    if (!r.pipeline || r.pipeline->id.empty()) continue;
    forges::Pipeline& p = *r.pipeline;
    std::string key = (host ? *host : std::string("local")) + '\0' + cwd + '\0' +
                      std::string(forges::forge_kind_name(origin.kind)) + '\0' + p.id + '\0' + p.sha;
    if (p.status != "failed" && p.status != "canceled") {
      std::lock_guard lock(g_jobs_mu);
      jobs_cache().erase(key);
      continue;
    }
    {
      std::lock_guard lock(g_jobs_mu);
      auto it = jobs_cache().find(key);
      if (it != jobs_cache().end() &&
          (!it->second.expires || *it->second.expires > std::chrono::steady_clock::now())) {
        p.failed_jobs = it->second.jobs;
        p.jobs_error = it->second.error;
        continue;
      }
    }
    std::vector<forges::FailedJob> jobs;
    std::optional<std::string> error;
    bool remember = true;
    std::optional<std::vector<std::string>> list_args;
    switch (origin.kind) {
      case forges::ForgeKind::GitLab:
        if (auto n = pipeline_number(p.id)) list_args = forges::gitlab_pipeline_jobs_args(origin.host, origin.path, *n);
        else error = "no pipeline id";
        break;
      case forges::ForgeKind::GitHub:
        if (auto sha = head_commit(p.sha)) list_args = forges::github_check_runs_args(origin.path, *sha);
        else error = "no head commit";
        break;
      case forges::ForgeKind::Gitea:
        if (auto sha = head_commit(p.sha)) list_args = forges::tea_api_get_path(origin.path, *sha);
        else error = "no head commit";
        break;
    }
    if (list_args) {
      forges::ForgeRun run = call(*list_args);
      std::optional<Json> value;
      if (run && run->ok()) value = forges::parse_json_text(process::utf8_lossy(run->out));
      if (!value) {
        std::string reason = !run ? run.error() : !run->ok() ? forges::cli_error_text(*run) : "the job list was not JSON";
        error = "failed jobs not readable: " + redact_secrets(reason);
        if (forges::passing_failure(run)) remember = false;
      } else {
        for (auto& c : choose_jobs(origin, *value)) {
          if (c.log_source) {
            forges::ForgeRun log = call(*c.log_source);
            if (!log || !log->ok()) {
              c.job.log_error = redact_secrets(run_error(log));
              if (forges::passing_failure(log)) remember = false;
            } else {
              c.job.log = log_tail(log->out);
            }
          }
          jobs.push_back(std::move(c.job));
        }
      }
    }
    if (remember) {
      bool auth = error && forges::is_auth_failure_text(*error);
      for (const auto& j : jobs) auth = auth || (j.log_error && forges::is_auth_failure_text(*j.log_error));
      CachedJobs entry{jobs, error, std::nullopt};
      if (auth) entry.expires = std::chrono::steady_clock::now() + kAuthLife;
      std::lock_guard lock(g_jobs_mu);
      if (jobs_cache().size() >= kCacheMax) jobs_cache().clear();
      jobs_cache()[key] = std::move(entry);
    }
    p.failed_jobs = std::move(jobs);
    p.jobs_error = std::move(error);
  }
}

void clear_failed_jobs_cache_for_tests() {
  std::lock_guard lock(g_jobs_mu);
  jobs_cache().clear();
}

}  // namespace ondrel::pipelines
