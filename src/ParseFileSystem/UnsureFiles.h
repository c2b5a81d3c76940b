// The marks of files whose bytes may not be their own (kFlagOverwritten, kFlagPlaceGuessed).
//
// An NTFS record in use reads its own run list. Every other file of the volume is judged:
//   - kFlagPlaceGuessed when its place is not read from a chain or a run list that the volume
//     still holds: a FAT or exFAT file of the live tree of more than one cluster whose chain does
//     not give its size whole (it ends early, reads a free or bad cluster, loops: the FAT was
//     zeroed or damaged); an exFAT file that followed the FAT and whose chain is gone; a FAT file
//     of more than one cluster found outside the live tree (formatted over) whose chain the FAT
//     does not give whole; a deleted FAT file of more than one cluster (its chain was freed: the
//     free clusters after its start are where the volume would have put it, not where it was);
//   - kFlagOverwritten when a cluster it reads is one the volume's allocation (its FAT, its exFAT
//     allocation bitmap, its NTFS $Bitmap) now gives to a live file;
//   - and two such files that read the same clusters are marked: of two files of the live tree,
//     each whose place is not its whole chain, and both when both are (their chains cross); the
//     one whose clusters a file the volume holds reads too as overwritten; of two whose places
//     are both exact (a run list, a run in an exFAT entry set, a whole chain, one cluster) the one
//     written earlier as overwritten, when their times tell; any other two both as guessed.
// A file found outside the live tree that reads a whole chain or run of clusters in use which no
// file of the live tree reads is the volume's own file whose folder was lost: it is not marked.
// Marks are only ever added here; a copy whose own checksums vouch for all of its bytes takes the
// guessed mark away (ContentCheck).
//
// Cost: a walk of each FAT or exFAT file's chain, a look-up in the allocation per cluster run of
// the files judged (no read of the disk but NTFS's $Bitmap), one pass over the FAT, and a sort of
// the runs of the files judged.
#pragma once

#include "FoundFiles/VolumeRecord.h"

// Marks the files of one volume just parsed (the whole volume, before any split).
void MarkUnsureFiles(VolumeRecord& volume);

// Marks the files of the result volumes of a deep scan. The deleted-files half of a split volume
// is judged with the existing files of its other half when that half is in the list; a rebuilt
// volume (FAT, exFAT or NTFS rebuilt from the scan's structure hits) is also judged against the
// allocation of every live volume of the list on the same device, whose files may have been
// written over it (a volume formatted over). A file of a rebuilt volume that begins where a file
// of the live volume begins, with its size, is that file listed again, not one written over.
void MarkUnsureFilesOfVolumes(VolumeList& volumes);
