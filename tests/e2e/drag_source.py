"""A desktop window to drag files from, as a file manager would: a button
offering text/uri-list for the paths given. Runs under the system Python
with GTK (python3-gi). Usage: drag_source.py X Y PATH..."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [GLib.filename_to_uri(p, None) for p in paths]

win = Gtk.Window(title="ondrel-drag-source")
win.set_decorated(False)
win.set_default_size(120, 60)
win.move(x, y)
button = Gtk.Button(label="files")
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                       Gdk.DragAction.COPY)
button.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))
button.connect("drag-end", lambda *_: Gtk.main_quit())
win.add(button)
win.connect("destroy", Gtk.main_quit)
win.show_all()
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
