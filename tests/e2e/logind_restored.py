"""python3-dbusmock template: logind as it comes back after a restart, with its sessions
and seat0's active session restored before it answers anyone (the stand-in's main loop
starts only after load() has run). Parameters: {"sessions": [[id, uid, user, class,
display, leader], ...], "active": id}."""
import dbus
from dbusmock import mockobject
from dbusmock.templates import logind
from dbusmock.templates.logind import *  # noqa: F401,F403 (the template's D-Bus methods)

BUS_NAME = logind.BUS_NAME
MAIN_OBJ = logind.MAIN_OBJ
MAIN_IFACE = logind.MAIN_IFACE
SYSTEM_BUS = True


def load(mock, parameters):
    logind.load(mock, parameters)
    for sid, uid, user, cls, display, leader in parameters.get('sessions', []):
        path = mock.AddSession(sid, 'seat0', dbus.UInt32(int(uid)), user, False)
        mockobject.objects[path].UpdateProperties('org.freedesktop.login1.Session', {
            'Display': '' if display == '-' else display, 'Leader': dbus.UInt32(int(leader)), 'Class': cls})
    active = parameters.get('active')
    if active:
        mockobject.objects['/org/freedesktop/login1/seat/seat0'].Set(
            'org.freedesktop.login1.Seat', 'ActiveSession',
            dbus.Struct((active, dbus.ObjectPath('/org/freedesktop/login1/session/' + active)), signature='so'))
