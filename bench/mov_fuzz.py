#!/usr/bin/python3
# Runs the MP4/MOV edition's deep scan over damaged copies of the cards of
# tests/fixtures/make_video_layouts.py for a while, with a probe built with the sanitizers, and
# reports every run that did not end in order: a sanitizer report, a signal, an unexpected exit
# code, or a scan that took longer than the time allowed (a hang).
#
# Usage: mov_fuzz.py PROBE WORKDIR [--minutes M] [--seed N] [--timeout S] [--jobs J] [--count SECTORS]
#   PROBE    unearth-probe, best built with -DUNEARTH_SANITIZE=ON (AddressSanitizer and
#            UndefinedBehaviorSanitizer, which stop the probe at the first fault)
#   WORKDIR  the cards are made here (kept for later runs); each run damages a working copy of one
#            card and puts its bytes back afterwards; failing runs leave their damaged card and the
#            probe's output in WORKDIR/fail-N
#   J        probes run side by side, each on copies of its own (1)
# Each run takes a card and 1 to 6 kinds of damage, most of them in the runs of its clips (the
# manifest says where), some anywhere in the scanned range:
#   bits     single bits flipped
#   zeros    whole sectors zeroed
#   atoms    the size field of an atom (moov, trak, stbl, stsz, stco, co64, stsc, mdat, ftyp...) set
#            to a value near its own, to 0, 1, or a large one; or a table's entry count set wild
#   cut      the bytes of a clip cut off from a point on (zeroed), as a card written to its end
#   swap     two clusters of clips exchanged (the runs laid down in another order)
#   noise    a sector of random bytes
# Only the first 24 MiB of each card are scanned (--count 49152): the clips lie there; the file
# systems are still parsed whole.
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "tests", "fixtures", "make_video_layouts.py")
CARDS = {"fat32-whole.img": 4096, "fat32-format.img": 4096, "exfat-delete.img": 32768,
         "fat16-pieces.img": 32768}  # cluster bytes
ATOMS = [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsz", b"stco", b"co64", b"stsc", b"stts", b"mdat",
         b"ftyp", b"mvhd", b"mdhd", b"hdlr", b"udta", b"free", b"wide"]
TABLES = [b"stsz", b"stco", b"co64", b"stsc"]


def read_manifest(path):
    runs, current = {}, None
    for line in open(path):
        fields = line.split()
        if fields[0] == "card":
            current = fields[1]
            runs[current] = []
        elif fields[0] == "run" and current:
            runs[current].append((int(fields[1]) * 512, int(fields[2]) * 512))
    return runs


class Damage:
    """Changes bytes of an open image and remembers what was there."""

    def __init__(self, f):
        self.f = f
        self.saved = []
        self.notes = []

    def read(self, at, n):
        self.f.seek(at)
        return self.f.read(n)

    def write(self, at, data):
        self.saved.append((at, self.read(at, len(data))))
        self.f.seek(at)
        self.f.write(data)

    def undo(self):
        for at, data in reversed(self.saved):
            self.f.seek(at)
            self.f.write(data)
        self.saved.clear()


def clip_spot(rng, runs):
    at, size = rng.choice(runs)
    return at + rng.randrange(size)


def damage(rng, d, runs, cluster, scanned):
    kinds = rng.sample(["bits", "zeros", "atoms", "cut", "swap", "noise"], rng.randint(1, 6))
    for kind in kinds:
        for _ in range(rng.randint(1, 8)):
            inside = rng.random() < 0.85
            spot = clip_spot(rng, runs) if inside else rng.randrange(scanned)
            if kind == "bits":
                byte = d.read(spot, 1)
                if byte:
                    d.write(spot, bytes([byte[0] ^ (1 << rng.randrange(8))]))
                    d.notes.append(f"bit {spot}")
            elif kind == "zeros":
                sector = spot // 512 * 512
                count = rng.randint(1, 8)
                d.write(sector, bytes(512 * count))
                d.notes.append(f"zeros {sector} {count}")
            elif kind == "noise":
                sector = spot // 512 * 512
                d.write(sector, rng.randbytes(512))
                d.notes.append(f"noise {sector}")
            elif kind == "atoms":
                at, size = rng.choice(runs)
                data = d.read(at, size)
                name = rng.choice(ATOMS)
                found = [m.start() for m in re.finditer(re.escape(name), data)]
                if not found:
                    continue
                where = at + rng.choice(found) - 4
                if where < 0:
                    continue
                old = struct.unpack(">I", d.read(where, 4))[0]
                choice = rng.randrange(6)
                if choice == 0:
                    value = max(0, old + rng.randint(-64, 64))
                elif choice == 1:
                    value = rng.choice([0, 1, 7, 8, 9])
                elif choice == 2:
                    value = rng.choice([0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x2000000])
                elif choice == 3 and name in TABLES:
                    # The entry count of a sample table.
                    where += 12
                    value = rng.choice([0, 1, 0x3FFFFFFF, 0xFFFFFFFF, rng.randrange(1 << 32)])
                else:
                    value = rng.randrange(1 << 32)
                d.write(where, struct.pack(">I", value & 0xFFFFFFFF))
                d.notes.append(f"atom {name.decode()} {where} {value}")
            elif kind == "cut":
                at, size = rng.choice(runs)
                start = at + rng.randrange(size)
                d.write(start, bytes(at + size - start))
                d.notes.append(f"cut {start} {at + size - start}")
            elif kind == "swap":
                a, b = clip_spot(rng, runs) // cluster * cluster, clip_spot(rng, runs) // cluster * cluster
                if a == b:
                    continue
                da, db = d.read(a, cluster), d.read(b, cluster)
                d.write(a, db)
                d.write(b, da)
                d.notes.append(f"swap {a} {b} {cluster}")
    return kinds


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.runs = self.failures = self.videos = 0
        self.kinds = {}


def fuzz(job, options, runs, totals, end):
    """One worker: its own working copies of the cards, damaged and put back run by run."""
    work = options.workdir
    copies = {}
    for card in CARDS:
        copies[card] = os.path.join(work, f"fuzz-{job}-{card}")
        subprocess.run(["cp", "--sparse=always", os.path.join(work, card), copies[card]], check=True)
    rng = random.Random(options.seed * 1000 + job)
    scanned = options.count * 512
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0", UBSAN_OPTIONS="print_stacktrace=1")
    out = os.path.join(work, f"fuzz-out-{job}")
    while time.time() < end:
        card = rng.choice(list(CARDS))
        with open(copies[card], "r+b") as f:
            d = Damage(f)
            kinds = damage(rng, d, runs[card], CARDS[card], scanned)
            f.flush()
            shutil.rmtree(out, ignore_errors=True)
            began = time.time()
            try:
                result = subprocess.run([options.probe, "deep", copies[card], "--count", str(options.count),
                                         "--edition", "MovVideo", "--out", out],
                                        capture_output=True, text=True, env=env, timeout=options.timeout)
                code, text = result.returncode, result.stdout + result.stderr
            except subprocess.TimeoutExpired as e:
                code, text = "timeout", (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
            seconds = time.time() - began
            bad = code not in (0, 3) or "Sanitizer" in text or "runtime error" in text
            with totals.lock:
                totals.runs += 1
                for k in kinds:
                    totals.kinds[k] = totals.kinds.get(k, 0) + 1
                totals.videos += text.count("\nvideo\t")
                if bad:
                    totals.failures += 1
                    keep = os.path.join(work, f"fail-{totals.failures}")
            if bad:
                os.makedirs(keep, exist_ok=True)
                subprocess.run(["cp", "--sparse=always", copies[card], os.path.join(keep, card)], check=True)
                with open(os.path.join(keep, "notes.txt"), "w") as n:
                    n.write(f"exit {code} after {seconds:.1f} s\n" + "\n".join(d.notes) + "\n\n" + text)
                print(f"{card} exit {code} -> {keep}", flush=True)
            d.undo()
    shutil.rmtree(out, ignore_errors=True)
    for copy in copies.values():
        os.remove(copy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("workdir")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--count", type=int, default=49152, help="sectors scanned from the card's start")
    options = parser.parse_args()
    os.makedirs(options.workdir, exist_ok=True)
    manifest = os.path.join(options.workdir, "manifest.txt")
    if not os.path.exists(manifest):
        subprocess.run([sys.executable, GENERATOR, options.workdir], check=True)
    runs = read_manifest(manifest)
    totals = Totals()
    end = time.time() + options.minutes * 60
    print(f"seed {options.seed}", flush=True)
    workers = [threading.Thread(target=fuzz, args=(job, options, runs, totals, end)) for job in range(options.jobs)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(f"runs {totals.runs}  failures {totals.failures}  videos rebuilt {totals.videos}  damage kinds {totals.kinds}")
    return 1 if totals.failures else 0


if __name__ == "__main__":
    sys.exit(main())
