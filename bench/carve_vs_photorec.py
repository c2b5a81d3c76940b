#!/usr/bin/python3
# Carving next to PhotoRec on one image of sample files: which samples each gives back byte for
# byte (sha256 of some file it wrote equals the sample's).
#
# Usage: carve_vs_photorec.py media|docs|ends PROBE WORKDIR
#   media: audio, video, photos, camera files, help files and drawings;
#   docs:  OLE2, zip, OOXML, OpenDocument and RAR files;
#   ends:  formats whose end the file itself says (PNG, GIF, PSD, Ogg, MPEG audio without a tag, 7z,
#          cabinets, Java classes, markup, RTF), made by ImageMagick, ffmpeg, lame, 7-Zip and gcab
#          in WORKDIR/made, with the package samples of those kinds.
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
    "ends": [FORENSICS + d + "/*." + e for d in ("audio1", "audio2", "movie2", "pic1", "pic2") for e in ("png", "ogg")] + [
        MIME + n for n in ("apng.png", "psd.psd", "ogg.ogv", "7z.7z", "class.class", "html.html", "html.utf8.html",
                           "html.withbr.html", "html.svg.html")
    ] + ["made/*"],
}

# Files the tools make for the "ends" set (in WORKDIR/made).
MAKE_ENDS = """set -e; mkdir -p made; cd made; C=/usr/bin/convert; F='ffmpeg -v error -y'
$C -size 200x100 xc:red red.png; $C -size 640x480 plasma:fractal -seed 5 plasma.png
$C -size 320x240 gradient:red-blue grad.gif; $C -size 16x16 xc:blue -size 16x16 xc:red -loop 0 anim.gif
$C -size 320x240 plasma:fractal -seed 6 rle.psd; $C -size 160x120 plasma:fractal -compress none raw.psd
$F -f lavfi -i sine -t 3 -c:a libvorbis tone.ogg
$F -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine -t 2 -c:v libtheora -c:a libvorbis clip.ogv
$F -f lavfi -i anoisesrc=d=3:c=pink:r=44100 -f lavfi -i sine=f=300:d=3 -filter_complex amerge=inputs=2 -ar 44100 n.wav
lame --quiet -o -p -b 128 -m j -t n.wav crc.mp3; rm n.wav
$F -f lavfi -i sine -t 3 -ac 1 -ar 11025 m.wav; lame --quiet -o -b 16 -m m -t m.wav low.mp3; rm m.wav
7zz a -bd -bso0 pics.7z red.png grad.gif >/dev/null; gcab -c pics.cab red.png grad.gif
"""


# The kinds whose end the checkers find (the others are carved with the gap rule or not at all).
SIZED = {
    "media": {".mp3", ".wav", ".mp4", ".mov", ".3gp", ".avi", ".mpeg", ".jpg", ".flv", ".webm", ".mkv", ".rmvb",
              ".asf", ".chm", ".dwg", ".bmp", ".tif", ".tiff", ".png", ".psd", ".ogg", ".ogv"},
    "docs": {".doc", ".xls", ".ppt", ".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp", ".odg", ".odf", ".odc",
             ".ott", ".ots", ".otp", ".otg", ".zip", ".rar"},
    "ends": {".png", ".gif", ".psd", ".ogg", ".ogv", ".mp3", ".7z", ".cab", ".class", ".html", ".rtf", ".xml"},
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
        sys.exit(__doc__ if __doc__ else "usage: carve_vs_photorec.py media|docs|ends PROBE WORKDIR")
    which, probe, work = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    if not shutil.which("photorec"):
        sys.exit("photorec is not installed (Debian package testdisk)")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if which == "ends":
        subprocess.run(["bash", "-c", MAKE_ENDS], cwd=work, check=True)
        with open(os.path.join(work, "made", "doc.rtf"), "wb") as f:
            f.write(b"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello {\\b world}\\par}\r\n")
        with open(os.path.join(work, "made", "doc.xml"), "wb") as f:
            f.write(b'<?xml version="1.0"?>\n<doc><p>one</p><p>two</p></doc>\n')
    samples = []
    for pattern in SETS[which]:
        for path in sorted(glob.glob(os.path.join(work, pattern))):
            if os.path.isfile(path) and os.path.getsize(path) > 0 and path not in samples:
                samples.append(path)
    if not samples:
        sys.exit("no sample packages installed")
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
