// The copies of a FAT12, FAT16 or FAT32 volume's allocation table, and the one table the volume is
// read by. Every FAT writer keeps the copies equal; a card or disk that was damaged often holds one
// copy zeroed, overwritten or cut in places while the other still holds the chains, and a writer
// that does not mirror its FATs (or a misdirected write) leaves two copies that both read like a
// FAT but disagree. The copy the volume names (the first, or on FAT32 with mirroring off the
// active one) is the truth wherever it can be: the other is read only where the named one cannot
// be a FAT (a wiped head, impossible links: the value 1, a link to itself, beyond the volume or to
// a cluster free in both) or where it breaks the live tree. Each block where they differ (512
// bytes; 1,536 on FAT12, so that no 12-bit entry straddles two blocks) is kept from the named copy
// unless it cannot be a FAT's there. Then the chains of the live tree (every live folder and file
// from the root) are read through both copies. A file's chain agrees with the tree when it is
// exactly as long as the file's size, ends in the end-of-chain mark and no other live chain claims
// its clusters (as the table reads the other chains, or as the copy it comes from does: two files
// whose tails one copy crosses fit only beside each other); a folder's when it ends in the mark and
// every cluster holds folder entries (an all-zero cluster does not). The named copy's chain is kept
// where it agrees; the other copy's is taken where only that one agrees (of two folder chains, also
// the longer where the shorter's last cluster is full); where neither does, the entries of both are
// searched for a whole chain (a file's split between the copies). A folder whose chain then ends at
// a full cluster where one copy ends it and the other goes on (each copy stale in other blocks) goes
// on as far as folder clusters lead, and the files of the entries only that reaches are doubtful.
// No folder goes on into a cluster where a folder or file of the tree starts (a folder's first
// cluster begins with its "." entry; an entry names a file's first cluster).
// Where a file's chains both agree and differ, the named copy's is kept and the file is doubtful
// (FatCopyChoice: its place is marked a guess), unless the named copy is shown intact and the
// other shown not to be the tree's: read alone, the named copy gives every live chain whole, none
// crossing another, and holds no cluster in use that no live chain reads, as a FAT writer leaves
// it; the other copy leaves some live chain short or runs two of them together (a stale one misses
// or cuts short what was written since). A cluster in use in the other copy that no live chain
// reads shows nothing about its age (a file deleted since, or one being written).
//
// Cost: the second copy is read once (in pieces, compared as it comes; only its differing blocks
// are kept). Only when the copies differ are the live folders read a second time and the live
// chains walked a few times each (a bounded search where both copies offer a way; a chain claimed
// by several entries is chosen once, and all walks and searches of the volume share one allowance
// of steps sized by its clusters: past it, the rest keeps the blocks chosen).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseFat/FatParse.h"

// The bytes in which the copies are compared and taken.
uint32_t FatCopyBlockBytes(uint32_t entryBits);

// The blocks in which a second copy differs from the table held, with that copy's bytes of them.
struct FatCopyDifferences {
  uint32_t blockBytes = 0;
  std::vector<uint32_t> blocks;  // ascending block numbers
  std::vector<uint8_t> bytes;    // blockBytes for each block, in the same order

  bool Empty() const { return blocks.empty(); }
  // The other copy's bytes of a block, or null when the copies agree there.
  uint8_t* Block(uint32_t block);
  const uint8_t* Block(uint32_t block) const;
  // Entry c of the other copy; false when the copies agree on its block (or it lies past the table).
  bool Entry(uint32_t entryBits, uint64_t tableBytes, uint32_t c, uint32_t& value) const;
};

// Whether entries 0 and 1 of a table start as a FAT's do: the media byte under all-set bits, and an
// end-of-chain mark (its clean-shutdown and error bits aside).
bool FatTableHeadHolds(const uint8_t* table, uint64_t bytes, uint32_t entryBits, uint8_t media);

// Chooses, block by block, between the table held (`table`, the copy the volume names, as read)
// and the other copy's differing blocks: a block of the other copy is swapped in only where the
// named copy's cannot be a FAT's (its head where the other's holds; more impossible entries; on a
// named copy whose head is wiped, a block all free where the other's is not), so that `other`
// then holds the bytes not taken. Returns how many blocks were taken from the other copy.
uint32_t ChooseFatBlocks(const FatGeometry& g, uint8_t media, uint8_t* table, uint64_t tableBytes,
                         FatCopyDifferences& other);

// What the chain searches of one volume share: a damaged folder can name one long chain
// thousands of times, and each search may walk a few times the chain's length, so the steps of
// them all are counted against one allowance, and the stop word is heeded inside each.
struct FatChainSearch {
  const std::atomic<uint32_t>* stop = nullptr;  // not owned
  uint64_t stepsLeft = UINT64_MAX;
};

// Follows the chain from `first` through the table and, where the copies differ, through the other
// copy's entries too, and writes into the table the entries of the first whole chain it finds
// (the table's own first): `wantClusters` clusters ending in the end-of-chain mark, or for a folder
// (wantClusters 0) at most `maxClusters` clusters ending in it, each cluster that only one copy
// names passing isFolderCluster. False, and the table unchanged, when no whole chain is found
// within a walk of a few times the chain's length (and the search's steps left), when the chain
// forks where the copies differ more often than a search keeps track of, or on stop. The steps
// walked are taken from search.stepsLeft.
bool ChooseFatChain(const FatGeometry& g, uint8_t* table, uint64_t tableBytes, const FatCopyDifferences& other,
                    uint32_t first, uint64_t wantClusters, uint64_t maxClusters,
                    const std::function<bool(uint32_t)>& isFolderCluster, FatChainSearch& search);

// What a folder's cluster holds, as the extension of a folder's chain asks.
struct FatFolderClusterLook {
  bool entries = false;  // it reads as folder entries
  bool full = false;     // and none of them is the end mark: the folder's entries may go on after it
  // A folder or file of the tree starts at it (a folder's first cluster begins with its "." entry):
  // no folder's entries go on in it.
  bool opens = false;
};

// The other way at the end of a folder's chain: where the chain (`chain`, the table's or the one
// chosen for the folder) ends at a full cluster whose entry the copies differ on, one copy's end
// mark (or free entry) does not settle that the folder ends there. Follows on from there, at each
// cluster where the copies differ, whichever copy's link leads to a cluster that holds folder
// entries (both, one after the other, where both do), and where they agree the table's link, as
// far as it goes: to a cluster whose entries end, an end, a cluster already in the chain or one
// `look` says holds no entries or opens a folder or file, or `maxClusters` in all. Returns the
// clusters of the way that reads the most folder clusters (empty where no way goes on, or when the
// search's steps or stop word cut it); the table is not changed. Both ways are tried at a fixed
// number of places at most.
std::vector<uint32_t> ExtendFolderChain(const FatGeometry& g, const uint8_t* table, uint64_t tableBytes,
                                        const FatCopyDifferences& other, const std::vector<uint32_t>& chain,
                                        uint64_t maxClusters, const std::function<FatFolderClusterLook(uint32_t)>& look,
                                        FatChainSearch& search);

// What the choice between a volume's copies did, for the trace and the marks of its files.
struct FatCopyChoice {
  uint32_t blocksFromOther = 0;  // blocks taken from the copy the volume does not name
  uint32_t chainsSwitched = 0;   // live chains read from other entries than the blocks chosen
  // The named copy read alone gives the live tree whole and the other copy leaves a live chain
  // short or crosses two: its chains are the volume's, and no file of the two copies' choice is
  // doubtful.
  bool namedIntact = false;
  // The first clusters of live files whose place is a guess: their chain both copies give whole
  // and in agreement with the tree, but differently (the named copy's is kept), or their entry lies
  // in a folder's clusters that only the other way at the end of its chain reaches.
  std::vector<uint32_t> doubtful;
};

// Reads the second copy (when the volume has one) beside the first held in the volume's FAT copy:
// sectors the first could not give are taken from it, and the copies are chosen between as above,
// the live tree read through the device. unreadable: the first copy's sectors that did not read
// (empty when all did). The choice is made once for a volume's copies as they stand and kept for
// the process (a few volumes' worth), so the free space of the device list and the parse share it;
// one trace line tells the blocks taken from each copy and the chains switched. result, when
// given, receives what the choice did.
void ChooseVolumeFatCopy(std::atomic<uint32_t>* stop, VolumeRecord& volume, const DiskHandle& handle,
                         const std::vector<bool>& unreadable, FatCopyChoice* result = nullptr);
