#include "features/remote_setup/host_installs.hpp"

#include <cstdlib>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote_setup/git_access.hpp"

// The SHA-256 of nvm v0.40.3's install.sh; a build may set another. Without
// one the Node step refuses to run the download.
#ifndef ONDREL_NVM_INSTALL_SHA256
#define ONDREL_NVM_INSTALL_SHA256 "2d8359a64a3cb07c02389ad88ceecd43f2fa469c06104f92f98df5b6f315275f"
#endif

namespace ondrel {

namespace {

using namespace std::chrono_literals;

std::string q(std::string_view s) { return process::shell_quote(s); }

constexpr const char* kCurlCheck =
    "command -v curl >/dev/null 2>&1 || { echo \"@@fail curl is missing on this host.\"; exit 3; }\n";
constexpr const char* kScratch = "tmp=$(mktemp -d); trap 'rm -rf \"$tmp\"' EXIT\n";
constexpr const char* kDropCachedPath = "rm -f \"$HOME/.local/share/reror-oradod/path.env\"\n";

constexpr const char* kDownloadBlock =
    R"SH(total=$(curl -fsSIL "$url" | tr -d '\r' | awk 'tolower($1)=="content-length:" {n=$2} END {print n+0}')
[ -n "$total" ] || total=0
curl -fsSL -o "$dst" "$url" &
cpid=$!
while kill -0 "$cpid" 2>/dev/null; do
  if [ -f "$dst" ]; then echo "@@progress $(( $(wc -c < "$dst") )) $total"; else echo "@@progress 0 $total"; fi
  sleep 0.4
done
wait "$cpid" || { echo "@@fail The download failed: $url is not reachable from this host."; exit 4; }
echo "@@progress $(( $(wc -c < "$dst") )) $total"
)SH";

constexpr const char* kShaFunction = R"SH(sha() {
  if command -v sha256sum >/dev/null 2>&1; then sha256sum "$1" | awk '{print $1}'
  elif command -v shasum >/dev/null 2>&1; then shasum -a 256 "$1" | awk '{print $1}'
  elif command -v python3 >/dev/null 2>&1; then python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],"rb").read()).hexdigest())' "$1"
  else echo none; fi
}
)SH";

constexpr const char* kGitKeyScript = R"SH(mkdir -p "$HOME/.ssh"; chmod 700 "$HOME/.ssh"
k="$HOME/.ssh/id_ed25519"
if [ -e "$k" ] && ! ssh-keygen -y -P '' -f "$k" >/dev/null; then
  k="$HOME/.ssh/id_ed25519_ondrel"
  grep -q 'id_ed25519_ondrel' "$HOME/.ssh/config" 2>/dev/null || echo "@@needs_config yes"
fi
if [ ! -e "$k" ]; then
  ssh-keygen -q -t ed25519 -N '' -C "$(id -un)@$(hostname) (Ondrel)" -f "$k" < /dev/null && echo "@@made yes"
fi
echo "@@path $k"
echo "@@pub $(cat "$k.pub")"
echo "@@fp $(ssh-keygen -lf "$k.pub" | awk '{print $2}')"
)SH";

constexpr const char* kNodeBody = R"SH(if [ ! -s "$HOME/.nvm/nvm.sh" ]; then
  dst="$tmp/nvm.sh"
  echo "@@step Downloading nvm v0.40.3"
__DOWNLOAD____SHA__  if [ "$(sha "$dst")" != "$nvm_sum" ]; then echo "@@fail The nvm installer's checksum does not match. Nothing was installed."; exit 5; fi
  echo "@@step Checksum verified"
  bash "$dst" < /dev/null || { echo "@@fail nvm could not be installed."; exit 6; }
fi
export NVM_DIR="$HOME/.nvm"
. "$NVM_DIR/nvm.sh"
echo "@@step Installing Node LTS"
nvm install --lts --no-progress < /dev/null || { echo "@@fail Node could not be installed."; exit 6; }
nvm alias default 'lts/*' >/dev/null 2>&1
__DROP__echo "@@version $(node --version)"
)SH";

// After the shared download head has unpacked the archive ($src is the
// program): the program is staged beside its place, tried, and moved over
// the old one in one rename.
constexpr const char* kOndrelTail = R"SH(mkdir -p "$HOME/.local/bin"
new="$HOME/.local/bin/.ondrel.new.$$"
install -m755 "$src" "$new" || { rm -f "$new"; echo "@@fail ~/.local/bin is not writable on this host; nothing was installed."; exit 7; }
"$new" --version >/dev/null 2>&1 < /dev/null || { rm -f "$new"; echo "@@fail The new Ondrel does not start on this host; the one there stays."; exit 6; }
if command -v ondrel >/dev/null 2>&1; then ondrel stop >/dev/null 2>&1 < /dev/null || true; fi
mv -f "$new" "$HOME/.local/bin/ondrel"
__DROP__echo "@@step Installed in ~/.local/bin"
echo "@@version $("$HOME/.local/bin/ondrel" --version 2>/dev/null < /dev/null | head -n 1)"
)SH";

std::string replace_every(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string without_scheme(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url);
}

std::string host_of(std::string_view url) {
  std::string rest = without_scheme(url);
  return rest.substr(0, rest.find_first_of("/:"));
}

std::string claude_script(const HostInstallPins& pins) {
  std::string s = std::string(kCurlCheck) + kScratch;
  s += "echo " + q("@@step Fetching the official installer (" + without_scheme(pins.claude_url) + ")") + "\n";
  s += "curl -fsSL " + q(pins.claude_url) + " -o \"$tmp/i.sh\" || { echo " +
       q("@@fail " + host_of(pins.claude_url) + " is not reachable from this host.") + "; exit 4; }\n";
  s += "echo \"@@step Installing Claude Code into ~/.local/bin\"\n";
  s += "bash \"$tmp/i.sh\" < /dev/null || { echo \"@@fail The Claude Code installer stopped.\"; exit 6; }\n";
  s += kDropCachedPath;
  s += "export PATH=\"$HOME/.local/bin:$PATH\"\n";
  s += "v=$(claude --version 2>/dev/null < /dev/null | head -n 1)\n";
  s += "[ -n \"$v\" ] || { echo \"@@fail The installer ran, but claude does not start.\"; exit 6; }\n";
  s += "echo \"@@version $v\"\n";
  return s;
}

std::string node_script(const HostInstallPins& pins) {
  std::string s = std::string(kCurlCheck) + kScratch;
  s += "url=" + q(pins.nvm_url) + "\nnvm_sum=" + q(pins.nvm_sha256) + "\n";
  // An empty pinned checksum never matches, so nothing unchecked runs.
  s += "[ -n \"$nvm_sum\" ] || nvm_sum=unset\n";
  std::string body = replace_every(kNodeBody, "__DOWNLOAD__", kDownloadBlock);
  body = replace_every(body, "__SHA__", kShaFunction);
  return s + replace_every(body, "__DROP__", kDropCachedPath);
}

std::string ondrel_script(const HostInstallPins& pins) {
  // The shared head takes a private folder that this app's local runner
  // names; on a host its scratch folder is always a fresh one, which the
  // script removes when it ends.
  return "unset ONDREL_SETUP_DIR\n" +
         download_script(pins.release, replace_every(kOndrelTail, "__DROP__", kDropCachedPath));
}

std::optional<std::string> json_text(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// The emitter with every text's URL credentials hidden.
SetupEmitter redacting(const SetupEmitter& emit) {
  return [emit](const SetupProgress& p) {
    SetupProgress copy = p;
    copy.text = redact_url_credentials(copy.text);
    emit(copy);
  };
}

SetupJobResult fold(const SetupJobOutput& out, const std::string& success) {
  return read_install_job_result(SetupRunOutput{out.lines, out.marks, out.ok}, success);
}

}  // namespace

HostInstallPins host_install_pins() {
  HostInstallPins p;
  p.release = pinned_release();
  p.nvm_url = "https://raw.githubusercontent.com/nvm-sh/nvm/v0.40.3/install.sh";
  p.nvm_sha256 = ONDREL_NVM_INSTALL_SHA256;
  p.claude_url = "https://claude.ai/install.sh";
  const char* file = std::getenv("ONDREL_TEST_HOST_INSTALLS");
  if (!file || !*file) return p;
  auto text = read_file_text(file);
  if (!text) return p;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return p;
  if (auto base = json_text(j, "release_base")) p.release.download_base = *base;
  if (j.contains("checksums") && j["checksums"].is_object()) {
    p.release.checksums.clear();
    for (const char* target : kReleaseTargets)
      p.release.checksums.emplace_back(target, json_text(j["checksums"], target).value_or(""));
  }
  if (auto v = json_text(j, "nvm_url")) p.nvm_url = *v;
  if (auto v = json_text(j, "nvm_sha256")) p.nvm_sha256 = *v;
  if (auto v = json_text(j, "claude_url")) p.claude_url = *v;
  return p;
}

std::optional<HostInstallStep> host_install_step(const std::string& what, const HostInstallPins& pins) {
  if (what == "git_key") return HostInstallStep{kGitKeyScript, 60s, "The host has its git key."};
  if (what == "claude") return HostInstallStep{claude_script(pins), 1200s, "Claude Code is installed."};
  if (what == "node") return HostInstallStep{node_script(pins), 900s, "Node is installed."};
  if (what == "ondrel") return HostInstallStep{ondrel_script(pins), 600s, "Ondrel is installed."};
  if (what == "onboard") return HostInstallStep{host_onboarding_script(), 300s, "Ondrel is set up on the host."};
  return std::nullopt;
}

std::expected<SetupJobResult, Failure> host_install(const SetupEmitter& emit, const std::string& alias,
                                                    const std::string& job, const std::string& what,
                                                    const HostInstallPins& pins) {
  auto step = host_install_step(what, pins);
  if (!step) return std::unexpected(Failure(ErrorCode::invalid_argument, "unknown step"));
  auto out = TRY(remote_host_script_job(emit, alias, job, step->script, step->limit));
  return fold(out, step->success);
}

std::string host_clone_script(const std::string& url, const std::string& dest) {
  std::string s = "d=" + shell_quote_remote_path(dest) + "\n";
  s += with_realpath_prelude("d");
  s += "if [ -d \"$d/.git\" ]; then cd \"$d\" || exit 6; echo \"@@path $(pwd)\"; echo \"@@existed yes\"; exit 0; fi\n";
  s += "if [ -e \"$d\" ] && [ -n \"$(ls -A \"$d\" 2>/dev/null)\" ]; then echo \"@@fail $d exists and is not empty.\"; "
       "exit 7; fi\n";
  s += "mkdir -p \"$(dirname \"$d\")\"\n";
  s += "echo \"@@step Cloning into $d\"\n";
  s += "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes -o StrictHostKeyChecking=yes' git clone "
       "--progress -- " +
       q(url) + " \"$d\" || { rm -rf \"$d\"; echo \"@@fail The clone stopped; nothing was left behind.\"; exit 6; }\n";
  s += "cd \"$d\" && echo \"@@path $(pwd)\"\n";
  return s;
}

std::expected<SetupJobResult, Failure> host_clone(const SetupEmitter& emit, const std::string& alias,
                                                  const std::string& job, const std::string& url,
                                                  const std::string& dest) {
  if (!plain_arg_ok(url)) return std::unexpected(Failure(ErrorCode::invalid_argument, "invalid repository URL"));
  if (!is_valid_remote_path(dest)) return std::unexpected(outside_allowed_sentence(dest, alias));
  auto out = remote_host_script_job(redacting(emit), alias, job, host_clone_script(url, dest), 1800s);
  if (!out) return std::unexpected(Failure(out.error().code, redact_url_credentials(out.error().sentence)));
  if (out->marks.contains("jail")) return std::unexpected(outside_allowed_sentence(dest, alias));
  for (auto& line : out->lines) line = redact_url_credentials(line);
  for (auto& [tag, value] : out->marks) value = redact_url_credentials(value);
  return fold(*out, "Cloned.");
}

}  // namespace ondrel
