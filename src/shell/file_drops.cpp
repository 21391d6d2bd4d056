/*
 * Turns a drag of files from outside the process into enter, over, leave and drop messages, and
 * stops the signals it takes before the view's own handlers see them. One Drops per view holds the
 * state the four signal handlers share. A drop runs through three of them: on_leave starts a short
 * timer, on_drop cancels it and asks for the URI list, and on_data turns that list into paths and
 * ends the drag.
 */
#include "shell/file_drops.hpp"

#include <memory>

namespace ondrel::shell {

namespace {

constexpr const char* kUriList = "text/uri-list";

struct Drops {
  std::function<void(const Json&)> emit;
  bool over = false;      // an outside drag of files is over the view
  guint leave_timer = 0;  // GTK leaves just before it drops: the leave waits
  double x = 0, y = 0;
};

bool outside_file_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;  // started in this process
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == gdk_atom_intern_static_string(kUriList)) return true;
  return false;
}

void send(Drops& d, GtkWidget* view, const char* type, int x, int y, const Json& paths = Json::array()) {
  const int scale = gtk_widget_get_scale_factor(view);
  // Widget coordinates are logical pixels: x = 10 at scale 2 is sent as 20. The result is kept
  // because the leave signal carries no position.
  d.x = static_cast<double>(x) * scale;
  d.y = static_cast<double>(y) * scale;
  d.emit(Json{{"type", type}, {"position", {{"x", d.x}, {"y", d.y}}}, {"paths", paths}});
}

void cancel_leave(Drops& d) {
  if (d.leave_timer) g_source_remove(d.leave_timer);
  d.leave_timer = 0;
}

gboolean on_motion(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto& d = *static_cast<Drops*>(data);
  // Returning FALSE without stopping the emission leaves a drag begun in this process, or one
  // without files, to the view's own handler.
  if (!outside_file_drag(ctx)) return FALSE;
  cancel_leave(d);
  send(d, view, d.over ? "over" : "enter", x, y);
  d.over = true;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(view, "drag-motion");
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto& d = *static_cast<Drops*>(data);
  if (!d.over) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  cancel_leave(d);
  // The over flag stays true until the timer fires: on_data takes a drop only while it is set, and
  // motion within the 100 ms goes on as "over" without a second "enter".
  d.leave_timer = g_timeout_add(
      100,
      +[](gpointer p) -> gboolean {
        auto& drops = *static_cast<Drops*>(p);
        drops.leave_timer = 0;
        drops.over = false;
        drops.emit(Json{{"type", "leave"}, {"position", {{"x", drops.x}, {"y", drops.y}}}, {"paths", Json::array()}});
        return G_SOURCE_REMOVE;
      },
      &d);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
  auto& d = *static_cast<Drops*>(data);
  if (!outside_file_drag(ctx)) return FALSE;
  cancel_leave(d);
  g_signal_stop_emission_by_name(view, "drag-drop");
  gtk_drag_get_data(view, ctx, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
             gpointer data) {
  auto& d = *static_cast<Drops*>(data);
  if (!d.over || !outside_file_drag(ctx)) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  d.over = false;
  Json paths = Json::array();
  const guchar* raw = gtk_selection_data_get_data(sel);
  const gint len = gtk_selection_data_get_length(sel);
  if (raw && len > 0)
    for (auto& p : paths_of_uri_list(std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(len))))
      paths.push_back(std::move(p));
  send(d, view, "drop", x, y, paths);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
}

}  // namespace

std::vector<std::string> paths_of_uri_list(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    const bool local = path && (!host || !*host || std::string_view(host) == "localhost");
    if (local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

void install_file_drops(GtkWidget* view, std::function<void(const Json&)> emit) {
  auto* d = new Drops{std::move(emit)};
  // The view owns the state. The timer holds a bare pointer to it, so it is removed before the
  // delete. Install once per view: a second call would free the state that the first handlers
  // still use.
  g_object_set_data_full(
      G_OBJECT(view), "ondrel-file-drops", d, +[](gpointer p) {
        auto* drops = static_cast<Drops*>(p);
        cancel_leave(*drops);
        delete drops;
      });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), d);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), d);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), d);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), d);
}

}  // namespace ondrel::shell
