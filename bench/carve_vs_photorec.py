#!/usr/bin/python3
# Carving next to PhotoRec on one image of sample files: which samples each gives back byte for
# byte (sha256 of some file it wrote equals the sample's).
#
# Usage: carve_vs_photorec.py media|docs PROBE WORKDIR
#   media: audio, video, photos, camera files, help files and drawings;
#   docs:  OLE2, zip, OOXML, OpenDocument and RAR files.
# The samples come from installed packages (forensics-samples-files, golang-github-gabriel-vasile-
# mimetype-dev, clamav-testfiles, z88-data, afl++-doc); those missing are left out. Each sample is
# laid at a sector boundary with gaps of zeros and of random bytes in turn. Prints one line per
# sample (ours / PhotoRec), the two counts, and the counts over the kinds whose end the checkers
# find.
import glob
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time

FORENSICS = "/usr/share/forensics-samples/original-files/"
MIME = "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/"
SETS = {
    "media": [FORENSICS + d + "/*" for d in ("audio1", "audio2", "movie1", "movie2", "pic1", "pic2")] + [
        MIME + n for n in ("flv.flv", "webm.webm", "rmvb.rmvb", "mkv.mkv", "asf.asf", "mp4.mp4", "mov.mov",
                           "3gp.3gp", "jpg.jpg", "apng.png", "psd.psd", "ps.ps", "ogg.ogv")
    ] + [
        "/usr/share/clamav-testfiles/clam.chm", "/usr/share/z88/*.dwg",
        "/usr/share/doc/afl++-doc/afl/testcases/images/bmp/*.bmp",
        "/usr/share/doc/afl++-doc/afl/testcases/images/tiff/*.tif*",
    ],
    "docs": [FORENSICS + d + "/*" for d in ("text1", "text2")] + [
        MIME + n for n in ("doc.doc", "xls.xls", "ppt.ppt", "docx.docx", "docx.1.docx", "xlsx.xlsx",
                           "xlsx.1.xlsx", "xlsx.2.xlsx", "pptx.pptx", "odt.odt", "ods.ods", "odp.odp", "odg.odg",
                           "odf.odf", "odc.odc", "ott.ott", "ots.ots", "otp.otp", "otg.otg")
    ] + [
        "/usr/share/clamav-testfiles/clam.zip", "/usr/share/clamav-testfiles/clam.ppt",
        "/usr/share/clamav-testfiles/clam.doc", "/usr/share/clamav-testfiles/clam.xls",
        "/usr/share/doc/afl++-doc/afl/testcases/archives/common/zip/*.zip",
        "/usr/share/doc/afl++-doc/afl/testcases/archives/common/rar/*.rar",
    ],
}


# The kinds whose end the checkers find (the others are carved with the gap rule or not at all).
SIZED = {
    "media": {".mp3", ".wav", ".mp4", ".mov", ".3gp", ".avi", ".mpeg", ".jpg", ".flv", ".webm", ".mkv", ".rmvb",
              ".asf", ".chm", ".dwg", ".bmp", ".tif", ".tiff"},
    "docs": {".doc", ".xls", ".ppt", ".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp", ".odg", ".odf", ".odc",
             ".ott", ".ots", ".otp", ".otg", ".zip", ".rar"},
}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def written_hashes(folder):
    found = set()
    for root, _, files in os.walk(folder):
        for name in files:
            found.add(sha256(os.path.join(root, name)))
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in SETS:
        sys.exit(__doc__ if __doc__ else "usage: carve_vs_photorec.py media|docs PROBE WORKDIR")
    which, probe, work = sys.argv[1], sys.argv[2], sys.argv[3]
    if not shutil.which("photorec"):
        sys.exit("photorec is not installed (Debian package testdisk)")
    samples = []
    for pattern in SETS[which]:
        for path in sorted(glob.glob(pattern)):
            if os.path.isfile(path) and os.path.getsize(path) > 0 and path not in samples:
                samples.append(path)
    if not samples:
        sys.exit("no sample packages installed")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    image = os.path.join(work, "samples.img")
    rng = random.Random(7)
    with open(image, "wb") as out:
        out.write(bytes(2048 * 512))
        for i, path in enumerate(samples):
            with open(path, "rb") as f:
                out.write(f.read())
            pad = (512 - out.tell() % 512) % 512 + 512 * (1 + rng.randrange(16))
            out.write(rng.randbytes(pad) if i % 2 else bytes(pad))
        out.write(bytes(1024 * 1024))
    ours_dir, theirs_dir = os.path.join(work, "ours"), os.path.join(work, "rec")
    start = time.monotonic()
    subprocess.run([probe, "deep", image, "--out", ours_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    ours_s = time.monotonic() - start
    start = time.monotonic()
    subprocess.run(["photorec", "/log", "/d", theirs_dir, "/cmd", image,
                    "partition_none,fileopt,everything,enable,search"], cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    theirs_s = time.monotonic() - start
    ours = written_hashes(ours_dir)
    theirs = set()
    for folder in glob.glob(theirs_dir + "*"):
        theirs |= written_hashes(folder)
    ours_n = theirs_n = sized_n = sized_ours = sized_theirs = 0
    for path in samples:
        h = sha256(path)
        a, b = h in ours, h in theirs
        ours_n += a
        theirs_n += b
        if os.path.splitext(path)[1].lower() in SIZED[which]:
            sized_n += 1
            sized_ours += a
            sized_theirs += b
        print(f"{'yes' if a else 'no ':3} {'yes' if b else 'no ':3}  {path}")
    print(f"{len(samples)} samples, exact: unearth {ours_n} ({ours_s:.1f} s), PhotoRec {theirs_n} ({theirs_s:.1f} s)")
    print(f"{sized_n} of the kinds the checkers size, exact: unearth {sized_ours}, PhotoRec {sized_theirs}")


if __name__ == "__main__":
    main()
