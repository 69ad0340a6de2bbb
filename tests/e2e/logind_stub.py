#!/usr/bin/python3
"""A stand-in for logind on the system bus of $DBUS_SYSTEM_BUS_ADDRESS: python3-dbusmock's
logind template, driven by lines on standard input. Prints "ready", then "ok" (or
"error ...") after each command.

  add ID UID USER CLASS DISPLAY LEADER   a session on seat0 ("-" for an empty display)
  switch ID                              make ID seat0's active session ("-" for none)
  restart                                end the stand-in and start it again with the
                                         same sessions (logind restarting)
"""
import json
import os
import subprocess
import sys
import time

import dbus
import dbusmock

NAME = 'org.freedesktop.login1'
MANAGER = 'org.freedesktop.login1.Manager'
SEAT = '/org/freedesktop/login1/seat/seat0'

bus = dbus.SystemBus()
proc = None
sessions = []  # (id, uid, user, class, display, leader)
active = None


def start(template='logind', parameters=None):
    global proc
    args = ['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', template]
    if parameters is not None:
        args += ['--parameters', json.dumps(parameters)]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    for _ in range(100):
        if bus.name_has_owner(NAME):
            return
        time.sleep(0.05)
    raise RuntimeError('logind stand-in did not appear')


def mock(path):
    return dbus.Interface(bus.get_object(NAME, path), dbusmock.MOCK_IFACE)


def add(sid, uid, user, cls, display, leader, announce=True):
    path = mock('/org/freedesktop/login1').AddSession(sid, 'seat0', dbus.UInt32(int(uid)), user, False)
    mock(path).UpdateProperties('org.freedesktop.login1.Session', {
        'Display': '' if display == '-' else display, 'Leader': dbus.UInt32(int(leader)), 'Class': cls})
    if announce:
        mock('/org/freedesktop/login1').EmitSignal(MANAGER, 'SessionNew', 'so', [sid, path])
    return path


def switch(sid):
    global active
    if sid == '-':  # no session is active, as on a text console before any login
        sid = ''
    active = sid
    path = dbus.ObjectPath('/org/freedesktop/login1/session/' + sid if sid else '/')
    # Properties.Set of the stand-in stores the value and emits PropertiesChanged.
    dbus.Interface(bus.get_object(NAME, SEAT), dbus.PROPERTIES_IFACE).Set(
        'org.freedesktop.login1.Seat', 'ActiveSession', dbus.Struct((sid, path), signature='so'))


start()
print('ready', flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    try:
        if words[0] == 'add':
            sessions.append(words[1:7])
            add(*words[1:7])
            active = words[1]  # the stand-in makes every new session the active one
        elif words[0] == 'switch':
            switch(words[1])
        elif words[0] == 'restart':
            # Like logind itself, the stand-in comes back with its sessions already in place.
            proc.terminate()
            proc.wait()
            start(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'logind_restored.py'),
                  {'sessions': sessions, 'active': active})
        print('ok', flush=True)
    except Exception as e:  # reported to the test, which fails on it
        print('error', str(e).replace('\n', ' '), flush=True)
proc.terminate()
