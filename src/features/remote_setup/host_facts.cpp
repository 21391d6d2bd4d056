#include "features/remote_setup/host_facts.hpp"

#include <chrono>
#include <sstream>
#include <vector>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool is_yes(const MarkerSections& m, std::string_view tag) { return marker_value(m, tag).value_or("") == "yes"; }

}  // namespace

Json HostFacts::to_json() const { return write_record(*this); }

const std::string& host_facts_script() {
  static const std::string script =
      "echo @@user; id -un\n"
      "echo @@uid; id -u\n"
      "echo @@groups; id -Gn\n"
      "echo @@kernel; uname -sr\n"
      "echo @@libc; (ldd --version 2>&1 | head -1)\n"
      "echo @@df; df -Pk \"$HOME\" 2>/dev/null | tail -1\n"
      "echo @@node; node --version 2>/dev/null\n"
      "echo @@nvm; [ -s \"$HOME/.nvm/nvm.sh\" ] && echo yes\n"
      "echo @@py; python3 --version 2>/dev/null\n"
      "echo @@curl; command -v curl >/dev/null && echo yes\n"
      "echo @@pkg; for p in apt-get dnf yum apk pacman zypper brew; do command -v $p >/dev/null 2>&1 && { echo $p; "
      "break; }; done\n"
      "echo @@linger; loginctl show-user \"$(id -un)\" -p Linger --value 2>/dev/null\n"
      "echo @@limits; systemctl show \"user-$(id -u).slice\" -p MemoryMax -p CPUQuotaPerSecUSec --value 2>/dev/null "
      "| tr '\\n' ' '\n"
      "echo @@hostname; hostname 2>/dev/null\n"
      "echo @@src; [ -d \"$HOME/src\" ] && { [ -d \"$HOME/ondrel-orchestrator\" ] || [ -d \"$HOME/rovu-zavoz\" ]; } "
      "&& echo yes\n"
      "echo @@orch; if [ -d \"$HOME/ondrel-orchestrator\" ]; then echo ondrel-orchestrator; elif [ -d "
      "\"$HOME/rovu-zavoz\" ]; then echo rovu-zavoz; fi\n";
  return script;
}

std::optional<std::string> slice_limits_text(std::string_view value) {
  auto words = words_of(value);
  std::vector<std::string> parts;
  if (!words.empty() && words[0] != "infinity")
    if (auto bytes = parse_unsigned<uint64_t>(words[0]); bytes && words[0].front() != '+')
      parts.push_back(std::to_string(*bytes >> 30) + " GB RAM");
  if (words.size() >= 2 && words[1] != "infinity") parts.push_back("CPU " + words[1] + "/s");
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
  return out;
}

HostFacts host_facts_from_output(std::string_view out) {
  std::string text = text::utf8_lossy(out);
  MarkerSections m = parse_marker_lines(text);
  HostFacts f;
  f.user = marker_value(m, "user").value_or("");
  if (auto uid = marker_value(m, "uid")) f.uid = parse_unsigned<uint32_t>(*uid);
  if (f.uid && *f.uid == 0) {
    f.admin = true;
  } else {
    for (const auto& g : words_of(marker_value(m, "groups").value_or("")))
      if (g == "sudo" || g == "root" || g == "wheel" || g == "admin") f.admin = true;
  }
  f.kernel = marker_value(m, "kernel").value_or("");
  if (auto libc = marker_value(m, "libc")) {
    std::string first = std::string(lines_of(*libc).empty() ? std::string_view{} : lines_of(*libc)[0]);
    auto words = words_of(first);
    if (text::ascii_lower(first).find("musl") != std::string::npos) f.libc = "musl";
    else if (!words.empty()) f.libc = "glibc " + words.back();
  }
  if (auto df = marker_value(m, "df")) {
    auto lines = lines_of(*df);
    auto fields = words_of(lines.empty() ? std::string_view{} : lines.back());
    auto blocks = [](const std::string& w) -> std::optional<uint64_t> {
      if (w.empty() || w.front() == '+') return std::nullopt;
      auto n = parse_unsigned<uint64_t>(w);
      if (!n || *n > UINT64_MAX / 1024) return std::nullopt;
      return *n * 1024;
    };
    if (fields.size() >= 4) f.disk_free = blocks(fields[3]);
    if (fields.size() >= 2) f.disk_total = blocks(fields[1]);
  }
  f.node = marker_value(m, "node");
  f.nvm = is_yes(m, "nvm");
  f.python3 = marker_value(m, "py");
  f.curl = is_yes(m, "curl");
  f.pkg = marker_value(m, "pkg");
  if (f.pkg == "apt-get") f.pkg = "apt";
  if (auto linger = marker_value(m, "linger")) f.linger = *linger == "yes";
  f.limits = slice_limits_text(marker_value(m, "limits").value_or(""));
  f.hostname = marker_value(m, "hostname").value_or("");
  f.src = is_yes(m, "src");
  f.orch = orchestrator_dir_name(marker_value(m, "orch"));
  return f;
}

std::expected<HostFacts, std::string> host_machine_facts(const std::string& alias) {
  auto run = TRY(sentence_only(run_host_bash(alias, host_facts_script(), 25s)));
  if (run.exit_code == 255) return std::unexpected(explain_ssh_error(alias, run.err));
  return host_facts_from_output(run.out);
}

std::expected<void, std::string> host_folders_make(const std::string& alias) {
  static const std::string script =
      "mkdir -p \"$HOME/src\" && if [ -d \"$HOME/rovu-zavoz\" ] && [ ! -e \"$HOME/ondrel-orchestrator\" ]; then "
      "chmod 700 \"$HOME/rovu-zavoz\"; else mkdir -p \"$HOME/ondrel-orchestrator\" && chmod 700 "
      "\"$HOME/ondrel-orchestrator\"; fi && echo @@ok\n";
  auto run = TRY(sentence_only(run_host_bash(alias, script, 15s)));
  if (parse_marker_lines(run.out).contains("ok")) return {};
  return std::unexpected("~/src and ~/ondrel-orchestrator could not be made on the host (" + run.err + ")");
}

}  // namespace ondrel
