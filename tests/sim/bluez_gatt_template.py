"""A BlueZ mock with LE peripherals and GATT, for the Bluetooth LE central's tests.

It is python-dbusmock's bluez5 template plus, on the org.bluez.Mock interface of "/":
- AddLeDevice(adapter, address, props): a device whose properties are exactly the base ones
  and `props` (so Name or RSSI can be left out), announced with InterfacesAdded;
- AddGattService / AddGattCharacteristic / AddGattDescriptor: GATT objects below a device;
  characteristics read, write (every write is in the call log), start and stop notifying;
- NotifyValue(characteristic, value): a value change, as a notification delivers it;
- FailMethod(path, method, message, after): that method of that object (a device, a
  characteristic, or an adapter's StartDiscovery and StopDiscovery) fails with
  org.bluez.Error.Failed after `after` successful calls; FailMethodWithError(path, method, name,
  message, after) likewise with the D-Bus error `name`;
- ChangeProperties(path, interface, props): properties set (or added) with PropertiesChanged;
- SetAutoResolve(device, on) and ResolveServices(device): whether Connect resolves the services
  at once, or only when ResolveServices is called;
- HoldConnect(device): from then on Connect of the device gets no answer (as BlueZ's Connect
  while the peripheral does not answer the connection request) until Disconnect cancels it, as
  BlueZ does: the held call then fails with org.bluez.Error.Failed "le-connection-abort-by-local"
  and Disconnect succeeds;
- CompleteHeldConnect(device): the peripheral answers at last: the held calls succeed, the
  device connects (and resolves its services unless SetAutoResolve turned that off), and Connect
  answers at once again;
- SlowDisconnect(device, seconds): from then on Disconnect of the device takes effect and
  answers only after `seconds` (as BlueZ's while a connection is being torn down);
  DisconnectsInProgress(device) then lists, for each such call in order, how many earlier
  Disconnect calls of the device were still unanswered when it arrived.
Devices made by AddLeDevice connect and disconnect with PropertiesChanged signals as BlueZ does.
An adapter that is not discovering answers StopDiscovery as BlueZ answers a client without a
discovery (after bluetoothd restarted, or the adapter was plugged back in, during a scan).
"""

import ctypes
import time

import dbus
from dbusmock import mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (the template's D-Bus methods)

BLUEZ_MOCK_IFACE = "org.bluez.Mock"
DEVICE_IFACE = "org.bluez.Device1"
GATT_SERVICE_IFACE = "org.bluez.GattService1"
GATT_CHRC_IFACE = "org.bluez.GattCharacteristic1"
GATT_DESC_IFACE = "org.bluez.GattDescriptor1"
OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager"


def load(mock, parameters):
    bluez5.load(mock, parameters)


def _announce(path, interface):
    manager = mockobject.objects["/"]
    props = mockobject.objects[path].props[interface]
    manager.EmitSignal(
        OBJECT_MANAGER_IFACE,
        "InterfacesAdded",
        "oa{sa{sv}}",
        [dbus.ObjectPath(path), dbus.Dictionary({interface: props}, signature="sa{sv}")],
    )


def _fail_if_told(obj, method):
    """Raises the configured failure once `after` calls of `method` have succeeded."""
    failures = getattr(obj, "failures", {})
    counts = obj.__dict__.setdefault("ok_calls", {})
    if method in failures:
        name, message, after = failures[method]
        if counts.get(method, 0) >= after:
            raise dbus.exceptions.DBusException(message, name=name)
    counts[method] = counts.get(method, 0) + 1


def _emit_changed(obj, interface, changes):
    obj.props[interface].update(changes)
    obj.EmitSignal(
        dbus.PROPERTIES_IFACE,
        "PropertiesChanged",
        "sa{sv}as",
        [interface, dbus.Dictionary(changes, signature="sv"), dbus.Array([], signature="s")],
    )


def DeviceConnect(device):
    _fail_if_told(device, "Connect")
    if device.props[DEVICE_IFACE]["Connected"]:
        raise dbus.exceptions.DBusException("Already Connected", name="org.bluez.Error.AlreadyConnected")
    _emit_changed(device, DEVICE_IFACE, {"Connected": dbus.Boolean(True)})
    if getattr(device, "auto_resolve", True):
        _emit_changed(device, DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(True)})


def DeviceDisconnect(device):
    _fail_if_told(device, "Disconnect")
    held = device.__dict__.get("held_connects", [])
    if held:
        device.held_connects = []
        for _, fail in held:
            fail(dbus.exceptions.DBusException("le-connection-abort-by-local", name="org.bluez.Error.Failed"))
        return
    if not device.props[DEVICE_IFACE]["Connected"]:
        raise dbus.exceptions.DBusException("Not Connected", name="org.bluez.Error.NotConnected")
    _emit_changed(device, DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(False), "Connected": dbus.Boolean(False)})


def AdapterStartDiscovery(adapter):
    _fail_if_told(adapter, "StartDiscovery")
    bluez5.StartDiscovery(adapter)


def AdapterStopDiscovery(adapter):
    _fail_if_told(adapter, "StopDiscovery")
    if not adapter.props[bluez5.ADAPTER_IFACE]["Discovering"]:
        raise dbus.exceptions.DBusException("No discovery started", name="org.bluez.Error.Failed")
    bluez5.StopDiscovery(adapter)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="ss", out_signature="s")
def AddAdapter(self, device_name, system_name):
    path = bluez5.AddAdapter(self, device_name, system_name)
    mockobject.objects[path].AddMethods(
        bluez5.ADAPTER_IFACE,
        [
            ("StartDiscovery", "", "", AdapterStartDiscovery),
            ("StopDiscovery", "", "", AdapterStopDiscovery),
        ],
    )
    return path


def ChrcReadValue(chrc, options):
    _fail_if_told(chrc, "ReadValue")
    return dbus.Array(chrc.props[GATT_CHRC_IFACE]["Value"], signature="y")


def ChrcWriteValue(chrc, value, options):
    _fail_if_told(chrc, "WriteValue")


def ChrcStartNotify(chrc):
    _fail_if_told(chrc, "StartNotify")
    if not chrc.props[GATT_CHRC_IFACE]["Notifying"]:
        _emit_changed(chrc, GATT_CHRC_IFACE, {"Notifying": dbus.Boolean(True)})


def ChrcStopNotify(chrc):
    if chrc.props[GATT_CHRC_IFACE]["Notifying"]:
        _emit_changed(chrc, GATT_CHRC_IFACE, {"Notifying": dbus.Boolean(False)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="ssa{sv}", out_signature="s")
def AddLeDevice(self, adapter_device_name, device_address, props):
    adapter_path = "/org/bluez/" + adapter_device_name
    path = adapter_path + "/dev_" + device_address.replace(":", "_").upper()
    if adapter_path not in mockobject.objects:
        raise dbus.exceptions.DBusException(
            f"Adapter {adapter_device_name} does not exist.", name=BLUEZ_MOCK_IFACE + ".NoSuchAdapter"
        )
    properties = {
        "Address": dbus.String(device_address),
        "AddressType": dbus.String("random"),
        "Alias": dbus.String(device_address.replace(":", "-")),
        "Adapter": dbus.ObjectPath(adapter_path),
        "Paired": dbus.Boolean(False),
        "Trusted": dbus.Boolean(False),
        "Blocked": dbus.Boolean(False),
        "Connected": dbus.Boolean(False),
        "ServicesResolved": dbus.Boolean(False),
        "UUIDs": dbus.Array([], signature="s"),
    }
    properties.update(props)
    self.AddObject(
        path,
        DEVICE_IFACE,
        properties,
        [
            ("Connect", "", "", DeviceConnect),
            ("Disconnect", "", "", DeviceDisconnect),
        ],
    )
    _announce(path, DEVICE_IFACE)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="sss", out_signature="s")
def AddGattService(self, device_path, name, uuid):
    path = device_path + "/" + name
    self.AddObject(
        path,
        GATT_SERVICE_IFACE,
        {
            "UUID": dbus.String(uuid),
            "Device": dbus.ObjectPath(device_path),
            "Primary": dbus.Boolean(True),
        },
        [],
    )
    _announce(path, GATT_SERVICE_IFACE)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="sssasay", out_signature="s")
def AddGattCharacteristic(self, service_path, name, uuid, flags, value):
    path = service_path + "/" + name
    self.AddObject(
        path,
        GATT_CHRC_IFACE,
        {
            "UUID": dbus.String(uuid),
            "Service": dbus.ObjectPath(service_path),
            "Value": dbus.Array(value, signature="y"),
            "Notifying": dbus.Boolean(False),
            "Flags": dbus.Array(flags, signature="s"),
        },
        [
            ("ReadValue", "a{sv}", "ay", ChrcReadValue),
            ("WriteValue", "aya{sv}", "", ChrcWriteValue),
            ("StartNotify", "", "", ChrcStartNotify),
            ("StopNotify", "", "", ChrcStopNotify),
        ],
    )
    _announce(path, GATT_CHRC_IFACE)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="sss", out_signature="s")
def AddGattDescriptor(self, chrc_path, name, uuid):
    path = chrc_path + "/" + name
    self.AddObject(
        path,
        GATT_DESC_IFACE,
        {"UUID": dbus.String(uuid), "Characteristic": dbus.ObjectPath(chrc_path)},
        [],
    )
    _announce(path, GATT_DESC_IFACE)
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="say", out_signature="")
def NotifyValue(self, chrc_path, value):
    _emit_changed(mockobject.objects[chrc_path], GATT_CHRC_IFACE, {"Value": dbus.Array(value, signature="y")})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="sssu", out_signature="")
def FailMethod(self, path, method, message, after):
    FailMethodWithError(self, path, method, "org.bluez.Error.Failed", message, after)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="ssssu", out_signature="")
def FailMethodWithError(self, path, method, name, message, after):
    obj = mockobject.objects[path]
    obj.__dict__.setdefault("failures", {})[str(method)] = (str(name), str(message), int(after))
    obj.__dict__.setdefault("ok_calls", {})[str(method)] = 0


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="sb", out_signature="")
def SetAutoResolve(self, device_path, on):
    mockobject.objects[device_path].auto_resolve = bool(on)


def _held_connect(device, reply, error):
    # Logged like the mock's own methods, so that the call log shows it.
    device.log("Connect (held)")
    device.call_log.append((int(time.time()), "Connect", []))
    device.held_connects.append((reply, error))


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="s", out_signature="")
def HoldConnect(self, device_path):
    device = mockobject.objects[device_path]
    device.held_connects = []
    held = dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="", async_callbacks=("reply", "error"))(
        _held_connect
    )
    device.unheld_connect = device.methods[DEVICE_IFACE]["Connect"]
    in_sig, out_sig, code, _ = device.unheld_connect
    device.methods[DEVICE_IFACE]["Connect"] = (in_sig, out_sig, code, held)


# The mock runs GLib's default main context; a timer on it runs an action between D-Bus calls.
_GLIB = ctypes.CDLL("libglib-2.0.so.0")
_SOURCE_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
_TIMERS = []  # the callbacks of pending timers, kept alive until they have run


def _after(seconds, action):
    def fire(_data):
        _TIMERS.remove(callback)
        action()
        return 0  # the timer runs once

    callback = _SOURCE_FUNC(fire)
    _TIMERS.append(callback)
    _GLIB.g_timeout_add(ctypes.c_uint(int(seconds * 1000)), callback, None)


def _slow_disconnect(device, reply, error):
    device.log("Disconnect (slow)")
    device.call_log.append((int(time.time()), "Disconnect", []))
    device.disconnects_seen_in_progress.append(device.disconnects_in_progress)
    device.disconnects_in_progress += 1

    def finish():
        device.disconnects_in_progress -= 1
        try:
            DeviceDisconnect(device)
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        reply()

    _after(device.disconnect_delay, finish)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="sd", out_signature="")
def SlowDisconnect(self, device_path, seconds):
    device = mockobject.objects[device_path]
    device.disconnect_delay = float(seconds)
    device.disconnects_in_progress = 0
    device.disconnects_seen_in_progress = []
    slow = dbus.service.method(DEVICE_IFACE, in_signature="", out_signature="", async_callbacks=("reply", "error"))(
        _slow_disconnect
    )
    in_sig, out_sig, code, _ = device.methods[DEVICE_IFACE]["Disconnect"]
    device.methods[DEVICE_IFACE]["Disconnect"] = (in_sig, out_sig, code, slow)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="s", out_signature="au")
def DisconnectsInProgress(self, device_path):
    return dbus.Array(mockobject.objects[device_path].disconnects_seen_in_progress, signature="u")


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="s", out_signature="")
def CompleteHeldConnect(self, device_path):
    device = mockobject.objects[device_path]
    held, device.held_connects = device.__dict__.get("held_connects", []), []
    device.methods[DEVICE_IFACE]["Connect"] = device.unheld_connect
    _emit_changed(device, DEVICE_IFACE, {"Connected": dbus.Boolean(True)})
    if getattr(device, "auto_resolve", True):
        _emit_changed(device, DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(True)})
    for reply, _ in held:
        reply()


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="s", out_signature="")
def ResolveServices(self, device_path):
    _emit_changed(mockobject.objects[device_path], DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(True)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature="ssa{sv}", out_signature="")
def ChangeProperties(self, path, interface, changes):
    """Sets properties (adding missing ones, as BlueZ does when a device first advertises
    something) and sends PropertiesChanged with them."""
    _emit_changed(mockobject.objects[path], interface, dict(changes))
