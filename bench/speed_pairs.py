#!/usr/bin/python3
# Recovery of many small files and the deep scan, each timed against a public tool in pairs (ours,
# theirs, ours, theirs...), with the median of each and the median of the pair-by-pair ratios, so
# that a busy machine's drift cancels out.
#
# Usage: speed_pairs.py recover-disk|recover-tmpfs|scan-cached|scan-cold PROBE WORKDIR [RUNS]
#   recover-disk:  `PROBE recover IMAGE DIR` against `tsk_recover -e IMAGE DIR` and one `sync -f DIR`,
#                  into WORKDIR (a real disk), from an NTFS image of 20,000 small files made with
#                  ntfs_fixture_gen (next to PROBE) in WORKDIR;
#   recover-tmpfs: the same into /dev/shm, and tsk_recover without the sync;
#   recover-disk-job, recover-tmpfs-job: the same with the probe running the window's recovery job
#                  (`--job selection` of the whole volume), as a user meets it (no line printed per
#                  file, as the window prints none); each pair also times
#                  the same job over an empty NTFS volume, what a job costs whatever it copies (start-up,
#                  the progress window's 100 ms look at the job and its close 200 ms after the end),
#                  so that the copy's own time is told apart: "copy only" is (ours - that run) against
#                  tsk_recover;
#   scan-cached:   `PROBE deep IMAGE` against `dd if=IMAGE bs=1M of=/dev/null` over a 4 GiB image of
#                  random bytes in WORKDIR, read once into the page cache before;
#   scan-cold:     the same with the page cache dropped before every run (root only);
#                  both scan modes also time `PROBE deep` over a cached 1 MiB image in each pair: what
#                  every run costs whatever the size (start-up, and the fixed waits before the found
#                  files are organised and after the scan), so that the scan's own rate is told
#                  apart from them: "scan only" is (ours - that run) against dd;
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

FILES = 20000
SCAN_MIB = 4096


def make_ntfs(probe, work):
    image = os.path.join(work, "small-files-%d.img" % FILES)
    if not os.path.exists(image):
        gen = os.path.join(os.path.dirname(probe), "ntfs_fixture_gen")
        subprocess.run(["truncate", "-s", "512M", image], check=True)
        subprocess.run(["mkntfs", "-F", "-f", "-q", image], check=True)
        subprocess.run([gen, image, os.path.join(work, "gen"), "--many", str(FILES)], check=True,
                       stdout=subprocess.DEVNULL)
    return image


def make_empty_ntfs(work):
    image = os.path.join(work, "empty-ntfs.img")
    if not os.path.exists(image):
        subprocess.run(["truncate", "-s", "8M", image], check=True)
        subprocess.run(["mkntfs", "-F", "-f", "-q", image], check=True, stderr=subprocess.DEVNULL)
    return image


def job_command(probe, image, target):
    first = subprocess.run([probe, "list", image], check=True, capture_output=True, text=True).stdout
    caption = first.splitlines()[0].split("/")[1]
    return [probe, "recover", image, target, "--job", "selection", "--item", "/" + caption, "--no-file-lines"]


def make_random(work, mib=SCAN_MIB):
    image = os.path.join(work, "random-4g.img" if mib == SCAN_MIB else "random-%dm.img" % mib)
    if not os.path.exists(image):
        with open("/dev/urandom", "rb") as src, open(image, "wb") as dst:
            for _ in range(mib):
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
    fixed = None
    job = False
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
        counter = iter(range(1 << 30))

        def ours():
            d = os.path.join(out, "ours%d" % next(counter))
            if not job:
                return [probe, "recover", image, d]
            os.makedirs(d)
            return job_command(probe, image, d)
        if job:
            empty = make_empty_ntfs(work)
            emptyJob = job_command(probe, empty, "")

            def fixed_run():
                d = os.path.join(out, "empty%d" % next(counter))
                os.makedirs(d)
                return emptyJob[:3] + [d] + emptyJob[4:]
            fixed = fixed_run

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
        small = make_random(work, 1)
        subprocess.run(["cat", small], check=True, stdout=subprocess.DEVNULL)
        fixed = [probe, "deep", small]
        if mode == "scan-cold":
            before = drop_caches
        else:
            subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
    else:
        print("unknown mode " + mode, file=sys.stderr)
        return 2
    timed(ours(), before)  # warm-up
    a, b, c = [], [], []
    for _ in range(runs):
        a.append(timed(ours(), before))
        b.append(timed(theirs(), before))
        if fixed:
            c.append(timed(fixed() if callable(fixed) else fixed))
    if out:
        shutil.rmtree(out, ignore_errors=True)
    ratios = [x / y for x, y in zip(a, b)]
    print("%s: ours median %.2f s, theirs median %.2f s, ratio median %.2f (min %.2f, max %.2f), %d pairs" %
          (mode, statistics.median(a), statistics.median(b), statistics.median(ratios), min(ratios), max(ratios),
           runs))
    if fixed:
        only = [(x - z) / y for x, y, z in zip(a, b, c)]
        what = "copy" if job else "scan"
        print("%s: every run's fixed part (%s) median %.2f s; %s only %.2f s, ratio median %.2f (min %.2f, max %.2f)%s" %
              (mode, "empty volume" if job else "1 MiB image", statistics.median(c), what,
               statistics.median([x - z for x, z in zip(a, c)]), statistics.median(only), min(only), max(only),
               "" if job else ", that is %.2fx dd's speed" % (1 / statistics.median(only))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
