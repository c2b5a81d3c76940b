// The queries the windows and the recovery workers make of the found-file store, the check states
// that record what the user chose to recover, and the store-wide filter pass.
//
// Addresses and visibility are the store's (FoundFileStore.h). Child lists never include id 5 (the
// root lists itself). Every walk over a tree carries a visited guard and every walk up a parent
// chain is bounded, so damaged links can neither loop nor count a record twice.
//
// Lock groups as in FoundFileStore.h: [read] caller holds StoreLock (shared is enough), [write]
// caller holds it exclusively, [locks] takes it itself.
#pragma once

#include <cstdint>
#include <vector>

#include "FoundFiles/FoundFileStore.h"

// Check states (record flags bits 1-2).
constexpr uint32_t kCheckNone = 0;
constexpr uint32_t kCheckFull = 1;
constexpr uint32_t kCheckPartial = 2;

// --- Resolving [read] ---------------------------------------------------------------------------

// The visible record of (a, n): for a view, the record its node shows; null when absent or hidden.
const FileRecord* ResolveNode(const FoundFileStore& store, uint32_t a, uint32_t n);
FileRecord* ResolveNode(FoundFileStore& store, uint32_t a, uint32_t n);
// True and the record's check state when (a, n) is visible.
bool GetCheckState(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& state);

// --- Children and paths [read] ------------------------------------------------------------------

// True when record n of volume a is visible and has children: `out` (emptied first) gets its visible
// child ids in stored order (with withChildrenOnly only those that have children); false and an
// empty list otherwise.
bool GetRecordChildren(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out,
                       bool withChildrenOnly);
// The same for node n of view a; false with `out` untouched when the node is not visible or has no
// children.
bool GetViewChildren(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out,
                     bool withChildrenOnly);
// True when the record or node has a visible child that has children itself.
bool HasVisibleSubdirs(const FoundFileStore& store, uint32_t a, uint32_t n);
// Appends the ids from record n up to the root 5 (n first); true when the root was reached. False
// as soon as a record on the way is absent or hidden, or the chain does not reach the root within
// the volume's id count; the ids collected so far stay in `out`. `out` is not emptied first.
bool GetRecordPathIds(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out);
// The same for a view: node ids from n up to node 5, each node's parent being the next.
bool GetViewPathIds(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out);

// --- Totals [read] ------------------------------------------------------------------------------

// Adds the visible files at and below record n of volume a (folders are walked, not counted).
void SumVisibleFiles(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& count, uint64_t& bytes);
// Counts the visible nodes without children at and below node n of view a; count and bytes are set
// (0 when the node is invalid or hidden).
void SumVisibleFilesInView(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& count,
                           uint64_t& bytes);
// Adds the visible files at and below record n of volume a whose check state is not 0; a record with
// state 0 stops the descent.
void SumCheckedFiles(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& count, uint64_t& bytes);
// Count and bytes of the present files (visible or not) with a non-zero check state in every volume.
// Always true.
bool SumCheckedAllVolumes(const FoundFileStore& store, uint32_t& count, uint64_t& bytes);

// --- Volume lists [read] ------------------------------------------------------------------------

// The volumes from index 3 whose root is visible and checked or partly checked; true when any.
bool ListCheckedVolumes(const FoundFileStore& store, std::vector<uint32_t>& out);
// A volume from index 3 with a visible, (partly) checked root that is the deleted-files part of a
// FAT32 volume, or a whole (not yet split) FAT32 volume with a checked deleted file.
bool HasCheckedDeletedFat32(const FoundFileStore& store);
// Whether record n of a whole (not split) FAT32 volume is a visible deleted file or a folder with
// one below it (only checked ones with checkedOnly). False for every other volume.
bool HasDeletedFat32Below(const FoundFileStore& store, const VolumeRecord& volume, uint32_t n, bool checkedOnly);
// The volumes from index 3 (the carved-file volume) whose root is present and matches the filter;
// true when any.
bool ListFilterMatchingVolumes(const FoundFileStore& store, std::vector<uint32_t>& out);
// The visible children of volume a's root that are checked or partly checked (files and folders).
void ListRootDirectories(const FoundFileStore& store, uint32_t a, std::vector<uint32_t>& out);
// The first id of the list whose visible record under address a is a picture file; the first id
// of the list when none is. False for an empty list.
bool FindFirstPictureId(const FoundFileStore& store, const std::vector<uint32_t>& ids, uint32_t a,
                        uint32_t& id);
// Picture types: 44 to 48, 76, 85, 132, 162, the pictures found by name only (jp2, mng, jbg:
// 150 to 152) and the catalogue's photo types.
bool IsPictureType(uint32_t typeId);

// --- Check states -------------------------------------------------------------------------------

// [locks] Toggles the check state of the visible (a, n) (checked becomes unchecked, anything else
// checked), writes it into every visible descendant, recomputes the ancestors and sends
// WM_STORE_CHECK_CHANGED (a, n) to every listener but `skipped`. False when (a, n) is not visible.
bool SetCheckStateAndPropagate(FoundFileStore& store, UiTargetId skipped, uint32_t a, uint32_t n);
// [write] Writes the state into every visible descendant of record n of volume a (not into the
// item itself).
void SetSubtreeCheckState(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t state);
// [write] Recomputes every folder with children at and below (a, n), bottom-up, from its visible
// children: none checked 0, all checked 1, anything else 2 (a folder whose children are all hidden
// gets 0). True and the item's resulting state when (a, n) is visible.
bool AggregateCheckState(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& state);
bool AggregateViewCheckState(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& state);
// [locks] View modes -2 and -1: every volume from index 3 from its root; 0 to 2: that view tree.
void RecomputeCheckStates(FoundFileStore& store, int32_t viewMode);

// --- Filter -------------------------------------------------------------------------------------

// [locks] Applies the current filter to every volume from index 3; true when a volume root matches.
bool ApplyFilterToStore(FoundFileStore& store);
// [write] The filter-match flag of record id after the pass below it.
bool PropagateFilterMatch(FoundFileStore& store, VolumeRecord& volume, uint32_t id);
