#!/usr/bin/python3
"""What the kiosk machine of the virtual-machine test writes to its disk (an SD card, on a Pi),
read from outside through QEMU's block statistics: bytes, write requests and flushes, per hour,
over stretches of steady showing, of pulls from a source that does not change, and of a night
asleep by the screen's hours. With each, the journal's lines and the files written in the
stretch, which say who wrote. The report is rewritten after each stretch.

usage: vm_writes.py [--minutes N] [--settle S] [--cases LIST] [--report FILE] [BUILD_DIR]
  (defaults: 20 minutes a stretch, 300 s from power-on before the first, all three cases,
  bench/VM_WRITES.md, build/)"""
import argparse, os, shutil, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import vm_test  # noqa: E402

CASES = {"steady": "steady showing, no source, no hours",
         "pulls": "pulls every five to seven minutes from a source that does not change",
         "asleep": "asleep by the screen's hours, no source"}


def counters(machine):
    """The disk's (bytes written, write requests, flushes) since power-on, as QEMU counts the
    guest's requests."""
    stats = machine.command("query-blockstats")["return"][0]["stats"]
    return stats["wr_bytes"], stats["wr_operations"], stats["flush_operations"]


def pulls(run):
    """The connections the source's daemon has logged so far: two a pull (a listing, then the
    named shows' listing)."""
    path = os.path.join(run, "rsyncd.log")
    return open(path).read().count("rsync on shows") if os.path.exists(path) else 0


def prepare(case, machine, run, demo, viewer):
    if case == "pulls":
        vm_test.serve(run, demo, {"2005_001.jpg": 2, "2005_003.jpg": 7, "2006_002.jpg": 5})
        vm_test.pull_from_serve(machine)
        _, ok = viewer.watch(machine, 300, lambda p, bg: p in (2, 7, 5))
        assert ok, "the pulled show is not on the screen"
    elif case == "asleep":
        # The hours an hour from now on, on a clock its owner trusts.
        at = machine.sh("date -d '+1 hour' +%H:%M; date -d '+2 hours' +%H:%M").split()
        machine.sh("f=/etc/default/showreel-kiosk; sed -i '/^SHOW_SOURCE=/d;/^SCREEN_HOURS=/d;"
                   "/^TRUST_LOCAL_CLOCK=/d' $f; echo TRUST_LOCAL_CLOCK=yes >> $f; echo "
                   "SCREEN_HOURS=%s >> $f" % "-".join(at))
        asleep = machine.sh("for i in $(seq 300); do systemctl -q is-active showreel-kiosk-"
                            "asleep && break; sleep 1; done; systemctl is-active showreel-kiosk-"
                            "asleep", 330)
        _, ok = viewer.watch(machine, 120, lambda p, bg: p is None and not bg)
        assert ok and asleep == "active", "the screen is not asleep: %s" % asleep


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--settle", type=float, default=300)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--report", default=os.path.join(HERE, "VM_WRITES.md"))
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    demo = os.path.join(build, "demo-set")
    img = vm_test.packaged(shutil.which("cpack"), os.path.join(build, "CPackConfig.cmake"))
    run = tempfile.mkdtemp(prefix="showreel-writes-")
    vm_test.serve(run, demo, None)
    machine, kvm, power_on = vm_test.switch_on(img, run)
    viewer = vm_test.Viewer(demo)
    rows, details = [], []
    try:
        _, up = viewer.watch(machine, 900, lambda p, bg: bg and p == 13)
        assert up and machine.await_shell(300), "no show after power-on"
        vm_test.network_up(machine)
        time.sleep(max(0, args.settle - (time.time() - power_on)))
        for case in args.cases.split(","):
            prepare(case, machine, run, demo, viewer)
            time.sleep(60)  # what the change itself wrote is not the stretch's
            # Who dirties which file, from the kernel's own tracing: the process that dirties an
            # inode (its data, or its times) is the one that the disk's writes come from.
            machine.sh("cd /sys/kernel/tracing && echo 0 > tracing_on && echo > trace && echo "
                       "8192 > buffer_size_kb && echo 1 > events/writeback/"
                       "writeback_dirty_inode_start/enable && echo 1 > tracing_on")
            began, before, pulled = time.time(), counters(machine), pulls(run)
            since = machine.sh("date +%s")
            time.sleep(args.minutes * 60)
            after, seconds = counters(machine), time.time() - began
            machine.sh("echo 0 > /sys/kernel/tracing/tracing_on")
            # Read only once the counters are: looking writes nothing, but let it not count.
            journal = machine.sh("journalctl -q --since=@%s -o short-monotonic" % since, 120)
            # The disk's inodes dirtied, by process and inode, each named.
            dirtied = machine.sh(
                "cd /sys/kernel/tracing && grep -o \"^ *[^ ]*-[0-9]* .*bdi "
                "$(cat /sys/block/vda/dev): ino=[0-9]*\" trace | sed 's/^ *\\([^ ]*\\)-[0-9]* .*"
                "ino=\\(.*\\)/\\1 \\2/' | sort | uniq -c | sort -rn | head -n 25 | while read n "
                "comm ino; do echo \"$n $comm $ino $(debugfs -R \"ncheck $ino\" /dev/vda "
                "2>/dev/null | sed -n 2p | cut -f 2)\"; done", 300)
            files = machine.sh("find / -xdev -newermt @%s -not -type d 2>/dev/null | head -n 40"
                               % since, 300)
            per_hour = [(a - b) * 3600 / seconds for a, b in zip(after, before)]
            rows.append("| %s | %.0f | %.1f | %.0f | %.0f | %d |" % (
                CASES[case], seconds / 60, per_hour[0] / 1024, per_hour[1], per_hour[2],
                len((journal or "").splitlines())))
            details += ["### %s" % CASES[case], "",
                        "%d connections to the source in the stretch." % (pulls(run) - pulled)
                        if case == "pulls" else "",
                        "Journal lines in the stretch:", "", "```", journal or "(none)", "```", "",
                        "Files written in the stretch:", "", "```", files or "(none)", "```", "",
                        "Inodes dirtied (times, data) in the stretch: count, process, inode, "
                        "path:", "", "```", dirtied or "(none)", "```", ""]
            print(rows[-1], flush=True)
            with open(args.report, "w") as f:
                f.write("\n".join(
                    ["# What the kiosk machine writes to its disk", "",
                     "`bench/vm_writes.py --minutes %g`, %s, %s: QEMU's block statistics of the "
                     "machine's disk, per hour of each stretch." % (
                         args.minutes, "KVM" if kvm else "TCG", time.strftime("%Y-%m-%d")), "",
                     "| stretch | minutes | KiB written an hour | write requests an hour | "
                     "flushes an hour | journal lines |", "|---|---|---|---|---|---|"] + rows +
                    ["", "## Who wrote", ""] + details))
    finally:
        machine.stop()
        print("report in", args.report, "; serial console and screens in", run)


if __name__ == "__main__":
    main()
