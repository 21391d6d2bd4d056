#include "app/entry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "app_api/modes.hpp"

namespace ondrel {

std::optional<ModeChoice> choose_mode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args[0];
  std::vector<std::string> after(args.begin() + 1, args.end());
  if (first == "mcp") return ModeChoice{Mode::Mcp, {}};
  if (first == "agent-help") return ModeChoice{Mode::AgentHelp, {}};
  if (first == "call" || first == "tools") return ModeChoice{Mode::Tools, args};
  if (first == "gateway-key") return ModeChoice{Mode::GatewayKey, after};
  if (first == "stop-own-daemon") return ModeChoice{Mode::StopOwnDaemon, after};
  if (first == "keeper") return ModeChoice{Mode::Keeper, after};
  if (first == "update-watch") return ModeChoice{Mode::UpdateWatch, after};
  return std::nullopt;
}

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool needs_dmabuf_workaround(const GpuFacts& f) {
  if (f.disable_dmabuf) return false;
  bool wayland = (f.wayland_display && !f.wayland_display->empty()) ||
                 (f.session_type && iequals(*f.session_type, "wayland"));
  bool prime = f.prime_offload && trim(*f.prime_offload) == "1";
  return (f.nvidia_driver && wayland) || prime;
}

void webview_gpu_workaround() {
  GpuFacts f;
  f.disable_dmabuf = env("WEBKIT_DISABLE_DMABUF_RENDERER");
  f.wayland_display = env("WAYLAND_DISPLAY");
  f.session_type = env("XDG_SESSION_TYPE");
  f.prime_offload = env("__NV_PRIME_RENDER_OFFLOAD");
  struct stat st;
  f.nvidia_driver = ::stat("/proc/driver/nvidia", &st) == 0;
  if (needs_dmabuf_workaround(f)) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

void webview_gc_settings() {
  // JavaScriptCore's heaps (the page's and each worker's) otherwise grow
  // to three to seven times what they hold before a full collection: the
  // terminals' parsers make short-lived lines and text at the pace the
  // programs print, and with 50 printing sessions the web process held
  // 700-900 MiB. The small heaps' policy collects each heap whole; once it
  // has doubled, not at its default quarter, whose collections on the
  // page's thread doubled a key's echo there. Collected whole after
  // growing by half with the generational policy's sizes
  // (JSC_useGenerationalGC=0, JSC_smallHeapGrowthFactor=1.5), the web
  // process went up to 660-760 MiB.
  ::setenv("JSC_forceMiniVMMode", "1", 0);
  ::setenv("JSC_miniVMHeapGrowthFactor", "2", 0);
}

bool paints_without_gpu(const GpuFacts& f) {
  if (f.compositing) return false;
  if (f.gl_software) {
    std::string v = trim(*f.gl_software);
    if (!v.empty() && v != "0" && !iequals(v, "false")) return true;
  }
  return !f.render_node;
}

bool webview_paints_without_gpu() {
  GpuFacts f;
  f.compositing = env("WEBKIT_DISABLE_COMPOSITING_MODE");
  f.gl_software = env("LIBGL_ALWAYS_SOFTWARE");
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) f.render_node = true;
  return paints_without_gpu(f);
}

int run_mode(const ModeChoice& choice) {
  switch (choice.mode) {
    case Mode::Mcp: return mode_mcp();
    case Mode::AgentHelp: return mode_agent_help();
    case Mode::Tools: return mode_tools(choice.args);
    case Mode::GatewayKey: return mode_gateway_key(choice.args);
    case Mode::StopOwnDaemon: return mode_stop_own_daemon(choice.args);
    case Mode::Keeper: return mode_keeper(choice.args);
    case Mode::UpdateWatch: return mode_update_watch(choice.args);
  }
  return 2;
}

int app_main(int argc, char** argv, const std::function<int()>& run) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto choice = choose_mode(args)) {
    std::fflush(stdout);
    int status = run_mode(*choice);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  webview_gpu_workaround();
  webview_gc_settings();
  return run();
}

}  // namespace ondrel
