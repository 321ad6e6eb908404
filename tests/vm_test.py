#!/usr/bin/python3
"""A machine switched on with the packages installed, watched as a viewer would: its screen
through QMP screendumps, its sound card through the WAV file it plays into, its keyboard
through QMP. The root shell on the serial console is only this test's instrument.

usage: vm_test.py CPACK CPACK_CONFIG DEMO_SET XRUN_PROGRAM"""
import base64, glob, hashlib, json, os, random, re, shutil, socket, struct, subprocess, sys, tempfile, threading, time
import urllib.parse, urllib.request
import numpy as np

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                     "showreel-vm")
SUITE = "bookworm"
# This machine's own apt sources, which mmdebstrap pastes into the image's.
SOURCES = sorted(p for p in glob.glob("/etc/apt/sources.list") +
                 glob.glob("/etc/apt/sources.list.d/*.sources") +
                 glob.glob("/etc/apt/sources.list.d/*.list") if os.path.getsize(p))
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                        text=True).stdout.strip()
# What differs between the machines of each architecture: the rest is one description.
ARCHES = {"amd64": {"qemu": ["qemu-system-x86_64"], "console": "ttyS0"},
          "arm64": {"qemu": ["qemu-system-aarch64", "-M", "virt", "-cpu", "max"],
                    "console": "ttyAMA0"}}


def hooks(console):
    """mmdebstrap's hooks: the initramfs with only the modules that find the disk, written
    before the kernel is installed (building one with most modules took most of the time under
    emulation); then the instrument, a root shell on the serial console, and the disk's root."""
    setup = ["mkdir -p \"$1/etc/initramfs-tools/conf.d\" \"$1/etc/initramfs-tools/hooks\"",
             "echo MODULES=list > \"$1/etc/initramfs-tools/conf.d/vm\"",
             "printf '#!/bin/sh\\n[ \"$1\" = prereqs ] && exit 0\\n. /usr/share/initramfs-tools/"
             "hook-functions\\nmanual_add_modules virtio_pci virtio_blk ext4 crc32c_generic\\n' "
             "> \"$1/etc/initramfs-tools/hooks/vm\"",
             "chmod 755 \"$1/etc/initramfs-tools/hooks/vm\""]
    getty = "$1/etc/systemd/system/serial-getty@%s.service.d" % console
    customize = ["mkdir -p \"%s\"" % getty,
                 "printf '[Service]\\nExecStart=\\nExecStart=-/sbin/agetty --autologin root -L "
                 "115200 %%%%I vt220\\n' > \"%s/root.conf\"" % getty,
                 "echo '/dev/vda / ext4 defaults 0 1' > \"$1/etc/fstab\"",
                 "echo kiosk > \"$1/etc/hostname\""]
    return ["--setup-hook=" + h for h in setup] + ["--customize-hook=" + h for h in customize]


PICTURES = ["2005_001.jpg", "2005_003.jpg", "2006_002.jpg", "2006_004.jpg", "2006_006.jpg",
            "2006_008.jpg", "2009_001.jpg", "2005_002.jpg", "2006_001.jpg", "2006_003.jpg",
            "2006_005.jpg", "2006_007.jpg", "2006_009.jpg", "bird"]
# The screen, the sound card recording into sound.wav, the keyboard bound to the screen. The
# screen prefers the commonest cheap TV's mode and lists 1920 x 1080 too, as most TVs do; its
# VNC server is how the test changes it.
DISPLAY = ["-vga", "none", "-device", "virtio-gpu-pci,id=video0,xres=1366,yres=768",
           "-device", "virtio-keyboard-pci,display=video0", "-vnc", "unix:%(run)s/vnc"]
SOUND = ["-audiodev", "wav,id=snd,path=%(run)s/sound.wav", "-device", "intel-hda",
         "-device", "hda-output,audiodev=snd"]
# A network that reaches nothing but an rsync daemon, started by QEMU for each connection to
# 10.0.2.100:873 from what %(run)s/serve says.
# Its node exporter, for the test's Prometheus, at the host's port %(metrics)d; at 10.0.2.100:874
# the daemon's module that takes the kiosk's pushes.
NET = ["-nic", "user,model=virtio-net-pci,restrict=on,guestfwd=tcp:10.0.2.100:873-cmd:sh "
       "%(run)s/serve,guestfwd=tcp:10.0.2.100:874-cmd:rsync --daemon --config=%(run)s/rsyncd.conf,"
       "hostfwd=tcp:127.0.0.1:%(metrics)d-:9100"]
failures = []
# The cookie of the kiosk's X server, which only root and the kiosk's user may read.
XAUTH = "/run/showreel-kiosk/Xauthority"


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def bmp(path):
    data = open(path, "rb").read()
    offset, w, h = (int.from_bytes(data[a:a + 4], "little", signed=True) for a in (10, 18, 22))
    stride = (w * 3 + 3) // 4 * 4
    rows = np.frombuffer(data, np.uint8, stride * abs(h), offset).reshape(abs(h), stride)
    px = rows[:, :w * 3].reshape(abs(h), w, 3)[:, :, ::-1]
    return px[::-1] if h > 0 else px


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def cached(name, make):
    """CACHE/name, made by make(path) if it is not there, and the only one of its kind there:
    the kind is the name up to its last '-'. Other architectures' entries stay."""
    path = os.path.join(CACHE, name)
    if os.path.exists(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    kind = name.rsplit("-", 1)[0] + "-"
    for old in os.listdir(CACHE):
        if old.startswith(kind) or not any(old.startswith(a + "-") for a in ARCHES):
            shutil.rmtree(os.path.join(CACHE, old), ignore_errors=True)
    part = tempfile.mkdtemp(dir=CACHE, prefix="part")
    make(part)
    os.rename(part, path)
    return path


def image(debs):
    """The disk, kernel and initrd of a Debian machine with the packages installed by apt-get,
    cached by everything they are made of. The system beneath them, which takes long to make
    under emulation, is cached apart, by what the packages depend on."""
    arch = field(debs[-1], "Architecture")
    if arch != NATIVE and subprocess.run(["arch-test", arch], stdout=subprocess.DEVNULL).returncode:
        print("skipped: this machine does not run %s programs (binfmt_misc and qemu-user-static),"
              " which making the %s machine's system needs" % (arch, arch), flush=True)
        sys.exit(77)
    ours = [field(d, "Package") for d in debs]
    needs = set()
    for deb in debs:
        for group in re.split(r"\s*,\s*", field(deb, "Depends") + "," + field(deb, "Recommends")):
            name = re.split(r"[\s(|:]", group.strip())[0]
            if name and name not in ours:
                needs.add(name)
    options = ["--variant=important", "--architectures=" + arch,
               "--include=" + ",".join(["linux-image-" + arch] + sorted(needs))]
    options += hooks(ARCHES[arch]["console"])
    key = hashlib.sha256(json.dumps([SUITE, options]).encode())
    for path in SOURCES:
        key.update(open(path, "rb").read())

    def make_system(where):
        subprocess.run(["mmdebstrap"] + options + [SUITE, os.path.join(where, "root.tar")] +
                       SOURCES, check=True, stdin=subprocess.DEVNULL)

    system = cached("%s-system-%s" % (arch, key.hexdigest()[:16]), make_system)
    for deb in debs:
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["dpkg-deb", "-e", deb, d], check=True)
            for f in sorted(os.listdir(d)):
                key.update(f.encode() + open(os.path.join(d, f), "rb").read())

    def make_image(where):
        root = os.path.join(where, "root")
        os.mkdir(root)
        subprocess.run(["tar", "-C", root, "-xpf", os.path.join(system, "root.tar")], check=True)
        names = [os.path.join("/tmp", os.path.basename(d)) for d in debs]
        for deb, name in zip(debs, names):
            shutil.copy(deb, root + name)
        # As a user installs them; what they need is there, so apt reaches no network.
        subprocess.run(["unshare", "--mount", "sh", "-c", 'mount -t proc proc "$0/proc" && '
                        'mount --rbind /dev "$0/dev" && exec chroot "$0" env '
                        'DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"', root] +
                       names, check=True, stdin=subprocess.DEVNULL)
        for name in names:
            os.remove(root + name)
        for name in ("vmlinuz", "initrd.img"):
            shutil.copy(os.path.realpath(os.path.join(root, name)), os.path.join(where, name))
        # Inode tables zeroed now, as on a card that has been in use, not by the kernel in the
        # machine's first hours, which would count among what the kiosk writes.
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-E", "lazy_itable_init=0", "-d", root,
                        os.path.join(where, "disk.raw"), "4G"], check=True)
        shutil.rmtree(root)

    img = cached("%s-image-%s" % (arch, key.hexdigest()[:16]), make_image)
    print("image cached in", img, flush=True)
    return img


def arch_of(img):
    """The architecture of an image that image() made: its name's first part."""
    return os.path.basename(img).split("-")[0]


def free_port(run, name):
    """A port of the host's loopback that nothing listens on, the same for the run's name."""
    path = os.path.join(run, name + ".port")
    if not os.path.exists(path):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            open(path, "w").write(str(s.getsockname()[1]))
    return int(open(path).read())


class Prometheus:
    """A real Prometheus on the host, scraping the machine's node exporter every 5 s in the job
    the shipped alerts expect, and evaluating them."""

    def __init__(self, run):
        rules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kiosk", "conf",
                             "showreel-alerts.yml")
        config = os.path.join(run, "prometheus.yml")
        with open(config, "w") as f:
            json.dump({"global": {"scrape_interval": "5s", "evaluation_interval": "5s"},
                       "rule_files": [os.path.abspath(rules)],
                       "scrape_configs": [{"job_name": "showreel", "static_configs": [
                           {"targets": ["127.0.0.1:%d" % free_port(run, "metrics")]}]}]}, f)
        self.address = "127.0.0.1:%d" % free_port(run, "prometheus")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--web.listen-address=" + self.address,
             "--storage.tsdb.path=" + os.path.join(run, "tsdb"), "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(run, "prometheus.err"), "w"))

    def query(self, promql):
        """The instant vector's samples: [(labels, value)]; [] when it cannot be had."""
        url = "http://%s/api/v1/query?query=%s" % (self.address, urllib.parse.quote(promql))
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                result = json.load(answer)["data"]["result"]
        except (OSError, ValueError, KeyError):
            return []
        return [(r["metric"], float(r["value"][1])) for r in result]

    def await_query(self, promql, bound):
        """The samples of the query once it has some, or [] after `bound` seconds."""
        end = time.time() + bound
        while time.time() < end:
            if samples := self.query(promql):
                return samples
            time.sleep(2)
        return []

    def alerts(self, state="firing"):
        return sorted(m["alertname"] for m, _ in self.query('ALERTS{alertstate="%s"}' % state))

    def stop(self):
        self.process.kill()
        self.process.wait()


class Machine:
    def __init__(self, img, run, kvm, devices=DISPLAY + SOUND + NET):
        self.run, self.out, self.n = run, bytearray(), 0
        self.arch = arch_of(img)
        self.console = ARCHES[self.arch]["console"]
        disk = os.path.join(run, "disk.qcow2")
        # Switched on again in the same run, the machine keeps its disk.
        if not os.path.exists(disk):
            subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                            os.path.join(img, "disk.raw"), disk], check=True)
        self.wav = os.path.join(run, "sound.wav")
        self.qemu = subprocess.Popen(
            ARCHES[self.arch]["qemu"] +
            ["-m", "2048", "-smp", "2", "-display", "none",
             "-accel", "kvm" if kvm else "tcg", "-kernel", os.path.join(img, "vmlinuz"),
             "-initrd", os.path.join(img, "initrd.img"),
             "-append", "root=/dev/vda rw console=tty1 console=" + self.console,
             "-drive", "file=" + disk + ",if=virtio,format=qcow2",
             "-qmp", "unix:" + run + "/qmp,server=on,wait=off", "-serial", "stdio"] +
            [d % {"run": run, "metrics": free_port(run, "metrics")} for d in devices],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(run + "/qemu.err", "w"))
        threading.Thread(target=self._read, daemon=True).start()
        self.qmp = socket.socket(socket.AF_UNIX)
        # A busy host takes a while to start QEMU.
        for _ in range(60):
            time.sleep(1)
            try:
                self.qmp.connect(run + "/qmp")
                break
            except (FileNotFoundError, ConnectionRefusedError):
                pass
        self.qmpf = self.qmp.makefile("rw")
        self.qmpf.readline()
        self.command("qmp_capabilities")

    def _read(self):
        with open(os.path.join(self.run, "serial.log"), "wb") as log:
            while chunk := self.qemu.stdout.read1(4096):
                self.out += chunk
                log.write(chunk)
                log.flush()

    def command(self, name, **args):
        self.qmpf.write(json.dumps({"execute": name, "arguments": args}) + "\n")
        self.qmpf.flush()
        while "event" in (reply := json.loads(self.qmpf.readline())):
            pass
        return reply

    def sh(self, cmd, bound=60):
        """The command's output, from the root shell on the serial console; None after `bound`."""
        self.n += 1
        # The markers on lines of their own: not the command's echo.
        mark = re.compile(r"^<%d>\n(.*?)</%d:(\d+)>" % (self.n, self.n), re.S | re.M)
        self.qemu.stdin.write(b"echo '<%d>'; ( export SYSTEMD_PAGER=cat SYSTEMD_COLORS=0; %s ) "
                              b"</dev/null 2>&1; echo \"</%d:$?>\"\n" %
                              (self.n, cmd.encode(), self.n))
        self.qemu.stdin.flush()
        end = time.time() + bound
        while time.time() < end and self.qemu.poll() is None:
            text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", self.out.decode(errors="replace"))
            if m := mark.search(text):
                return m.group(1).strip()
            time.sleep(0.2)
        return None

    def await_shell(self, bound):
        end = time.time() + bound
        while time.time() < end and self.qemu.poll() is None:
            # Neither the commands nor the kernel's messages in what the commands print.
            if self.sh("stty -F /dev/%s -echo; dmesg -n 1" % self.console, 10) is not None:
                return True
        return False

    def screen(self):
        path = os.path.join(self.run, "screen.ppm")
        self.command("screendump", filename=path)
        data = open(path, "rb").read()
        w, h, _, start = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data).group(1, 2, 3, 0)
        return np.frombuffer(data, np.uint8, int(w) * int(h) * 3, len(start)).reshape(
            int(h), int(w), 3)

    def key(self, qcode):
        for down in (True, False):
            # To the keyboard bound to the screen, the virtio one, not the PS/2 one.
            reply = self.command("input-send-event", device="video0", events=[
                {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}])
            assert "error" not in reply, reply

    def put(self, src, dst):
        """A file of this machine's copied onto the virtual one, through the console."""
        data = base64.b64encode(open(src, "rb").read()).decode()
        self.sh("rm -f %s.b64" % dst)
        for i in range(0, len(data), 2000):
            self.sh("printf %%s '%s' >> %s.b64" % (data[i:i + 2000], dst))
        self.sh("base64 -d %s.b64 > %s && rm %s.b64 && chmod 755 %s" % (dst, dst, dst, dst))

    def resize(self, w, h):
        """The screen changes to prefer w x h, as another TV switched on would: a VNC client's
        SetDesktopSize, which QEMU passes to the guest as a hotplug."""
        with socket.socket(socket.AF_UNIX) as vnc:
            vnc.connect(os.path.join(self.run, "vnc"))
            f = vnc.makefile("rwb")
            f.read(12)
            f.write(b"RFB 003.008\n")
            f.flush()
            f.read(f.read(1)[0])
            f.write(b"\x01")  # no authentication
            f.flush()
            f.read(4)
            f.write(b"\x01")  # shared
            f.flush()
            f.read(20)
            f.read(struct.unpack(">I", f.read(4))[0])
            f.write(struct.pack(">BxHHBxIHHHHI", 251, w, h, 1, 0, 0, 0, w, h, 0))
            f.flush()
            time.sleep(1)

    def unit(self, prop):
        return self.sh("systemctl show -P %s showreel-kiosk" % prop)

    def stop(self):
        self.qemu.kill()
        self.qemu.wait()


class Viewer:
    """What a viewer sees of the demo: which picture is at the centre, and whether the
    background is behind it."""

    def __init__(self, demo):
        self.colours = []
        for name in PICTURES:
            px = bmp(os.path.join(demo, "images", name + ".bmp")).reshape(-1, 3)
            values, counts = np.unique(px, axis=0, return_counts=True)
            self.colours.append(values[counts.argmax()].astype(int))
        self.background = bmp(os.path.join(demo, "images", "bgrnd.bmp")).astype(int)

    def look(self, shot):
        centre = shot[440:640:4, 760:1160:4].reshape(-1, 3).astype(int)
        counts = [np.sum(np.abs(centre - c).max(axis=1) <= 12) for c in self.colours]
        picture = int(np.argmax(counts)) if max(counts) > len(centre) // 50 else None
        corners = [(20, 20), (20, 1890), (1050, 20), (1050, 1890)]
        background = shot.shape[:2] == (1080, 1920) and all(
            np.abs(shot[y, x].astype(int) - self.background[y, x]).max() <= 12 for y, x in corners)
        return picture, background

    def watch(self, machine, bound, until):
        """The pictures seen, in order, until `until(picture, background)` holds or `bound`."""
        seen, end = [], time.time() + bound
        while time.time() < end:
            picture, background = self.look(machine.screen())
            if picture is not None and (not seen or seen[-1] != picture):
                seen.append(picture)
            if until(picture, background):
                return seen, True
            time.sleep(0.2)
        return seen, False

    def rewatch(self, machine, bound, background=True):
        """The pictures seen from the show's start again on, once one of its first pictures is
        on the screen, until its last one (over its background); and when that first one came."""
        first, ok = self.watch(machine, bound, lambda p, bg: p is not None and p < 13)
        came = time.time()
        rest, last = self.watch(machine, bound, lambda p, bg: p == 13 and (bg or not background))
        seen = first[-1:] + rest[1:] if rest[:1] == first[-1:] else first[-1:] + rest
        return seen, ok and last, came


def profile(samples, rate):
    """Amplitude per semitone from A1 to A6: what a tune is made of, whatever its timing."""
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    freqs = np.fft.rfftfreq(len(samples), 1 / rate)
    edges = 55 * 2 ** ((np.arange(62) - 0.5) / 12)
    bands = np.array([spectrum[(freqs >= a) & (freqs < b)].sum() for a, b in zip(edges, edges[1:])])
    return bands / np.linalg.norm(bands)


def heard(wav, reference):
    """How the sound card's last loop of the reference sounds: (loud, its likeness to the
    reference, the best likeness to the reference a semitone or two off)."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["lame", "--quiet", "--decode", reference, d + "/ref.wav"], check=True)
        ref = open(d + "/ref.wav", "rb").read()
    rrate = int.from_bytes(ref[24:28], "little")
    expected = profile(np.frombuffer(ref[44:], np.int16).reshape(-1, 2).mean(axis=1), rrate)
    data = open(wav, "rb").read()
    channels, rate = int.from_bytes(data[22:24], "little"), int.from_bytes(data[24:28], "little")
    pcm = np.frombuffer(data[44:len(data) - len(data) % 4], np.int16)
    pcm = pcm[:len(pcm) // channels * channels].reshape(-1, channels).mean(axis=1)
    pcm = pcm[-(len(ref) - 44) // 4 * rate // rrate:]
    got = profile(pcm, rate)
    off = max(float(got @ np.roll(expected, k)) for k in (-2, -1, 1, 2))
    return np.sqrt(np.mean(pcm ** 2)) > 300, float(got @ expected), off


def crash(machine, viewer, signal):
    """Whether the show, sent the signal, is brought back once and is on the screen again."""
    # Each fault on its own: earlier starts do not count towards the unit's start limit.
    machine.sh("systemctl reset-failed showreel-kiosk")
    restarts = int(machine.unit("NRestarts"))
    machine.sh("pkill -%s -x showreel" % signal)
    end = time.time() + 300
    while time.time() < end and int(machine.unit("NRestarts")) == restarts:
        time.sleep(2)
    _, back = viewer.watch(machine, 300, lambda p, bg: p is not None)
    time.sleep(30)  # a restart that follows this one is counted too
    restarts = int(machine.unit("NRestarts")) - restarts
    print("SIG%s: %d restarts" % (signal, restarts), flush=True)
    return back and restarts == 1


def serve(run, demo, pictures, shows=None, source=None):
    """A show on the rsync daemon of NET: pictures maps the show's names to the demo's; with
    the demo's background and music. None: the daemon ends every connection at once. shows:
    named shows beside it, in shows/, each its name to its pictures."""
    top = source is None
    source = source or os.path.join(run, "source")
    shutil.rmtree(source, ignore_errors=True)
    for part in ("images", "music"):
        os.makedirs(os.path.join(source, part))
    for name, picture in (pictures or {}).items():
        shutil.copy(os.path.join(demo, "images", PICTURES[picture] + ".bmp"),
                    os.path.join(source, "images", name + ".bmp"))
    shutil.copy(os.path.join(demo, "images", "bgrnd.bmp"), os.path.join(source, "images"))
    shutil.copy(os.path.join(demo, "music", "dunk.mp3"), os.path.join(source, "music"))
    for name, named in (shows or {}).items():
        serve(run, demo, named, source=os.path.join(source, "shows", name))
    if not top:
        return
    with open(os.path.join(run, "rsyncd.conf"), "w") as f:
        f.write("use chroot = no\nuid = %d\ngid = %d\nlog file = %s/rsyncd.log\n[shows]\n"
                "path = %s\n[status]\npath = %s/status\nread only = no\n" %
                (os.getuid(), os.getgid(), run, source, run))
    with open(os.path.join(run, "serve"), "w") as f:
        f.write("exec rsync --daemon --config=%s/rsyncd.conf\n" % run if pictures else "exit\n")


def network_up(machine):
    """The machine's network up, at the address that QEMU's user network forwards to."""
    machine.sh("for link in $(ls /sys/class/net | grep -v lo); do ip link set $link up && "
               "ip addr replace 10.0.2.15/24 dev $link; done")


def pull_from_serve(machine):
    """The machine's network up, its kiosk set to pull from serve()'s daemon, a pull started."""
    network_up(machine)
    # The other settings kept: a change to them would start the show again by itself.
    machine.sh("f=/etc/default/showreel-kiosk; sed -i /^SHOW_SOURCE=/d $f; echo "
               "SHOW_SOURCE=rsync://10.0.2.100/shows/ >> $f; "
               "systemctl start --no-block showreel-kiosk-pull")


def packaged(cpack, config):
    """The machine's image with the packages of this build installed, made or taken from the
    cache."""
    out = tempfile.mkdtemp()
    subprocess.run([cpack, "-G", "DEB", "-B", out, "--config", config], check=True,
                   stdout=subprocess.DEVNULL)
    debs = sorted(os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb"))
    check(len(debs) == 2, "the package command writes showreel and showreel-kiosk: %s" % debs)
    img = image(debs)
    shutil.rmtree(out)
    return img


KVM_FAILED = []


def switch_on(img, run):
    """The machine powered on: (machine, under KVM, the time of power-on)."""
    kvm = arch_of(img) == NATIVE and os.access("/dev/kvm", os.R_OK | os.W_OK) and not KVM_FAILED
    machine = Machine(img, run, kvm)
    power_on = time.time()
    if kvm and not machine.await_shell(60):
        print("no shell under KVM after 60 s: TCG instead, from now on", flush=True)
        machine.stop()
        kvm = False
        KVM_FAILED.append(True)
        machine = Machine(img, run, kvm)
        power_on = time.time()
    return machine, kvm, power_on


def main():
    cpack, config, demo, xrun = sys.argv[1:5]
    start = time.time()
    img = packaged(cpack, config)
    print("image ready after %.0f s" % (time.time() - start), flush=True)
    run = tempfile.mkdtemp()
    serve(run, demo, None)
    machine, kvm, power_on = switch_on(img, run)
    viewer = Viewer(demo)
    prometheus = None
    try:
        seen, ok = viewer.watch(machine, 600, lambda p, bg: bg and p == 13)
        check(ok, "the show's last picture over its background %.0f s after power-on (%s)" %
              (time.time() - power_on, "KVM" if kvm else "TCG"))
        check(machine.await_shell(300), "the machine's serial console answers")
        check(seen == sorted(set(seen)) and len(seen) >= 8 and seen[-1] == 13,
              "the pictures one after another in their order: %s" % seen)
        shot = machine.screen()
        with open(os.path.join(run, "show.ppm"), "wb") as f:
            f.write(b"P6 1920 1080 255\n" + shot.tobytes())
        if "SHOWREEL_VM_SHOT" in os.environ:
            shutil.copy(os.path.join(run, "show.ppm"), os.environ["SHOWREEL_VM_SHOT"])
        time.sleep(20)  # a whole loop of the demo's music
        loud, like, off = heard(machine.wav, os.path.join(demo, "music", "dunk.mp3"))
        check(loud and like > 0.9 and off < like - 0.1,
              "the demo's music from the sound card (loud: %s, likeness to the demo's tune: %.2f, "
              "to the tune a semitone or two off: %.2f)" % (loud, like, off))
        if machine.arch != NATIVE:
            # Another architecture's program; the rest is the kiosk's own logic, tried above.
            check(crash(machine, viewer, "SEGV"), "SIGSEGV: brought back once, on the screen again")
            return 1 if failures else 0
        network_up(machine)
        prometheus = Prometheus(run)
        # Only the kiosk's own reach its X server; its show cannot gain privileges.
        reach = machine.sh("runuser -u nobody -- xset -display :0 q >/dev/null 2>&1; echo $?; "
                           "XAUTHORITY=%s xset -display :0 q >/dev/null; echo $?; grep NoNewPrivs "
                           "/proc/$(pgrep -x showreel)/status" % XAUTH)
        check(reach is not None and reach.split() == ["1", "0", "NoNewPrivs:", "1"],
              "another local user cannot connect to the X server, the kiosk can; the show has no "
              "new privileges: %s" % reach)
        time.sleep(max(0, 180 - (time.time() - power_on)))
        restarts = machine.unit("NRestarts")
        check(restarts == "0", "started once: no restart in its first minutes (%s)" % restarts)
        noise = machine.sh("journalctl -b -u showreel-kiosk -o cat | grep -E -i "
                           "'pulse|jack|shader cache|ALSA lib'")
        check(noise == "", "no line of a sound server, a shader cache or ALSA in the journal: %s"
              % noise)
        said = (machine.sh("journalctl -b -u showreel-kiosk -o cat") or "").splitlines()
        check(0 < len(said) <= 6 and all(line.startswith(("showreel-kiosk: ", "Starting ",
                                                          "Started ")) for line in said),
              "the start in %d lines, each systemd's or the kiosk's: %s" % (len(said), said))
        # The kiosk's state as the fleet's Prometheus scrapes it from its node exporter.
        well = prometheus.await_query("showreel_show_up == 1 and on() showreel_sound_playing == 1 "
                                      "and on() showreel_screen_connected == 1", 60)
        scraped = sorted("%s%s %g" % (m.pop("__name__"), {k: v for k, v in m.items() if k not in
                                                          ("job", "instance")} or "", value)
                         for m, value in prometheus.query('{__name__=~"showreel_.+"}'))
        check(well and prometheus.alerts() == prometheus.alerts("pending") == [],
              "the show on the screen as Prometheus scrapes it, no alert: %s" % scraped)
        # Its screen pushed home: the JPEG beside a screendump at its size, outside the middle,
        # where the last picture grows again and again.
        os.makedirs(os.path.join(run, "status"), exist_ok=True)
        machine.sh("echo STATUS_DEST=rsync://10.0.2.100:874/status/ >> /etc/default/showreel-kiosk")
        pushed = os.path.join(run, "status", "kiosk", "screen.jpg")
        for _ in range(120):
            time.sleep(1)
            if os.path.exists(pushed):
                break
        like = 0.0
        if os.path.exists(pushed):
            jpeg = subprocess.run(["convert", pushed, "-depth", "8", "rgb:-"], check=True,
                                  capture_output=True).stdout
            small = np.frombuffer(jpeg, np.uint8).reshape(270, 480, 3).astype(float)
            dump = machine.screen().reshape(270, 4, 480, 4, 3).mean(axis=(1, 3))
            shutil.copy(pushed, os.path.join(run, "pushed.jpg"))
            shutil.copy(os.path.join(run, "screen.ppm"), os.path.join(run, "pushed-beside.ppm"))
            # The last picture's whole extent (900 x 640, a quarter of it here) and a margin.
            small[52:218, 124:356] = dump[52:218, 124:356] = 0
            like = np.corrcoef(small.ravel(), dump.ravel())[0, 1]
        # Both 1 once a screenshot and a push have succeeded since the destination was set.
        metrics = machine.sh("f=/run/showreel-kiosk-status/showreel.prom; for i in $(seq 90); do "
                             "[ $(grep -c -E '^showreel_(screenshot|status_push)_ok 1' $f) = 2 ] "
                             "&& break; sleep 1; done; grep -E '^showreel_(screenshot|status_push)"
                             "_ok' $f", 120) or ""
        home = os.path.join(run, "status", "kiosk", "showreel.prom")
        up = os.path.exists(home) and "showreel_show_up 1\n" in open(home).read()
        check(like > 0.9 and up and metrics.split() == ["showreel_screenshot_ok", "1",
                                                         "showreel_status_push_ok", "1"],
              "its screen pushed home: likeness to QEMU's screendump %.2f, "
              "its metrics with the show up: %s; %s" % (like, up, metrics))
        owner = machine.sh("ps -o user= -C showreel")
        check(owner == "showreel-kiosk", "the show runs as the kiosk's user: %s" % owner)

        # The screen changed under the show, as a TV switched on later: the show again on it.
        kiosk = machine.unit("InvocationID")
        changed = time.time()
        machine.resize(1280, 720)
        seen, ok, came = viewer.rewatch(machine, 300)
        said = machine.sh("journalctl -b -o cat -u showreel-kiosk-screen | grep -c "
                          "'the screen changed'")
        check(ok and seen == sorted(set(seen)) and len(seen) >= 8 and said == "1" and
              machine.unit("InvocationID") != kiosk, "the screen changed: the show again, its "
              "first picture %.0f s later, its last %.0f s later: %s, said %s time(s)" %
              (came - changed, time.time() - changed, seen, said))
        # Turned to portrait: the frame in the middle, black above and below it. QEMU is never
        # told of the turned copy that the X server hands the screen, so its screendump stays
        # black: the X server's own picture is judged. Then a value it does not know, said once,
        # and the screen unrotated.
        # Each restart by hand on its own: those before do not count towards the start limit.
        restart = ("systemctl reset-failed showreel-kiosk; systemctl restart --no-block "
                   "showreel-kiosk")
        # A change of the settings restarts the show by itself.
        machine.sh("echo SCREEN_ROTATE=left >> /etc/default/showreel-kiosk; sleep 5; for i in "
                   "$(seq 120); do [ $(systemctl show -P ActiveState showreel-kiosk) = active ] "
                   "&& [ $(systemctl show -P InvocationID showreel-kiosk) != %s ] && break; "
                   "sleep 1; done" % machine.unit("InvocationID"), 300)
        # Looked at until the show is drawn across the middle: a busy host takes its time.
        view = ""
        for _ in range(6):
            time.sleep(16)
            view = machine.sh("DISPLAY=:0 XAUTHORITY=" + XAUTH + " import -window root "
                              "/tmp/root.png && convert "
                              "/tmp/root.png -format '%w %h ' info: && for part in 1080x640+0+0 "
                              "1080x600+0+660 1080x640+0+1280; do convert /tmp/root.png -crop "
                              "$part -format '%[fx:maxima] ' info:; done", 120) or ""
            if len(view.split()) == 5 and float(view.split()[3]) > 0.1:
                break
        check(view.split()[:2] == ["1080", "1920"] and view.split()[2] == "0" and
              view.split()[4] == "0" and float(view.split()[3]) > 0.1,
              "SCREEN_ROTATE=left: a screen of 1080 x 1920, the show across its middle, black "
              "above and below (brightest: %s; QEMU's screendump: %.0f)" %
              (view, machine.screen().mean()))
        machine.sh("sed -i s/^SCREEN_ROTATE=left/SCREEN_ROTATE=sideways/ /etc/default/showreel-"
                   "kiosk")
        seen, ok, _ = viewer.rewatch(machine, 300)
        said = machine.sh("journalctl -b -o cat -u showreel-kiosk | grep -c "
                          "'SCREEN_ROTATE=sideways is none of'")
        check(ok and seen == sorted(set(seen)) and len(seen) >= 8 and said == "1",
              "SCREEN_ROTATE=sideways: said %s time(s), the show unrotated: %s" % (said, seen))

        # A card that does not open: the next one plays; none that opens: silence at the
        # music's own pace, the show on the screen all the same. Each said in one line.
        for trial, setup in (("ALSA_CARD names no card", "echo ALSA_CARD=Nosuch >> /etc/default/"
                              "showreel-kiosk"),
                             ("the card is taken", "systemctl stop showreel-kiosk; (aplay -q -D "
                              "hw:0 -t raw -f S16_LE -c 2 -r 48000 /dev/zero &); sleep 1")):
            machine.sh(setup + "; " + restart)
            seen, ok, _ = viewer.rewatch(machine, 300)
            said = machine.sh("journalctl -b -o cat -u showreel-kiosk | grep 'sound on\\|no sound "
                              "card' | tail -n 1")
            if trial.startswith("ALSA_CARD"):
                time.sleep(20)
                loud, like, _ = heard(machine.wav, os.path.join(demo, "music", "dunk.mp3"))
                check(ok and "sound on" in said and "Nosuch" in said and loud and like > 0.9,
                      "%s: the next card plays (%s, likeness %.2f), the show in order: %s; said: "
                      "%s" % (trial, loud, like, seen, said))
                continue
            # Waiting on the silent card, not spinning: the music thread's processor time over
            # ten seconds, in ticks of 10 ms; a thread that spins takes about a thousand.
            ticks = machine.sh("t=$(grep -lx music /proc/$(pgrep -x showreel)/task/*/comm); for i "
                               "in 1 2; do cut -d' ' -f14,15 ${t%/comm}/stat; [ $i = 2 ] || sleep "
                               "10; done") or ""
            spent = [sum(map(int, line.split())) for line in ticks.splitlines()]
            music = spent[1] - spent[0] if len(spent) == 2 else -1
            # Seen from afar as silent, though another program's stream moves on the card.
            alert = prometheus.await_query('ALERTS{alertname="ShowreelSilent"}', 90)
            check(ok and "runs silent" in said and 0 <= music < 250 and alert,
                  "%s: the show in order (%s), silent, the music thread %d ticks in 10 s, "
                  "ShowreelSilent %s; said: %s" % (trial, seen, music,
                                                   alert and alert[0][0]["alertstate"], said))
        machine.sh("pkill -x aplay; sed -i /^ALSA_CARD=/d /etc/default/showreel-kiosk; " + restart)
        viewer.rewatch(machine, 300)

        # The music stuck, as behind a card that stops taking samples: its thread alone frozen,
        # in a cgroup of its own. The show says so, ends and is started again with its music.
        machine.sh("systemctl reset-failed showreel-kiosk")
        restarts = int(machine.unit("NRestarts"))
        machine.sh("p=$(pgrep -x showreel); t=$(grep -lx music /proc/$p/task/*/comm); t=${t%/comm}; "
                   "g=/sys/fs/cgroup$(cut -d: -f3 /proc/$p/cgroup)/music; mkdir $g && echo "
                   "threaded > $g/cgroup.type && echo ${t##*/} > $g/cgroup.threads && echo 1 > "
                   "$g/cgroup.freeze")
        frozen = time.time()
        while time.time() < frozen + 300 and int(machine.unit("NRestarts")) == restarts:
            time.sleep(2)
        noticed = time.time() - frozen
        said = machine.sh("journalctl -b -o cat -u showreel-kiosk | grep -A1 'panic: the music' "
                          "| tail -n 2")
        seen, ok, _ = viewer.rewatch(machine, 300)
        time.sleep(20)
        loud, like, _ = heard(machine.wav, os.path.join(demo, "music", "dunk.mp3"))
        check(ok and noticed < 90 and (said or "").startswith("panic: the music has stopped") and
              loud and like > 0.9, "the music thread frozen: restarted %.0f s later, the show in "
              "order (%s), its music back (likeness %.2f); said: %s" % (noticed, seen, like, said))

        # The screen's hours, set as a user would, from an hour after now, then around now: the
        # screen asleep by itself, the show stopped and no failure, the TV on HDMI-CEC told;
        # then the show back in order. The TV: vivid's emulated HDMI input (cec0) on the other
        # end of its output (cec1), played by cec-follower.
        def hours(start, end):
            at = machine.sh("date -d '%s' +%%H:%%M; date -d '%s' +%%H:%%M" % (start, end))
            # In two steps, as a user would, without quotes: it means the same.
            machine.sh("f=/etc/default/showreel-kiosk; sed -i /^SCREEN_HOURS=/d $f; echo "
                       "'SCREEN_HOURS=Mon..Sun %s' >> $f" % "-".join(at.split()))

        def tv(state):
            return machine.sh("for i in $(seq 20); do cec-ctl -d1 --to 0 --give-device-power-"
                              "status 2>&1 | grep -q 'pwr-state: %s ' && break; sleep 1; done; "
                              "cec-ctl -d1 --to 0 --give-device-power-status 2>&1 | grep -o "
                              "'pwr-state: .*'" % state, 60)
        machine.sh("modprobe vivid && cec-ctl -d0 --tv >/dev/null && (cec-follower -d0 "
                   ">/dev/null 2>&1 &)")
        # No time server answers this machine: hours that leave out now wait for the clock, or
        # for its owner to trust it.
        hours("+1 hour", "+2 hours")
        waits = prometheus.await_query("showreel_hours_waiting_for_clock == 1", 60)
        said = machine.sh("journalctl -b -o cat -u showreel-kiosk-hours | grep -c 'clock is not "
                          "synchronised'; systemctl is-active showreel-kiosk")
        check(waits and said == "1\nactive" and viewer.look(machine.screen())[1],
              "hours that leave out now, on a clock no time server set: the show on (%s), "
              "said once, waiting in Prometheus: %s" % (said, waits))
        machine.sh("echo TRUST_LOCAL_CLOCK=yes >> /etc/default/showreel-kiosk")
        _, dark = viewer.watch(machine, 120, lambda p, bg: p is None and not bg)
        standby = tv("standby")
        machine.sh("for i in $(seq 60); do DISPLAY=:0 XAUTHORITY=%s-asleep/Xauthority xset q "
                   "2>/dev/null | grep -q 'Monitor is Off' && break; sleep 1; done" %
                   XAUTH.rsplit("/", 1)[0], 90)
        asleep = machine.screen()
        with open(os.path.join(run, "asleep.ppm"), "wb") as f:
            f.write(b"P6 %d %d 255\n" % asleep.shape[1::-1] + asleep.tobytes())
        state = machine.sh("systemctl show -P ActiveState showreel-kiosk; pgrep -c -x showreel; "
                           "DISPLAY=:0 XAUTHORITY=/run/showreel-kiosk-asleep/Xauthority xset q | "
                           "grep -o 'Monitor is .*'; journalctl -b -o cat "
                           "-u showreel-kiosk-asleep | grep 'sleeps until'")
        black = np.mean(asleep.max(axis=2) < 16)
        check(dark and black > 0.99 and state is not None and "sleeps until" in state and
              state.startswith("inactive\n0\nMonitor is Off\n") and
              machine.unit("Result") == "success" and standby == "pwr-state: standby (0x01)",
              "outside the screen's hours: %.3f of the screen black, the show stopped with no "
              "failure, the TV in standby: %s; %s" % (black, state, standby))
        asleep = prometheus.await_query("showreel_asleep == 1", 60)
        time.sleep(15)
        dark = prometheus.query('ALERTS{alertname="ShowreelScreenDark"}')
        check(asleep and not dark, "asleep by its hours in Prometheus, and no ShowreelScreenDark, "
              "not even pending: %s" % dark)
        hours("-1 hour", "+1 hour")
        seen, ok, _ = viewer.rewatch(machine, 300)
        woken = tv("on")
        left = machine.sh("systemctl show -P ActiveState showreel-kiosk-asleep; systemctl show "
                          "-P Result showreel-kiosk-asleep")
        check(ok and seen == sorted(set(seen)) and len(seen) >= 8 and left == "inactive\n"
              "success" and woken == "pwr-state: on (0x00)", "inside the screen's hours: the show "
              "back in order (%s), the TV on (%s), asleep no more (%s)" % (seen, woken, left))
        # The clock trusted no more, then synchronised: the kernel told so as a time daemon
        # tells it (adjtimex: its error bound and status), since no time server's UDP passes
        # QEMU's restricted network. The hours follow by themselves.
        machine.sh("sed -i /^TRUST_LOCAL_CLOCK=/d /etc/default/showreel-kiosk")
        hours("+1 hour", "+2 hours")
        waits = prometheus.await_query("showreel_hours_waiting_for_clock == 1", 60)
        told = machine.sh("perl -e '$t = pack(\"L x4 q4 l x4\", 28, 0, 0, 0, 0, 0) . \"\\0\" x "
                          "208; syscall(159, $t) >= 0 or die \"$!\"' 2>&1 && echo told")
        synchronised = time.time()
        _, dark = viewer.watch(machine, 120, lambda p, bg: p is None and not bg)
        check(waits and told == "told" and dark, "the clock synchronised (%s): the screen asleep "
              "by its hours %.0f s later" % (told, time.time() - synchronised))
        machine.sh("sed -i /^SCREEN_HOURS=/d /etc/default/showreel-kiosk")
        viewer.rewatch(machine, 300)

        machine.key("q")
        _, gone = viewer.watch(machine, 60, lambda p, bg: p is None and not bg)
        time.sleep(15)
        state = machine.sh("systemctl is-active showreel-kiosk; pgrep -x showreel")
        check(gone and state == "inactive", "q ends the show for good: %s" % state)
        ended = time.time()
        # The card is free: stalls inside a write on the show's own sound device. alsa-lib's
        # plug-ins between the stream and dmix abort there, as the show did on a busy machine.
        machine.put(xrun, "/usr/local/bin/alsa-commit-xrun")
        stalls = machine.sh("cd /var/lib/showreel-kiosk && setpriv --reuid=showreel-kiosk "
                            "--regid=showreel-kiosk --init-groups env ALSA_CONFIG_PATH=/usr/share/"
                            "showreel-kiosk/asound.conf timeout 120 alsa-commit-xrun default "
                            "44100 1; echo status $?", 180)
        check(stalls is not None and "status 0" in stalls,
              "the kiosk's sound survives the card running dry inside a write: %s" % stalls)

        # Five minutes dark, the alert's wait: meanwhile the trial above ran.
        fired = prometheus.await_query('ALERTS{alertname="ShowreelScreenDark",alertstate='
                                       '"firing"}', max(30, 420 - (time.time() - ended)))
        check(fired != [], "the show ended with q: ShowreelScreenDark fired %.0f s later" %
              (time.time() - ended))
        machine.sh("systemctl start --no-block showreel-kiosk")
        _, back = viewer.watch(machine, 300, lambda p, bg: p is not None)
        check(back, "started again by hand")
        for signal in ("SEGV", "STOP"):
            check(crash(machine, viewer, signal),
                  "SIG%s: brought back once, on the screen again" % signal)
        log = machine.sh("journalctl -b -u showreel-kiosk -o cat | grep -c 'Watchdog timeout'")
        check(log == "1", "the frozen show was ended by the watchdog")

        console = machine.sh("systemctl stop showreel-kiosk; cd /usr/share/showreel/demo && "
                             "timeout 120 showreel; echo status $?", 180)
        check(console is not None and "status 2" in console and "kmsdrm" in console,
              "on the bare console: a panic that says what to use instead: %s" %
              (console or "")[:300])

        boot = machine.sh("cat /proc/sys/kernel/random/boot_id")
        machine.sh("systemctl reboot", 5)
        rebooted = time.time()
        # Watched from the reboot on: on an idle host the show is back before the console.
        seen, ok = viewer.watch(machine, 900, lambda p, bg: bg and p == 13)
        check(ok and len(seen) >= 10, "after the reboot, the show again, %.0f s after it: %s" %
              (time.time() - rebooted, seen))
        check(machine.await_shell(300) and machine.sh("cat /proc/sys/kernel/random/boot_id")
              not in (boot, None), "the machine rebooted")
        # The power cut at a random moment of steady showing: the show back by itself.
        cut = random.uniform(0, 30)
        time.sleep(cut)
        machine.stop()
        machine, _, power_on = switch_on(img, run)
        seen, ok = viewer.watch(machine, 900, lambda p, bg: bg and p == 13)
        back = time.time() - power_on
        errors = machine.sh("journalctl -b -k -o cat | grep -c 'EXT4-fs error'") \
            if machine.await_shell(300) else None
        check(ok and len(seen) >= 10 and errors == "0", "the power cut %.0f s into steady "
              "showing: the show again %.0f s after power-on (%s), file system errors: %s" %
              (cut, back, seen, errors))

        # A show of three pictures pulled, laid out as showreel-make-show lays one out, out of
        # the demo's order; then kept when the source turns into no show, and when it is gone.
        serve(run, demo, {"2005_001.jpg": 2, "2005_003.jpg": 7, "2006_002.jpg": 5})
        kiosk = machine.unit("InvocationID")
        watching = machine.sh("systemctl is-active showreel-kiosk-show.path "
                              "showreel-kiosk-pull.timer")
        check(watching == "active\nactive", "watching for a new show, pulling it from boot on: "
              "%s" % watching)
        pulled = time.time()
        pull_from_serve(machine)
        before, new = viewer.watch(machine, 300, lambda p, bg: p in (2, 7, 5))
        first = time.time() - pulled
        seen, ok = viewer.watch(machine, 60, lambda p, bg: bg and p is None)
        seen = before[-1:] + seen[1:] if seen[:1] == before[-1:] else before[-1:] + seen
        # Each picture is on for one second: a busy host's screendumps may miss one, never the
        # order.
        check(new and ok and seen == [p for p in (2, 7, 5) if p in seen] and len(seen) >= 2 and
              machine.unit("InvocationID") != kiosk,
              "a show pulled: its first picture %.0f s after the pull began, then %s and the "
              "background alone" % (first, seen))

        kiosk = machine.unit("InvocationID")
        # The last: a picture of 122 bytes whose header claims 30000 x 30000 pixels, which the
        # show would have kept in memory, 2.7 GB.
        huge = b"BM" + (122).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little") + \
            (40).to_bytes(4, "little") + (30000).to_bytes(4, "little") * 2 + b"\x01\x00\x18"
        for pictures, source, cause, spoil in (
                ({"2005_001.jpg": 2}, "is no show", "is not a show", "music/dunk.mp3"),
                (None, "does not answer", "cannot read", None),
                ({"2005_001.jpg": 2}, "holds a hostile picture", "30000 x 30000 pixels",
                 "images/bird.bmp")):
            serve(run, demo, pictures)
            if spoil == "music/dunk.mp3":
                os.remove(os.path.join(run, "source", spoil))
            elif spoil:
                open(os.path.join(run, "source", spoil), "wb").write(huge.ljust(122, b"\0"))
            said = machine.sh("for try in 1 2; do systemctl start showreel-kiosk-pull; done; "
                              "journalctl -b -o cat -u showreel-kiosk-pull | grep '%s'" % cause,
                              300)
            check(said is not None and len(said.splitlines()) == 1 and
                  viewer.look(machine.screen()) == (None, True) and
                  machine.unit("InvocationID") == kiosk,
                  "a source that %s, tried twice: said once (%s), the pulled show kept" %
                  (source, said))

        # Named shows pulled beside it, on by their hours (SHOW_HOURS, written in two steps):
        # the first entry around now wins; entries swapped, the other; then an edge ahead. Each
        # show's picture first and last, where it stays: a picture on for one second at a start
        # can fall between two screendumps.
        serve(run, demo, {"2005_001.jpg": 2, "2005_003.jpg": 7, "2006_002.jpg": 5, "bird": 5},
              {"lunch": {"2005_001.jpg": 4, "bird": 4},
               "evening": {"2005_001.jpg": 9, "bird": 9}})

        def show_hours(entries):
            """SHOW_HOURS from (name, minutes from now to its start, to its end)."""
            text = ", ".join("%s %s-%s" % (name, *machine.sh(
                "date -d '%+d min' +%%H:%%M; date -d '%+d min' +%%H:%%M" % (a, b)).split())
                for name, a, b in entries)
            machine.sh("f=/etc/default/showreel-kiosk; sed -i /^SHOW_HOURS=/d $f; echo "
                       "'SHOW_HOURS=\"%s\"' >> $f" % text)
            return text
        # The reboot above forgot the synchronisation: the clock trusted.
        machine.sh("echo TRUST_LOCAL_CLOCK=yes >> /etc/default/showreel-kiosk")
        show_hours([("lunch", -60, 60), ("evening", -60, 60)])
        machine.sh("systemctl start showreel-kiosk-pull", 300)
        _, lunch = viewer.watch(machine, 120, lambda p, bg: p == 4)
        swapped = time.time()
        show_hours([("evening", -60, 60), ("lunch", -60, 60)])
        _, evening = viewer.watch(machine, 120, lambda p, bg: p == 9)
        swapped = time.time() - swapped
        text = show_hours([("lunch", 2, 60)])
        edge = int(machine.sh("date -d %s +%%s" % text.split()[1].split("-")[0]))
        _, default = viewer.watch(machine, 100, lambda p, bg: p in (2, 7, 5))
        machine.sh("while [ $(date +%%s) -lt %d ]; do sleep 0.2; done" % edge, 200)
        crossed = time.time()
        _, on_time = viewer.watch(machine, 120, lambda p, bg: p == 4)
        check(lunch and evening and default and on_time, "named shows by their hours: the first "
              "entry's (%s), entries swapped: the other's %.0f s later (%s), the default one "
              "between (%s), the edge of %s crossed: its show %.0f s after it (%s)" %
              (lunch, swapped, evening, default, text, time.time() - crossed, on_time))
    finally:
        machine.stop()
        if prometheus:
            prometheus.stop()
        print("serial console, screens and capture in", run)
    print("%.0f s in all" % (time.time() - start))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
