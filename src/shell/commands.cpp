// The window commands the page calls: the ground colour that shows the
// window the first time, the launcher badge, the quick-look close, and the
// `plugin:*` commands of the window, its dialogs, events and updates.
#include "shell/commands.hpp"

#include <variant>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "shell/first_show.hpp"

namespace ondrel {

namespace shell {

Failure not_available(std::string_view command) {
  return Failure("The shell command " + std::string(command) + " is not available on this system.");
}

}  // namespace shell

namespace {

using shell::ShellHost;

std::expected<ShellHost*, Failure> host_of(AppHandle& app, std::string_view command) {
  if (auto* host = dynamic_cast<ShellHost*>(&app)) return host;
  return std::unexpected(shell::not_available(command));
}

void register_first_show_commands(Dispatcher& d) {
  d.sync("window_ground", {"light"}, [](WindowHandle& w, bool light) -> NullAnswer {
    Rgb c = light ? kGroundLight : kGroundDark;
    w.set_ground(c.r, c.g, c.b);
    if (claim_first_show()) w.show();
    return nullptr;
  });
}

void register_window_commands(Dispatcher& d) {
  d.sync("dock_badge", {"count"}, [](WindowHandle& w, uint32_t count) -> NullAnswer {
    std::string err = w.set_badge(count);
    if (!err.empty()) return std::unexpected(err);
    return nullptr;
  });
  // Nothing to close on this system.
  d.sync("quick_look_close", {}, [](AppHandle&) -> NullAnswer { return nullptr; });
}

using TextAnswer = std::expected<std::string, Failure>;
using FlagAnswer = std::expected<bool, Failure>;

// The events and the application's names.
void register_app_plugin_commands(Dispatcher& d) {
  // Listeners live in the page.
  d.sync("plugin:event|listen", {"event", "target", "handler"},
         []([[maybe_unused]] std::optional<std::string> event, [[maybe_unused]] std::optional<Json> target,
            [[maybe_unused]] std::optional<Json> handler) -> NullAnswer { return nullptr; });
  d.sync("plugin:event|unlisten", {"event", "eventId"},
         []([[maybe_unused]] std::optional<std::string> event,
            [[maybe_unused]] std::optional<Json> event_id) -> NullAnswer { return nullptr; });
  d.sync("plugin:event|emit", {"event", "payload"},
         [](AppHandle& app, std::string event, std::optional<Json> payload) -> NullAnswer {
           app.relay_page_event(event, payload.value_or(Json()));
           return nullptr;
         });
  d.sync("plugin:event|emit_to", {"target", "event", "payload"},
         [](AppHandle& app, [[maybe_unused]] std::optional<Json> target, std::string event,
            std::optional<Json> payload) -> NullAnswer {
           app.relay_page_event(event, payload.value_or(Json()));
           return nullptr;
         });
  d.sync("plugin:app|version", {},
         [](AppHandle& app) -> TextAnswer { return TRY(host_of(app, "plugin:app|version"))->app_version(); });
  d.sync("plugin:app|name", {},
         [](AppHandle& app) -> TextAnswer { return TRY(host_of(app, "plugin:app|name"))->app_name(); });
  d.sync("plugin:app|identifier", {},
         [](AppHandle& app) -> TextAnswer { return TRY(host_of(app, "plugin:app|identifier"))->app_identifier(); });
  d.sync("plugin:process|restart", {},
         [](AppHandle& app, const std::shared_ptr<Reply>& reply) -> std::expected<Later<std::nullptr_t>, Failure> {
           reply->settle(nullptr);
           app.restart();
           return Later<std::nullptr_t>{};
         });
}

// The calling window: its title, theme, moves and state. `label` names the
// window the page means; a page only ever asks about its own.
void register_window_plugin_commands(Dispatcher& d) {
  d.sync("plugin:window|set_title", {"label", "value", "title"},
         [](WindowHandle& w, [[maybe_unused]] std::optional<std::string> label, std::optional<std::string> value,
            std::optional<std::string> title) -> NullAnswer {
           std::string v = value.value_or("");
           w.set_title(v.empty() ? title.value_or("") : v);
           return nullptr;
         });
  d.sync("plugin:window|title", {"label"},
         [](AppHandle& app, WindowHandle& w, [[maybe_unused]] std::optional<std::string> label) -> TextAnswer {
           return TRY(host_of(app, "plugin:window|title"))->window_title(w);
         });
  d.sync("plugin:window|set_theme", {"label", "theme"},
         [](AppHandle& app, [[maybe_unused]] std::optional<std::string> label,
            std::optional<std::string> theme) -> NullAnswer {
           TRY(host_of(app, "plugin:window|set_theme"))->set_theme(theme);
           return nullptr;
         });
  d.sync("plugin:window|start_dragging", {"label"},
         [](AppHandle& app, WindowHandle& w, [[maybe_unused]] std::optional<std::string> label) -> NullAnswer {
           TRY(host_of(app, "plugin:window|start_dragging"))->start_dragging(w);
           return nullptr;
         });
  d.sync("plugin:window|internal_toggle_maximize", {"label"},
         [](AppHandle& app, WindowHandle& w, [[maybe_unused]] std::optional<std::string> label) -> NullAnswer {
           TRY(host_of(app, "plugin:window|internal_toggle_maximize"))->toggle_maximize(w);
           return nullptr;
         });
  d.sync("plugin:window|is_maximized", {"label"},
         [](AppHandle& app, WindowHandle& w, [[maybe_unused]] std::optional<std::string> label) -> FlagAnswer {
           return TRY(host_of(app, "plugin:window|is_maximized"))->window_facts(w).maximized;
         });
  d.sync("plugin:window|is_focused", {"label"},
         [](AppHandle& app, WindowHandle& w, [[maybe_unused]] std::optional<std::string> label) -> FlagAnswer {
           return TRY(host_of(app, "plugin:window|is_focused"))->window_facts(w).focused;
         });
  d.sync("plugin:window|is_visible", {"label"},
         [](AppHandle& app, WindowHandle& w, [[maybe_unused]] std::optional<std::string> label) -> FlagAnswer {
           return TRY(host_of(app, "plugin:window|is_visible"))->window_facts(w).visible;
         });
  d.sync("plugin:window|scale_factor", {"label"},
         [](AppHandle& app, WindowHandle& w,
            [[maybe_unused]] std::optional<std::string> label) -> std::expected<int64_t, Failure> {
           return TRY(host_of(app, "plugin:window|scale_factor"))->window_facts(w).scale;
         });
  d.sync("plugin:window|inner_size", {"label"},
         [](AppHandle& app, WindowHandle& w,
            [[maybe_unused]] std::optional<std::string> label) -> std::expected<shell::InnerSize, Failure> {
           return TRY(host_of(app, "plugin:window|inner_size"))->window_facts(w).size;
         });
}

// The dialogs, the answer page's frames and the signed updates.
void register_dialog_plugin_commands(Dispatcher& d) {
  using Chosen = std::optional<std::variant<std::string, std::vector<std::string>>>;
  d.sync("plugin:dialog|open", {"options"},
         [](AppHandle& app, WindowHandle& w, std::optional<shell::OpenOptions> options,
            const std::shared_ptr<Reply>& reply) -> std::expected<Later<Chosen>, Failure> {
           TRY(host_of(app, "plugin:dialog|open"))->open_dialog(w, options.value_or(shell::OpenOptions{}), reply);
           return Later<Chosen>{};
         });
  d.sync("plugin:dialog|save", {"options"},
         [](AppHandle& app, WindowHandle& w, std::optional<shell::SaveOptions> options,
            const std::shared_ptr<Reply>& reply) -> std::expected<Later<std::optional<std::string>>, Failure> {
           TRY(host_of(app, "plugin:dialog|save"))->save_dialog(w, options.value_or(shell::SaveOptions{}), reply);
           return Later<std::optional<std::string>>{};
         });
  // The feed's answer is read by the updates feature; the other steps give null.
  d.sync("plugin:updater|check", {},
         [](AppHandle& app, const std::shared_ptr<Reply>& reply) -> std::expected<Later<Json>, Failure> {
           TRY(host_of(app, "plugin:updater|check"))->update(shell::UpdateStep::check, reply);
           return Later<Json>{};
         });
  d.sync("plugin:updater|download", {},
         [](AppHandle& app, const std::shared_ptr<Reply>& reply) -> std::expected<Later<std::nullptr_t>, Failure> {
           TRY(host_of(app, "plugin:updater|download"))->update(shell::UpdateStep::download, reply);
           return Later<std::nullptr_t>{};
         });
  d.sync("plugin:updater|install", {},
         [](AppHandle& app, const std::shared_ptr<Reply>& reply) -> std::expected<Later<std::nullptr_t>, Failure> {
           TRY(host_of(app, "plugin:updater|install"))->update(shell::UpdateStep::install, reply);
           return Later<std::nullptr_t>{};
         });
  d.sync("plugin:updater|download_and_install", {},
         [](AppHandle& app, const std::shared_ptr<Reply>& reply) -> std::expected<Later<std::nullptr_t>, Failure> {
           TRY(host_of(app, "plugin:updater|download_and_install"))
               ->update(shell::UpdateStep::download_and_install, reply);
           return Later<std::nullptr_t>{};
         });
}

}  // namespace

namespace shell {

void register_commands(Dispatcher& d) {
  register_first_show_commands(d);
  register_window_commands(d);
  register_app_plugin_commands(d);
  register_window_plugin_commands(d);
  register_dialog_plugin_commands(d);
}

}  // namespace shell

}  // namespace ondrel
