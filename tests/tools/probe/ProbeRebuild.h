// `unearth-probe deep IMAGE --rebuild`: the file systems the scan rebuilt from loose structure
// hits, one line each, printed before the listing.
#pragma once

// Forgets the rebuilds of an earlier scan (called before the scan starts).
void ResetRebuildNotes();
// One line per rebuilt NTFS volume, in the order they were built:
//   ntfs start=S spc=N hits=H first=LBA how=vote|default|mft
// (vote: start and cluster size voted from the hits after the scan; default: $MFT taken to lie at
// sector 0x600000 of the partition; mft: rebuilt while the scan ran). Then one line per rebuilt
// FAT volume:
//   fat start=D spc=N table=LBA|none groups=G
// (D the first sector of cluster 2, LBA the FAT32 table the volume took, G the directory groups
// that fitted its geometry). Then one line per rebuilt exFAT volume:
//   exfat heap=H spc=N stage=2|3 how=hits|links|known summaries=K
// (H the first sector of cluster 2; stage 2 a lost volume whose heap start the typed hits or the
// folder links voted, stage 3 the leftovers inside a known volume, on its geometry; K the
// directory runs walked into it).
void PrintRebuildNotes();
