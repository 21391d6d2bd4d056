// The desktop shell over GTK 3 and WebKitGTK 4.1: windows with their web
// views, the "ondrel" scheme that serves the embedded interface, the bridge
// that carries commands from the page and events back, and the page's
// capability check for the shell's own plug-in commands.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/app_config.hpp"
#include "app_api/app_handle.hpp"
#include "app_api/dispatch.hpp"
#include "base/assets.hpp"
#include "features/updates/update_client.hpp"
#include "shell/commands.hpp"
#include "shell/output_streams.hpp"
#include "shell/page_losses.hpp"
#include "shell/stream_area.hpp"
#include "shell/window_fit.hpp"

namespace ondrel::shell {

// The application's own origin and the scheme that serves it.
inline constexpr const char* kScheme = "ondrel";
inline constexpr const char* kOrigin = "ondrel://app";
// The user message the page's bridge reads its byte streams with, through
// the web process module (stream_extension.cpp): parameters (token, name,
// op) with op "open", "close" or "" to read what has gathered; answered
// (end, bytes), or (end, area id, position, length) for bytes put in the
// shared area (StreamArea), or with kStreamRefused.
inline constexpr const char* kStreamMessage = "ondrel-stream";
inline constexpr const char* kStreamRefused = "ondrel-stream-refused";
struct ShellOptions {
  bool automation = false;         // allow WebDriver to drive the main view
  std::string dev_url;             // debug builds only: load the page from here
  bool paint_without_gpu = false;  // no accelerated compositing (no graphics card)
};

class Shell;

class ShellWindow final : public WindowHandle {
 public:
  ShellWindow(Shell& shell, const WindowConfig& cfg);
  ~ShellWindow() override;

  std::string label() const override { return label_; }
  void show() override;
  void set_ground(uint8_t r, uint8_t g, uint8_t b) override;
  void set_title(const std::string& title) override;
  std::string set_badge(uint32_t count) override;
  void fit_to_monitor() override;
  void focus() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content_manager() const { return ucm_; }
  // True while the top-level page is the application's own.
  bool showing_app_page() const;
  void load(const std::string& url);

 private:
  friend class Shell;
  void build_lost_notice();
  // Fits the window on its monitor once the desktop has framed it.
  void fit_framed();
  void page_lost(WebKitWebProcessTerminationReason reason);

  Shell& shell_;
  std::string label_;
  // Where this window's page takes its stream answers from, made at its
  // first stream and let go when another page loads.
  std::shared_ptr<StreamArea> stream_area_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkWidget* lost_ = nullptr;
  GtkWidget* lost_button_ = nullptr;
  PageLosses losses_;
  FitOnFraming fit_;
};

class Shell final : public AppHandle, public ShellHost {
 public:
  Shell(Dispatcher& dispatcher, const AppContext& ctx, ShellOptions opts);
  ~Shell() override;

  // Creates the configured windows and loads their pages.
  void create_windows();
  // Runs the event loop until quit; answers the exit status.
  int run_loop();

  void emit(std::string_view event, const Json& payload) override;
  void emit_with_receipt(std::string_view event, const Json& payload, std::function<void()> receipt) override;
  bool stream_output(std::string_view stream, std::string_view bytes, std::function<void()> receipt) override;
  void end_output(std::string_view stream, std::function<void()> done) override;
  void post_main(std::function<void()> fn) override;
  WindowHandle* window(std::string_view label) override;
  void quit(int status) override;
  void restart() override;
  std::expected<void, std::string> install_menu(const Menu& menu,
                                                std::function<void(const std::string&)> on_choice) override;

  // The window commands' part (shell/commands.hpp).
  std::string app_version() const override;
  std::string app_name() const override;
  std::string app_identifier() const override;
  std::string window_title(WindowHandle& w) override;
  void set_theme(const std::optional<std::string>& theme) override;
  void start_dragging(WindowHandle& w) override;
  void toggle_maximize(WindowHandle& w) override;
  WindowFacts window_facts(WindowHandle& w) override;
  void open_dialog(WindowHandle& w, const OpenOptions& options, std::shared_ptr<Reply> reply) override;
  void save_dialog(WindowHandle& w, const SaveOptions& options, std::shared_ptr<Reply> reply) override;
  void update(UpdateStep step, std::shared_ptr<Reply> reply) override;

  // An exit request: `status` is set when the application itself asks.
  // The quit guard may hold it; otherwise the exit sequence runs and the
  // event loop ends.
  void request_exit(std::optional<int> status);
  std::function<bool(std::optional<int>)> on_exit_requested;
  std::function<void()> on_exit;

  // Page-load events of every view: (label, finished).
  std::function<void(ShellWindow&, bool finished)> on_page_load;
  // A view's web process ended, before its page is loaded again.
  std::function<void(ShellWindow&)> on_page_lost;
  // Called once for every new web view (the frame guard).
  std::function<void(WebKitWebView*)> on_new_view;

  WebKitWebContext* web_context() const { return web_context_; }
  const AppContext& context() const { return ctx_; }
  const ShellOptions& options() const { return opts_; }
  const std::string& bridge_token() const { return token_; }
  std::string app_origin() const;
  // Whether a page of the view may open `uri` (the page navigation check).
  bool navigation_ok(const char* uri) const;
  bool is_app_uri(const char* uri) const;
  ShellWindow* window_for_content_manager(WebKitUserContentManager* ucm);
  ShellWindow* window_for_view(WebKitWebView* view);

  // Answers a stream message from a view's page; false for other messages.
  bool handle_stream_message(ShellWindow* win, WebKitUserMessage* message);
  // Handles one message from a page's bridge.
  void handle_message(ShellWindow& win, JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  void serve_scheme(WebKitURISchemeRequest* request);
  void finish_asset(WebKitURISchemeRequest* request, std::optional<ResolvedAsset> asset);
  void flush_events();
  GtkWidget* build_menu_item(const MenuEntry& e, ShellWindow& win);

  Dispatcher& dispatcher_;
  AppContext ctx_;
  // The signed-update client, made at the first update call.
  std::unique_ptr<UpdateClient> updater_;
  std::once_flag updater_once_;
  ShellOptions opts_;
  AssetTable assets_;
  // Whether the page wrote GTK's dark-theme preference (see window_theme.hpp).
  bool theme_set_by_page_ = false;
  std::string token_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  int exit_status_ = 0;
  bool exiting_ = false;
  // The program a restart starts once this copy's exit sequence has run.
  std::optional<std::string> restart_program_;
  std::function<void(const std::string&)> on_menu_choice_;
  GtkAccelGroup* accel_ = nullptr;
  GMainLoop* loop_ = nullptr;

  std::mutex events_mu_;
  std::string pending_events_;                           // JSON array elements, comma separated
  std::vector<std::function<void()>> pending_receipts_;  // of those events
  bool flush_scheduled_ = false;

  // Output the page reads through stream messages, not as events.
  OutputStreams streams_;

  // The viewer's frame documents by name, newest last; a few are kept.

  friend class ShellWindow;
};

}  // namespace ondrel::shell
