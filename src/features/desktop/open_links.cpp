#include "features/desktop/open_links.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/desktop/view_link.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Deployment settings of the pages the application itself links to.
constexpr std::string_view kProductDomain = "ondrel.dev";
constexpr std::string_view kClaudeWebHost = "claude.ai";
constexpr std::string_view kFixedPages[] = {
    "https://docs.anthropic.com/en/docs/claude-code/setup",
    "https://developers.openai.com/codex/cli",
    "https://github.com/features/copilot/cli",
    "https://github.com/google-gemini/gemini-cli",
    "https://github.com/QwenLM/qwen-code",
    "https://cursor.com/cli",
    "https://opencode.ai",
    "https://factory.ai",
    "https://block.github.io/goose/",
};

// The largest host file fetched to be opened here.
constexpr uint64_t kHostOpenCap = 536870912;

DesktopLauncher default_launcher() {
  return {
      [](const process::Command& cmd) -> Opened {
        auto child = TRY(process::spawn(cmd, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null));
        child.detach();
        return {};
      },
      [](const process::Command& cmd) {
        auto r = process::run(cmd, {.capture_stdout = false, .capture_stderr = false});
        return r && r->success();
      },
  };
}

std::mutex g_launcher_mu;
DesktopLauncher g_launcher = default_launcher();

DesktopLauncher launcher() {
  std::lock_guard lk(g_launcher_mu);
  return g_launcher;
}

bool has_ws_or_control(std::string_view s) { return text::has_space_or_control(s); }

// The extension of the last component, also when the path ends in "/"
// (a folder named "tool.run/" is still a .run).
std::string lower_ext(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name = fs::path(std::string(trimmed)).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

enum class Magic { none, image, pdf };

Magic magic_of(std::string_view head) {
  auto starts = [&](std::string_view m) { return head.starts_with(m); };
  if (starts("\x89PNG\r\n\x1a\n") || starts("\xFF\xD8\xFF") || starts("GIF87a") || starts("GIF89a") ||
      (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP"))
    return Magic::image;
  if (starts("%PDF-")) return Magic::pdf;
  return Magic::none;
}

// The first `n` bytes of a regular file; none for anything else, which is
// never opened to wait on (a pipe) or read from (a device).
std::optional<std::string> read_head(const std::string& path, size_t n) {
  auto file = open_regular_file(path, /*follow_link=*/true);
  if (!file) return std::nullopt;
  auto head = read_up_to(file->fd.get(), n);
  if (!head) return std::nullopt;
  return std::move(*head);
}

// The folder that holds `path`: its last name taken off, slashes after
// that name included ("a/f.txt/" is in "a"); empty for a bare name.
std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return fs::path(path).parent_path().string();
}

}  // namespace

void set_desktop_launcher(DesktopLauncher l) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(l);
}

void reset_desktop_launcher() { set_desktop_launcher(default_launcher()); }

Opened spawn_xdg_open(const process::Command& cmd) { return launcher().start(cmd); }

Opened xdg_open_path(const std::string& target) { return spawn_xdg_open(process::Command::argv("xdg-open", {target})); }

Opened open_path_safely(const std::string& path) {
  static const char* const kRisky[] = {"sh",  "js",  "exe", "com", "bat", "cmd",     "ps1",
                                       "vbs", "vbe", "jse", "wsf", "wsh", "hta",     "msi",
                                       "msp", "scr", "lnk", "jar", "run", "desktop", "appimage"};
  struct stat st{};
  bool risky = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  std::string ext = lower_ext(path);
  for (const char* r : kRisky) risky = risky || ext == r;
  if (risky) return reveal_in_file_manager(path);
  return xdg_open_path(path);
}

std::string percent_encode_path(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '/' || c == '_' || c == '~';
    if (plain) out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Opened reveal_in_file_manager(const std::string& path) {
  // The file manager is asked on a thread of its own and the call answers
  // at once: the desktop never holds the caller, and how the showing went
  // is not told back.
  TRY(start_named_thread("reveal", [path, l = launcher()] {
    auto show = process::Command::argv(
        "dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                      "array:string:file://" + percent_encode_path(path), "string:"});
    if (l.run_ok(show)) return;
    std::string folder = is_dir(path) ? path : parent_folder(path);
    if (folder.empty()) folder = path;  // a bare name has no parent to open
    (void)l.start(process::Command::argv("xdg-open", {folder}));
  }));
  return {};
}

Opened reveal_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos || !is_dir(path)) return std::unexpected(std::string("folder not found"));
  return open_path_safely(path);
}

Opened open_artifact_path(const std::string& path, bool reveal) {
  // The copy is ours alone; a link in its place keeps its target's mode.
  ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  if (reveal) return reveal_in_file_manager(path);
  if (auto head = read_head(path, 16); head && magic_of(*head) != Magic::none) return open_path_safely(path);
  return std::unexpected(std::string("Open it in the editor: files of a host only open here as text."));
}

bool open_url_allowed(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  std::string_view rest = url.substr(8);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find_first_of(":@") != std::string_view::npos) return false;
  if (has_ws_or_control(url)) return false;
  // A host name means the same in any case: a link the interface takes for
  // the product's own site opens whatever capitals it has.
  const std::string name = text::ascii_lower(host);
  if (name == kProductDomain || (name.size() > kProductDomain.size() && name.ends_with(kProductDomain) &&
                                 name[name.size() - kProductDomain.size() - 1] == '.'))
    return true;
  if (name == kClaudeWebHost) return true;
  for (auto page : kFixedPages)
    if (url == page) return true;
  return false;
}

std::string strip_position(std::string_view ref) {
  for (;;) {
    auto colon = ref.rfind(':');
    if (colon == std::string_view::npos) break;
    auto tail = ref.substr(colon + 1);
    if (tail.empty()) break;
    bool digits = true;
    for (char c : tail) digits = digits && c >= '0' && c <= '9';
    if (!digits) break;
    ref = ref.substr(0, colon);
  }
  return std::string(ref);
}

Opened open_link_work(HostFileService& host_files, const fs::path& data_dir, const std::string& target,
                      const std::string& cwd, bool reveal, const std::optional<std::string>& host) {
  std::string t(text::trim(target));
  if (t.starts_with("https://") || t.starts_with("http://")) {
    if (has_ws_or_control(t)) return std::unexpected(std::string("not a valid link"));
    return spawn_xdg_open(process::Command::argv("xdg-open", {t}));
  }
  std::string ref = strip_position(t);
  if (host) {
    std::string full = ref;
    if (!ref.starts_with('/') && !ref.starts_with("~/")) {
      std::string_view folder = cwd;
      while (folder.ends_with('/')) folder.remove_suffix(1);
      full = std::string(folder) + "/" + ref;
    }
    if (full.find('\0') != std::string::npos) return std::unexpected("Not found: " + ref);
    StatRecord st = stat_path(host_files, host, full);
    if (!st.exists || st.dir) return std::unexpected("Not found: " + ref);
    auto copy = TRY(cache_remote_file(host_files, data_dir, host, full, kHostOpenCap));
    return open_artifact_path(copy, reveal);
  }
  std::string full;
  if (ref == "~") full = home_dir_or_root();
  else if (ref.starts_with("~/")) full = join_path(home_dir_or_root(), ref.substr(2));
  else if (ref.starts_with('/')) full = ref;
  else full = join_path(cwd, ref);
  // The system would read the path only up to a NUL: no such file exists.
  if (full.find('\0') != std::string::npos) return std::unexpected("Not found: " + ref);
  std::error_code ec;
  fs::path canon = fs::canonical(full, ec);
  if (ec) return std::unexpected("Not found: " + ref);
  std::string p = canon.string();
  if (is_dir(p)) {
    std::string ext = lower_ext(p);
    bool bundle = ext == "app" || ext == "kext" || ext == "bundle" || ext == "plugin" || ext == "framework";
    if (bundle || reveal) return reveal_in_file_manager(p);
    return open_path_safely(p);
  }
  if (reveal) return reveal_in_file_manager(p);
  return open_path_safely(p);
}

}  // namespace ondrel
