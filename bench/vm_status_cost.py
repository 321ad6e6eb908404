#!/usr/bin/python3
"""What the kiosk's status costs: the kiosk machine of the virtual-machine test showing the
demo, its CPU time over a stretch without the status (its metrics and its pushes stopped),
then over as long a stretch with the metrics written and the screen pushed to an rsync daemon
on the host every minute. Reports the machine's busy CPU in each, and their ratio; and, in the
second, the CPU time of the status's own units against the show's. Under
emulation (TCG) every guest instruction costs the same few host ones, so the ratio holds where
the seconds do not.

usage: vm_status_cost.py [--minutes N] [BUILD_DIR]   (defaults: 10 minutes, build/)"""
import argparse, os, shutil, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import vm_test  # noqa: E402


def busy(machine):
    """The machine's CPU time, in clock ticks, outside idle and I/O wait."""
    ticks = [int(t) for t in machine.sh("head -n 1 /proc/stat").split()[1:]]
    return sum(ticks) - ticks[3] - ticks[4]


UNITS = ("showreel-kiosk", "showreel-kiosk-status", "showreel-kiosk-push")


def used(machine):
    """Each unit's CPU time so far, in nanoseconds, as its control group counts it."""
    out = machine.sh("systemctl show -P CPUUsageNSec " + " ".join(UNITS))
    return [int(n) if n.isdigit() else 0 for n in out.split()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    img = vm_test.packaged(shutil.which("cpack"), os.path.join(build, "CPackConfig.cmake"))
    run = tempfile.mkdtemp()
    vm_test.serve(run, os.path.join(build, "demo-set"), None)
    os.makedirs(os.path.join(run, "status"))
    machine, kvm, _ = vm_test.switch_on(img, run)
    viewer = vm_test.Viewer(os.path.join(build, "demo-set"))
    try:
        _, up = viewer.watch(machine, 900, lambda p, bg: bg and p == 13)
        assert up and machine.await_shell(300), "no show after power-on"
        vm_test.network_up(machine)
        machine.sh("systemctl stop showreel-kiosk-status showreel-kiosk-push")
        spent = {}
        for status in ("without", "with"):
            if status == "with":
                machine.sh("echo STATUS_DEST=rsync://10.0.2.100:874/status/ >> "
                           "/etc/default/showreel-kiosk; systemctl start showreel-kiosk-status "
                           "showreel-kiosk-push")
            time.sleep(30)  # settled
            before, units = busy(machine), used(machine)
            time.sleep(args.minutes * 60)
            spent[status] = busy(machine) - before
            own = [b - a for a, b in zip(units, used(machine))]
            print("%s the status: %d ticks of busy CPU in %g minutes" %
                  (status, spent[status], args.minutes), flush=True)
        # The busy machine's total says little when the show alone keeps it busy: the status's
        # own units against the show's (its X server and the program) say what it takes.
        print("CPU seconds in the stretch with it: the show %.1f, the metrics %.2f, the pushes "
              "%.2f; status / show: %.4f" % (own[0] / 1e9, own[1] / 1e9, own[2] / 1e9,
                                            (own[1] + own[2]) / own[0]), flush=True)
        pushes = open(os.path.join(run, "rsyncd.log")).read().count(" rsync to status/")
        print("with / without: %.3f (%s; %d pushes)" %
              (spent["with"] / spent["without"], "KVM" if kvm else "TCG", pushes), flush=True)
    finally:
        machine.stop()
        print("serial console, screens and capture in", run)


if __name__ == "__main__":
    main()
