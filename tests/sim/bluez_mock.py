"""A private system bus with a mocked BlueZ, and a client that drives the mock.

PrivateBus starts dbus-daemon on a socket of its own (never the machine's bus) and, per test,
python-dbusmock with tests/sim/bluez_gatt_template.py. Code under test finds the bus through
DBUS_SYSTEM_BUS_ADDRESS. BluezMock is used from inside the test scenario to add adapters,
devices and GATT objects, change properties, send notifications and read the call log.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "bluez_gatt_template.py")
# The command line of a BlueZ mock on the system bus named by DBUS_SYSTEM_BUS_ADDRESS.
MOCK_COMMAND = [sys.executable, "-m", "dbusmock", "--system", "-t", TEMPLATE]

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class Unavailable(Exception):
    """The private bus or the mock cannot be started here (the reason is the message)."""


def _wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise Unavailable(f"{what} did not come up within {timeout} s")


class PrivateBus:
    def __init__(self):
        daemon = shutil.which("dbus-daemon")
        if daemon is None:
            raise Unavailable("dbus-daemon is not installed")
        try:
            import dbus  # noqa: F401
            import dbusmock  # noqa: F401
        except ImportError as e:
            raise Unavailable(f"python-dbusmock is not importable: {e}") from e
        self.dir = tempfile.mkdtemp(prefix="qn-ble-bus-")
        self.socket = os.path.join(self.dir, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self.daemon = subprocess.Popen(
            [daemon, "--config-file=" + config, "--nofork", "--nopidfile"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        try:
            _wait_for(lambda: os.path.exists(self.socket) or self.daemon.poll() is not None, 10, "dbus-daemon")
            if self.daemon.poll() is not None:
                raise Unavailable("dbus-daemon exited: " + self.daemon.stderr.read().decode(errors="replace"))
        except Exception:
            self.close()
            raise
        self.mock = None

    def env(self):
        paths = [HERE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address, "PYTHONPATH": os.pathsep.join(paths)}

    def start_mock(self):
        """A fresh BlueZ mock (no adapter yet) on the bus."""
        self.stop_mock()
        env = dict(os.environ)
        env.update(self.env())
        self.mock_log = open(os.path.join(self.dir, "mock.log"), "w")
        self.mock = subprocess.Popen(
            MOCK_COMMAND,
            env=env,
            stdout=self.mock_log,
            stderr=subprocess.STDOUT,
        )
        import dbus

        bus = dbus.bus.BusConnection(self.address)
        try:
            _wait_for(lambda: bus.name_has_owner("org.bluez") or self.mock.poll() is not None, 15, "the BlueZ mock")
        finally:
            bus.close()
        if self.mock.poll() is not None:
            raise Unavailable("the BlueZ mock exited; see " + os.path.join(self.dir, "mock.log"))

    def stop_mock(self):
        if self.mock is not None:
            self.mock.terminate()
            try:
                self.mock.wait(5)
            except subprocess.TimeoutExpired:
                self.mock.kill()
                self.mock.wait()
            self.mock = None
            self.mock_log.close()

    def close(self):
        self.stop_mock()
        if self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(5)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the client, used inside test scenarios --------------------------------------------------

MOCK_IFACE = "org.bluez.Mock"
DBUSMOCK_IFACE = "org.freedesktop.DBus.Mock"
DEVICE_IFACE = "org.bluez.Device1"
ADAPTER_IFACE = "org.bluez.Adapter1"

FDRL_SERVICE = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
FDRL_DATA = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
PALLOWEN_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"
PALLOWEN_DATA = "4de50003-a20c-ae01-bf63-0242ac130002"
PALLOWEN_ALT_SERVICE = "4de5a20c-0001-ae0b-bf63-0242ac130002"
PALLOWEN_ALT_DATA = "4de5a20c-0003-ae0b-bf63-0242ac130002"


def short_uuid(n):
    return f"0000{n:04x}-0000-1000-8000-00805f9b34fb"


BATTERY_SERVICE = short_uuid(0x180F)
BATTERY_LEVEL = short_uuid(0x2A19)
DEVICE_INFO_SERVICE = short_uuid(0x180A)


def peripheral_id(address):
    """The id under which the central reports the device with this address."""
    return "00000000-0000-0000-0000-" + address.replace(":", "").lower()


def start_bluez_again():
    """Inside a scenario: a new BlueZ mock on the scenario's bus, as a restarted bluetoothd (the
    caller waits for it to own org.bluez and terminates it)."""
    return subprocess.Popen(MOCK_COMMAND, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class BluezMock:
    def __init__(self):
        import dbus

        self.dbus = dbus
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.root = dbus.Interface(self.bus.get_object("org.bluez", "/"), MOCK_IFACE)

    def _mock(self, path):
        return self.dbus.Interface(self.bus.get_object("org.bluez", path), DBUSMOCK_IFACE)

    def add_adapter(self, name="hci0", system_name="host"):
        return str(self.root.AddAdapter(name, system_name))

    def remove_adapter(self, name="hci0"):
        self.root.RemoveAdapter(name)

    def device_props(self, name=None, rssi=None, uuids=(), manufacturer=None, service_data=None):
        """Device1 properties; None leaves a property out."""
        d = self.dbus
        props = {"UUIDs": d.Array(list(uuids), signature="s")}
        if name is not None:
            props["Name"] = d.String(name)
        if rssi is not None:
            props["RSSI"] = d.Int16(rssi)
        if manufacturer is not None:
            props["ManufacturerData"] = self.manufacturer_data(manufacturer)
        if service_data is not None:
            props["ServiceData"] = d.Dictionary(
                {k: d.Array(bytes(v), signature="y", variant_level=1) for k, v in service_data.items()},
                signature="sv",
            )
        return props

    def manufacturer_data(self, data):
        d = self.dbus
        return d.Dictionary(
            {d.UInt16(k): d.Array(bytes(v), signature="y", variant_level=1) for k, v in data.items()},
            signature="qv",
        )

    def add_device(self, address, adapter="hci0", **props):
        return str(self.root.AddLeDevice(adapter, address, self.device_props(**props)))

    def update_device(self, path, **changes):
        self.root.ChangeProperties(path, DEVICE_IFACE, changes)

    def set_powered(self, adapter_path, on):
        self.root.ChangeProperties(adapter_path, ADAPTER_IFACE, {"Powered": self.dbus.Boolean(on)})

    def add_service(self, device_path, name, uuid):
        return str(self.root.AddGattService(device_path, name, uuid))

    def add_characteristic(self, service_path, name, uuid, flags, value=b""):
        return str(self.root.AddGattCharacteristic(service_path, name, uuid, flags, self.dbus.ByteArray(bytes(value))))

    def add_descriptor(self, chrc_path, name, uuid):
        return str(self.root.AddGattDescriptor(chrc_path, name, uuid))

    def notify(self, chrc_path, value):
        self.root.NotifyValue(chrc_path, self.dbus.ByteArray(bytes(value)))

    def fail(self, path, method, message, after=0, name=None):
        """After `after` successful calls, `method` of the object fails with `message` and the
        D-Bus error `name` (org.bluez.Error.Failed when None)."""
        if name is None:
            self.root.FailMethod(path, method, message, after)
        else:
            self.root.FailMethodWithError(path, method, name, message, after)

    def set_auto_resolve(self, device_path, on):
        self.root.SetAutoResolve(device_path, on)

    def resolve_services(self, device_path):
        self.root.ResolveServices(device_path)

    def hold_connect(self, device_path):
        """Connect of the device waits for ever, until Disconnect cancels it."""
        self.root.HoldConnect(device_path)

    def complete_held_connect(self, device_path):
        """The held Connect calls of the device succeed; later ones answer at once again."""
        self.root.CompleteHeldConnect(device_path)

    def slow_disconnect(self, device_path, seconds):
        """Disconnect of the device takes effect and answers only after `seconds`."""
        self.root.SlowDisconnect(device_path, seconds)

    def disconnects_in_progress(self, device_path):
        """Since slow_disconnect: for each Disconnect call of the device, how many earlier ones were
        still unanswered when it arrived (all zeros: BlueZ had one at a time)."""
        return [int(n) for n in self.root.DisconnectsInProgress(device_path)]

    def calls(self, path, method):
        """The argument lists of every call of `method` on the object, oldest first."""
        return [list(args) for _, args in self._mock(path).GetMethodCalls(method)]

    def methods(self, path):
        """The names of the methods called on the object, oldest first."""
        return [str(method) for _, method, _ in self._mock(path).GetCalls()]

    def written(self, chrc_path):
        """The byte strings written to a characteristic, each with its write type."""
        out = []
        for args in self.calls(chrc_path, "WriteValue"):
            value, options = args
            out.append((bytes(value), str(options.get("type", ""))))
        return out

    def own_connections(self):
        """The unique names of this process's other connections to the bus (the central's)."""
        driver = self.dbus.Interface(
            self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus"
        )
        names = []
        for name in driver.ListNames():
            if not name.startswith(":") or name == self.bus.get_unique_name():
                continue
            try:
                if int(driver.GetConnectionUnixProcessID(name)) == os.getpid():
                    names.append(str(name))
            except self.dbus.DBusException:
                pass  # gone meanwhile
        return names

    def forge_signal(self, destination, path, interface, member, signature, *args):
        """Sends a signal from this client (not from BlueZ) straight to `destination`."""
        import dbus.lowlevel

        msg = dbus.lowlevel.SignalMessage(path, interface, member)
        msg.set_destination(destination)
        msg.append(*args, signature=signature)
        self.bus.send_message(msg)
        self.bus.flush()

    def property(self, path, interface, name):
        props = self.dbus.Interface(self.bus.get_object("org.bluez", path), "org.freedesktop.DBus.Properties")
        return props.Get(interface, name)

    def add_data_peripheral(
        self,
        address,
        service=FDRL_SERVICE,
        data_uuid=FDRL_DATA,
        name="Cap",
        battery=(90,),
        device_info=None,
        data_flags=("notify", "write"),
    ):
        """A connectable peripheral with one data service (a characteristic with `data_flags`),
        a battery service unless `battery` is None, and Device Information when given a dict
        {uuid16: bytes}. Returns (device path, {name: object path})."""
        dev = self.add_device(address, name=name, rssi=-50, uuids=[service])
        paths = {}
        svc = self.add_service(dev, "service0010", service)
        paths["data"] = self.add_characteristic(svc, "char0011", data_uuid, list(data_flags))
        self.add_descriptor(paths["data"], "desc0013", short_uuid(0x2902))
        if battery is not None:
            bsvc = self.add_service(dev, "service0020", BATTERY_SERVICE)
            paths["battery"] = self.add_characteristic(bsvc, "char0021", BATTERY_LEVEL, ["read", "notify"], bytes(battery))
        if device_info is not None:
            isvc = self.add_service(dev, "service0030", DEVICE_INFO_SERVICE)
            for i, (uuid16, value) in enumerate(sorted(device_info.items())):
                paths[uuid16] = self.add_characteristic(isvc, f"char003{i + 1}", short_uuid(uuid16), ["read"], value)
        return dev, paths
