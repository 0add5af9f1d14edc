#!/usr/bin/python3
"""The parts of a desktop Quarrin asks for, on the test's session bus.

fake_desktop.py SCHEME [--tray] [--file-manager]
fake_desktop.py --a11y-bus ADDRESS

The settings portal: org.freedesktop.portal.Settings.Read answers "org.freedesktop.appearance"
"color-scheme" with SCHEME (1 dark, 2 light); each line of standard input changes it and emits
SettingChanged, as a desktop does when the user switches.

With --tray, a StatusNotifierWatcher with a host, as a panel with a tray provides: each item that
registers is printed as "item <bus name>" on standard output.

With --file-manager, a file manager's org.freedesktop.FileManager1: each item ShowItems is asked
to show is printed as "show <uri>" on standard output.

With --a11y-bus, only the accessibility bus's launcher, pointing at ADDRESS (another session's
accessibility bus): a program on this session bus then shows on that session's accessibility
tree while keeping this bus's other services (its own keyring).

Prints "ready" once its names are owned."""
import sys
import threading

from gi.repository import Gio, GLib

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>"""
PORTAL_PATH = "/org/freedesktop/portal/desktop"
PORTAL_IFACE = "org.freedesktop.portal.Settings"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"

FILE_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>"""
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"

A11Y_XML = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="read"/>
  </interface>
</node>"""
A11Y_PATH = "/org/a11y/bus"
a11y_bus = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--a11y-bus" else None

state = {"scheme": int(sys.argv[1]) if len(sys.argv) > 1 and not a11y_bus else 0, "conn": None, "items": [],
         "owned": 0}
tray = "--tray" in sys.argv[2:]
file_manager = "--file-manager" in sys.argv[2:]
loop = GLib.MainLoop()


def on_portal_call(conn, sender, path, iface, method, params, invocation):
    ns, key = params.unpack()
    if method == "Read" and ns == "org.freedesktop.appearance" and key == "color-scheme":
        inner = GLib.Variant("v", GLib.Variant("u", state["scheme"]))
        invocation.return_value(GLib.Variant("(v)", (inner,)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")


def on_watcher_call(conn, sender, path, iface, method, params, invocation):
    (service,) = params.unpack()
    if method == "RegisterStatusNotifierItem":
        # An item names its bus name, or only its object path (then the sender is the bus name).
        name = sender if service.startswith("/") else service
        state["items"].append(name)
        conn.emit_signal(None, WATCHER_PATH, WATCHER_IFACE, "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
        print("item", name, flush=True)
    invocation.return_value(None)


def on_watcher_property(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", state["items"])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_file_manager_call(conn, sender, path, iface, method, params, invocation):
    for uri in params.unpack()[0]:
        print("show", uri, flush=True)
    invocation.return_value(None)


def on_file_manager_bus(conn, name):
    conn.register_object(FILE_MANAGER_PATH, Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML).interfaces[0],
                         on_file_manager_call, None, None)


def on_bus(conn, name):
    state["conn"] = conn
    conn.register_object(PORTAL_PATH, Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0], on_portal_call, None, None)
    if tray:
        conn.register_object(WATCHER_PATH, Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0], on_watcher_call,
                             on_watcher_property, None)


def on_name(conn, name):
    state["owned"] += 1
    if state["owned"] == 1 + tray + file_manager:
        print("ready", flush=True)


def read_stdin():
    for line in sys.stdin:
        scheme = int(line.strip() or "0")

        def emit(s=scheme):
            state["scheme"] = s
            state["conn"].emit_signal(None, PORTAL_PATH, PORTAL_IFACE, "SettingChanged",
                                      GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                             GLib.Variant("u", s))))
            return False
        GLib.idle_add(emit)
    GLib.idle_add(loop.quit)


def on_a11y_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(A11Y_XML)
    conn.register_object(A11Y_PATH, info.interfaces[0],
                         lambda c, s, p, i, m, a, invocation: invocation.return_value(GLib.Variant("(s)", (a11y_bus,))),
                         None, None)
    conn.register_object(A11Y_PATH, info.interfaces[1], None, lambda *_: GLib.Variant("b", True), None)


if a11y_bus:
    Gio.bus_own_name(Gio.BusType.SESSION, "org.a11y.Bus", Gio.BusNameOwnerFlags.NONE, on_a11y_bus,
                     lambda *_: print("ready", flush=True), None)
    loop.run()
    sys.exit(0)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 None)
if tray:
    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER_IFACE, Gio.BusNameOwnerFlags.NONE, None, on_name, None)
if file_manager:
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_file_manager_bus, on_name, None)
threading.Thread(target=read_stdin, daemon=True).start()
loop.run()
