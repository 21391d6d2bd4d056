// Files dragged onto the window from the desktop. The web view would open a
// dropped file as a page; instead the shell tells the interface, as the
// event "file-drop", where the pointer is (physical pixels) and, on the
// drop, the local paths: {type: "enter"|"over"|"drop"|"leave", position:
// {x, y}, paths}. Drags that start inside the page stay the page's own.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::shell {

// The local paths of the file URIs in a text/uri-list; comments, other
// schemes and URIs naming another host are left out.
std::vector<std::string> paths_of_uri_list(std::string_view text);

void install_file_drops(GtkWidget* view, std::function<void(const Json&)> emit);

}  // namespace ondrel::shell
