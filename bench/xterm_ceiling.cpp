// The ceiling for the terminal benchmark: a bare WebKitGTK window that loads
// one page (argv[1], a file) and prints the text the page posts to the
// "done" message handler, then ends. The page feeds xterm.js from memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xterm_ceiling PAGE.html\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1480, 920);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "done");
  g_signal_connect(ucm, "script-message-received::done",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                     JSCValue* v = webkit_javascript_result_get_js_value(r);
                     char* text = jsc_value_to_string(v);
                     std::printf("%s\n", text);
                     std::fflush(stdout);
                     g_free(text);
                     gtk_main_quit();
                   }),
                   nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show_all(win);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  return 0;
}
