/*
 * Decides whether a media file may be shown, by asking the ctx_read tool about it and judging what
 * it says. Names beginning with ".env" are refused outright; other files are looked up in a shared
 * memory of recent answers and asked about if nothing fresh is there. The question goes to the
 * file's host, or here to the running service and, failing that, to the command line. An
 * unreachable tool also withholds the file, but that outcome is not remembered, so the next
 * request asks again.
 */
#include "features/media/withhold.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/text.hpp"
#include "features/code/tool_reads.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::media {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Size and mtime are part of the key, so a changed file is asked about anew. The ordering compares
// path, then size, then mtime, as std::map needs one consistent order.
struct Key {
  fs::path path;
  uint64_t size = 0;
  unsigned __int128 mtime = 0;
  bool operator<(const Key& o) const {
    if (int c = path.compare(o.path); c != 0) return c < 0;
    if (size != o.size) return size < o.size;
    return mtime < o.mtime;
  }
};

// An empty `reason` means the file may be shown; that answer is remembered as well.
struct Answer {
  Clock::time_point at;
  std::optional<std::string> reason;
};

// Guards g_answers. It is not held while the tool is asked.
std::mutex g_withhold_mu;
std::map<Key, Answer> g_answers;

WithholdVerdict ask_default(HostFileService& host_files, const std::optional<std::string>& host,
                            const std::string& root, const Json& args, const std::string& path) {
  if (host) {
    // The host is asked every time: a stored answer of an offline host
    // would show a file the tool can no longer be asked about.
    FreshHostCalls fresh;
    auto run = host_ondrel_cli(host_files, host, root, code::ondrel_call_args("ctx_read", args, root), {});
    if (!run) return WithholdVerdict::unreachable;
    if (run->code == 0) return WithholdVerdict::shown;
    return verdict_of_error_output(run->err, text::utf8_lossy(run->out), path);
  }
  auto o = call_service_tool("ctx_read", args, root);
  using K = ServiceToolOutcome::Kind;
  switch (o.kind) {
    // The tool's sentence decides, not the failure itself: a refusal that merely says the file is
    // binary still lets it be shown.
    case K::Refused:
    case K::Failed: return ctx_read_withholds(o.sentence, path) ? WithholdVerdict::withheld : WithholdVerdict::shown;
    case K::Answered: {
      // An answered call can still be marked as an error, and then its text is judged like a
      // refusal. Otherwise a non-empty content list means shown, and anything else says nothing
      // about the file and counts as unreachable.
      auto err = o.result.is_object() ? o.result.find("isError") : o.result.end();
      if (o.result.is_object() && err != o.result.end() && err->is_boolean() && err->get<bool>())
        return ctx_read_withholds(tool_result_text(o.result), path) ? WithholdVerdict::withheld
                                                                    : WithholdVerdict::shown;
      auto content = o.result.is_object() ? o.result.find("content") : o.result.end();
      bool any = o.result.is_object() && content != o.result.end() && content->is_array() && !content->empty();
      return any ? WithholdVerdict::shown : WithholdVerdict::unreachable;
    }
    // Leaves the switch for the command line below.
    case K::Unavailable: break;
  }
  // The service is not running: the command line, through the login shell,
  // which finds "ondrel" on its own PATH. Both values are quoted.
  auto run = run_ondrel_shell_line_at_root(tool_call_line("ctx_read", args, root), root);
  if (!run) return WithholdVerdict::unreachable;
  if (run->success) return WithholdVerdict::shown;
  return verdict_of_error_output(text::utf8_lossy(run->stderr_bytes), text::utf8_lossy(run->stdout_bytes), path);
}

std::string last_component(std::string_view path) {
  // "dir/.env/" names ".env"; "/" names nothing.
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return fs::path(std::string(path)).filename().string();
}

void erase_all(std::string& s, std::string_view what) {
  // An empty text is found everywhere and erasing it changes nothing, so the loop would not end.
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// Goes by the last path component in lower case, so "app/.ENV.local" and "app/.envrc/" both count.
bool is_secret_media_name(std::string_view path) {
  std::string name = text::ascii_lower(last_component(path));
  return name.size() >= 4 && name.starts_with(".env");
}

bool ctx_read_withholds(std::string_view answer, std::string_view path) {
  std::string s = text::utf8_lossy(answer);
  // The path and name go first, so that words in a file's own name cannot pass for the tool's. The
  // full path must precede the name, or it would no longer match.
  erase_all(s, text::utf8_lossy(path));
  erase_all(s, text::utf8_lossy(last_component(path)));
  std::string_view rest = text::trim(s);
  if (rest.starts_with("error:")) rest = text::trim_start(rest.substr(6));
  // A leading code such as "-32000:", with or without the "error:" before it.
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    // A code is dashes followed by digits up to the colon. "error: -32000: Binary file detected"
    // thus loses both prefixes, while a word such as "ENOENT:" stays.
    std::string_view code = rest.substr(0, colon);
    size_t i = 0;
    while (i < code.size() && code[i] == '-') ++i;
    while (i < code.size() && code[i] >= '0' && code[i] <= '9') ++i;
    if (i == code.size()) rest = text::trim_start(rest.substr(colon + 1));
  }
  // Any wording other than this one withholds the file, an unknown or empty message included.
  return !rest.starts_with("Binary file detected");
}

WithholdVerdict verdict_of_error_output(std::string_view err, std::string_view out, std::string_view path) {
  std::string_view said = text::trim(err);
  // Standard output is considered only when the error output is blank.
  if (said.empty()) said = text::trim(out);
  std::string_view first = said.substr(0, said.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  // Only a first line starting with "error:" is taken as the tool's own word. Something like "sh:
  // ondrel: command not found" means that the tool was not reached.
  if (first.size() >= 6 && first.starts_with("error:"))
    return ctx_read_withholds(first, path) ? WithholdVerdict::withheld : WithholdVerdict::shown;
  return WithholdVerdict::unreachable;
}

std::optional<std::string> media_withhold_reason(HostFileService& host_files, const std::optional<std::string>& host,
                                                 const std::string& session_folder, const std::string& path,
                                                 uint64_t size, unsigned __int128 mtime_ns, const SteadyNow& now,
                                                 const CtxReadAsker& ask) {
  // Comes before the memory and the question, so neither can let such a name through.
  if (is_secret_media_name(path)) return std::string(kSecretSentence);
  // The host's name in front keeps equal paths on different hosts apart.
  Key key{host ? fs::path(*host + ":" + path) : fs::path(path), size, mtime_ns};
  {
    // The lock ends with this block, so a slow question does not hold up other requests. Two
    // requests may then ask about the same file, and the later answer is kept.
    std::lock_guard lk(g_withhold_mu);
    if (auto it = g_answers.find(key);
        it != g_answers.end() && read_clock(now) - it->second.at < std::chrono::seconds(30))
      return it->second.reason;
  }
  std::string root;
  // Without a session folder, the file's own folder serves as the root.
  if (!text::trim(session_folder).empty()) {
    root = session_folder;
  } else {
    root = text::utf8_lossy(fs::path(path).parent_path().string());
  }
  Json args = Json::object();
  args["path"] = text::utf8_lossy(path);
  args["mode"] = "reference";
  auto verdict = ask ? ask(host, root, args, path) : ask_default(host_files, host, root, args, path);
  // Returns before the answer is stored, so a tool that comes back is noticed at the next request.
  if (verdict == WithholdVerdict::unreachable) return std::string(kUnreachableSentence);
  std::optional<std::string> reason;
  if (verdict == WithholdVerdict::withheld) reason = std::string(kWithheldSentence);
  std::lock_guard lk(g_withhold_mu);
  // The whole memory is dropped at once. Expired answers are not removed one by one, so this is
  // what bounds the map, at kWithholdMemory + 1 entries.
  if (g_answers.size() > kWithholdMemory) g_answers.clear();
  // The clock is read after the answer came, so the 30 seconds do not include the time spent
  // asking.
  g_answers[key] = Answer{read_clock(now), reason};
  return reason;
}

void forget_withhold_answers_for_tests() {
  std::lock_guard lk(g_withhold_mu);
  g_answers.clear();
}

}  // namespace ondrel::media
