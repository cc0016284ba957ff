"""A file manager's part in a drop: a small window at the right of the
screen whose label drags the file URIs given as arguments. Prints "ready"
once shown; ends when the drag ends."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

TITLE = "drag source"


def main() -> int:
    uris = sys.argv[1:]
    window = Gtk.Window(title=TITLE)
    window.move(1500, 100)
    window.set_default_size(200, 100)
    handle = Gtk.EventBox()
    handle.add(Gtk.Label(label="drag me"))
    window.add(handle)
    handle.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    handle.drag_source_add_uri_targets()
    handle.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
    handle.connect("drag-end", lambda *_: Gtk.main_quit())
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    print("ready", flush=True)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
