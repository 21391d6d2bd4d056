#include "features/access/ondrel_capabilities.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/login_env.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex g_caps_mu;
std::optional<std::pair<OndrelCapabilities, Clock::time_point>> g_caps;
std::atomic<bool> g_refreshing{false};
std::function<OndrelCapabilities()> g_probe;  // guarded by g_caps_mu; empty: the live probe
std::chrono::milliseconds g_max_age = 120s;
SteadyNow g_now;  // guarded by g_caps_mu; empty: the real clock

std::optional<std::string> trimmed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string v(text::trim(it->get_ref<const std::string&>()));
  if (v.empty()) return std::nullopt;
  return v;
}

// The top-level member, else the one under "server".
const Json* member_or_server(const Json& doc, const char* key) {
  if (auto it = doc.find(key); it != doc.end()) return &*it;
  if (auto server = doc.find("server"); server != doc.end() && server->is_object())
    if (auto it = server->find(key); it != server->end()) return &*it;
  return nullptr;
}

OndrelCapabilities run_probe() {
  std::function<OndrelCapabilities()> probe;
  {
    std::lock_guard lk(g_caps_mu);
    probe = g_probe;
  }
  return probe ? probe() : probe_local_ondrel();
}

}  // namespace

std::optional<std::string> run_line_capture(const std::string& line, std::chrono::seconds limit) {
  process::Child child;
  {
    auto started = process::spawn(login_shell_command(line), process::Stdio::Null, process::Stdio::Pipe,
                                  process::Stdio::Null);
    if (!started) return std::nullopt;
    child = std::move(*started);
  }
  std::string out;
  bool read_failed = false;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(child.stdout_pipe().get(), buf, sizeof buf);
      if (n > 0) {
        if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_failed = true;
      break;
    }
  });
  const auto deadline = Clock::now() + limit;
  bool ended = false;
  while (Clock::now() < deadline) {
    auto st = child.try_wait();
    if (!st) break;
    if (*st) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    child.kill_group(SIGKILL);
    child.wait();
  }
  reader.join();
  if (!ended || read_failed) return std::nullopt;
  return out;
}

OndrelCapabilities parse_ondrel_capabilities(std::string_view text) {
  for (auto line : text::lines(text)) {
    auto doc = json::parse(text::trim(line));
    if (!doc || !doc->is_object()) continue;
    auto kind = doc->find("kind");
    if (kind == doc->end() || !kind->is_string() || *kind != "capabilities") continue;
    OndrelCapabilities caps;
    caps.answered = true;
    caps.version = trimmed_text(*doc, "version");
    if (const Json* hooks = member_or_server(*doc, "hooks"); hooks && hooks->is_object()) {
      if (auto p = hooks->find("profiles"); p != hooks->end()) {
        if (p->is_array()) {
          for (const auto& e : *p)
            if (e.is_string()) caps.profiles.push_back(e.get<std::string>());
        } else if (p->is_object()) {
          for (const auto& [k, v] : p->items()) caps.profiles.push_back(k);
        }
      }
      caps.profile_env = trimmed_text(*hooks, "profile_env");
    }
    if (const Json* proxy = member_or_server(*doc, "proxy"); proxy && proxy->is_object())
      caps.session_header = trimmed_text(*proxy, "session_header");
    return caps;
  }
  return {};
}

std::optional<std::string> parse_ondrel_version_lines(std::string_view text) {
  const std::string decoded = text::utf8_lossy(text);
  for (auto line : text::lines(decoded)) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < line.size();) {
      size_t at = i;
      char32_t cp = text::next_code_point(line, i);
      if (text::is_unicode_space(cp)) {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word.append(line.substr(at, i - at));
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() >= 2 && words[0] == "ondrel") return words[1];
  }
  return std::nullopt;
}

OndrelCapabilities probe_ondrel_cli(std::string_view text) {
  auto caps = parse_ondrel_capabilities(text);
  if (!caps.version) caps.version = parse_ondrel_version_lines(text);
  return caps;
}

OndrelCapabilities probe_local_ondrel() {
  OndrelCapabilities caps;
  if (auto out = run_line_capture("ondrel capabilities --json", 8s)) caps = parse_ondrel_capabilities(*out);
  if (caps.version) return caps;
  if (auto out = run_line_capture("ondrel --version", 5s)) caps.version = parse_ondrel_version_lines(*out);
  return caps;
}

void store_ondrel_capabilities(const OndrelCapabilities& caps) {
  std::lock_guard lk(g_caps_mu);
  g_caps = std::pair{caps, read_clock(g_now)};
}

std::optional<OndrelCapabilities> stored_ondrel_capabilities() {
  std::lock_guard lk(g_caps_mu);
  if (!g_caps) return std::nullopt;
  return g_caps->first;
}

void refresh_ondrel_capabilities() {
  // The login environment is probed first, so the companion runs with it.
  (void)login_shell_env();
  std::optional<Clock::duration> age;
  std::chrono::milliseconds max_age;
  {
    std::lock_guard lk(g_caps_mu);
    if (g_caps) age = read_clock(g_now) - g_caps->second;
    max_age = g_max_age;
  }
  if (age && *age < max_age) return;
  if (age) {
    if (g_refreshing.exchange(true)) return;
    if (!start_named_thread("ondrel-probe", [] {
          store_ondrel_capabilities(run_probe());
          g_refreshing = false;
        }))
      g_refreshing = false;
    return;
  }
  store_ondrel_capabilities(run_probe());
}

void set_capabilities_prober(std::function<OndrelCapabilities()> probe, std::chrono::milliseconds max_age,
                             SteadyNow now) {
  std::lock_guard lk(g_caps_mu);
  g_probe = std::move(probe);
  g_max_age = max_age;
  g_now = std::move(now);
}

void reset_capabilities_cache() {
  std::lock_guard lk(g_caps_mu);
  g_caps.reset();
}

CapabilityRecord capability_record_of(const std::optional<OndrelCapabilities>& caps) {
  CapabilityRecord r;
  if (!caps) return r;
  r.profiles = caps->profiles;
  r.profile_env = caps->profile_env;
  r.session_header = caps->session_header;
  r.version = caps->version;
  r.capabilities = caps->answered;
  return r;
}

}  // namespace ondrel
