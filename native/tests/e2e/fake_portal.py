"""A stand-in for the desktop portal's RemoteDesktop and GlobalShortcuts
interfaces on a private session bus, for the dictation tests. It grants what it
is asked (or, with --deny, the user cancels its dialog) and writes each call it
gets as a JSON line to RECORD; a test drives the shortcut's presses through its
own org.lumaro.FakePortal interface.

    fake_portal.py RECORD [--deny]      (DBUS_SESSION_BUS_ADDRESS names the bus)

Prints "READY" once it owns its bus name.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

INTERFACES = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.lumaro.FakePortal">
    <method name="Press"><arg type="s" direction="in"/></method>
    <method name="Release"><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

SESSION = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>
"""


def plain(value):
    """A GVariant's contents as JSON can hold them."""
    unpacked = value.unpack() if isinstance(value, GLib.Variant) else value
    return json.loads(json.dumps(unpacked, default=str))


class FakePortal:
    def __init__(self, record, deny):
        self.record = open(record, "a", encoding="utf-8", buffering=1)
        self.deny = deny
        self.tokens = 0
        self.connection = None
        self.node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
        self.session_node = Gio.DBusNodeInfo.new_for_xml(SESSION)
        self.shortcut_sessions = {}  # session path -> owner's bus name

    def write(self, **entry):
        self.record.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def bus_acquired(self, connection, _name):
        self.connection = connection
        for interface in self.node.interfaces:
            connection.register_object(PATH, interface, self.method_call, self.get_property, None)

    def name_acquired(self, _connection, _name):
        print("READY", flush=True)

    def request_path(self, sender, options):
        return f"{PATH}/request/{sender[1:].replace('.', '_')}/{options.get('handle_token', 'none')}"

    def respond(self, sender, path, response, results):
        # After the method's reply, as the real portal does.
        def emit():
            self.connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                        GLib.Variant("(ua{sv})", (response, results)))
            return False
        GLib.idle_add(emit)

    def new_session(self, sender, options):
        path = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options.get('session_handle_token', 'none')}"
        self.connection.register_object(path, self.session_node.interfaces[0], self.session_call, None, None)
        return path

    def session_call(self, _connection, _sender, path, _interface, method, _args, invocation):
        self.write(call="Session." + method, session=path)
        invocation.return_value(None)

    def get_property(self, _connection, _sender, _path, interface, name):
        if interface.endswith("RemoteDesktop"):
            return GLib.Variant("u", 7 if name == "AvailableDeviceTypes" else 2)
        return GLib.Variant("u", 1)

    def method_call(self, _connection, sender, _path, interface, method, parameters, invocation):
        args = parameters.unpack()
        short = interface.rsplit(".", 1)[-1]
        if short == "FakePortal":
            signal = "Activated" if method == "Press" else "Deactivated"
            for session, owner in self.shortcut_sessions.items():
                self.connection.emit_signal(owner, PATH, "org.freedesktop.portal.GlobalShortcuts", signal,
                                            GLib.Variant("(osta{sv})", (session, args[0], 0, {})))
            invocation.return_value(None)
            return
        if method == "NotifyKeyboardKeysym":
            session, _options, keysym, state = args
            self.write(call=f"{short}.{method}", session=session, keysym=keysym, state=state)
            invocation.return_value(None)
            return
        options = args[-1]
        self.write(call=f"{short}.{method}", sender=sender, args=plain(list(args)))
        request = self.request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        if method == "CreateSession":
            session = self.new_session(sender, options)
            if short == "GlobalShortcuts":
                self.shortcut_sessions[session] = sender
            self.respond(sender, request, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "Start":
            if self.deny:
                self.respond(sender, request, 1, {})
                return
            self.tokens += 1
            self.respond(sender, request, 0, {"devices": GLib.Variant("u", 1),
                                              "restore_token": GLib.Variant("s", f"kept-{self.tokens}")})
        elif method == "BindShortcuts":
            self.respond(sender, request, 0, {"shortcuts": parameters.get_child_value(1)})
        else:
            self.respond(sender, request, 0, {})


def main():
    portal = FakePortal(sys.argv[1], "--deny" in sys.argv[2:])
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, portal.bus_acquired,
                     portal.name_acquired, lambda *_: sys.exit("the portal's bus name is taken"))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
