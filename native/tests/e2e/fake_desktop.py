"""A desktop's notification service, and with --tray a status-icon watcher with a host, on the
session bus of $DBUS_SESSION_BUS_ADDRESS. Prints one JSON line for each thing it is shown:
  {"notify": {"summary", "body", "replaces_id", "id"}}
  {"registered": service}  {"icon": red_pixels, "tooltip": text}  {"gone": service}
and "READY" once its names are held."""
import json
import sys

from gi.repository import Gio, GLib

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
</interface></node>"""

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
</interface></node>"""


def say(**line):
    print(json.dumps(line, ensure_ascii=False), flush=True)


class Desktop:
    def __init__(self, bus, tray):
        self.bus = bus
        self.next_id = 1
        self.items = []
        self._offer(NOTIFICATIONS_XML, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                    self._notifications)
        if tray:
            self._offer(WATCHER_XML, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", self._watcher,
                        self._watcher_property)

    def _offer(self, xml, path, name, on_call, on_property=None):
        interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, interface, on_call, on_property, None)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, -1, None)

    def _notifications(self, bus, sender, path, interface, method, args, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "test", "1", "1.2")))
        else:
            _, replaces, _, summary, body, _, _, _ = args.unpack()
            shown = replaces or self.next_id
            self.next_id += 0 if replaces else 1
            say(notify={"summary": summary, "body": body, "replaces_id": replaces, "id": shown})
            invocation.return_value(GLib.Variant("(u)", (shown,)))

    def _watcher_property(self, bus, sender, path, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("as", self.items)

    def _watcher(self, bus, sender, path, interface, method, args, invocation):
        service = args.unpack()[0]
        self.items.append(service)
        say(registered=service)
        invocation.return_value(None)
        self.bus.signal_subscribe(service, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", None,
                                  Gio.DBusSignalFlags.NONE, lambda *_: self._look(service))
        Gio.bus_watch_name_on_connection(self.bus, service, Gio.BusNameWatcherFlags.NONE, None,
                                         lambda *_: say(gone=service))
        self._look(service)

    def _get(self, service, name):
        reply = self.bus.call_sync(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def _look(self, service):
        try:
            pixmaps = self._get(service, "IconPixmap")
            tooltip = self._get(service, "ToolTip")
        except GLib.Error:
            return  # gone meanwhile
        width, height, argb = pixmaps[0]
        red = sum(1 for i in range(0, len(argb), 4) if tuple(argb[i:i + 4]) == (0xFF, 0xE5, 0x39, 0x35))
        say(icon=red, size=[width, height], status=self._get(service, "Status"), tooltip=tooltip[3])


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    Desktop(bus, "--tray" in sys.argv[1:])
    print("READY", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
