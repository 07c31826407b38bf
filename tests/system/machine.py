"""One QEMU virtual machine of the system test: started paused, driven over
QMP (screendump, system_reset, input events, quit) and over a command channel
to a root shell in the guest (tests/system/guest/orrery-test-shell on the
virtio serial port org.orrery.test.0)."""

import base64
import itertools
import json
import os
import socket
import subprocess
import time

import screen


class MachineError(Exception):
    pass


class Qmp:
    def __init__(self, path, deadline):
        self.sock = _connect(path, deadline)
        self.file = self.sock.makefile("rwb", buffering=0)
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise MachineError("QMP: the emulator closed its monitor")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def execute(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.file.write(json.dumps(msg).encode() + b"\n")
        answer = self._read()
        if "error" in answer:
            raise MachineError(f"QMP {command}: {answer['error'].get('desc')}")
        return answer.get("return")


class Channel:
    """Lines 'ID BASE64' out, 'ID STATUS BASE64' back; answers to other IDs
    (asked before a reset, or given up on) are skipped."""

    def __init__(self, path, deadline):
        self.sock = _connect(path, deadline)
        self.buf = b""
        self.ids = itertools.count(1)

    def run(self, command, timeout):
        ident = str(next(self.ids))
        payload = base64.b64encode(command.encode()).decode()
        self.sock.sendall(f"{ident} {payload}\n".encode())
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                parts = line.decode(errors="replace").split(" ", 2)
                if len(parts) >= 2 and parts[0] == ident:
                    out = base64.b64decode(parts[2]) if len(parts) == 3 else b""
                    return int(parts[1]), out.decode(errors="replace")
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer from the guest in {timeout:.0f} s to: {command[:60]}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise MachineError("the command channel was closed")
            self.buf += chunk


def _connect(path, deadline):
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise MachineError(f"cannot connect to {path}")
            time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Machine:
    """cfg: dict with arch, image (directory of root.img, vmlinuz,
    initrd.img), work (a directory for sockets, the overlay and logs)."""

    WIDTH, HEIGHT = 1280, 720

    def __init__(self, cfg, name, cmdline_extra="", rtc_base=None, extra_disk=None):
        self.cfg, self.name = cfg, name
        work = cfg["work"]
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        overlay = os.path.join(self.dir, "root.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(cfg["image"], "root.img"), overlay], check=True)
        arch = cfg["arch"]
        if arch == "amd64":
            console = "ttyS0"
            cmd = ["qemu-system-x86_64", "-M", "q35", "-cpu", "max",
                   "-device", f"virtio-vga,xres={self.WIDTH},yres={self.HEIGHT}"]
        else:
            console = "ttyAMA0"
            cmd = ["qemu-system-aarch64", "-M", "virt", "-cpu", "max,pauth-impdef=on",
                   "-device", f"virtio-gpu-pci,xres={self.WIDTH},yres={self.HEIGHT}"]
        self.qmp_path = os.path.join(self.dir, "qmp.sock")
        self.chan_path = os.path.join(self.dir, "channel.sock")
        self.console_log = os.path.join(self.dir, "console.log")
        cmd += [
            "-accel", "tcg,thread=multi", "-smp", "2", "-m", "3072",
            "-nodefaults", "-display", "none", "-S",
            "-kernel", os.path.join(cfg["image"], "vmlinuz"),
            "-initrd", os.path.join(cfg["image"], "initrd.img"),
            "-append", f"root=/dev/vda rw console={console} quiet {cmdline_extra}".strip(),
            "-drive", f"file={overlay},format=qcow2,if=none,id=root,cache=unsafe",
            "-device", "virtio-blk-pci,drive=root",
            "-device", "virtio-keyboard-pci", "-device", "virtio-tablet-pci",
            "-netdev", f"user,id=n,restrict=on,hostfwd=tcp:127.0.0.1:{self.port}-:3000",
            "-device", "virtio-net-pci,netdev=n",
            "-device", "virtio-serial-pci,id=vs",
            "-chardev", f"socket,id=test,path={self.chan_path},server=on,wait=off",
            "-device", "virtserialport,bus=vs.0,chardev=test,name=org.orrery.test.0",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-serial", f"file:{self.console_log}",
            "-device", "virtio-rng-pci",
        ]
        if extra_disk:
            cmd += ["-drive", f"file={extra_disk},format=raw,if=none,id=extra,readonly=on",
                    "-device", "virtio-blk-pci,drive=extra"]
        if rtc_base:
            cmd += ["-rtc", f"base={rtc_base}"]
        self.command = cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(self.dir, "qemu.log"), "wb"),
                                     stderr=subprocess.STDOUT)
        with open(os.path.join(self.dir, "qemu.pid"), "w") as f:
            f.write(str(self.proc.pid))
        deadline = time.monotonic() + 30
        self.qmp = Qmp(self.qmp_path, deadline)
        self.chan = Channel(self.chan_path, deadline)
        self.shots = itertools.count(1)
        self.powered_on = None

    def power_on(self):
        self.qmp.execute("cont")
        self.powered_on = time.monotonic()

    def reset(self):
        self.qmp.execute("system_reset")
        self.powered_on = time.monotonic()

    def alive(self):
        return self.proc.poll() is None

    def screenshot(self):
        """The screen now, as a screen.Picture."""
        path = os.path.join(self.dir, "shot.ppm")
        self.qmp.execute("screendump", filename=path)
        return screen.read(path)

    def point(self, x, y):
        """Moves the tablet's pointer to pixel (x, y) of the screen."""
        scale = lambda v, size: int(v * 0x7FFF / (size - 1))
        self.qmp.execute("input-send-event", events=[
            {"type": "abs", "data": {"axis": "x", "value": scale(x, self.WIDTH)}},
            {"type": "abs", "data": {"axis": "y", "value": scale(y, self.HEIGHT)}}])

    def run(self, command, timeout=60):
        """(exit status, output) of a bash command run as root in the guest."""
        return self.chan.run(command, timeout)

    def check(self, command, timeout=60):
        rc, out = self.run(command, timeout)
        if rc != 0:
            raise MachineError(f"in the guest, `{command[:80]}` exited {rc}: {out.strip()[-300:]}")
        return out

    def wait_channel(self, timeout):
        """Waits until the guest's shell answers; raises TimeoutError."""
        end = time.monotonic() + timeout
        while True:
            try:
                return self.chan.run("true", min(5, max(1, end - time.monotonic())))
            except TimeoutError:
                if time.monotonic() >= end:
                    raise TimeoutError(f"the guest's command channel did not answer in {timeout:.0f} s")

    def stop(self):
        if self.alive():
            try:
                self.qmp.execute("quit")
            except (MachineError, OSError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
