#!/usr/bin/python3
"""The kiosk machine of the virtual-machine test switched off hard (QEMU killed) at random
moments, then switched on again: whether it shows a whole show, the old one or the new one,
within the usual time, with its settings whole and no file system error. The moments, cycled
over the cuts (--when):
  pull        during a pull of a full-size show (fourteen pictures at 1920x1080, the
              background and the music) that replaces a small one, once the pull's folder holds
              a random number of the new pictures;
  after-swap  likewise, once the new show is in place;
  boot        during the boot, before the show is up;
  start       while the show starts again;
  steady      in steady showing;
  make-show   during showreel-make-show --replace, one show of the demo's pictures replacing
              another;
  hours       while new screen hours (the screen asleep from now) are being applied.

usage: vm_power_cut.py [--cuts N] [--seed N] [--when LIST] [BUILD_DIR]
  (defaults: 3 cuts, a seed from the clock, pull, build/)"""
import argparse, hashlib, os, random, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import vm_test  # noqa: E402

WHEN = ("pull", "after-swap", "boot", "start", "steady", "make-show", "hours")
SMALL = {"2005_001.jpg": 2, "2005_003.jpg": 7, "2006_002.jpg": 5}
# The demo's pictures backwards, each stretched to the screen's size.
FULL = {name: 13 - i for i, name in enumerate(vm_test.PICTURES)}
SETTINGS = "/etc/default/showreel-kiosk"
DEMO = "/usr/share/showreel/demo"
# Two shows that showreel-make-show makes on the machine from the demo's pictures, over the
# demo's background, so that the viewer knows them.
MADE = {"a": vm_test.PICTURES[:3], "b": vm_test.PICTURES[3:8]}


def offer(run, demo, pictures, stretch):
    """The source's show, and what each of its files must hold on the machine."""
    vm_test.serve(run, demo, pictures)
    images = os.path.join(run, "source", "images")
    if stretch:
        for name in os.listdir(images):
            path = os.path.join(images, name)
            subprocess.run(["convert", path, "-scale", "1920x1080!", "BMP3:" + path], check=True)
    sums = {}
    for part in ("images", "music"):
        for name in os.listdir(os.path.join(run, "source", part)):
            data = open(os.path.join(run, "source", part, name), "rb").read()
            sums[part + "/" + name] = hashlib.md5(data).hexdigest()
    return sums


def held(machine, folder="/var/lib/showreel-kiosk/show"):
    """What a show folder holds: file to its sum."""
    out = machine.sh("cd %s && md5sum images/* music/* 2>/dev/null" % folder, 120) or ""
    return {f: s for s, f in (line.split() for line in out.splitlines() if len(line.split()) == 2)}


def make_show(name, folder, background=False):
    """The command that makes the show `name` of MADE in `folder`."""
    pictures = " ".join("%s/images/%s.bmp" % (DEMO, p) for p in MADE[name])
    return ("showreel-make-show --replace --background %s/images/bgrnd.bmp --music "
            "%s/music/dunk.mp3 %s %s >/dev/null%s" % (DEMO, DEMO, folder, pictures,
                                                      " &" if background else ""))


class Cuts:
    def __init__(self, args, img, run, demo):
        self.args, self.img, self.run, self.demo = args, img, run, demo
        self.viewer = vm_test.Viewer(demo)
        self.machine = None
        self.made = {}

    def on(self):
        self.machine, _, self.power_on = vm_test.switch_on(self.img, self.run)

    def showing(self, bound=900):
        """Seconds until a whole show is on the screen (its background), None past `bound`."""
        _, ok = self.viewer.watch(self.machine, bound, lambda p, bg: bg)
        return time.time() - self.power_on if ok else None

    def settings(self):
        return hashlib.md5((self.machine.sh("cat " + SETTINGS) or "").encode()).hexdigest()

    def prepare(self, when):
        """Brings the machine to the moment and returns (what it was, the shows that may be
        whole after the cut, the settings files that may be whole, the state each means)."""
        m = self.machine
        if when in ("pull", "after-swap"):
            small = offer(self.run, self.demo, SMALL, False)
            vm_test.pull_from_serve(m)
            while held(m) != small:
                time.sleep(1)
            full = offer(self.run, self.demo, FULL, True)
            target = random.randint(1, 14)
            shown = m.sh("stat -c %i /var/lib/showreel-kiosk/show")
            start = time.time()
            vm_test.pull_from_serve(m)
            while True:
                if when == "after-swap":
                    if m.sh("stat -c %i /var/lib/showreel-kiosk/show") != shown:
                        break
                elif int(m.sh("ls /var/lib/showreel-kiosk/.show.new/images 2>/dev/null | "
                              "wc -l") or 0) >= target:
                    break
            what = "%.1f s into the pull%s" % (time.time() - start, "" if when == "after-swap"
                                               else ", %d pictures in" % target)
            return what, {"old": small, "new": full}, {self.settings(): "showing"}
        if when == "make-show":
            if not self.made:
                for name in MADE:
                    began = time.time()
                    m.sh(make_show(name, "/root/made-" + name), 300)
                    self.made[name] = (held(m, "/root/made-" + name), time.time() - began)
            m.sh(make_show("a", "/var/lib/showreel-kiosk/show"), 300)
            assert held(m) == self.made["a"][0], "show a not in place"
            self.showing(300)
            pause = random.uniform(0, self.made["b"][1] + 2)
            m.sh(make_show("b", "/var/lib/showreel-kiosk/show", True))
            time.sleep(pause)
            return ("%.1f s into showreel-make-show (%.1f s when whole)" %
                    (pause, self.made["b"][1]),
                    {"old": self.made["a"][0], "new": self.made["b"][0]},
                    {self.settings(): "showing"})
        if when == "hours":
            m.sh("sed -i '/^SCREEN_HOURS=/d;/^TRUST_LOCAL_CLOCK=/d' %s; echo "
                 "TRUST_LOCAL_CLOCK=yes >> %s" % (SETTINGS, SETTINGS))
            self.showing(300)
            old = self.settings()
            at = m.sh("date -d '+1 hour' +%H:%M; date -d '+2 hours' +%H:%M").split()
            pause = random.uniform(0, 8)
            m.sh("sed -i /^SCREEN_HOURS=/d %s; echo SCREEN_HOURS=%s >> %s" %
                 (SETTINGS, "-".join(at), SETTINGS))
            new = self.settings()
            time.sleep(pause)
            return ("%.1f s after new hours were written" % pause, {"any": held(m)},
                    {old: "showing", new: "asleep"})
        shows = {"any": held(m)}
        if when == "start":
            pause = random.uniform(0, 30)
            m.sh("systemctl restart --no-block showreel-kiosk")
            time.sleep(pause)
            return "%.1f s into a start of the show" % pause, shows, {self.settings(): "showing"}
        pause = random.uniform(0, 60)
        time.sleep(pause)
        return "%.1f s into steady showing" % pause, shows, {self.settings(): "showing"}

    def cut(self, n, when):
        if when == "boot":
            # The last boot's show and settings stand.
            shows, settings = {"any": held(self.machine)}, {self.settings(): "showing"}
            self.machine.stop()
            self.on()
            pause = random.uniform(1, 70)
            time.sleep(pause)
            what = "%.1f s into the boot" % pause
        else:
            what, shows, settings = self.prepare(when)
        self.machine.stop()
        self.on()
        # What the screen should show is what the settings that survived say.
        assert self.machine.await_shell(900), "no shell after the cut"
        now, found = held(self.machine), self.settings()
        state = settings.get(found)
        up = None
        if state == "asleep":
            # Asleep: the screen dark, and the X server that keeps it so running.
            end = time.time() + 300
            while up is None and time.time() < end:
                _, dark = self.viewer.watch(self.machine, 10, lambda p, bg: p is None and not bg)
                if dark and self.machine.sh("systemctl is-active showreel-kiosk-asleep") == \
                        "active":
                    up = time.time() - self.power_on
        else:
            up = self.showing(600)
        which = [k for k, v in shows.items() if v == now]
        errors = self.machine.sh("journalctl -b -k -o cat | grep -c 'EXT4-fs error'")
        recovered = self.machine.sh("journalctl -b -k -o cat | grep -c 'recovery complete'")
        # A kiosk unit that failed on the way, even if tried again, is a fault the viewer saw.
        failed = self.machine.sh("journalctl -b -o cat -u 'showreel-kiosk*' | "
                                 "grep -c 'Failed with result'")
        whole = (bool(which) and state is not None and up is not None and errors == "0" and
                 failed == "0")
        print("cut %d (%s), %s: %s; the show folder %s; the settings %s; %s; file system: %s "
              "error(s), journal replayed: %s; kiosk units failed: %s" %
              (n, when, what, "whole" if whole else "NOT WHOLE",
               "the %s show, whole" % which[0] if which else "NEITHER show: %s" % now,
               "whole (%s)" % state if state else "NEITHER the old nor the new",
               "%s %.0f s after power-on" % ("asleep" if state == "asleep" else "on the screen",
                                             up) if up else "NOT as the settings say",
               errors, "yes" if recovered not in ("0", None) else "no", failed), flush=True)
        if state == "asleep":
            self.machine.sh("sed -i '/^SCREEN_HOURS=/d' " + SETTINGS)
            self.showing(300)
        return whole


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cuts", type=int, default=3)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--when", default="pull")
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    moments = args.when.split(",")
    assert all(w in WHEN for w in moments), "--when takes %s" % ", ".join(WHEN)
    random.seed(args.seed)
    print("seed", args.seed, flush=True)
    build = os.path.abspath(args.build)
    demo = os.path.join(build, "demo-set")
    img = vm_test.packaged(shutil.which("cpack"), os.path.join(build, "CPackConfig.cmake"))
    run = tempfile.mkdtemp(prefix="showreel-cut-")
    cuts = Cuts(args, img, run, demo)
    cuts.on()
    whole = 0
    try:
        assert cuts.showing() and cuts.machine.await_shell(600), "no show after power-on"
        for n in range(args.cuts):
            whole += cuts.cut(n + 1, moments[n % len(moments)])
    finally:
        cuts.machine.stop()
        print("%d of %d cuts came back whole; serial console, screens and capture in %s" %
              (whole, args.cuts, run))


if __name__ == "__main__":
    main()
