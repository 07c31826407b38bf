"""The system test's scenarios: boots the image under QEMU and judges each
scenario from the screen (tests/system/screen.py) and from the guest's own
state (its systemd, its server's routes through the forwarded port).

    python3 tests/system/scenarios.py --arch amd64 --image DIR --work DIR
        --artifacts DIR [--keep] --upgrade TAR [--only NAME,...]

Prints one line per scenario, "ok NAME: ... (N s)" or "FAIL NAME: reason",
and a last line "N passed, M failed" (with --counts, that goes to a file);
exits 1 when one failed. A failed scenario
leaves its screenshot (NAME.png) and the guest's journal of both units
(NAME.journal.txt) in the artifacts directory; with --keep every scenario's
screenshot is left there.

Three boots: one with the DSN stand-in left out at boot, one with the clock
a year behind and nothing to set it, then the main one (cold boot, browser
crash, renderer gone, server hang, upgrade, power cut, in that order, on one
machine).
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

import screen
from machine import Machine, MachineError

LATE_LOOK = 60  # s
UNITS = ("orrery-kiosk.service", "orrery-kiosk-display.service", "orrery-kiosk-display-watch.service")


class Fail(Exception):
    pass


class Run:
    def __init__(self, args):
        self.args = args
        self.passed = self.failed = 0
        self.last_picture = None
        # Time limits, in seconds of this machine's clock: booting to the page
        # under TCG takes minutes; the recoveries have the limits the kiosk
        # promises.
        self.boot_limit = args.boot_limit

    # --- reporting ------------------------------------------------------------
    def shown(self, name):
        return f"{name} on {self.args.arch}" if self.args.arch_in_names else name

    def scenario(self, name, machine, fn, page_first=False):
        """Runs fn(machine). With page_first, the page must be on the screen
        first (a scenario before may have left the screen in any state); the
        wait for it is not part of the scenario's times."""
        self.last_picture = None
        if page_first:
            try:
                self.wait_page(machine, time.monotonic() + self.boot_limit, what="page before the scenario")
            except (Fail, MachineError, TimeoutError, OSError) as e:
                self.not_run(name, f"the page was not on the screen beforehand: {e}")
                self.keep_evidence(name, machine, failed=True)
                return False
        start = time.monotonic()
        try:
            detail = fn(machine)
        except (Fail, MachineError, TimeoutError, OSError) as e:
            self.failed += 1
            print(f"FAIL {self.shown(name)}: {e} ({time.monotonic() - start:.0f} s)", flush=True)
            self.keep_evidence(name, machine, failed=True)
            return False
        self.passed += 1
        print(f"ok   {self.shown(name)}: {detail} ({time.monotonic() - start:.0f} s)", flush=True)
        if self.args.keep:
            self.keep_evidence(name, machine, failed=False)
        return True

    def not_run(self, name, why):
        self.failed += 1
        print(f"FAIL {self.shown(name)}: not run: {why}", flush=True)

    def keep_evidence(self, name, machine, failed):
        out = self.args.artifacts
        os.makedirs(out, exist_ok=True)
        picture = self.last_picture
        if picture is None and machine.alive():
            try:
                picture = machine.screenshot()
            except (MachineError, OSError, ValueError):
                picture = None
        if picture is not None:
            screen.write_png(picture, os.path.join(out, f"{name}.png"))
        if not failed:
            return
        journal = os.path.join(out, f"{name}.journal.txt")
        units = " ".join(f"-u {u}" for u in UNITS)
        try:
            text = machine.check(f"journalctl -b --no-pager -o short-monotonic {units}", timeout=90)
        except (MachineError, TimeoutError, OSError) as e:
            text = f"(no journal from the guest: {e})\n--- the guest's serial console ---\n"
            try:
                with open(machine.console_log, errors="replace") as f:
                    text += "".join(f.readlines()[-200:])
            except OSError:
                pass
        with open(journal, "w") as f:
            f.write(text)

    # --- what the screen shows ------------------------------------------------
    def look(self, machine):
        """The screen's judgement now, or None while there is no picture (the
        GPU is being reset)."""
        try:
            picture = machine.screenshot()
        except (MachineError, OSError, ValueError):
            return None
        self.last_picture = picture
        return screen.judge(picture)

    def wait_screen(self, machine, want, deadline, what, interval=1.0):
        """Polls the screen until want(judgement); returns (time, judgement)."""
        last = None
        while True:
            j = self.look(machine)
            now = time.monotonic()
            if j is not None:
                last = j
                if want(j):
                    if now > deadline:
                        # Seen only now because an earlier step used up the time.
                        raise Fail(f"{what}: seen {now - deadline:.0f} s after the time limit")
                    return now, j
            if not machine.alive():
                raise Fail(f"the emulator stopped while waiting for {what}")
            # Past the limit the screen is watched a while longer, so that a
            # slow recovery is reported with its time.
            if now >= deadline + LATE_LOOK:
                seen = screen.describe(last) if last else "no picture at all"
                raise Fail(f"no {what} in time, nor {LATE_LOOK} s after; the screen: {seen}")
            time.sleep(interval)

    def wait_page(self, machine, deadline, link="live", what="page with live data"):
        return self.wait_screen(
            machine, lambda j: screen.shows_page(j) and (link is None or j["link"] == link), deadline, what)

    def wait_gone(self, machine, deadline, what):
        """Waits for a picture without the page's marker: the kill was seen."""
        return self.wait_screen(machine, lambda j: not j["rendered"], deadline, what, interval=0.5)

    def no_pointer(self, machine):
        x, y = machine.WIDTH // 2, machine.HEIGHT // 2
        machine.point(x, y)
        time.sleep(1.5)
        picture = machine.screenshot()
        self.last_picture = picture
        if screen.has_pointer(picture, x, y):
            raise Fail(f"a mouse pointer is drawn at ({x}, {y})")

    # --- the guest's state ------------------------------------------------------
    def guest_clock(self, machine):
        """Offset that turns the guest's CLOCK_MONOTONIC into this process's
        time.monotonic()."""
        before = time.monotonic()
        uptime = float(machine.check("cut -d' ' -f1 /proc/uptime").split()[0])
        after = time.monotonic()
        return (before + after) / 2 - uptime

    def unit(self, machine, unit, *props):
        out = machine.check(f"systemctl show {unit} " + " ".join(f"-p {p}" for p in props))
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def get(self, machine, path, timeout=10):
        """(status, body) of a GET to the guest's server through the forward."""
        url = f"http://127.0.0.1:{machine.port}{path}"
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                return r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")
        except (urllib.error.URLError, OSError) as e:
            return None, str(e)

    def health(self, machine):
        status, body = self.get(machine, "/api/health")
        if status != 200:
            raise Fail(f"GET /api/health: {status} {body[:120]}")
        return json.loads(body)

    def dsn_dishes(self, machine):
        """How many dishes /api/dsn reports (0: no DSN data yet)."""
        status, body = self.get(machine, "/api/dsn")
        if status != 200:
            raise Fail(f"GET /api/dsn: {status} {body[:120]}")
        data = json.loads(body)
        return sum(len(s.get("dishes", [])) for s in data.get("stations", []))

    # --- scenarios -------------------------------------------------------------
    def cold_boot(self, m):
        m.power_on()
        t_pic, j = self.wait_page(m, m.powered_on + self.boot_limit, link=None, what="page after power-on")
        power_to_picture = t_pic - m.powered_on
        m.wait_channel(120)
        offset = self.guest_clock(m)
        server = self.unit(m, "orrery-kiosk.service", "ActiveEnterTimestampMonotonic", "ActiveState")
        ready = int(server["ActiveEnterTimestampMonotonic"]) / 1e6 + offset
        _, j = self.wait_screen(m, lambda j: screen.shows_page(j) and j["link"] == "live" and j["dsn_shown"],
                                time.monotonic() + 60, "live link and DSN data on the page")
        if j["clock"] != "synchronised":
            raise Fail(f"the clock square says {j['clock']!r}, the guest's clock is synchronised")
        self.no_pointer(m)
        return (f"page {power_to_picture:.0f} s after power-on, {t_pic - ready:.0f} s after the server's "
                f"READY=1 (server ready {ready - m.powered_on:.0f} s after power-on); {screen.describe(j)}")

    def display_pid(self, m):
        return self.unit(m, "orrery-kiosk-display.service", "MainPID")["MainPID"]

    def browser_pid(self, m, cage):
        """The browser: cage's child chromium (its other child is PAM's)."""
        rc, pid = m.run(f"pgrep -x -P {cage} chromium")
        if rc != 0 or len(pid.split()) != 1:
            raise Fail(f"no single chromium child of cage (pid {cage}): {pid.strip()!r}")
        return pid.strip()

    # A recovery is two waits: until the kiosk starts the display again (what
    # the kiosk decides: systemd's restart delay, the watcher's stale time)
    # and Chromium's start from there to the page (what the machine decides: a
    # few seconds on a Pi, 20-40 s here under emulation without KVM). The
    # first is held to the kiosk's own bound; the second to BROWSER_START,
    # generous enough for the emulator; the whole time is printed beside the
    # limit the kiosk promises on a Pi.
    BROWSER_START = 75  # s, emulated

    def display_started(self, m, after):
        """This machine's time of the display unit's latest start; it must be
        later than `after`."""
        start = int(self.unit(m, "orrery-kiosk-display.service", "ExecMainStartTimestampMonotonic")
                    ["ExecMainStartTimestampMonotonic"])
        t = start / 1e6 + self.guest_clock(m)
        if t < after - 1:
            raise Fail("the page came back without a new start of the display")
        return t

    def recovery(self, m, t_kill, restart_limit, promised, what):
        """Waits for the page after a kill at t_kill; the display must have been
        started again within restart_limit. Returns the ok line's text."""
        t_back, _ = self.wait_page(m, t_kill + restart_limit + self.BROWSER_START,
                                   what=f"page within {restart_limit} + {self.BROWSER_START} s of {what}")
        t_start = self.display_started(m, t_kill)
        if t_start - t_kill > restart_limit:
            raise Fail(f"the display was started again {t_start - t_kill:.0f} s after {what} "
                       f"(limit {restart_limit} s)")
        total = t_back - t_kill
        verdict = (f"within the {promised} s promised" if total <= promised else
                   f"{total - promised:.0f} s over the {promised} s promised, for Chromium's start here")
        return (f"page back {total:.0f} s after {what} ({verdict}): the display started again "
                f"{t_start - t_kill:.0f} s after it (limit {restart_limit} s), Chromium's start to the page "
                f"{t_back - t_start:.0f} s")

    def browser_crash(self, m):
        cage = self.display_pid(m)
        pid = self.browser_pid(m, cage)
        m.check(f"kill -KILL {pid}")
        t_kill = time.monotonic()
        self.wait_gone(m, t_kill + 20, "sign of the killed browser on the screen")
        # systemd restarts the display 1 s after cage exits with its browser.
        detail = self.recovery(m, t_kill, 5, 30, "the browser was killed")
        if self.display_pid(m) == cage:
            raise Fail("the page came back without a new cage and browser")
        return detail

    def renderer_gone(self, m):
        browser = self.browser_pid(m, self.display_pid(m))
        renderers = m.check(
            "for p in $(pgrep -x chromium); do tr '\\0' ' ' </proc/$p/cmdline | grep -q -- '--type=renderer' &&"
            " ! tr '\\0' ' ' </proc/$p/cmdline | grep -q -e '--extension-process' -e '--top-chrome-webui' &&"
            " echo $p; done; true").split()
        if not renderers:
            raise Fail("no renderer process of the tab found")
        m.check("kill -KILL " + " ".join(renderers))
        t_kill = time.monotonic()
        self.wait_gone(m, t_kill + 20, "sad tab after the renderer was killed")
        alive = m.run(f"kill -0 {browser}")[0] == 0
        if not alive:
            raise Fail("the browser itself died with its renderer: this is the browser crash, not a sad tab")
        # The watcher restarts a display whose last report is 60 s old, at most
        # a second or two after it turns stale; the last report came before the
        # kill, and stopping the old browser may take up to the unit's 10 s.
        detail = self.recovery(m, t_kill, 60 + 2 + 10, 90, "the tab's renderer was killed")
        return detail + " (the browser kept running until the watcher restarted it)"

    def server_hang(self, m):
        before = self.unit(m, "orrery-kiosk.service", "MainPID", "NRestarts")
        m.check(f"kill -STOP {before['MainPID']}")
        t_stop = time.monotonic()
        t_red, _ = self.wait_screen(m, lambda j: j["rendered"] and j["link"] == "lost", t_stop + 90,
                                    "\"link lost\" square while the server is frozen", interval=0.5)
        # The server's return: the watchdog's restart, when READY=1 came.
        end = t_stop + 120
        while True:
            now = self.unit(m, "orrery-kiosk.service", "MainPID", "NRestarts", "ActiveState",
                            "ActiveEnterTimestampMonotonic")
            if now["NRestarts"] != before["NRestarts"] and now["ActiveState"] == "active":
                break
            if time.monotonic() > end:
                raise Fail(f"the frozen server was not restarted in 120 s (restarts {now['NRestarts']})")
            time.sleep(1)
        t_return = int(now["ActiveEnterTimestampMonotonic"]) / 1e6 + self.guest_clock(m)
        journal = m.check("journalctl -b --no-pager -u orrery-kiosk.service")
        if "Watchdog timeout" not in journal:
            raise Fail("the server was restarted, but not by its watchdog")
        t_green, _ = self.wait_page(m, t_return + 30, what="live data within 30 s of the server's return")
        return (f"link lost on screen {t_red - t_stop:.0f} s after SIGSTOP; watchdog restart ready "
                f"{t_return - t_stop:.0f} s after SIGSTOP; live again {t_green - t_return:.0f} s after its return")

    def upgrade(self, m):
        debs = self.args.upgrade_debs
        m.check("mkdir -p /var/tmp/upgrade && tar -xf /dev/vdb -C /var/tmp/upgrade")
        starts = {u: self.unit(m, u, "ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"]
                  for u in UNITS}
        t0 = time.monotonic()
        rc, out = m.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                        + " ".join(f"/var/tmp/upgrade/{os.path.basename(d)}" for d in debs), timeout=600)
        t_installed = time.monotonic()
        if rc != 0:
            raise Fail(f"apt-get install of the newer packages exited {rc}: {out.strip()[-300:]}")
        for deb in debs:
            pkg, version = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version"], check=True,
                                          capture_output=True, text=True).stdout.split("\n")[:2]
            pkg, version = pkg.split(": ")[1], version.split(": ")[1]
            have = m.check(f"dpkg-query -W -f='${{Version}}' {pkg}").strip()
            if have != version:
                raise Fail(f"{pkg} is at {have!r} after the upgrade, not {version}")
        # The server and the watcher are restarted; the browser is left on the
        # screen and the page reloads itself onto the new server.
        for u, before in starts.items():
            restarted = self.unit(m, u, "ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"] != before
            if restarted != (u != "orrery-kiosk-display.service"):
                raise Fail(f"{u} was {'' if restarted else 'not '}restarted by the upgrade")
        kept = m.run("grep -qx 'DSN_BASE_URL=https://127.0.0.1:8443' /etc/default/orrery-kiosk &&"
                     " grep -qx 'DISPLAY_URL=http://localhost:3000/?marker=1' /etc/default/orrery-kiosk-display &&"
                     " ! ls /etc/default/*.dpkg-* 2>/dev/null")[0] == 0
        if not kept:
            raise Fail("the settings in /etc/default were not kept by the upgrade")
        t_back, _ = self.wait_page(m, t_installed + 30, what="page within 30 s of the upgrade")
        # The new server has been asked for the catalogue: the page was loaded
        # again (a page left as it was asks only every ten minutes).
        end = t_installed + 30
        while not re.search(r'^ort_http_requests_total\{endpoint="missions"\} [1-9]',
                            self.get(m, "/metrics")[1] or "", re.M):
            if time.monotonic() > end:
                raise Fail("the page was not reloaded from the upgraded server within 30 s")
            time.sleep(1)
        return (f"apt-get install took {t_installed - t0:.0f} s; page back {max(0, t_back - t_installed):.0f} s "
                f"after it, reloaded from the new server; browser kept running; settings kept")

    def power_cut(self, m):
        boot_id = m.check("cat /proc/sys/kernel/random/boot_id").strip()
        # Work under way: the journal and a file being written and synced.
        m.check("setsid sh -c 'while :; do date >>/var/tmp/work; sync; done' >/dev/null 2>&1 </dev/null &")
        time.sleep(3)
        m.reset()
        t_pic, j = self.wait_page(m, m.powered_on + self.boot_limit, link=None, what="page after the power cut")
        m.wait_channel(120)
        if m.check("cat /proc/sys/kernel/random/boot_id").strip() == boot_id:
            raise Fail("system_reset did not reboot the guest")
        _, j = self.wait_page(m, time.monotonic() + 60, what="live link after the power cut")
        self.no_pointer(m)
        return f"page {t_pic - m.powered_on:.0f} s after the power cut; nothing on top: {screen.describe(j)}"

    def no_network(self, m):
        m.power_on()
        t_pic, j = self.wait_page(m, m.powered_on + self.boot_limit, link=None,
                                  what="page with the DSN feed unreachable")
        m.wait_channel(120)
        if m.run("systemctl -q is-active orrery-dsn-standin.service")[0] == 0:
            raise Fail("the DSN stand-in runs although it was left out at boot")
        if self.health(m)["dsn_snapshot_age_seconds"] is not None:
            raise Fail("/api/health has a DSN snapshot before the DSN feed was reachable")
        _, j = self.wait_page(m, time.monotonic() + 60, what="live link without DSN data")
        if j["dsn_shown"]:
            raise Fail("the page shows DSN data before there is any")
        m.check("mkdir -p /run/orrery-test && touch /run/orrery-test/standin-on &&"
                " systemctl start orrery-dsn-standin.service")
        t_up = time.monotonic()
        # The server's own poll stores it: /api/health only reports, it never
        # fetches (unlike /api/dsn, which fetches when it has nothing).
        while self.health(m)["dsn_snapshot_age_seconds"] is None:
            if time.monotonic() > t_up + 120:
                raise Fail("no DSN snapshot in /api/health 120 s after the feed came up")
            time.sleep(2)
        if self.dsn_dishes(m) == 0:
            raise Fail("/api/dsn has no dishes although /api/health has a DSN snapshot")
        t_data = time.monotonic()
        t_shown, j = self.wait_screen(m, lambda j: screen.shows_page(j) and j["dsn_shown"], t_data + 60,
                                      "DSN data on the page within 60 s of the server having it")
        return (f"page {t_pic - m.powered_on:.0f} s after power-on without the feed, no DSN data shown; "
                f"the server had DSN data {t_data - t_up:.0f} s after the feed came up, the page "
                f"{t_shown - t_up:.0f} s after")

    def clock_behind(self, m):
        m.power_on()
        t_pic, _ = self.wait_page(m, m.powered_on + self.boot_limit, link=None,
                                  what="page with the clock a year behind")
        m.wait_channel(120)
        # systemd moves a clock that is older than its own epoch (the newest
        # file time it knows) forward at boot, so the guest may start less
        # than the year behind that its RTC says; wrong by days is the case.
        behind = time.time() - float(m.check("date +%s"))
        if behind < 86400:
            raise Fail(f"the guest's clock is only {behind:.0f} s behind")
        # The page asks /api/health at start and every 30 s.
        t_blue, j = self.wait_screen(m, lambda j: screen.shows_page(j) and j["clock"] == "not set",
                                     time.monotonic() + 45, "\"clock not set\" square")
        if self.health(m)["clock_synchronised"] is not False:
            raise Fail("/api/health says the clock is synchronised")
        return (f"page {t_pic - m.powered_on:.0f} s after power-on with the clock {behind / 86400:.0f} days behind; "
                f"clock square says not set {t_blue - t_pic:.0f} s after the page came up")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--arch", required=True, choices=("amd64", "arm64"))
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--upgrade", required=True, help="a tar of the two newer .debs")
    p.add_argument("--upgrade-debs", nargs=2, required=True, help="the same two .debs, to read their versions")
    p.add_argument("--boot-limit", type=float, default=900)
    p.add_argument("--only", default="")
    p.add_argument("--arch-in-names", action="store_true", help="name scenarios \"NAME on ARCH\"")
    p.add_argument("--counts", help="write \"PASSED FAILED\" here instead of printing the last line")
    args = p.parse_args()
    run = Run(args)
    cfg = {"arch": args.arch, "image": args.image, "work": args.work}
    only = set(filter(None, args.only.split(",")))
    want = lambda name: not only or name in only

    if want("no-network"):
        m = Machine(cfg, "no-network", cmdline_extra="orrery_test.standin=off")
        try:
            run.scenario("no-network", m, run.no_network)
        finally:
            m.stop()
    if want("clock-behind"):
        behind = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=365)
        m = Machine(cfg, "clock-behind", cmdline_extra="orrery_test.standin=off orrery_test.clock=unset",
                    rtc_base=behind.strftime("%Y-%m-%dT%H:%M:%S"))
        try:
            run.scenario("clock-behind", m, run.clock_behind)
        finally:
            m.stop()
    main_boot = ["cold-boot", "browser-crash", "renderer-gone", "server-hang", "upgrade", "power-cut"]
    if any(map(want, main_boot)):
        m = Machine(cfg, "main", extra_disk=args.upgrade)
        try:
            up = run.scenario("cold-boot", m, run.cold_boot)
            for name, fn in (("browser-crash", run.browser_crash), ("renderer-gone", run.renderer_gone),
                             ("server-hang", run.server_hang), ("upgrade", run.upgrade),
                             ("power-cut", run.power_cut)):
                if not want(name):
                    continue
                if up:
                    run.scenario(name, m, fn, page_first=True)
                else:
                    run.not_run(name, "the page never came up after power-on")
        finally:
            m.stop()
    if args.counts:
        with open(args.counts, "w") as f:
            f.write(f"{run.passed} {run.failed}\n")
    else:
        print(f"{run.passed} passed, {run.failed} failed", flush=True)
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
