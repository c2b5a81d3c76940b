#!/usr/bin/python3
# The MP4/MOV edition next to PhotoRec on the cards of tests/fixtures/make_video_layouts.py: how many
# of each card's clips each gives back byte for byte (sha256 of some file it wrote equals the
# clip's), and how many files each wrote in all. The default edition's carving is shown beside.
#
# Usage: mov_vs_photorec.py PROBE WORKDIR [CARD...]
#   PROBE    the unearth-probe program
#   WORKDIR  where the cards are made (kept: a second run uses them) and the outputs go
#   CARD     fat32-whole.img, fat32-format.img (the camera card: 6 clips, 4 in 2 or 3 runs,
#            formatted again) or exfat-delete.img; all three by default
# PhotoRec runs without questions: photorec /log /d OUT /cmd IMAGE
#   partition_none,options,paranoid,fileopt,everything,disable,mov,enable,search
import os
import shutil
import subprocess
import sys

from carve_vs_photorec import sha256

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "tests", "fixtures", "make_video_layouts.py")


def files_below(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(root, name)


def card_clips(manifest, card):
    clips, current = {}, None
    for line in open(manifest):
        fields = line.split()
        if fields[0] == "card":
            current = fields[1]
        elif fields[0] == "file" and current == card:
            clips[fields[2]] = fields[1]
    return clips


def exact(folder, clips, skip=lambda path: False):
    written = [p for p in files_below(folder) if not skip(p)]
    found = {sha256(p) for p in written} & set(clips)
    return sorted(clips[s] for s in found), len(written)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__ if __doc__ else "usage: mov_vs_photorec.py PROBE WORKDIR [CARD...]")
    probe, work = sys.argv[1], sys.argv[2]
    cards = sys.argv[3:] or ["fat32-whole.img", "fat32-format.img", "exfat-delete.img"]
    if shutil.which("photorec") is None:
        sys.exit("mov_vs_photorec: photorec is missing (Debian package testdisk)")
    manifest = os.path.join(work, "manifest.txt")
    if not os.path.exists(manifest):
        subprocess.run([sys.executable, GENERATOR, work], check=True)
    for card in cards:
        image = os.path.join(work, card)
        clips = card_clips(manifest, card)
        out = os.path.join(work, "out-" + card)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

        photorec = os.path.join(out, "photorec")
        subprocess.run(["photorec", "/log", "/d", photorec, "/cmd", image,
                        "partition_none,options,paranoid,fileopt,everything,disable,mov,enable,search"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=out, check=False)
        theirs, their_count = exact(out, clips, skip=lambda p: not os.path.basename(os.path.dirname(p))
                                    .startswith("photorec"))

        edition = os.path.join(out, "movvideo")
        listing = subprocess.run([probe, "deep", image, "--edition", "MovVideo", "--out", edition],
                                 capture_output=True, text=True).stdout
        ours, our_count = exact(edition, clips)
        videos = sum(1 for line in listing.splitlines() if line.startswith("video\t"))

        default = os.path.join(out, "default")
        subprocess.run([probe, "deep", image, "--out", default], capture_output=True, text=True)
        carved = os.path.join(default, next((d for d in os.listdir(default) if d.startswith("00 ")), "none"))
        plain, plain_count = exact(carved, clips) if os.path.isdir(carved) else ([], 0)

        print(f"{card}: {len(clips)} clips")
        print(f"  MovVideo edition  {len(ours)} exact of {our_count} files written ({videos} videos rebuilt)  {' '.join(ours)}")
        print(f"  PhotoRec (mov)    {len(theirs)} exact of {their_count} files written  {' '.join(theirs)}")
        print(f"  default carving   {len(plain)} exact of {plain_count} carved files  {' '.join(plain)}")


if __name__ == "__main__":
    main()
