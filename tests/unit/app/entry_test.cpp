/*
 * Checks how the program picks what to do at start, from its arguments and from facts about the
 * GPU. The first three tests feed tables of inputs to decision functions and compare the answers
 * in-process. The last one runs the built ondrel-workspace through a shell, with a sandbox as its
 * home, and looks at its exit code, output and the files left behind, so that binary has to exist
 * before the test runs.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

using namespace ondrel;

// The first word must match exactly, case included: "MCP", "mcpx" and "keepe" choose nothing, and
// "mcp" in second place is ignored. What the mode receives differs: "tools" and "call" share a
// mode and keep their own word in front, "keeper" gets only what follows it, and "mcp x" passes
// nothing on.
TEST(Entry, FirstArgumentAloneChoosesTheMode) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<Mode> mode;
    V received;
  } cases[] = {
      {{}, std::nullopt, {}},
      {{"mcp"}, Mode::Mcp, {}},
      {{"mcp", "x"}, Mode::Mcp, {}},
      {{"agent-help"}, Mode::AgentHelp, {}},
      {{"tools", "a"}, Mode::Tools, {"tools", "a"}},
      {{"call", "t", "{}"}, Mode::Tools, {"call", "t", "{}"}},
      {{"gateway-key", "q"}, Mode::GatewayKey, {"q"}},
      {{"stop-own-daemon"}, Mode::StopOwnDaemon, {}},
      {{"keeper", "--sock", "p"}, Mode::Keeper, {"--sock", "p"}},
      {{"update-watch", "1"}, Mode::UpdateWatch, {"1"}},
      {{"MCP"}, std::nullopt, {}},
      {{"--mcp"}, std::nullopt, {}},
      {{"mcpx"}, std::nullopt, {}},
      {{"keepe"}, std::nullopt, {}},
      {{"--automation", "mcp"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = choose_mode(c.args);
    // Stops the test on a mismatch, so c.mode is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.mode.has_value()) << (c.args.empty() ? "<none>" : c.args[0]);
    if (got) {
      EXPECT_EQ(got->mode, *c.mode);
      EXPECT_EQ(got->args, c.received);
    }
  }
}

// The workaround needs both a Wayland session and a sign of NVIDIA, either the driver or prime
// offload. An empty wayland_display does not count as Wayland, the session type is compared
// without case, and " 1\n" is read as 1. A disable_dmabuf that is already set, even to "0", turns
// the decision off.
TEST(Entry, DmabufWorkaroundDecision) {
  auto s = [](const char* v) { return std::optional<std::string>(v); };
  struct Case {
    GpuFacts f;
    bool set;
  } cases[] = {
      {{.disable_dmabuf = s("0"), .wayland_display = s("w"), .nvidia_driver = true}, false},
      {{.wayland_display = s("wayland-0"), .nvidia_driver = true}, true},
      {{.session_type = s("WayLand"), .nvidia_driver = true}, true},
      {{.wayland_display = s("wayland-0"), .nvidia_driver = false}, false},
      {{.wayland_display = s("wayland-0"), .prime_offload = s(" 1\n")}, true},
      {{.session_type = s("x11"), .nvidia_driver = true}, false},
      {{.wayland_display = s(""), .session_type = s("x11"), .nvidia_driver = true}, false},
      {{.prime_offload = s("0")}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(needs_dmabuf_workaround(cases[i].f), cases[i].set) << i;
}

// A compositing value of either kind ends the decision with false. Without one, a missing render
// node or a gl_software that is switched on gives true; "0", "FALSE" and an empty string count as
// off.
TEST(Entry, PaintingWithoutGpuDecision) {
  auto s = [](const char* v) { return std::optional<std::string>(v); };
  struct Case {
    GpuFacts f;
    bool without;
  } cases[] = {
      {{.render_node = true}, false},
      {{.render_node = false}, true},
      // The person's own choice is WebKit's, whatever it is.
      {{.compositing = s("0"), .render_node = false}, false},
      {{.compositing = s("1"), .gl_software = s("1")}, false},
      {{.gl_software = s(" 1\n"), .render_node = true}, true},
      {{.gl_software = s("true"), .render_node = true}, true},
      {{.gl_software = s("0"), .render_node = true}, false},
      {{.gl_software = s("FALSE"), .render_node = true}, false},
      {{.gl_software = s(""), .render_node = true}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(paints_without_gpu(cases[i].f), cases[i].without) << i;
}

// A mode runs without a display and never builds the application: nothing
// is created in the data folder.
TEST(Entry, ModesWithoutWhatTheyNeedExitTwo) {
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      // The watcher needs the data folder and the application to watch.
      {"update-watch 1", ""},
  };
  for (const auto& c : cases) {
    ondrel::testing::Sandbox sb;
    const std::string home = sb.root.string();
    // Standard error is joined to the output, so the empty text expected below means silence on
    // both streams.
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home + " XDG_DATA_HOME=" + home + "/data " +
                      std::string(ONDREL_TEST_BINARY_DIR) + "/ondrel-workspace " + c.args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    // pclose returns a wait status, not the exit code itself. A binary that cannot be found makes
    // env exit with 127, which fails here too.
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
    EXPECT_FALSE(std::filesystem::exists(home + "/data/com.ondrel.workspace")) << c.args;
  }
}
