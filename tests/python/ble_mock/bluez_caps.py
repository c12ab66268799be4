"""python-dbusmock template: the bluez5 template plus what a cap needs.

Adds, on the main object's org.bluez.Mock interface:
- AddCapAdapter(name, system_name): the bluez5 adapter, whose StartDiscovery can be made to fail;
- AddCap(adapter, address, name, rssi, uuids, manufacturer_data, service_data, battery, info)
  a device with typed ManufacturerData (a{qv} of ay) and ServiceData (a{sv} of ay), no Name
  property when `name` is empty, and the cap's GATT objects: the data service with RX (notify)
  and TX (write, write-without-response), Battery Level and the Device Information strings;
- Notify(char, values): one Value change per item, in order;
- Advertise(device, count): `count` changes of the device's ManufacturerData (company 0x4C56,
  bytes [k % 256, 0] for k = 0..count-1), one PropertiesChanged each, in order;
- SetPowered(adapter, on): power, disconnecting the adapter's devices when off;
- Fail(method, error_name): later calls of the method raise error_name ("" clears);
- SetResponder(mode): "echo" answers each write with the same bytes notified on RX; "ota" is the
  radio module of a firmware update (sim.dfu's responder), reassembling the host's frames from
  the writes and notifying its answers on RX in 20-byte pieces; "ota-held" is the same radio
  module holding every answer back until ReleaseOta() (a test's step that must land while the
  transfer runs);
- GetOta(): the OTA responder's record as JSON (image digest, violations, offsets asked,
  rebooted, host frames that did not decode, notified bytes);
- GetFilters(): every discovery filter set, in order;
- GetWrites(): [(characteristic path, bytes, type)] in arrival order.
Device1.Connect also resolves services; it fails with org.bluez.Error.NotReady while powered off.
"""

import hashlib
import json
import pathlib
import struct
import sys

import dbus
from dbusmock import mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (the template's own mock methods)

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True
MOCK = bluez5.BLUEZ_MOCK_IFACE
DEVICE = bluez5.DEVICE_IFACE
ADAPTER = bluez5.ADAPTER_IFACE
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'
OM = 'org.freedesktop.DBus.ObjectManager'

# The simulated cap's codec and OTA responder live beside the tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))

DATA_SERVICE = '0d740001-d26f-4dbb-95e8-a4f5c55c57a9'
RX = '0d740003-d26f-4dbb-95e8-a4f5c55c57a9'
TX = '0d740002-d26f-4dbb-95e8-a4f5c55c57a9'
INFO = {'manufacturer': '2a29', 'model': '2a24', 'serial': '2a25', 'hardware': '2a27', 'firmware': '2a26'}


def full(short):
    return f'0000{short}-0000-1000-8000-00805f9b34fb'


def root():
    return mockobject.objects['/']


def check_fail(method):
    err = root().failures.get(method)
    if err:
        raise dbus.exceptions.DBusException(f'{method} refused', name=err)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.failures = {}
    mock.writes = []
    mock.responder = ''
    mock.filters = []
    mock.ota = None


def emit_added(path, iface, props):
    root().EmitSignal(OM, 'InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), {iface: props}])


def adapter_powered(device):
    adapter = mockobject.objects[str(device.props[DEVICE]['Adapter'])]
    return bool(adapter.props[ADAPTER]['Powered'])


def cap_connect(device):
    check_fail('Connect')
    if not adapter_powered(device):
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    if device.connected:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    device.connected = True
    device.UpdateProperties(DEVICE, {'Connected': dbus.Boolean(True)})
    device.UpdateProperties(DEVICE, {'ServicesResolved': dbus.Boolean(True)})


def drop_link(device):
    device.connected = False
    device.UpdateProperties(DEVICE, {'ServicesResolved': dbus.Boolean(False)})
    device.UpdateProperties(DEVICE, {'Connected': dbus.Boolean(False)})


def cap_disconnect(device):
    check_fail('Disconnect')
    if not device.connected:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    drop_link(device)


def char_read(char, options):
    check_fail('ReadValue')
    return dbus.Array(char.props[CHAR]['Value'], signature='y')


def char_write(char, value, options):
    check_fail('WriteValue')
    r = root()
    kind = str(options.get('type', 'request'))
    r.writes.append((dbus.ObjectPath(char.__dbus_object_path__), dbus.Array(value, signature='y'), kind))
    if r.responder == 'echo':
        device = char.__dbus_object_path__.rsplit('/', 2)[0]
        rx = mockobject.objects.get(device + '/service0010/char0011')
        if rx is not None:
            rx.UpdateProperties(CHAR, {'Value': dbus.Array(value, signature='y')})
    elif r.responder == 'ota':
        r.ota.feed(char.__dbus_object_path__.rsplit('/', 2)[0], bytes(value))


class OtaRadio:
    """The radio module's side of a firmware update over GATT."""

    def __init__(self, held=False):
        from sim.dfu import DfuResponder
        self.responder = DfuResponder('BleApp')
        self.held = [] if held else None  # answers waiting for release, in order
        self.stream = b''
        self.bad_frames = 0
        self.notified = 0

    def feed(self, device, data):
        from proto import frames
        from proto.ref import pb
        self.stream += data
        while True:
            i = self.stream.find(frames.PREFIX)
            if i < 0:
                self.stream = self.stream[-(len(frames.PREFIX) - 1):]
                return
            self.stream = self.stream[i:]
            if len(self.stream) < frames.HEADER_LEN:
                return
            (length,) = struct.unpack_from('<H', self.stream, 6)
            end = frames.HEADER_LEN + length + 2
            if len(self.stream) < end:
                return
            frame = self.stream[:end]
            (crc,) = struct.unpack_from('<H', frame, end - 2)
            if crc != frames.crc16_modbus(frame[:-2]) or (frame[8], frame[9]) != (frames.APP, frames.BLE):
                self.bad_frames += 1
                self.stream = self.stream[1:]
                continue
            self.stream = self.stream[end:]
            msg = pb.AppBle.FromString(frame[frames.HEADER_LEN:-2])
            if msg.HasField('ota_cfg'):
                for delay, action in self.responder.on_command(msg.msg_id, msg.ota_cfg):
                    if action == 'close':
                        continue
                    if self.held is not None:
                        self.held.append((device, frames.frame_message(action), delay))
                    else:
                        self.answer(device, frames.frame_message(action), delay)

    def release(self):
        held, self.held = self.held or [], None
        for answer in held:
            self.answer(*answer)

    def answer(self, device, frame, delay):
        rx = mockobject.objects[device + '/service0010/char0011']

        def send():
            for k in range(0, len(frame), 20):
                rx.UpdateProperties(CHAR, {'Value': dbus.Array(frame[k:k + 20], signature='y')})
            self.notified += len(frame)
            return False

        if delay > 0:
            from gi.repository import GLib
            GLib.timeout_add(int(delay * 1000), send)
        else:
            send()

    def record(self):
        r = self.responder
        return json.dumps({'sha256': hashlib.sha256(r.image or b'').hexdigest(), 'size': r.size,
                           'violations': r.violations, 'offsets_asked': r.offsets_asked,
                           'rebooted': r.rebooted, 'bad_frames': self.bad_frames, 'notified': self.notified})


def char_start_notify(char):
    check_fail('StartNotify')
    char.UpdateProperties(CHAR, {'Notifying': dbus.Boolean(True)})


def add_gatt(device_path, battery, info):
    services = [
        ('service0010', DATA_SERVICE, [
            ('char0011', RX, ['notify'], b''),
            ('char0013', TX, ['write-without-response', 'write'], b''),
        ]),
        ('service0020', full('180f'), [('char0021', full('2a19'), ['read', 'notify'], bytes(battery))]),
        ('service0030', full('180a'), [
            (f'char003{i}', full(short), ['read'], info[key].encode())
            for i, (key, short) in enumerate(INFO.items()) if key in info
        ]),
    ]
    r = root()
    for sname, suuid, chars in services:
        spath = f'{device_path}/{sname}'
        sprops = {'UUID': dbus.String(suuid), 'Device': dbus.ObjectPath(device_path), 'Primary': dbus.Boolean(True)}
        r.AddObject(spath, SERVICE, sprops, [])
        emit_added(spath, SERVICE, sprops)
        for cname, cuuid, flags, value in chars:
            cpath = f'{spath}/{cname}'
            cprops = {
                'UUID': dbus.String(cuuid),
                'Service': dbus.ObjectPath(spath),
                'Flags': dbus.Array(flags, signature='s'),
                'Value': dbus.Array(list(value), signature='y'),
                'Notifying': dbus.Boolean(False),
            }
            r.AddObject(cpath, CHAR, cprops, [
                ('ReadValue', 'a{sv}', 'ay', char_read),
                ('WriteValue', 'aya{sv}', '', char_write),
                ('StartNotify', '', '', char_start_notify),
                ('StopNotify', '', '', ''),
            ])
            emit_added(cpath, CHAR, cprops)


@dbus.service.method(MOCK, in_signature='sssnasa{qay}a{say}aya{ss}', out_signature='s')
def AddCap(self, adapter, address, name, rssi, uuids, manufacturer, service_data, battery, info):
    path = f'/org/bluez/{adapter}/dev_' + address.replace(':', '_').upper()
    props = {
        'Address': dbus.String(address),
        'AddressType': dbus.String('random'),
        'Alias': dbus.String(name or address.replace(':', '-')),
        'Adapter': dbus.ObjectPath(f'/org/bluez/{adapter}'),
        'Paired': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'RSSI': dbus.Int16(rssi),
        'UUIDs': dbus.Array(uuids, signature='s'),
        'ManufacturerData': dbus.Dictionary(
            {dbus.UInt16(k): dbus.Array(v, signature='y', variant_level=1) for k, v in manufacturer.items()},
            signature='qv'),
        'ServiceData': dbus.Dictionary(
            {dbus.String(k): dbus.Array(v, signature='y', variant_level=1) for k, v in service_data.items()},
            signature='sv'),
    }
    if name:
        props['Name'] = dbus.String(name)
    self.AddObject(path, DEVICE, props, [
        ('Connect', '', '', cap_connect),
        ('Disconnect', '', '', cap_disconnect),
    ])
    device = mockobject.objects[path]
    device.connected = False
    device.paired = False
    emit_added(path, DEVICE, props)
    add_gatt(path, battery, info)
    return path


@dbus.service.method(MOCK, in_signature='oaay', out_signature='')
def Notify(self, char_path, values):
    char = mockobject.objects[char_path]
    for v in values:
        char.UpdateProperties(CHAR, {'Value': dbus.Array(v, signature='y')})


@dbus.service.method(MOCK, in_signature='ou', out_signature='')
def Advertise(self, device_path, count):
    device = mockobject.objects[device_path]
    for k in range(count):
        data = dbus.Array([k % 256, 0], signature='y', variant_level=1)
        value = dbus.Dictionary({dbus.UInt16(0x4C56): data}, signature='qv', variant_level=1)
        device.props[DEVICE]['ManufacturerData'] = value  # UpdateProperties cannot wrap a dictionary
        device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                          [DEVICE, {'ManufacturerData': value}, []])


@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def SetPowered(self, adapter, on):
    apath = f'/org/bluez/{adapter}'
    if not on:
        for path, obj in list(mockobject.objects.items()):
            if path.startswith(apath + '/') and getattr(obj, 'connected', False):
                drop_link(obj)
    mockobject.objects[apath].UpdateProperties(ADAPTER, {'Powered': dbus.Boolean(on)})


@dbus.service.method(MOCK, in_signature='ss', out_signature='')
def Fail(self, method, error_name):
    if error_name:
        self.failures[method] = error_name
    else:
        self.failures.pop(method, None)


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def SetResponder(self, mode):
    self.responder = mode
    self.ota = OtaRadio(held=mode == 'ota-held') if mode in ('ota', 'ota-held') else None
    if mode == 'ota-held':
        self.responder = 'ota'


@dbus.service.method(MOCK, in_signature='', out_signature='')
def ReleaseOta(self):
    self.ota.release()


@dbus.service.method(MOCK, in_signature='', out_signature='s')
def GetOta(self):
    return self.ota.record() if self.ota else ''


@dbus.service.method(MOCK, in_signature='', out_signature='a(oays)')
def GetWrites(self):
    return self.writes


def start_discovery(adapter):
    check_fail('StartDiscovery')
    bluez5.StartDiscovery(adapter)


def set_discovery_filter(adapter, discovery_filter):
    root().filters.append(discovery_filter)
    bluez5.SetDiscoveryFilter(adapter, discovery_filter)


@dbus.service.method(MOCK, in_signature='ss', out_signature='s')
def AddCapAdapter(self, device_name, system_name):
    path = bluez5.AddAdapter(self, device_name, system_name)
    mockobject.objects[path].AddMethods(ADAPTER, [
        ('StartDiscovery', '', '', start_discovery),
        ('SetDiscoveryFilter', 'a{sv}', '', set_discovery_filter),
    ])
    return path


@dbus.service.method(MOCK, in_signature='', out_signature='aa{sv}')
def GetFilters(self):
    return self.filters
