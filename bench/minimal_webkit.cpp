// The floor for the start-up and memory benchmark: the smallest WebKitGTK
// window that shows a page, shown when the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Minimal WebKit");
  gtk_window_set_default_size(GTK_WINDOW(win), 1480, 920);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer w) {
                     if (ev == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(w));
                   }),
                   win);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><h1>Minimal</h1><p>Ready.</p></body></html>", "about:blank");
  gtk_main();
  return 0;
}
