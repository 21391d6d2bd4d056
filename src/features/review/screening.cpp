/*
 * Decides whether the two texts of a file's diff may be shown, by putting a private copy of each
 * to `ctx_read` and comparing the answer with the text. screen_file_texts first sorts out absent,
 * oversized and binary sides, and check_text then judges each text that remains. Settled verdicts
 * go into one map shared under a mutex, so a text seen before needs no new copy. ctx_read_raw_at
 * puts the same kind of question to a host and reduces its command's result to the same three
 * outcomes.
 */
#include "features/review/screening.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/attach/attach_plan.hpp"
#include "features/code/tool_reads.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/qv_session/tool_calls.hpp"
#include "features/review/state.hpp"

namespace ondrel::review {

namespace fs = std::filesystem;

namespace {

// `withheld` means the tool refused the text or gave it back altered; `unchecked` means no answer
// was had, which says nothing about the text.
enum class Verdict { shown, withheld, unchecked };

// Held for one lookup or one insert, not while the tool is asked. Two threads may thus check the
// same text at once, and the later verdict replaces the earlier.
std::mutex g_verdict_mu;
std::map<std::pair<std::string, uint64_t>, Verdict> g_verdicts;

std::optional<Verdict> remembered(const std::pair<std::string, uint64_t>& key) {
  std::lock_guard lock(g_verdict_mu);
  auto it = g_verdicts.find(key);
  if (it == g_verdicts.end()) return std::nullopt;
  return it->second;
}

void remember(const std::pair<std::string, uint64_t>& key, Verdict v) {
  std::lock_guard lock(g_verdict_mu);
  // The size is tested before the insert, so the map can reach 4097 entries; the next verdict
  // empties it and starts again at one. Forgetting costs no more than another check.
  if (g_verdicts.size() > kVerdictMemory) g_verdicts.clear();
  g_verdicts[key] = v;
}

// Makes every missing level of `dir` with mode 0700; levels that are there
// are left as they are.
bool make_missing_levels(const fs::path& dir) {
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st{};
    // mkdir answers EEXIST for a plain file as well, hence the look at the type. stat follows
    // links, so a link to a folder is accepted as a level.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Creates the copy's missing folders (0700) and the copy itself new (0600),
// never through a link at its name. The check folder is fresh, so nobody
// else has a folder below it.
bool write_check_copy(const fs::path& folder, const std::string& rel, std::string_view text) {
  fs::path copy = folder / rel;
  if (!make_missing_levels(copy.parent_path())) return false;
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  UniqueFd file(fd);
  size_t done = 0;
  // A short write is continued from `done` and an interrupted one repeated: a cut copy would come
  // back without the full text and be judged withheld.
  while (done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

Verdict check_text(const std::string& path, const std::string& text) {
  if (is_secret_looking_name(path)) return Verdict::withheld;
  // The path belongs to the key because the copy is put to the tool under that path; the same text
  // elsewhere is asked about anew.
  const auto key = std::make_pair(path, text_hash(text));
  if (auto v = remembered(key)) return *v;
  auto dir = review_dir();
  if (!dir) return Verdict::unchecked;
  // The random level keeps checks running at the same time apart. The file keeps its relative path
  // below it, as in check/<token>/src/a.cpp.
  const fs::path folder = *dir / "check" / new_random_token();
  Verdict verdict = Verdict::unchecked;
  if (write_check_copy(folder, path, text)) {
    auto answer = ctx_read_raw_local((folder / path).string(), folder.string());
    if (answer.kind == CtxReadOutcome::Kind::refused) {
      verdict = Verdict::withheld;
    } else if (answer.kind == CtxReadOutcome::Kind::answered) {
      std::string_view wanted = text::trim_end(text);
      // The text has to appear whole in the answer, though other words may surround it, and
      // whitespace at its end is not compared: "a=1\n" passes with the answer "a=1", but not with
      // "a=***". A text of nothing but whitespace is shown once the tool has answered.
      verdict = wanted.empty() || answer.text.find(wanted) != std::string::npos ? Verdict::shown : Verdict::withheld;
    }
  }
  std::error_code ec;
  // Done after a failed write too, since part of the text may be on disk by then. A failure here
  // does not alter the verdict.
  fs::remove_all(folder, ec);
  // An unchecked verdict is not kept, so the text is asked about again once the tool can be
  // reached.
  if (verdict != Verdict::unchecked) remember(key, verdict);
  return verdict;
}

// A side's value, and its text when it has one to screen.
std::pair<FileSide, std::optional<std::string>> side_value(const BlobRead& r) {
  switch (r.kind) {
    case BlobRead::Kind::absent: return {std::nullopt, std::nullopt};
    case BlobRead::Kind::too_large: return {SideTooLarge{{}, r.size}, std::nullopt};
    case BlobRead::Kind::bytes: break;
  }
  if (r.bytes.size() > kBlobLimit) return {SideTooLarge{{}, r.bytes.size()}, std::nullopt};
  if (r.bytes.find('\0') != std::string::npos || !text::is_valid_utf8(r.bytes))
    return {SideBinary{{}, r.bytes.size()}, std::nullopt};
  // The side stays empty for now although there is text; screen_file_texts fills it in after the
  // verdict. An absent file has the same empty side but no text, which is how the two differ.
  return {std::nullopt, r.bytes};
}

}  // namespace

// Looks at the last path part alone, with ASCII letters lowered: "keys/Deploy.PEM" and
// "id_rsa.pub" match, and so does ".env.local", but ".environment" does not.
bool is_secret_looking_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  if (name == ".env" || name.starts_with(".env.")) return true;
  for (const char* ext : {".pem", ".key", ".p12", ".pfx", ".keystore", ".jks", ".asc"})
    if (name.ends_with(ext)) return true;
  for (const char* start : {"id_rsa", "id_ed25519", "id_ecdsa"})
    if (name.starts_with(start)) return true;
  for (const char* exact :
       {".npmrc", ".netrc", ".pypirc", "credentials", "credentials.json", "secrets.json", ".htpasswd"})
    if (name == exact) return true;
  return false;
}

// Hashes the length as eight bytes, lowest first, followed by the text. "abc" is fed as 03, seven
// zero bytes and then the three letters, whatever the machine's byte order.
uint64_t text_hash(std::string_view text) {
  std::string fed(8, '\0');
  uint64_t len = text.size();
  for (int k = 0; k < 8; ++k) fed[k] = static_cast<char>((len >> (8 * k)) & 0xff);
  fed.append(text);
  return siphash13(fed);
}

CtxReadOutcome ctx_read_raw_local(const std::string& path, const std::string& root) {
  Json args = Json::object();
  args["path"] = text::utf8_lossy(path);
  args["raw"] = true;
  args["fresh"] = true;
  auto o = call_service_tool("ctx_read", args, root);
  using K = ServiceToolOutcome::Kind;
  // A failed call counts as refused, which hides the text. An unavailable tool falls through to
  // the default outcome, unreachable, which check_text turns into unchecked.
  switch (o.kind) {
    case K::Answered: return {CtxReadOutcome::Kind::answered, tool_result_text(o.result)};
    case K::Refused:
    case K::Failed: return {CtxReadOutcome::Kind::refused, {}};
    case K::Unavailable: break;
  }
  return {};
}

CtxReadOutcome ctx_read_raw_at(HostFileService& host_files, const Host& host, const std::string& path,
                               const std::string& root) {
  if (!host) return ctx_read_raw_local(path, root);
  // Asked of the host each time: a host that cannot be asked is unreachable,
  // not answered from what it said before.
  FreshHostCalls fresh;
  Json args = Json::object();
  args["path"] = text::utf8_lossy(path);
  args["raw"] = true;
  args["fresh"] = true;
  auto run = host_ondrel_cli(host_files, host, root, code::ondrel_call_args("ctx_read", args, root), {});
  if (!run) return {};
  if (run->code == 0) return {CtxReadOutcome::Kind::answered, text::utf8_lossy(run->out)};
  std::string said(text::trim(run->err));
  if (said.empty()) said = std::string(text::trim(text::utf8_lossy(run->out)));
  std::string first = said.substr(0, said.find('\n'));
  if (first.ends_with('\r')) first.pop_back();
  // A first line starting with "error:" is taken as the tool's own refusal. Any other failed run,
  // such as a shell that cannot find the command, counts as unreachable.
  if (first.size() >= 6 && first.starts_with("error:")) return {CtxReadOutcome::Kind::refused, {}};
  return {};
}

std::variant<std::pair<FileSide, FileSide>, std::string> screen_file_texts(const std::string& path,
                                                                           const BlobRead& before,
                                                                           const BlobRead& after) {
  auto [b, b_text] = side_value(before);
  auto [a, a_text] = side_value(after);
  bool withheld = false, unchecked = false;
  for (const auto* t : {&b_text, &a_text}) {
    if (!*t) continue;
    Verdict v = check_text(path, **t);
    withheld = withheld || v == Verdict::withheld;
    unchecked = unchecked || v == Verdict::unchecked;
  }
  // One hidden side hides both, and withheld goes before unchecked: if one text could not be
  // checked and the other is withheld, the withheld sentence is given.
  if (withheld) return std::string(kWithheldSentence);
  if (unchecked) return std::string(kUncheckedSentence);
  // Text enters a side only here, after each text has passed.
  if (b_text) b = SideText{*b_text};
  if (a_text) a = SideText{*a_text};
  return std::make_pair(std::move(b), std::move(a));
}

void forget_verdicts_for_tests() {
  std::lock_guard lock(g_verdict_mu);
  g_verdicts.clear();
}

}  // namespace ondrel::review
