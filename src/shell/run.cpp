// The application builder: the context on its own thread, the shell, the
// set-up hook, the dispatcher, the page-load safety timer, the event loop.
#include "shell/run.hpp"

#include <pthread.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app/entry.hpp"
#include "app/exit.hpp"
#include "app/registration.hpp"
#include "app/setup.hpp"
#include "app_api/app_config.hpp"
#include "app_api/dispatch.hpp"
#include "base/idle_pages.hpp"
#include "base/log.hpp"
#include "features/managed/managed.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/service.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/first_show.hpp"
#include "shell/frame_guard.hpp"

namespace ondrel {

namespace {

struct ContextJob {
  std::optional<AppContext> result;
  bool failed = false;
};

// Builds the context on a named thread with an 8 MiB stack and waits for it.
AppContext build_app_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t tid;
  if (pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(
          &tid, &attr,
          +[](void* p) -> void* {
            auto* j = static_cast<ContextJob*>(p);
            try {
              j->result = generate_app_context(embedded_asset_table());
            } catch (...) {
              j->failed = true;
            }
            return nullptr;
          },
          &job) != 0) {
    log_line("", "unable to create thread with 8MiB stack");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(tid, "app-context");
  pthread_join(tid, nullptr);
  if (job.failed || !job.result) {
    log_line("shell", "the generated application context failed during its creation");
    std::exit(101);
  }
  return std::move(*job.result);
}

// Every failure of the start's set-up ends it with this line.
int building_failed(const Failure& failure) {
  log_line("", "error while building Ondrel: %s", failure.sentence.c_str());
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  shell::ShellOptions opts;
  for (const auto& a : args)
    if (a == "--automation") opts.automation = true;
  opts.paint_without_gpu = webview_paints_without_gpu();
  if (opts.paint_without_gpu)
    log_line("shell", "no graphics card to draw with: the page is painted without compositing");
#ifdef ONDREL_DEBUG_BUILD
  // A development build takes the page from the development server.
  opts.dev_url = "http://127.0.0.1:1420/";
#endif

  // Painted on the processor, the page needs no buffers shared with a
  // graphics card, and WebKit's look for them (a graphics display opened in
  // this process, 2 MiB at idle) is left out while the windows are made. It
  // reads the variable once; the variable goes again before anything else
  // starts, so the shells and agents the application starts never see it.
  const bool dmabuf_check_skipped = opts.paint_without_gpu && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (dmabuf_check_skipped) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  // Nor does the window: GTK's look for the display's GL visuals (Mesa's
  // renderer loaded into this process, 1 MiB) is left out too; GTK reads
  // the variable while it opens the display.
  const bool gdk_gl_skipped = opts.paint_without_gpu && !std::getenv("GDK_GL");
  if (gdk_gl_skipped) ::setenv("GDK_GL", "disable", 1);

  gtk_init(nullptr, nullptr);
  // GTK takes the person's locale for everything; numbers the application
  // writes (files, exports, texts) keep the point as their decimal mark.
  std::setlocale(LC_NUMERIC, "C");
  if (gdk_gl_skipped) ::unsetenv("GDK_GL");
  // Nothing before this point writes into the data folder, so a context that
  // fails leaves it as it was.
  AppContext ctx = build_app_context_on_thread();
  apply_managed_updates(ctx, managed_info());
  // A second copy gives up here, before the web view's module or anything
  // else of the running copy's data folder is touched.
  auto data = claim_data_folder();
  if (!data) return building_failed(data.error());

  // The terminals' state, held for the whole run and built before the
  // features register: some set the hooks a session's end runs then.
  TerminalService terminals;
  Dispatcher dispatcher;
  register_all_commands(dispatcher, terminals);
  register_folder(dispatcher, "shell", shell::register_commands);
  shell::Shell app(dispatcher, ctx, opts);
  app.on_new_view = [](WebKitWebView* v) { shell::frame_guard(v); };
  ExitContext exit_ctx;
  app.on_page_load = [&exit_ctx](shell::ShellWindow& w, bool finished) {
    if (w.label() != "main" || !finished) return;
    arm_first_show_timer(w, 1500);
    // Once the start's work has settled (the page's boot runs on for about a
    // second after its load), the program's pages it ran through and the
    // heaps' freed pages go back; what the idle program uses comes
    // back from the page cache as it is used.
    static bool released = false;
    if (!std::exchange(released, true))
      g_timeout_add(
          1000,
          +[](gpointer) -> gboolean {
            IdlePagesReleased r = release_start_pages();
            log_line("shell", "start-up pages let go: %zu KiB of the program's", r.program_bytes / 1024);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    // The first session the person starts finds its keeper waiting.
    if (auto state = exit_ctx.state.lock()) keep_spare_keeper(state->terminals);
  };
  app.create_windows();
  if (dmabuf_check_skipped) ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");

  auto setup = app_setup(app, *data, dispatcher, terminals, exit_ctx);
  if (auto* main = app.window("main")) arm_first_show_timer(*main, 5000);
  if (!setup) return building_failed(setup.error());
  // The sessions outlive a lost page: their keepers hold them while the page
  // loads again, and the new page attaches them with their output replayed.
  app.on_page_lost = [&exit_ctx](shell::ShellWindow& w) {
    if (w.label() != "main") return;
    auto state = exit_ctx.state.lock();
    if (!state) return;
    if (size_t n = release_kept_terminals(*state->terminal_service, state->terminals))
      log_line("shell", "%zu kept sessions wait for the page to attach them again", n);
  };
  app.on_exit_requested = [&app](std::optional<int> status) { return quit_guard(app, status); };
  app.on_exit = [&exit_ctx] { run_exit_sequence(exit_ctx); };
  int status = app.run_loop();
  // The exit sequence has run. Tasks still running on other threads are
  // dropped unanswered rather than racing the teardown of the shell.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ondrel
