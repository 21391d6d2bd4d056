/*
 * Collects computers to suggest from two local sources, the ssh configuration under HOME and the
 * Tailscale program. machine_suggestions filters the ssh aliases, looks for the program on the
 * login shell's PATH and has ask_tailscale run it under a time limit; read_tailscale_status turns
 * the printed JSON into a state and a sorted peer list. Trouble with Tailscale is reported in the
 * state and note rather than as a failure, so the ssh hosts are returned beside it.
 */
#include "features/remote_setup/machines.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "base/login_env.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/ssh_config_hosts.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

// stat follows links, so a link to a regular file counts too. Execute permission is not looked at.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A text member trimmed, without trailing dots; none when empty.
std::optional<std::string> text_field(const Json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
  std::string v(text::trim(o[key].get<std::string>()));
  while (!v.empty() && v.back() == '.') v.pop_back();
  // Tested after the dots are gone: "box.example." gives "box.example", while "." gives none.
  if (v.empty()) return std::nullopt;
  return v;
}

// ssh would read a leading '-' as an option, and the permitted characters leave out wildcards and
// spaces, so patterns such as "*.lan" are not suggested.
bool alias_suggestable(std::string_view a) {
  if (a.empty() || a.size() > 128 || a.front() == '-') return false;
  return std::all_of(a.begin(), a.end(),
                     [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_'; });
}

TailscaleStatus status_of(std::string state, std::string note) {
  TailscaleStatus s;
  s.state = std::move(state);
  s.note = std::move(note);
  return s;
}

}  // namespace

Json TailscaleStatus::to_json() const { return write_record(*this); }

bool tailscale_peer_order(const TailscalePeer& a, const TailscalePeer& b) {
  if (a.online != b.online) return a.online;
  return text::ascii_lower(a.name) < text::ascii_lower(b.name);
}

TailscaleStatus read_tailscale_status(std::string_view printed) {
  std::string text = text::utf8_lossy(printed);
  // Blank output has to be caught before the parser, which would throw on it and turn "stopped"
  // into "error".
  if (text::trim(text).empty()) return status_of("stopped", "Tailscale is not running.");
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return status_of("error", std::string("Tailscale gave no status: ") + e.what());
  }
  // A state such as "Stopped" ends here with the note "Tailscale is stopped."; a document without
  // BackendState goes on as if running.
  if (doc.is_object() && doc.contains("BackendState") && doc["BackendState"].is_string() &&
      doc["BackendState"].get<std::string>() != "Running")
    return status_of("stopped", "Tailscale is " + text::ascii_lower(doc["BackendState"].get<std::string>()) + ".");
  TailscaleStatus s;
  s.state = "ok";
  if (doc.is_object() && doc.contains("Peer") && doc["Peer"].is_object()) {
    for (const auto& [key, peer] : doc["Peer"].items()) {
      if (!peer.is_object()) continue;
      TailscalePeer p;
      // Read before the name, which falls back to its first label: without a HostName,
      // "box.tail.example" gives "box". A peer with neither is left out.
      p.dns = text_field(peer, "DNSName");
      if (auto host = text_field(peer, "HostName")) p.name = *host;
      else if (p.dns) p.name = p.dns->substr(0, p.dns->find('.'));
      else continue;
      if (peer.contains("TailscaleIPs") && peer["TailscaleIPs"].is_array())
        for (const auto& ip : peer["TailscaleIPs"])
          if (ip.is_string()) {
            // Only the first address given as text is kept.
            p.ip = ip.get<std::string>();
            break;
          }
      p.os = text_field(peer, "OS");
      p.online = peer.contains("Online") && peer["Online"].is_boolean() && peer["Online"].get<bool>();
      s.peers.push_back(std::move(p));
    }
  }
  std::stable_sort(s.peers.begin(), s.peers.end(), tailscale_peer_order);
  return s;
}

std::optional<std::string> find_tailscale(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view entry = path.substr(start, colon - start);
    // Every entry counts, as the login shell would take it: a relative one
    // from the current folder, an empty one as "/tailscale".
    std::string candidate = std::string(entry) + "/tailscale";
    if (is_regular_file(candidate)) return candidate;
    start = colon + 1;
  }
  const std::string mac = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
  if (is_regular_file(mac)) return mac;
  return std::nullopt;
}

TailscaleStatus ask_tailscale(const std::string& program, std::chrono::milliseconds limit) {
  auto child = process::spawn(process::Command::argv(program, {"status", "--json"}), process::Stdio::Null,
                              process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return status_of("error", "Tailscale did not start: " + child.error().sentence);
  // Shared with the reader thread, which may be detached below and outlive this call, so the
  // buffer cannot be a plain local.
  auto bytes = std::make_shared<std::string>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Reading runs beside the wait; otherwise long output could fill the pipe and keep the program
  // from ever exiting.
  std::thread reader([pipe = std::move(child->stdout_pipe()), bytes, done]() mutable {
    *bytes = process::read_pipe_to_end(std::move(pipe));
    done->store(true);
  });
  auto start = Clock::now();
  for (;;) {
    auto status = child->try_wait();
    if (status && *status) break;
    // A failed status check is handled like a passed limit, so the child is not left running.
    if (!status || Clock::now() - start >= limit) {
      // The whole group is killed because a process started by the program could hold the pipe
      // open; wait then reaps the child.
      child->kill_group(SIGKILL);
      child->wait();
      // The reader ends by itself once the pipe closes.
      reader.detach();
      return status_of("error", "Tailscale did not answer.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The buffer may be read only after the join, since the thread can still be filling it when the
  // program has exited.
  reader.join();
  return read_tailscale_status(*bytes);
}

MachineSuggestions machine_suggestions() {
  std::string home = text::env_text("HOME").value_or("");
  SshHosts ssh = machine_ssh_hosts(home);
  std::erase_if(ssh.hosts, [](const SshHost& h) { return !alias_suggestable(h.alias); });

  // The login shell's PATH is preferred because an application started from the desktop often has
  // a shorter one; its own PATH is used when the shell gives none.
  std::string path;
  auto env = login_shell_env();
  if (env && env->contains("PATH")) path = env->at("PATH");
  else path = text::env_text("PATH").value_or("");
  TailscaleStatus ts;
  if (auto program = find_tailscale(path)) ts = ask_tailscale(*program);
  else ts.state = "absent";
  return {std::move(ssh), std::move(ts)};
}

}  // namespace ondrel
