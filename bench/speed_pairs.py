#!/usr/bin/python3
# Recovery of many small files and the deep scan, each timed against a public tool in pairs (ours,
# theirs, ours, theirs...), with the median of each and the median of the pair-by-pair ratios, so
# that a busy machine's drift cancels out.
#
# Usage: speed_pairs.py recover-disk|recover-tmpfs|scan-cached|scan-cold PROBE WORKDIR [RUNS]
#   recover-disk:  `PROBE recover IMAGE DIR` against `tsk_recover -e IMAGE DIR` and one `sync -f DIR`,
#                  into WORKDIR (a real disk), from an NTFS image of 10,000 small files made with
#                  ntfs_fixture_gen (next to PROBE) in WORKDIR;
#   recover-tmpfs: the same into /dev/shm, and tsk_recover without the sync;
#   recover-disk-job, recover-tmpfs-job: the same with the probe running the window's recovery job
#                  (`--job selection` of the whole volume), as a user meets it;
#   scan-cached:   `PROBE deep IMAGE` against `dd if=IMAGE bs=1M of=/dev/null` over a 4 GiB image of
#                  random bytes in WORKDIR, read once into the page cache before;
#   scan-cold:     the same with the page cache dropped before every run (root only);
#   scan-memory:   one `PROBE deep IMAGE` over the cached image of scan-cached, its peak PSS and RSS
#                  sampled from /proc/PID/smaps_rollup every 20 ms (RUNS is not used).
# Each run writes into a folder of its own; what the runs wrote is removed at the end.
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 10000
SCAN_MIB = 4096


def make_ntfs(probe, work):
    image = os.path.join(work, "small-files.img")
    if not os.path.exists(image):
        gen = os.path.join(os.path.dirname(probe), "ntfs_fixture_gen")
        subprocess.run(["truncate", "-s", "256M", image], check=True)
        subprocess.run(["mkntfs", "-F", "-f", "-q", image], check=True)
        subprocess.run([gen, image, os.path.join(work, "gen"), "--many", str(FILES)], check=True,
                       stdout=subprocess.DEVNULL)
    return image


def make_random(work):
    image = os.path.join(work, "random-4g.img")
    if not os.path.exists(image):
        with open("/dev/urandom", "rb") as src, open(image, "wb") as dst:
            for _ in range(SCAN_MIB):
                dst.write(src.read(1 << 20))
    return image


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def peak_memory(command):
    """Runs command; its peak PSS and RSS in KiB, sampled from smaps_rollup."""
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pss = rss = 0
    while proc.poll() is None:
        try:
            with open("/proc/%d/smaps_rollup" % proc.pid) as f:
                for line in f:
                    field = line.split()
                    if field[0] == "Pss:":
                        pss = max(pss, int(field[1]))
                    elif field[0] == "Rss:":
                        rss = max(rss, int(field[1]))
        except (OSError, IndexError, ValueError):
            pass
        time.sleep(0.02)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, command)
    return pss, rss


def timed(command, before=None):
    if before:
        before()
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    if len(sys.argv) < 4:
        print(__doc__ or "usage: speed_pairs.py MODE PROBE WORKDIR [RUNS]", file=sys.stderr)
        return 2
    mode, probe, work = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    os.makedirs(work, exist_ok=True)
    before = None
    if mode == "scan-memory":
        image = make_random(work)
        subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
        pss, rss = peak_memory([probe, "deep", image])
        print("scan-memory: peak PSS %.0f MiB, peak RSS %.0f MiB" % (pss / 1024, rss / 1024))
        return 0
    if mode.startswith("recover"):
        image = make_ntfs(probe, work)
        out = tempfile.mkdtemp(dir="/dev/shm" if mode.startswith("recover-tmpfs") else work)
        sync = mode.startswith("recover-disk")
        job = mode.endswith("-job")
        if job:
            first = subprocess.run([probe, "list", image], check=True, capture_output=True, text=True).stdout
            caption = first.splitlines()[0].split("/")[1]
        counter = iter(range(1 << 30))

        def ours():
            d = os.path.join(out, "ours%d" % next(counter))
            if not job:
                return [probe, "recover", image, d]
            os.makedirs(d)
            return [probe, "recover", image, d, "--job", "selection", "--item", "/" + caption]

        def theirs():
            d = os.path.join(out, "theirs%d" % next(counter))
            tsk = "tsk_recover -e '%s' '%s' >/dev/null" % (image, d)
            return ["sh", "-c", tsk + (" && sync -f '%s'" % d if sync else "")]
        subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
    elif mode.startswith("scan"):
        image = make_random(work)
        out = None

        def ours():
            return [probe, "deep", image]

        def theirs():
            return ["dd", "if=" + image, "bs=1M", "of=/dev/null"]
        if mode == "scan-cold":
            before = drop_caches
        else:
            subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
    else:
        print("unknown mode " + mode, file=sys.stderr)
        return 2
    timed(ours(), before)  # warm-up
    a, b = [], []
    for _ in range(runs):
        a.append(timed(ours(), before))
        b.append(timed(theirs(), before))
    if out:
        shutil.rmtree(out, ignore_errors=True)
    ratios = [x / y for x, y in zip(a, b)]
    print("%s: ours median %.2f s, theirs median %.2f s, ratio median %.2f (min %.2f, max %.2f), %d pairs" %
          (mode, statistics.median(a), statistics.median(b), statistics.median(ratios), min(ratios), max(ratios),
           runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
