#include "features/acp/bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ondrel::acp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const AcpBridge kBridges[] = {
    {"@agentclientprotocol/codex-acp", "2.6.0", "codex-acp", "the Codex bridge", "the native Codex program it runs",
     kCodexBridgeLock},
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::optional<Json> read_json(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Equal values, object members compared without regard to their order.
bool same_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

using Installed = std::vector<std::pair<std::string, fs::path>>;

std::optional<std::string> collect_installed(const fs::path& dir, const std::string& prefix, Installed& out);

std::optional<std::string> package_entry(const fs::directory_entry& e, const std::string& key, Installed& out) {
  std::error_code ec;
  auto st = e.symlink_status(ec);
  if (ec) return ec.message();
  if (!fs::is_directory(st)) return e.path().filename().string() + " is not a package folder";
  out.emplace_back(key, e.path());
  return collect_installed(e.path() / "node_modules", key + "/node_modules", out);
}

std::optional<std::string> collect_installed(const fs::path& dir, const std::string& prefix, Installed& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    if (!name.starts_with("@")) {
      if (auto why = package_entry(*it, prefix + "/" + name, out)) return why;
      continue;
    }
    std::error_code sc;
    auto st = it->symlink_status(sc);
    if (sc) return sc.message();
    if (!fs::is_directory(st)) return name + " is not a package folder";
    fs::directory_iterator scope(it->path(), sc);
    if (sc) return sc.message();
    for (; scope != end; scope.increment(sc)) {
      if (sc) break;
      const std::string inner = scope->path().filename().string();
      if (inner.starts_with(".")) continue;
      if (auto why = package_entry(*scope, prefix + "/" + name + "/" + inner, out)) return why;
    }
  }
  return std::nullopt;
}

std::string package_folder_name(const std::string& package) {
  std::string name = package;
  while (name.starts_with("@")) name.erase(0, 1);
  for (char& c : name)
    if (c == '/') c = '-';
  return name;
}

// The search path's npm, its node, or a node found on the path.
std::optional<std::string> node_for_scripts() {
  if (auto npm = find_program_on_path("npm"))
    if (auto node = node_beside(*npm)) return node;
  return find_program_on_path("node");
}

}  // namespace

const AcpBridge* bridge_for_package(const std::string& package) {
  for (const auto& b : kBridges)
    if (package == b.package) return &b;
  return nullptr;
}

fs::path bridge_version_dir(const fs::path& bridges, const AcpBridge& bridge) {
  return bridges / package_folder_name(bridge.package) / bridge.version;
}

std::optional<std::string> verify_bridge_install(const fs::path& folder, const std::string& pinned_lock) {
  auto parsed = json::parse(pinned_lock);
  if (!parsed) return parsed.error();
  Json pinned = std::move(*parsed);
  auto installed_lock = read_json(folder / "package-lock.json");
  if (!installed_lock) return "package-lock.json is missing";
  if (!same_json(pinned, *installed_lock)) return "package-lock.json is not the app's pinned one";
  if (!pinned.contains("packages") || !pinned["packages"].is_object()) return "the pinned lock lists no packages";
  const Json& packages = pinned["packages"];
  Installed installed;
  if (auto why = collect_installed(folder / "node_modules", "node_modules", installed)) return why;
  for (const auto& [key, dir] : installed) {
    auto pinned_entry = packages.find(key);
    if (pinned_entry == packages.end()) return key + " is not in the pinned lock";
    auto pj = read_json(dir / "package.json");
    if (!pj) return key + " has no package.json";
    const Json* have = pj->is_object() && pj->contains("version") ? &(*pj)["version"] : nullptr;
    const Json* want = pinned_entry->is_object() && pinned_entry->contains("version") ? &(*pinned_entry)["version"]
                                                                                      : nullptr;
    if (!have || !want || !have->is_string() || !want->is_string() || *have != *want)
      return key + " is not at its pinned version";
  }
  for (auto it = packages.begin(); it != packages.end(); ++it) {
    if (it.key().empty()) continue;
    const Json& v = it.value();
    auto flag = [&](const char* k) { return v.is_object() && v.contains(k) && v[k] == true; };
    if (flag("optional") || flag("dev")) continue;
    bool found = false;
    for (const auto& [key, dir] : installed) found = found || key == it.key();
    if (!found) return it.key() + " is missing";
  }
  return std::nullopt;
}

bool is_node_script(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".js" || ext == ".cjs" || ext == ".mjs") return true;
  auto fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd file(fd);
  auto head = read_up_to(file.get(), 64);
  if (!head) return false;
  std::string text = process::utf8_lossy(*head);
  if (!text.starts_with("#!")) return false;
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return line.find("node") != std::string::npos;
}

std::optional<std::string> node_beside(const std::string& npm) {
  fs::path node = fs::path(npm).parent_path() / "node";
  std::error_code ec;
  if (fs::is_regular_file(node, ec)) return node.string();
  return std::nullopt;
}

std::optional<BridgeProgram> installed_bridge_program(const fs::path& folder, const AcpBridge& bridge) {
  fs::path package = folder / "node_modules";
  for (const auto& part : split(bridge.package, '/')) package /= part;
  auto pj = read_json(package / "package.json");
  if (!pj || !pj->is_object() || !pj->contains("version") || (*pj)["version"] != bridge.version) return std::nullopt;
  if (verify_bridge_install(folder, bridge.lock)) return std::nullopt;
  std::string rel;
  const Json bin = pj->contains("bin") ? (*pj)["bin"] : Json(nullptr);
  if (bin.is_string()) rel = bin.get<std::string>();
  else if (bin.is_object() && bin.contains(bridge.bin) && bin[bridge.bin].is_string())
    rel = bin[bridge.bin].get<std::string>();
  else return std::nullopt;
  fs::path rel_path(rel);
  if (rel.empty() || rel_path.has_root_path()) return std::nullopt;
  for (const auto& part : rel_path)
    if (part == "..") return std::nullopt;
  fs::path program = package / rel_path;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  return BridgeProgram{program, is_node_script(program)};
}

std::optional<std::pair<std::string, std::vector<std::string>>> bridge_command_in(const fs::path& bridges,
                                                                                  const std::string& package) {
  const AcpBridge* bridge = bridge_for_package(package);
  if (!bridge) return std::nullopt;
  auto program = installed_bridge_program(bridge_version_dir(bridges, *bridge), *bridge);
  if (!program) return std::nullopt;
  if (!program->node_script) return std::pair{program->program.string(), std::vector<std::string>{}};
  auto node = node_for_scripts();
  if (!node) return std::nullopt;
  return std::pair{*node, std::vector<std::string>{process::utf8_lossy(program->program.string())}};
}

std::optional<std::pair<std::string, std::vector<std::string>>> acp_bridge_command(const std::string& package) {
  return bridge_command_in(app_data_dir() / "acp-bridges", package);
}

bool find_npm() {
  auto npm = find_program_on_path("npm");
  return npm && node_beside(*npm);
}

bool bridge_ready(const std::string& package) { return acp_bridge_command(package).has_value(); }

// ---- npm's failures in plain words

std::string describe_npm_failure(const std::string& label, const std::string& error_output) {
  std::vector<std::string> lines;
  for (const auto& raw : split(error_output, '\n')) {
    std::string_view l = raw;
    if (l.ends_with('\r')) l.remove_suffix(1);
    l = text::trim(l);
    if (!l.empty()) lines.emplace_back(l);
  }
  std::string code;
  bool have_code = false;
  for (const auto& l : lines) {
    for (std::string_view prefix : {"npm error code ", "npm ERR! code "}) {
      if (l.starts_with(prefix)) {
        code = std::string(text::trim(std::string_view(l).substr(prefix.size())));
        have_code = true;
        break;
      }
    }
    if (have_code) break;
  }
  static const char* kWords[] = {"EPERM",
                                 "EROFS",
                                 "EACCES",
                                 "ENOSPC",
                                 "ENOTFOUND",
                                 "EAI_AGAIN",
                                 "ETIMEDOUT",
                                 "ECONNRESET",
                                 "EINTEGRITY",
                                 "EBADENGINE",
                                 "ENETUNREACH",
                                 "ECONNREFUSED",
                                 "EHOSTUNREACH",
                                 "ESOCKETTIMEDOUT",
                                 "ERR_SOCKET_TIMEOUT",
                                 "SELF_SIGNED_CERT_IN_CHAIN",
                                 "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"};
  if (!have_code) {
    auto word_char = [](char c) { return text::is_ascii_alnum(c) || c == '_'; };
    for (size_t i = 0; i < error_output.size() && !have_code;) {
      if (!word_char(error_output[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < error_output.size() && word_char(error_output[j])) ++j;
      std::string word = error_output.substr(i, j - i);
      for (const char* w : kWords)
        if (word == w) {
          code = word;
          have_code = true;
        }
      i = j;
    }
  }
  auto is = [&](std::initializer_list<const char*> set) {
    for (const char* s : set)
      if (code == s) return true;
    return false;
  };
  const std::string registry = "registry.npmjs.org";
  std::string reason;
  if (!have_code) reason = "npm stopped with an error";
  else if (is({"EPERM", "EROFS", "EACCES"})) reason = "the app's folder could not be written";
  else if (is({"ENOSPC"})) reason = "the disk is full";
  else if (is({"E404", "E410", "ETARGET"})) reason = "a pinned package is no longer on " + registry;
  else if (is({"EUSAGE", "EJSONPARSE", "ELOCKVERIFY"})) reason = "npm did not accept the app's pinned package list";
  else if (is({"EBADENGINE", "ENOTSUP"})) reason = "it needs Node.js " + std::to_string(kMinNodeMajor) + " or newer";
  else if (is({"EINTEGRITY"}))
    reason = "a downloaded package did not match the checksum the app expects, so nothing was installed";
  else if (is({"ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "ENETUNREACH", "ECONNREFUSED", "EHOSTUNREACH",
               "ESOCKETTIMEDOUT", "ERR_SOCKET_TIMEOUT", "SELF_SIGNED_CERT_IN_CHAIN",
               "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"}))
    reason = registry + " could not be reached. Check the internet connection, then set it up again";
  else if (code.size() >= 2 && code.starts_with("E5"))
    reason = registry + " did not answer. Set it up again in a few minutes";
  else reason = "npm stopped with an error";

  std::string detail = "no reason given";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = *it;
    while (l.starts_with("npm error")) l.remove_prefix(9);
    while (l.starts_with("npm ERR!")) l.remove_prefix(8);
    l = text::trim(l);
    if (!l.empty()) {
      detail = std::string(l);
      break;
    }
  }
  return "Could not set up " + label + ": " + reason + ".\n" + detail;
}

// ---- the set-up

std::string node_message(const AcpBridge& bridge) {
  return "Setting up " + std::string(bridge.label) + " needs Node.js " + std::to_string(kMinNodeMajor) +
         " or newer. Install Node.js from nodejs.org, then look again.";
}

namespace {

std::mutex g_setup_mu;

bool node_is_new_enough(const std::string& node) {
  auto child = process::spawn(process::Command::argv(node, {"--version"}), process::Stdio::Null, process::Stdio::Pipe,
                              process::Stdio::Null);
  if (!child) return false;
  std::string out;
  std::thread reader(
      [&out, fd = std::move(child->stdout_pipe())]() mutable { out = process::read_pipe_to_end(std::move(fd)); });
  auto status = child->wait_for(10s);
  if (!status) {
    child->kill_group(SIGKILL);
    child->wait();
  }
  reader.join();
  if (!status) return false;
  std::string_view v = text::trim(out);
  if (!v.starts_with("v")) return false;
  v.remove_prefix(1);
  v = v.substr(0, v.find('.'));
  if (v.starts_with("+")) v.remove_prefix(1);
  if (v.empty()) return false;
  // Leading zeros are allowed; the value must fit 32 bits.
  uint64_t major = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    major = major * 10 + static_cast<uint64_t>(c - '0');
    if (major > UINT32_MAX) return false;
  }
  return major >= kMinNodeMajor;
}

void prune_bridge_folders(const fs::path& bridges, const AcpBridge& bridge) {
  std::error_code ec;
  for (fs::directory_iterator it(bridges, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".stage-") && it->is_directory(ec)) fs::remove_all(it->path(), ec);
  fs::path package = bridge_version_dir(bridges, bridge).parent_path();
  ec.clear();
  for (fs::directory_iterator it(package, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename() != bridge.version && fs::is_directory(it->path(), e2)) fs::remove_all(it->path(), e2);
  }
}

std::string stage_package_json(const AcpBridge& bridge) {
  Json pj = Json::object();
  pj["name"] = "ondrel-acp-bridge";
  pj["private"] = true;
  pj["description"] = "Set up by Ondrel Code; do not edit.";
  pj["dependencies"] = Json{{bridge.package, bridge.version}};
  return pj.dump(2);
}

std::expected<void, Failure> install_into_stage(const fs::path& stage, const AcpBridge& bridge,
                                                const std::optional<std::string>& search_path, const std::string& node,
                                                const std::string& npm,
                                                const std::function<void(const std::string&)>& progress,
                                                const fs::path& version_dir) {
  const std::string label = bridge.label;
  const std::string cant_write = "Could not write the bridge folder in the app's data.\n";
  std::error_code ec;
  fs::create_directories(stage / ".npm-config", ec);
  if (ec) return std::unexpected(system_failure(ec.value(), cant_write + ec.message()));
  AtomicWriteOptions opts{.mode = 0644, .sync_file = false};
  for (auto [name, data] :
       std::initializer_list<std::pair<fs::path, std::string>>{{stage / "package.json", stage_package_json(bridge)},
                                                               {stage / "package-lock.json", bridge.lock},
                                                               {stage / ".npm-config" / "user", ""},
                                                               {stage / ".npm-config" / "global", ""}})
    if (auto w = write_file_atomic(name, data, opts); !w)
      return std::unexpected(w.error().reworded(cant_write + w.error().sentence));

  process::Command cmd = process::Command::argv(
      npm, {"ci", "--prefix", process::utf8_lossy(stage.string()), "--global=false", "--ignore-scripts", "--omit=dev",
            "--no-audit", "--no-fund", "--update-notifier=false", "--userconfig",
            process::utf8_lossy((stage / ".npm-config" / "user").string()), "--globalconfig",
            process::utf8_lossy((stage / ".npm-config" / "global").string()), "--registry", kNpmRegistry});
  cmd.in(stage.string());
  // npm's own settings from the application's environment would change
  // what it installs and from where: none of them reach it.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    std::string lower = text::ascii_lower(name);
    if (lower.starts_with("npm_config_") || lower == "node_options") cmd.unset(name);
  }
  std::string base_path = search_path ? *search_path : text::env_text("PATH").value_or("");
  fs::path node_dir = fs::path(node).parent_path();
  if (!node_dir.empty() && node_dir.string().find(':') == std::string::npos)
    cmd.env("PATH", base_path.empty() ? node_dir.string() : node_dir.string() + ":" + base_path);
  progress("download");
  auto child = process::spawn(cmd, process::Stdio::Null, process::Stdio::Null, process::Stdio::Pipe);
  if (!child)
    return std::unexpected("Could not set up " + label + ": npm could not be started.\n" + child.error().sentence);
  // npm's whole error output: its lines name the failure.
  auto err_text = std::make_shared<std::string>();
  auto err_done = std::make_shared<std::promise<void>>();
  auto err_future = err_done->get_future();
  (void)start_named_thread("npm-err", [fd = std::move(child->stderr_pipe()), err_text, err_done]() mutable {
    *err_text = process::read_pipe_to_end(std::move(fd));
    err_done->set_value();
  });
  // npm is polled every 100 ms for five minutes; a poll that fails says so.
  std::optional<process::ExitStatus> status;
  for (const auto deadline = std::chrono::steady_clock::now() + 300s; !status;) {
    auto polled = child->try_wait();
    if (!polled) return std::unexpected("npm stopped unexpectedly.\n" + polled.error().sentence);
    if (*polled) {
      status = **polled;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_group(SIGKILL);
      child->wait();
      return std::unexpected("Setting up " + label + " took longer than five minutes and was stopped.");
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  err_future.wait_for(10s);
  std::string err = err_future.wait_for(0s) == std::future_status::ready ? process::utf8_lossy(*err_text) : "";
  if (!status->success()) return std::unexpected(describe_npm_failure(label, err));
  fs::remove_all(stage / ".npm-config", ec);
  progress("check");
  if (auto why = verify_bridge_install(stage, bridge.lock))
    return std::unexpected("Could not set up " + label + ": the installed files do not match the app's pinned list.\n" +
                           *why);
  if (!installed_bridge_program(stage, bridge))
    return std::unexpected("Could not set up " + label + ": its program was not found after the install.");
  fs::remove_all(version_dir, ec);
  fs::create_directories(version_dir.parent_path(), ec);
  if (ec)
    return std::unexpected(
        system_failure(ec.value(), "Could not create the bridge folder in the app's data.\n" + ec.message()));
  fs::rename(stage, version_dir, ec);
  if (ec)
    return std::unexpected(system_failure(ec.value(), "Could not move " + label + " into place.\n" + ec.message()));
  return {};
}

}  // namespace

std::expected<void, Failure> set_up_bridge(const fs::path& bridges, const AcpBridge& bridge, const std::string& npm,
                                           const std::optional<std::string>& search_path,
                                           const std::function<void(const std::string&)>& progress) {
  const fs::path version_dir = bridge_version_dir(bridges, bridge);
  if (installed_bridge_program(version_dir, bridge)) {
    progress("done");
    return {};
  }
  auto node = node_beside(npm);
  if (!node || !node_is_new_enough(*node)) return std::unexpected(node_message(bridge));
  const std::string cant_create = "Could not create the bridge folder in the app's data.\n";
  std::error_code ec;
  fs::create_directories(bridges, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), cant_create + ec.message()));

  std::lock_guard guard(g_setup_mu);
  const fs::path lock = bridges / ".setup.lock";
  const std::string busy = "Setting up " + std::string(bridge.label) +
                           " already runs in another window. Wait until it is done, then look again.";
  int fd = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) return std::unexpected(system_failure(errno, cant_create + std::strerror(errno)));
    struct stat st{};
    if (::stat(lock.c_str(), &st) != 0) return std::unexpected(busy);
    auto now = std::chrono::system_clock::now();
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (modified > now || now - modified <= 360s) return std::unexpected(busy);
    ::unlink(lock.c_str());
  }
  if (fd < 0) return std::unexpected(busy);
  {
    UniqueFd lock_fd(fd);
    std::string pid = std::to_string(::getpid());
    (void)!::write(lock_fd.get(), pid.data(), pid.size());
  }
  struct LockRelease {
    fs::path path;
    ~LockRelease() { ::unlink(path.c_str()); }
  } release{lock};

  if (installed_bridge_program(version_dir, bridge)) {
    progress("done");
    return {};
  }
  prune_bridge_folders(bridges, bridge);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path stage = bridges / (".stage-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos));
  auto installed = install_into_stage(stage, bridge, search_path, *node, npm, progress, version_dir);
  fs::remove_all(stage, ec);
  if (!installed) return installed;
  progress("done");
  return {};
}

}  // namespace ondrel::acp
