#!/usr/bin/python3
"""deskhost's service commands against a stand-in for systemd's manager on a private
system bus: the D-Bus calls each command makes, and what it prints without systemd.

Usage: systemd_dbus_test.py <deskhost executable>   (run under "unshare -n": the
commands also touch the host's nftables table)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbusmock

DESKHOST = sys.argv.pop(1)
MANAGER = 'org.freedesktop.systemd1.Manager'
UNIT = 'NorvaleWebRTCHost.service'


class ServiceCommands(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.dbus_con = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='svc-dbus-')
        self.env = dict(os.environ, STATE_DIRECTORY=os.path.join(self.tmp, 'state'),
                        NORVALE_SYSTEMD_UNIT_DIR=os.path.join(self.tmp, 'units'))
        self.mock = None

    def tearDown(self):
        if self.mock:
            self.mock.terminate()
            self.mock.wait()
        shutil.rmtree(self.tmp)

    def start_systemd(self):
        self.mock, self.obj = self.spawn_server_template('systemd', {}, stdout=subprocess.DEVNULL)
        self.obj.AddMethods(MANAGER, [
            ('Reload', '', '', ''),
            ('EnableUnitFiles', 'asbb', 'ba(sss)',
             'n = args[0][0]\n'
             'if n not in self.units:\n'
             '    self.AddMockUnit(n)\n'
             '    objects[self.units[n]].AddProperty("org.freedesktop.systemd1.Unit", "SubState", "dead")\n'
             'ret = (True, [])'),
            ('DisableUnitFiles', 'asb', 'a(sss)', 'ret = []'),
            ('LoadUnit', 's', 'o', 'ret = self.units[args[0]]'),
        ])

    def deskhost(self, *args):
        t0 = time.monotonic()
        p = subprocess.run([DESKHOST, 'service', *args], env=self.env, capture_output=True, text=True,
                           timeout=30)
        return p.returncode, p.stdout, p.stderr, time.monotonic() - t0

    def calls(self, method):
        return [c[1] for c in self.obj.GetMethodCalls(method)]

    def test_without_systemd_every_command_fails_at_once(self):
        # The bus is there but nobody owns org.freedesktop.systemd1.
        for args, rc, out, err in [
            (['status'], 0, 'status: SCM unavailable: systemd is not running', ''),
            (['start'], 1, '', 'start failed: systemd is not running'),
            (['stop'], 1, '', 'stop failed: systemd is not running'),
            (['uninstall'], 1, '', 'uninstall failed: systemd is not running'),
            (['install', '--token', 'x'], 1, '', 'install failed: systemd is not running'),
            (['remove'], 1, '', 'remove failed: systemd is not running'),
        ]:
            with self.subTest(args=args):
                got_rc, got_out, got_err, took = self.deskhost(*args)
                self.assertEqual(got_rc, rc)
                self.assertTrue(got_out.startswith(out), got_out)
                self.assertTrue(got_err.startswith(err), got_err)
                self.assertEqual(len(got_err.strip().splitlines()), 1 if err else 0, got_err)
                self.assertLess(took, 10)
        # install kept its flags all the same.
        with open(os.path.join(self.tmp, 'state', 'agent-args.txt')) as f:
            self.assertEqual(f.read(), '--token\nx')
        # No bus at all.
        self.env['DBUS_SYSTEM_BUS_ADDRESS'] = 'unix:path=' + os.path.join(self.tmp, 'no-such-bus')
        rc, out, err, _ = self.deskhost('start')
        self.assertEqual((rc, out), (1, ''))
        self.assertTrue(err.startswith('start failed: systemd is not reachable'), err)

    def test_commands_drive_the_manager(self):
        self.start_systemd()
        unit_file = os.path.join(self.tmp, 'units', UNIT)
        state = os.path.join(self.tmp, 'state')
        paths = (f'agent flags: {state}/agent-args.txt\nagent log:   {state}/agent.log\n'
                 f'service log: {state}/service.log\n')

        self.assertEqual(self.deskhost('status')[:2], (0, 'status: not installed\n'))
        rc, out, err, _ = self.deskhost('install', '--listen', ':9100')
        self.assertEqual(rc, 0, err)
        self.assertIn('installed service "NorvaleWebRTCHost"', out)
        self.assertTrue(os.path.exists(unit_file))
        self.assertEqual(self.calls('EnableUnitFiles'), [[[UNIT], False, True]])
        self.assertEqual(len(self.calls('Reload')), 1)
        self.assertEqual(self.deskhost('install')[:3],
                         (1, '', 'install failed: service "NorvaleWebRTCHost" already installed (uninstall first)\n'))
        self.assertEqual(self.deskhost('status')[:2], (0, 'status: stopped (pid 0)\n' + paths))

        self.assertEqual(self.deskhost('start')[:2], (0, 'service started\n'))
        self.assertEqual(self.calls('StartUnit'), [[UNIT, 'replace']])
        unit = self.dbus_con.get_object('org.freedesktop.systemd1', self.obj.LoadUnit(UNIT))
        unit.AddProperty('org.freedesktop.systemd1.Service', 'MainPID', dbus.UInt32(4321),
                         dbus_interface=dbusmock.MOCK_IFACE)
        self.assertEqual(self.deskhost('status')[:2], (0, 'status: running (pid 4321)\n' + paths))
        for active, sub, name in [('activating', 'start', 'start-pending'),
                                  ('activating', 'auto-restart', 'stopped'),
                                  ('deactivating', 'stop-sigterm', 'stop-pending'),
                                  ('failed', 'failed', 'stopped'), ('maintenance', 'x', '')]:
            unit.UpdateProperties('org.freedesktop.systemd1.Unit', {'ActiveState': active, 'SubState': sub},
                                  dbus_interface=dbusmock.MOCK_IFACE)
            pid = 0 if name == 'stopped' else 4321
            self.assertEqual(self.deskhost('status')[1].splitlines()[0], f'status: {name} (pid {pid})')

        self.assertEqual(self.deskhost('stop')[:2], (0, 'service stopped\n'))
        self.assertEqual(self.calls('StopUnit'), [[UNIT, 'replace']])
        rc, out, err, _ = self.deskhost('uninstall')
        self.assertEqual((rc, out, err), (0, 'removed service "NorvaleWebRTCHost"\n', ''))
        self.assertEqual(self.calls('DisableUnitFiles'), [[[UNIT], False]])
        self.assertFalse(os.path.exists(unit_file))
        self.assertEqual(self.deskhost('uninstall')[:3],
                         (1, '', 'uninstall failed: service "NorvaleWebRTCHost" not installed\n'))


if __name__ == '__main__':
    unittest.main(verbosity=2)
