// Program entry: the first argument selects a command-line mode; without one
// the desktop application starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

enum class Mode { Mcp, AgentHelp, Tools, GatewayKey, StopOwnDaemon, Keeper, UpdateWatch };

struct ModeChoice {
  Mode mode;
  // What the mode receives: nothing (empty), the list from the mode word on
  // (tools/call), or the arguments after the mode word.
  std::vector<std::string> args;
};

// argv without the program name. None when the application should start.
std::optional<ModeChoice> choose_mode(const std::vector<std::string>& args);

// The environment the rendering work-around looks at.
struct GpuFacts {
  std::optional<std::string> disable_dmabuf;  // WEBKIT_DISABLE_DMABUF_RENDERER
  std::optional<std::string> wayland_display;
  std::optional<std::string> session_type;   // XDG_SESSION_TYPE
  std::optional<std::string> prime_offload;  // __NV_PRIME_RENDER_OFFLOAD
  bool nvidia_driver = false;                // /proc/driver/nvidia exists
  std::optional<std::string> compositing;    // WEBKIT_DISABLE_COMPOSITING_MODE
  std::optional<std::string> gl_software;    // LIBGL_ALWAYS_SOFTWARE
  bool render_node = false;                  // a /dev/dri/renderD* node exists
};

// True when WEBKIT_DISABLE_DMABUF_RENDERER should be set to "1".
bool needs_dmabuf_workaround(const GpuFacts& f);
// Reads the facts from the process and applies the work-around.
void webview_gpu_workaround();

// How the page's JavaScript heaps collect, for the web process started
// after it: a value the person set in the environment stays.
void webview_gc_settings();
// True when the page should be painted on the processor, without WebKit's
// accelerated compositing: with no graphics card to use, Mesa's software
// rasterizer composited every frame of the whole window on many threads
// (the page's drawing waited for it, and a crash of the web process under
// load was in it). A WEBKIT_DISABLE_COMPOSITING_MODE of the person's own is
// left to WebKit.
bool paints_without_gpu(const GpuFacts& f);
// The same decision, from the process's environment and /dev/dri.
bool webview_paints_without_gpu();

// Runs a mode to its end and answers its status.
int run_mode(const ModeChoice& choice);

// The entry point: a mode's status, or the status of `run`.
int app_main(int argc, char** argv, const std::function<int()>& run);

}  // namespace ondrel
