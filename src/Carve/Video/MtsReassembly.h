// The MTS rebuild after the scan: the runs the scan found (hits 207 and 208) are chained where the
// continuity counters of one run go on in the next, and every chain of more than 1 MiB becomes a
// video of the "VideoFile" volume, read from its runs in chain order.
//
// Two runs join when every followed PID seen on both sides goes on by one (0x1011 among them, at
// least two PIDs); a PID that a run lacks is carried along the chain from the runs that have it.
// Nothing is put in front of a run that begins a recording. Among the runs that go on, one whose
// first packet sits where the packet cut at the end of the run before needs it is taken first.
//
// A video ends with its last packet. It is marked "place guessed" (kFlagPlaceGuessed) where its
// packets do not settle a cut: a cut between two runs where the next run does not begin as the
// packet cut at the end of the first needs, a last packet that reaches past a sector boundary, or
// a run the scan could not settle (its item's flags, MtsFragmentItem.h), a run of an older saved
// scan among them. It is marked too where it stops short of its recording: it does not open with
// the tables that begin a recording, or its stream does not end there: bytes short of a whole
// aligned unit, or no null packets filling its last unit after each of its streams ended a PES
// packet, in a stream without null packets before them (kMtsRunPaddedEnd). A stream that writes
// null packets all along never tells its end, and its videos are all marked. The rest of a
// clip cut short, found in place after what was written over it (a run on the grid of the clip's
// packets whose arrival time follows by as many packets), is a video of its own, marked, whatever
// its size.
//
// Threads: the scan's handler thread, after the reader has ended.
#pragma once

#include <cstdint>
#include <vector>

#include "Carve/Video/MtsFragmentItem.h"
#include "FoundFiles/FileTypeIds.h"
#include "Carve/Scan/ScanTypes.h"
#include "FoundFiles/VolumeRecord.h"

// Chains of 1 MiB or less are dropped, unless they begin a recording: short stretches of packets
// are found everywhere, a short recording from its first tables on is one all the same.
constexpr uint64_t kMinMtsVideoBytes = 0x100000;
// How far past the end of a video cut short the rest of its clip is looked for: a few photos
// written over the clip's middle.
constexpr uint64_t kMtsRestReach = 0x4000000;

// The chains over the runs in list order: each chain as indexes into the list, in play order.
// Every run is in exactly one chain.
std::vector<std::vector<size_t>> ChainMtsFragments(const std::vector<MtsFragmentItem>& list);

// The record of one chain (type 88, fragmented video, its runs as VideoPiece records). False, with
// nothing allocated, for a chain whose runs do not make a file (a run of no sectors).
bool MakeMtsRecord(const std::vector<const MtsFragmentItem*>& chain, FileRecord& out);
// Every chain of the list made into a record; those above 1 MiB, those that begin a recording and
// the rests of clips cut short join the volume. The count added.
uint32_t JoinMtsFragments(const std::vector<MtsFragmentItem>& list, VolumeRecord& volume);

// The organisation of an MTS scan: the volumes the normal organisation gives (HandFoundInfo), the
// videos chained from the runs of the hit table in its volume of carved files, which takes the
// name "VideoFile". 0 when the scan was stopped meanwhile (out is then empty), else 1.
uint32_t ReassemMts(ScanState* state, VolumeList& out);
