#include "shell/desktop_shell.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ranges>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "features/page_nav/navigation.hpp"
#include "features/updates/update_guard.hpp"
#include "shell/acl.hpp"
#include "shell/bridge_message.hpp"
#include "shell/file_drops.hpp"
#include "shell/media_scheme.hpp"
#include "shell/stream_module.hpp"
#include "shell/window_fit.hpp"
#include "shell/window_theme.hpp"

namespace ondrel::shell {

namespace {

// The page's bridge, installed in the top frame of every page before its own
// scripts. The token never leaves the closure: the script keeps its own
// JSON.stringify and postMessage, taken before any page script could replace
// them, and no function a page can reach is handed the token or an object
// holding it (a page's Object.prototype.toJSON included), so the message is
// put together as text. Frames other than the top one do not get the script,
// and the core refuses messages without the token.
constexpr const char* kBridgeScript = R"JS((() => {
  const token = "@TOKEN@";
  const streamSend = window.__ondrel_stream_send;
  delete window.__ondrel_stream_send;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ondrel;
  if (!handler || window.top !== window) return;
  const stringify = JSON.stringify;
  const send = handler.postMessage.bind(handler);
  const head = '{"t":"' + token + '","c":';
  const listeners = new Map();
  let nextListener = 1;
  // A command's refusal: `message` is the sentence (also what String() of
  // it gives), `code` what the page branches on ("" when it has none).
  class CommandError extends Error {
    constructor(message, code) { super(message); this.name = "CommandError"; this.code = code; }
    toString() { return this.message; }
  }
  const post = (cmd, args) => {
    const isBytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const a = isBytes ? "null" : stringify(args === undefined ? {} : args);
    const msg = head + stringify(String(cmd)) + ',"a":' + (a === undefined ? "null" : a) + ',"b":' + isBytes + "}";
    return send(msg).then((r) => {
      if (typeof r === "string" && r.charCodeAt(0) === 111) return JSON.parse(r.slice(1));
      if (typeof r === "string" && r.charCodeAt(0) === 101) {
        const f = JSON.parse(r.slice(1));
        throw new CommandError(String(f.message), String(f.code || ""));
      }
      throw (typeof r === "string" ? r.slice(1) : String(r));
    });
  };
  const listen = (event, cb) => {
    const id = nextListener++;
    let set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    set.set(id, cb);
    const off = () => { const s = listeners.get(event); if (s) { s.delete(id); if (!s.size) listeners.delete(event); } };
    return Promise.resolve(off);
  };
  // An event the core wants a receipt for comes with a third element; the
  // answer settles once the promises its listeners answered have settled.
  const deliver = (batch) => {
    const holds = [];
    for (const [event, payload, receipt] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const cb of [...set.values()]) {
        try {
          const r = cb(payload, { event });
          if (receipt && r && typeof r.then === "function") holds.push(Promise.resolve(r).catch(() => null));
        } catch (e) { console.error("event handler for " + event + " failed", e); }
      }
    }
    return holds.length ? Promise.all(holds).then(() => null) : null;
  };
  // Byte streams (a terminal's output) come as whole binary answers to user
  // messages, through a function the shell's web process module gives this
  // page alone; the token goes along, so only this page's bridge can open
  // or read them.
  const stream = (name, op) => new Promise((resolve, reject) => {
    const refused = () => reject(new Error("The stream " + String(name) + " is not available."));
    if (typeof streamSend !== "function") { refused(); return; }
    streamSend(token, String(name), op ? String(op) : "", (bytes, end) => resolve({ bytes, end: !!end }), refused);
  });
  const api = Object.freeze({ invoke: (cmd, args) => post(cmd, args), listen, stream });
  Object.defineProperty(window, "__ondrel_ipc", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__ondrel_ipc_deliver", { value: deliver, writable: false, configurable: false, enumerable: false });
})();)JS";

// Every page loses the browser's WebRTC constructors.
constexpr const char* kNoWebRtcScript = R"JS((() => {
  for (const name of ["RTCPeerConnection", "webkitRTCPeerConnection", "RTCDataChannel", "RTCIceTransport",
      "RTCSctpTransport", "RTCDtlsTransport", "RTCRtpSender", "RTCRtpReceiver", "RTCRtpTransceiver"]) {
    try { delete window[name]; } catch (e) {}
    try {
      Object.defineProperty(window, name, { value: undefined, writable: false, enumerable: false, configurable: false });
    } catch (e) {}
  }
})();)JS";

std::string random_token() {
  unsigned char buf[16];
  randombytes_buf(buf, sizeof buf);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, buf, sizeof buf);
  return hex;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  auto* c = static_cast<MainCall*>(data);
  c->fn();
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

// The receipts of one batch of events, called once every page that got the
// batch has answered (or failed to: a page that went away answers too).
struct BatchReceipts {
  std::vector<std::function<void()>> receipts;
  size_t pages = 0;
};

void batch_answered(GObject* view, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err))
    g_object_unref(v);
  if (err) g_error_free(err);
  auto* batch = static_cast<BatchReceipts*>(data);
  if (--batch->pages > 0) return;
  for (auto& r : batch->receipts) r();
  delete batch;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The native file chooser of the page's open dialog: one path, a list of
// paths when several may be chosen, or null when the person cancels.
struct OpenDialog {
  GtkFileChooserNative* chooser;
  bool multiple;
  std::shared_ptr<Reply> reply;
};

void open_dialog_answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<OpenDialog*>(data);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (d->multiple) answer = std::move(paths);
    else if (!paths.empty()) answer = paths[0];
  }
  d->reply->settle(answer);
  g_object_unref(d->chooser);
  delete d;
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& one : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    if (one.name) gtk_file_filter_set_name(filter, one.name->c_str());
    for (const auto& ext : one.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void open_dialog(GtkWindow* parent, const OpenOptions& opts, std::shared_ptr<Reply> reply) {
  std::string title = opts.title.value_or("");
  auto* d = new OpenDialog{nullptr, opts.multiple, std::move(reply)};
  d->chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent,
      opts.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d->chooser), d->multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d->chooser), TRUE);
  // It opens in the folder the page names, else in the home folder rather
  // than the list of recent files, where a typed path is not taken.
  std::string folder_text = opts.default_path.value_or(g_get_home_dir());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d->chooser), folder_text.c_str());
  add_filters(GTK_FILE_CHOOSER(d->chooser), opts.filters);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser), TRUE);
  g_signal_connect(d->chooser, "response", G_CALLBACK(open_dialog_answered), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->chooser));
}

// The native save dialog: the chosen path, or null when the person cancels.
// Options: title, defaultPath (a file name, or a path whose folder it opens
// in) and filters ([{name, extensions}]).
void save_dialog(GtkWindow* parent, const SaveOptions& opts, std::shared_ptr<Reply> reply) {
  std::string title = opts.title.value_or("");
  auto* d = new OpenDialog{nullptr, false, std::move(reply)};
  d->chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                           GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->chooser);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string start = opts.default_path.value_or("");
  std::string name = start;
  std::string folder = g_get_home_dir();
  if (auto slash = start.rfind('/'); slash != std::string::npos) {
    name = start.substr(slash + 1);
    if (slash > 0) folder = start.substr(0, slash);
  }
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  add_filters(chooser, opts.filters);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser), TRUE);
  g_signal_connect(d->chooser, "response", G_CALLBACK(open_dialog_answered), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->chooser));
}

}  // namespace

// ------------------------------------------------------------------ window

ShellWindow::ShellWindow(Shell& shell, const WindowConfig& cfg) : shell_(shell), label_(cfg.label) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, cfg.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(cfg.min_width);
  hints.min_height = static_cast<int>(cfg.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(GTK_WIDGET(window_), label_.c_str());

  auto icon = shell.context().window_icon;
  if (icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
    GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(window_, pix);
    g_object_unref(pix);
    g_bytes_unref(bytes);
  }

  ucm_ = webkit_user_content_manager_new();
  std::string bridge = replace_all(replace_all(kBridgeScript, "@TOKEN@", shell.bridge_token()), "@ORIGIN@", kOrigin);
  WebKitUserScript* s1 = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* s2 = webkit_user_script_new(kNoWebRtcScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, s1);
  webkit_user_content_manager_add_script(ucm_, s2);
  webkit_user_script_unref(s1);
  webkit_user_script_unref(s2);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "ondrel", nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received::ondrel",
                   G_CALLBACK(+[](WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* shell = static_cast<Shell*>(data);
                     if (auto* win = shell->window_for_content_manager(m)) shell->handle_message(*win, value, reply);
                     else webkit_script_message_reply_return_error_message(reply, "unknown page");
                     return TRUE;
                   }),
                   &shell);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings,
#ifdef ONDREL_DEBUG_BUILD
                                              TRUE
#else
                                              FALSE
#endif
  );
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (g_getenv("ONDREL_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Without a graphics card the page is painted on the processor, and it
  // gets no WebGL: emulated there, it draws slower than the page's own way
  // (terminals then draw with xterm.js's DOM renderer; bench/terminal.py).
  if (shell.options().paint_without_gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context(), "user-content-manager",
                                       ucm_, "settings", settings, "is-controlled-by-automation",
                                       shell.options().automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  GdkRGBA bg{cfg.background[0] / 255.0, cfg.background[1] / 255.0, cfg.background[2] / 255.0,
             cfg.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  set_ground(cfg.background[0], cfg.background[1], cfg.background[2]);

  // Navigation away from the application and new windows are refused; links
  // to the outside are opened by the interface through its own commands.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                       WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                       const char* uri = webkit_uri_request_get_uri(req);
                       if (!self->shell_.navigation_ok(uri)) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                     }
                     return FALSE;
                   }),
                   this);
  // The page may show desktop notices; every other permission (camera,
  // microphone, location, …) is refused.
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* req, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req) && self->showing_app_page())
                       webkit_permission_request_allow(req);
                     else webkit_permission_request_deny(req);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
                     // A page that goes away reads no more: its streams must
                     // not hold their producers.
                     if (ev == WEBKIT_LOAD_STARTED) {
                       self->shell_.streams_.close_all();
                       self->stream_area_.reset();
                     }
                     if (self->shell_.on_page_load) self->shell_.on_page_load(*self, ev == WEBKIT_LOAD_FINISHED);
                   }),
                   this);
  g_signal_connect(view_, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     return self->shell_.handle_stream_message(self, message);
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<ShellWindow*>(data)->page_lost(reason);
                   }),
                   this);
  install_file_drops(GTK_WIDGET(view_), [this](const Json& drop) { shell_.emit_json(events::file_drop, drop); });
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     self->shell_.request_exit(std::nullopt);
                     return TRUE;
                   }),
                   this);

  // The main window's fit waits for the frame the desktop puts around it.
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     if (self->fit_.framed()) self->fit_framed();
                     return FALSE;
                   }),
                   this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  build_lost_notice();
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(box_);
  gtk_widget_realize(GTK_WIDGET(window_));
  if (shell.on_new_view) shell.on_new_view(view_);
  if (cfg.visible) gtk_widget_show(GTK_WIDGET(window_));
}

ShellWindow::~ShellWindow() {
  if (css_) g_object_unref(css_);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (ucm_) g_object_unref(ucm_);
}

void ShellWindow::show() {
  if (!on_main_thread()) {
    shell_.post_main([this] { show(); });
    return;
  }
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void ShellWindow::focus() {
  if (!on_main_thread()) {
    shell_.post_main([this] { focus(); });
    return;
  }
  gtk_window_present(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void ShellWindow::fit_to_monitor() {
  if (!on_main_thread()) {
    shell_.post_main([this] { fit_to_monitor(); });
    return;
  }
  if (fit_.ask()) fit_framed();
}

void ShellWindow::fit_framed() {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!display || !gw) return;
  GdkMonitor* mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(mon, &area);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  if (w <= 0 || h <= 0) return;
  // The frame and title bar the desktop put around the window.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  const int outer_w = w + std::max(0, frame.width - gdk_window_get_width(gw));
  const int outer_h = h + std::max(0, frame.height - gdk_window_get_height(gw));
  auto u = [](int v) { return static_cast<uint32_t>(std::max(0, v)); };
  const PixelSize monitor{u(area.width), u(area.height)}, inner{u(w), u(h)}, outer{u(outer_w), u(outer_h)};
  auto fitted = fitted_inner_size(monitor, inner, outer);
  if (!fitted) return;
  gtk_window_resize(window_, static_cast<int>(fitted->width), static_cast<int>(fitted->height));
  const PixelSize at = centred_offset(monitor, frame_size(inner, outer), *fitted);
  gtk_window_move(window_, area.x + static_cast<int>(at.width), area.y + static_cast<int>(at.height));
}

void ShellWindow::set_ground(uint8_t r, uint8_t g, uint8_t b) {
  if (!on_main_thread()) {
    shell_.post_main([this, r, g, b] { set_ground(r, g, b); });
    return;
  }
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", r, g, b);
  gtk_css_provider_load_from_data(css_, css, -1, nullptr);
  GdkRGBA c{r / 255.0, g / 255.0, b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &c);
}

void ShellWindow::set_title(const std::string& title) {
  if (!on_main_thread()) {
    shell_.post_main([this, title] { set_title(title); });
    return;
  }
  gtk_window_set_title(window_, title.c_str());
}

std::string ShellWindow::set_badge(uint32_t count) {
  // The launcher badge goes through the desktop's launcher entry API over
  // D-Bus (com.canonical.Unity.LauncherEntry) where a desktop listens.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return {};  // no session bus: no launcher to show a badge
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count != 0));
  std::string app_uri = "application://" + std::string(kPackageName) + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, "/com/ondrel/workspace", "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), &err);
  g_object_unref(bus);
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    return msg;
  }
  return {};
}

namespace {

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on request";
  }
  return "for a reason WebKit did not name";
}

}  // namespace

// Shown in place of the view when the page was lost too often to reload it
// by itself; its button reloads the page.
void ShellWindow::build_lost_notice() {
  lost_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(lost_, "page-lost");
  gtk_widget_set_halign(lost_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(lost_, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new("The window's page stopped unexpectedly.");
  GtkWidget* button = gtk_button_new_with_label("Reload");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(lost_), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(lost_), button, FALSE, FALSE, 0);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     log_line("shell", "reloading the page on request");
                     self->losses_.clear();
                     gtk_widget_hide(self->lost_);
                     gtk_widget_show(GTK_WIDGET(self->view_));
                     webkit_web_view_reload(self->view_);
                   }),
                   this);
  gtk_box_pack_end(GTK_BOX(box_), lost_, TRUE, TRUE, 0);
  gtk_widget_show(label);
  gtk_widget_show(button);
  lost_button_ = button;
}

// The sessions live in the core and their keepers, not in the page: a page
// loaded again finds them and attaches their terminals as after a restart.
void ShellWindow::page_lost(WebKitWebProcessTerminationReason reason) {
  const char* why = termination_reason(reason);
  if (shell_.on_page_lost) shell_.on_page_lost(*this);
  if (losses_.reload_after_loss(PageLosses::Clock::now())) {
    log_line("shell", "the page's process ended (%s); reloading", why);
    webkit_web_view_reload(view_);
    return;
  }
  log_line("shell", "the page's process ended (%s), again and again in a short time; not reloading it", why);
  gtk_widget_hide(GTK_WIDGET(view_));
  gtk_widget_show(lost_);
  gtk_widget_grab_focus(lost_button_);
}

bool ShellWindow::showing_app_page() const { return shell_.is_app_uri(webkit_web_view_get_uri(view_)); }

void ShellWindow::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

// ------------------------------------------------------------------ shell

Shell::Shell(Dispatcher& dispatcher, const AppContext& ctx, ShellOptions opts)
    : dispatcher_(dispatcher), ctx_(ctx), opts_(std::move(opts)), assets_(ctx.assets), token_(random_token()) {
  // Asks that wait for more wait on the main loop's timers.
  streams_.set_timer([](std::chrono::milliseconds after, std::function<void()> fn) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(1, after.count())),
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  });
#ifndef ONDREL_DEBUG_BUILD
  opts_.dev_url.clear();  // a release build only ever loads its own assets
#endif
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      +[](WebKitURISchemeRequest* req, gpointer data) { static_cast<Shell*>(data)->serve_scheme(req); }, this, nullptr);
  register_media_scheme(web_context_);
  // The web process module that carries the page's byte streams. Without it
  // the page still gets a terminal's output, as events.
  std::error_code exe_error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  auto module = exe_error ? std::expected<std::filesystem::path, Failure>(std::unexpected(
                                Failure(ErrorCode::not_installed, "the program's own path is not known")))
                          : stream_module_folder(exe, app_data_dir());
  if (module) {
    const std::string dir = module->string();
    g_signal_connect(web_context_, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       webkit_web_context_set_web_extensions_initialization_user_data(
                           c, g_variant_new_string(self->app_origin().c_str()));
                     }),
                     this);
    webkit_web_context_set_web_extensions_directory(web_context_, dir.c_str());
  } else if (module.error().code == ErrorCode::not_installed) {
    log_line("shell", "%s not found beside the program; terminal output comes as events", kStreamExtensionFile);
  } else {
    log_line("shell", "%s is not loaded (%s); terminal output comes as events", kStreamExtensionFile,
             module.error().sentence.c_str());
  }
  {
    // Notices from the application's own page are allowed from the start.
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri((std::string(kOrigin) + "/").c_str());
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(web_context_, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
  }
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Ondrel");
                       webkit_application_info_set_version(info, 0, 5, 2);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* self = static_cast<Shell*>(d);
                                          if (self->windows_.empty()) return nullptr;
                                          return self->windows_.front()->view();
                                        }),
                                        data);
                     }),
                     this);
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The desktop ending the session (or a terminal's Ctrl+C) is a quit like
  // any other: it goes through the quit guard and the exit sequence.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer d) -> gboolean {
          static_cast<Shell*>(d)->request_exit(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this);
}

Shell::~Shell() {
  windows_.clear();
  if (accel_) g_object_unref(accel_);
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

std::string Shell::app_origin() const {
  if (!opts_.dev_url.empty()) {
    std::string o = opts_.dev_url;
    auto scheme_end = o.find("://");
    auto path = o.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return path == std::string::npos ? o : o.substr(0, path);
  }
  return kOrigin;
}

bool Shell::navigation_ok(const char* uri) const {
  if (!uri) return false;
  // A development build serves the interface from its dev server's origin.
  if (!opts_.dev_url.empty()) return page_nav::navigation_allowed(uri, app_origin());
  return page_nav::navigation_allowed(uri);
}

bool Shell::is_app_uri(const char* uri) const {
  if (!uri) return false;
  std::string origin = app_origin();
  size_t n = origin.size();
  return std::strncmp(uri, origin.c_str(), n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

void Shell::create_windows() {
  const WindowConfig& cfg = ctx_.config.main_window;
  windows_.push_back(std::make_unique<ShellWindow>(*this, cfg));
  std::string url = opts_.dev_url.empty() ? std::string(kOrigin) + "/" + cfg.url : opts_.dev_url;
  windows_.back()->load(url);
}

ShellWindow* Shell::window_for_content_manager(WebKitUserContentManager* ucm) {
  for (auto& w : windows_)
    if (w->content_manager() == ucm) return w.get();
  return nullptr;
}

ShellWindow* Shell::window_for_view(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view() == view) return w.get();
  return nullptr;
}

WindowHandle* Shell::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

int Shell::run_loop() {
  g_main_loop_run(loop_);
  return exit_status_;
}

void Shell::quit(int status) {
  post_main([this, status] { request_exit(status); });
}

void Shell::request_exit(std::optional<int> status) {
  if (exiting_) return;
  if (on_exit_requested && on_exit_requested(status)) return;
  exiting_ = true;
  exit_status_ = status.value_or(0);
  if (on_exit) on_exit();
  // The new copy starts only now: the exit sequence (language servers, the
  // own service) can outlast its wait for the single-instance lock.
  if (restart_program_) {
    gchar* argv[] = {restart_program_->data(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      log_line("shell", "restart failed: %s", err->message);
      g_error_free(err);
    }
  }
  g_main_loop_quit(loop_);
}

GtkWidget* Shell::build_menu_item(const MenuEntry& e, ShellWindow& win) {
  if (e.kind == MenuKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* mi = gtk_menu_item_new_with_mnemonic(e.title.c_str());
  gtk_widget_set_sensitive(mi, e.enabled);
  if (e.kind == MenuKind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    for (const auto& c : e.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_menu_item(c, win));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
    return mi;
  }
  if (!e.accelerator.empty()) {
    std::string accel = e.accelerator;
    for (const char* prefix : {"CmdOrCtrl+", "CommandOrControl+", "Ctrl+"})
      if (accel.starts_with(prefix)) accel = "<Control>" + accel.substr(std::strlen(prefix));
    if (accel.ends_with(",")) accel = accel.substr(0, accel.size() - 1) + "comma";
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    if (key) gtk_widget_add_accelerator(mi, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
  }
  struct Choice {
    Shell* shell;
    ShellWindow* win;
    MenuEntry entry;
  };
  auto* choice = new Choice{this, &win, e};
  g_signal_connect_data(
      mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
        auto* c = static_cast<Choice*>(d);
        GtkWindow* gw = c->win->gtk_window();
        WebKitWebView* v = c->win->view();
        switch (c->entry.predefined) {
          case Predefined::None:
            if (c->shell->on_menu_choice_) c->shell->on_menu_choice_(c->entry.id);
            break;
          case Predefined::About: {
            GtkWidget* about = gtk_about_dialog_new();
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), c->entry.about_name.c_str());
            gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), c->entry.about_version.c_str());
            gtk_window_set_transient_for(GTK_WINDOW(about), gw);
            gtk_dialog_run(GTK_DIALOG(about));
            gtk_widget_destroy(about);
            break;
          }
          case Predefined::Hide: gtk_window_iconify(gw); break;
          case Predefined::Quit:
          case Predefined::CloseWindow: c->shell->request_exit(std::nullopt); break;
          case Predefined::Minimize: gtk_window_iconify(gw); break;
          case Predefined::Maximize:
            if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
            else gtk_window_maximize(gw);
            break;
          case Predefined::Fullscreen: {
            GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(gw));
            if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(gw);
            else gtk_window_fullscreen(gw);
            break;
          }
          case Predefined::Undo: webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_UNDO); break;
          case Predefined::Redo: webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_REDO); break;
          case Predefined::Cut: webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_CUT); break;
          case Predefined::Copy: webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_COPY); break;
          case Predefined::Paste: webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_PASTE); break;
          case Predefined::SelectAll:
            webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        }
      }),
      choice, +[](gpointer d, GClosure*) { delete static_cast<Choice*>(d); }, GConnectFlags{});
  return mi;
}

std::expected<void, std::string> Shell::install_menu(const Menu& menu,
                                                     std::function<void(const std::string&)> on_choice) {
  on_menu_choice_ = std::move(on_choice);
  for (auto& w : windows_) {
    if (w->menubar_) gtk_widget_destroy(w->menubar_);
    if (!accel_) {
      accel_ = gtk_accel_group_new();
      gtk_window_add_accel_group(w->gtk_window(), accel_);
    }
    w->menubar_ = gtk_menu_bar_new();
    for (const auto& top : menu) gtk_menu_shell_append(GTK_MENU_SHELL(w->menubar_), build_menu_item(top, *w));
    gtk_box_pack_start(GTK_BOX(w->box_), w->menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(w->menubar_);
  }
  return {};
}

void Shell::restart() {
  post_main([this] {
    // This copy ends even when the new one cannot be started.
    if (auto program = restart_program(); program && !exiting_) restart_program_ = program->string();
    quit(0);
  });
}

void Shell::post_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)}, free_main_call);
}

bool Shell::stream_output(std::string_view stream, std::string_view bytes, std::function<void()> receipt) {
  return streams_.push(stream, bytes, std::move(receipt));
}

void Shell::end_output(std::string_view stream, std::function<void()> done) { streams_.end(stream, std::move(done)); }

void Shell::emit(std::string_view event, const Json& payload) { emit_with_receipt(event, payload, {}); }

void Shell::emit_with_receipt(std::string_view event, const Json& payload, std::function<void()> receipt) {
  std::string item = "[" + json::dump(Json(std::string(event))) + "," + json::dump(payload) + (receipt ? ",1]" : "]");
  bool schedule = false;
  {
    std::lock_guard lk(events_mu_);
    if (!pending_events_.empty()) pending_events_ += ',';
    pending_events_ += item;
    if (receipt) pending_receipts_.push_back(std::move(receipt));
    if (!flush_scheduled_) flush_scheduled_ = schedule = true;
  }
  if (schedule)
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call, new MainCall{[this] { flush_events(); }},
                               free_main_call);
}

void Shell::flush_events() {
  std::string batch;
  auto receipts = std::make_unique<BatchReceipts>();
  {
    std::lock_guard lk(events_mu_);
    batch.swap(pending_events_);
    receipts->receipts.swap(pending_receipts_);
    flush_scheduled_ = false;
  }
  if (batch.empty()) return;
  // Called as a function so that the answer waits for the promise the
  // delivery answers: the receipts follow the pages' pace.
  std::string js = "return window.__ondrel_ipc_deliver ? window.__ondrel_ipc_deliver([" + batch + "]) : null;";
  std::vector<WebKitWebView*> pages;
  for (auto& w : windows_)
    if (w->showing_app_page()) pages.push_back(w->view());
  BatchReceipts* answered = nullptr;
  if (!receipts->receipts.empty()) {
    if (pages.empty()) {
      for (auto& r : receipts->receipts) r();
      return;
    }
    receipts->pages = pages.size();
    answered = receipts.release();
  }
  for (auto* view : pages)
    webkit_web_view_call_async_javascript_function(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                                   nullptr, nullptr, answered ? batch_answered : nullptr, answered);
}

// ------------------------------------------------------------------ bridge

void Shell::handle_message(ShellWindow& win, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the top-level page of the application's own origin may call.
  if (!win.showing_app_page() || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, std::string(kNotThePage).c_str());
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto message = read_bridge_message(text ? text : "", token_);
  g_free(text);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }

  JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto sink = [this, jsc, reply](bool ok, std::string text, ErrorCode code) {
    auto deliver = [jsc, reply, ok, code, text = std::move(text)] {
      std::string wire = ok ? "o" + text : "e" + bridge_failure(text, code);
      JSCValue* v = jsc_value_new_string(jsc, wire.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    };
    post_main(std::move(deliver));
  };

  Call call;
  call.name = std::move(message->command);
  call.body = std::move(message->body);
  call.app = this;
  call.window = &win;
  call.reply = std::make_shared<Reply>(std::move(sink));

  // The window's own commands are allowed by the window's capability first.
  bool window_command = call.name.starts_with("plugin:");
  if (window_command && !acl_allows(call.name, win.label(), win.showing_app_page())) {
    call.reply->settle(std::unexpected(acl_refusal(call.name)));
    return;
  }
  auto reply_slot = call.reply;
  std::string name = call.name;
  if (!dispatcher_.dispatch(std::move(call)))
    reply_slot->settle(std::unexpected(window_command ? not_available(name) : unknown_command(name)));
}

// ------------------------------------------------------------------ window commands

std::string Shell::app_version() const { return ctx_.config.version; }
std::string Shell::app_name() const { return ctx_.config.product_name; }
std::string Shell::app_identifier() const { return ctx_.config.identifier; }

std::string Shell::window_title(WindowHandle& w) {
  const char* t = gtk_window_get_title(static_cast<ShellWindow&>(w).gtk_window());
  return t ? t : "";
}

void Shell::set_theme(const std::optional<std::string>& theme) {
  GtkSettings* s = gtk_settings_get_default();
  std::optional<bool> dark;
  if (theme) dark = *theme == "dark";
  gboolean current = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &current, nullptr);
  switch (theme_step(dark, current != FALSE, theme_set_by_page_)) {
    case ThemeStep::Keep: break;
    case ThemeStep::Set:
      g_object_set(s, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
      theme_set_by_page_ = true;
      break;
    case ThemeStep::Reset:
      gtk_settings_reset_property(s, "gtk-application-prefer-dark-theme");
      theme_set_by_page_ = false;
      break;
  }
}

void Shell::start_dragging(WindowHandle& w) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(static_cast<ShellWindow&>(w).gtk_window(), 1, x, y, GDK_CURRENT_TIME);
}

void Shell::toggle_maximize(WindowHandle& w) {
  GtkWindow* gw = static_cast<ShellWindow&>(w).gtk_window();
  if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
  else gtk_window_maximize(gw);
}

WindowFacts Shell::window_facts(WindowHandle& w) {
  GtkWindow* gw = static_cast<ShellWindow&>(w).gtk_window();
  WindowFacts f;
  f.maximized = gtk_window_is_maximized(gw);
  f.focused = gtk_window_has_toplevel_focus(gw);
  f.visible = gtk_widget_get_visible(GTK_WIDGET(gw));
  f.scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
  int width = 0, height = 0;
  gtk_window_get_size(gw, &width, &height);
  f.size = {width * f.scale, height * f.scale};
  return f;
}

void Shell::open_dialog(WindowHandle& w, const OpenOptions& options, std::shared_ptr<Reply> reply) {
  shell::open_dialog(static_cast<ShellWindow&>(w).gtk_window(), options, std::move(reply));
}

void Shell::save_dialog(WindowHandle& w, const SaveOptions& options, std::shared_ptr<Reply> reply) {
  shell::save_dialog(static_cast<ShellWindow&>(w).gtk_window(), options, std::move(reply));
}

void Shell::update(UpdateStep step, std::shared_ptr<Reply> reply) {
  std::call_once(updater_once_, [this] {
    std::vector<std::string> endpoints;
    std::string pubkey;
    const Json& plugins = ctx_.config.plugins;
    if (plugins.is_object() && plugins.contains("updater") && plugins["updater"].is_object()) {
      const Json& u = plugins["updater"];
      if (auto it = u.find("endpoints"); it != u.end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_string()) endpoints.push_back(e.get<std::string>());
      if (auto it = u.find("pubkey"); it != u.end() && it->is_string()) pubkey = it->get<std::string>();
    }
    updater_ = std::make_unique<UpdateClient>(std::move(endpoints), std::move(pubkey), ctx_.config.version,
                                              app_data_dir() / "update" / "download");
  });
  // Feeds and packages come over the network: never on the main thread.
  UpdateClient* client = updater_.get();
  (void)start_named_thread("updater", [client, step, reply = std::move(reply)] {
    auto done = [&](const std::expected<void, Failure>& r) {
      reply->settle(r ? Answer(Json(nullptr)) : Answer(std::unexpected(r.error())));
    };
    switch (step) {
      case UpdateStep::check: {
        auto r = client->check();
        reply->settle(r ? Answer(*r) : Answer(std::unexpected(r.error())));
        break;
      }
      case UpdateStep::download: done(client->download()); break;
      case UpdateStep::install: done(client->install(appimage_path())); break;
      case UpdateStep::download_and_install: {
        auto r = client->download();
        done(r ? client->install(appimage_path()) : r);
        break;
      }
    }
  });
}

// ------------------------------------------------------------------ scheme

void Shell::serve_scheme(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the shell's own windows are served.
  if (!window_for_view(view)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The page's script is megabytes once decompressed: that work runs off
  // the main thread, which meanwhile answers the page's first calls (the
  // one that shows the window among them). The thread has its own copy of
  // the table (it points into the program's data), so a quit while it
  // decodes leaves it nothing freed to read.
  g_object_ref(request);
  auto decode = [this, request, table = assets_, p = std::string(path ? path : "")] {
    post_main([this, request, asset = table.resolve(p)]() mutable {
      finish_asset(request, std::move(asset));
      g_object_unref(request);
    });
  };
  if (auto started = start_named_thread("page-asset", decode); !started) {
    finish_asset(request, assets_.resolve(path ? path : ""));
    g_object_unref(request);
  }
}

void Shell::finish_asset(WebKitURISchemeRequest* request, std::optional<ResolvedAsset> asset) {
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                     static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin().c_str());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace ondrel::shell

namespace ondrel::shell {

namespace {

// The answer to a stream message: whether these are the last bytes, and the
// bytes, handed to WebKit without a copy.
WebKitUserMessage* stream_answer(std::string bytes, bool end) {
  auto* body = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GVariant* data = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, gbytes, TRUE);
  g_bytes_unref(gbytes);
  return webkit_user_message_new(kStreamMessage, g_variant_new("(b@ay)", end, data));
}

// The ring the page's answers go through: 8 MiB holds the 1 MiB answers of
// several streams a page has not copied out yet.
constexpr uint64_t kStreamAreaSize = 8u << 20;

// A flood leaves all of the ring faulted in, in both processes: once no
// answer went through it for this long, and the page took them all, its
// pages go back to the system.
constexpr guint kStreamAreaQuietSeconds = 3;

// Areas with a check for quiet pending (by id; the main thread only).
std::set<uint64_t> g_watched_areas;

void release_when_quiet(const std::shared_ptr<StreamArea>& area) {
  if (!area || !g_watched_areas.insert(area->id()).second) return;
  struct Watch {
    std::weak_ptr<StreamArea> area;
    uint64_t id;
    uint64_t head;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kStreamAreaQuietSeconds,
      +[](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        auto a = w->area.lock();
        if (!a) return G_SOURCE_REMOVE;
        // Answers went through meanwhile: look again later.
        if (a->head() != w->head) {
          w->head = a->head();
          return G_SOURCE_CONTINUE;
        }
        if (a->release_taken() || a->head() == a->released_head()) return G_SOURCE_REMOVE;
        return G_SOURCE_CONTINUE;  // the page has not taken them all yet
      },
      new Watch{area, area->id(), area->head()},
      +[](gpointer p) {
        auto* w = static_cast<Watch*>(p);
        g_watched_areas.erase(w->id);
        delete w;
      });
}

// The answer through `area` when it has room (its message then names where
// the bytes lie), else with the bytes.
WebKitUserMessage* stream_answer_in(const std::shared_ptr<StreamArea>& area, std::string bytes, bool end) {
  if (area && !bytes.empty())
    if (auto at = area->put(bytes)) {
      release_when_quiet(area);
      return webkit_user_message_new(kStreamMessage, g_variant_new("(bttt)", end, area->id(), *at,
                                                                   static_cast<uint64_t>(bytes.size())));
    }
  return stream_answer(std::move(bytes), end);
}

}  // namespace

bool Shell::handle_stream_message(ShellWindow* win, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), kStreamMessage) != 0) return false;
  // Only the application's own page, through its bridge (which holds the
  // token), reads the output of the application's programs.
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* token = nullptr;
  const char* name = nullptr;
  const char* op = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
    g_variant_get(params, "(&s&s&s)", &token, &name, &op);
  const bool token_ok = token && std::strlen(token) == token_.size() &&
                        sodium_memcmp(token, token_.data(), token_.size()) == 0;
  if (!win || !win->showing_app_page() || !token_ok || !name || !*name) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kStreamRefused, nullptr));
    return true;
  }
  std::string_view what = op;
  if (what == "open" || what == "open-gathered" || what == "close") {
    if (what == "close") {
      streams_.close(name);
      webkit_user_message_send_reply(message, stream_answer({}, false));
      return true;
    }
    streams_.open(name, what == "open-gathered");
    // An opening hands the web process the area its answers come through.
    if (!win->stream_area_) win->stream_area_ = StreamArea::create(kStreamAreaSize);
    WebKitUserMessage* answer = stream_answer({}, false);
    if (win->stream_area_) {
      GUnixFDList* fds = g_unix_fd_list_new();
      if (g_unix_fd_list_append(fds, win->stream_area_->fd(), nullptr) >= 0) {
        g_object_unref(answer);
        answer = webkit_user_message_new_with_fd_list(
            kStreamMessage,
            g_variant_new("(b@ay)", FALSE,
                          g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, "", 0, TRUE, nullptr, nullptr)),
            fds);
      }
      g_object_unref(fds);
    }
    webkit_user_message_send_reply(message, answer);
    return true;
  }
  g_object_ref(message);
  // The answer goes through the area the page was handed when it opened its
  // streams (none before that, or once another page loaded).
  auto reply = [this, message, area = win->stream_area_](OutputStreams::Answer answer) {
    post_main([message, area, answer = std::move(answer)]() mutable {
      webkit_user_message_send_reply(message, stream_answer_in(area, std::move(answer.bytes), answer.end));
      g_object_unref(message);
    });
  };
  if (what == "gather") {
    // The name lists the streams left out, one a line, after a first "*";
    // a line "!" and a name names a prompt stream.
    std::vector<std::string> skip;
    std::vector<std::string> prompt;
    for (auto part : std::views::split(std::string_view(name), '\n')) {
      std::string_view p(part.begin(), part.end());
      if (p.starts_with('!')) prompt.emplace_back(p.substr(1));
      else if (!p.empty() && p != "*") skip.emplace_back(p);
    }
    streams_.read_gathered(std::move(skip), std::move(reply), std::move(prompt));
    return true;
  }
  streams_.read(name, std::move(reply));
  return true;
}

}  // namespace ondrel::shell
