// Disk image: in the disk-clone edition (IsDiskCloneEdition, Base/ConfigStore.h) a device is
// not scanned but copied sector by sector into a raw image file ("QVD", no header), which a deep
// scan can load later as a scan location.
//
// The copy reuses the deep-scan machinery: the reader fills the read ring with 8 MiB blocks of the
// planned chunks exactly as for a scan (a ring of kCopyRingSlots slots: nothing views the blocks,
// so the copy window bounds the memory), and DiskCloneHandThread takes each block and writes it at
// byte offset (first LBA) x 512, so the image mirrors the disk from LBA 0 (zeros before the
// copied range) and ends at the copied range's last sector.
//
// Nothing on the way may harm data: the image is never placed on the device it copies (nor on a
// partition, a stacked device or a second loop device of it, nor over the source file itself),
// it is written under its unfinished name ("<name>.unearth-part") and takes its name (replacing an
// existing file the user chose to replace) only after a complete, synced copy, and every write,
// fsync and close is checked: a failed one ends the copy and the report says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "Base/Progress.h"
#include "Carve/Scan/ScanTypes.h"

// The image file's extension and the save dialog's default name.
inline constexpr std::u16string_view kCloneSuffix = u"QVD";
inline constexpr std::u16string_view kCloneDefaultName = u"DiskClone";
// The file in the data folder that keeps the last image path.
inline constexpr std::u16string_view kClonePathFile = u"ClonePath.txt";

// Free space the target volume must keep beyond the image: more on the system's root volume.
constexpr uint64_t kCloneMarginRoot = 947912704;   // 904 MiB
constexpr uint64_t kCloneMarginOther = 524288000;  // 500 MiB

// The save dialog. The user interface installs one that accepts new file names; until then (and in
// the engine's tests) nothing is chosen. True, with `path` set, only when a path was chosen.
using CloneTargetPicker = bool (*)(std::u16string_view defaultName, std::u16string_view suffix, std::u16string& path);
void SetCloneTargetPicker(CloneTargetPicker picker);  // null restores the default

// Asks for the image file of a copy of the device at sourcePath (a device node or an image file)
// that makes an image of imageBytes bytes, checks the choice and records it (ClonePath and
// "ClonePath.txt", unless the data folder lies on the source device). Refused, with a message and
// nothing created or changed: a target that is not a regular file, the source file itself, a
// folder on the source device, a folder that cannot take a new file or lacks free space, and an
// existing file the user does not want replaced. 1 when chosen, else 0.
uint32_t ChooseCloneTarget(uint64_t imageBytes, const std::u16string& defaultName, const std::u16string& sourcePath);

// The free-space rule's test switches: check off, or another margin (negative: the standard ones).
void SetCloneSpaceRuleForTest(bool check, int64_t margin);

// The image path of the current copy, and whether it replaces an existing file (the copy then goes
// to a new file beside it that is renamed over it only when complete).
std::u16string ClonePath();
bool CloneReplacesExisting();
void SetClonePath(const std::u16string& path, bool replacesExisting);

// "ClonePath.txt" in the data folder: the path as UTF-16LE units without byte-order mark or NUL.
// LoadClonePath gives it back only when the file's length is even, 4 to 8,190 bytes, it holds no
// NUL and begins with '/'. SaveClonePath replaces the file atomically; false when it failed.
uint32_t LoadClonePath(std::u16string& out);
bool SaveClonePath(const std::u16string& path);

// Whether the existing file `target` holds the source's bytes (IsFileOfScannedDevice): the same file
// as an image-file source, or the backing file of a loop device the source stands on (a partition
// node of one, a device built on one), also once that file was deleted and named again elsewhere.
bool IsTargetTheSourceFile(const std::u16string& target, const std::u16string& sourcePath);

// What one copy did: blocks read well and badly (each also written), whether the reader read
// its whole plan, and the failure that ended it (0: none) with the step that failed.
struct CloneResult {
  uint32_t blocksGood = 0;
  uint32_t blocksFailed = 0;
  uint32_t blocksTotal = 0;
  uint64_t rangeBytes = 0;   // bytes of the copied range
  bool complete = false;     // every planned block written, synced, closed (and renamed)
  int error = 0;             // errno of the failed create, write, fsync, close or rename
  std::u16string failedStep; // language key of the step that failed
  std::u16string writtenPath;  // where the bytes are: ClonePath, or the temporary file of a replace
  uint64_t unreadableSectors = 0;  // sectors of the blocks read well that could not be read (zeros in the image)
};

// The handler of the copy (the deep-scan reader starts it in the disk-clone edition): the copy
// loop, the end of the scan, then the report through ShowMessage. Returns 0.
uint32_t DiskCloneHandThread(ScanState* state);
// What the last copy did (kept after DiskCloneHandThread ended).
CloneResult LastCloneResult();
// Takes the ring's blocks and writes them into the image until the reader has finished or the copy
// is stopped; a failed write sets the state to 2 so that the reader stops too.
CloneResult DiskCloneCopyLoop(ScanState* state);
// The report of the copy's end (ClonePath's result as the handler shows it).
std::u16string FormatCloneReport(const CloneResult& result, uint32_t finalState);
// Test hook: the image write of one block; returns what pwrite returns. Null restores pwrite.
using CloneWriter = ssize_t (*)(int fd, const void* buffer, size_t bytes, off_t offset);
void SetCloneWriterForTest(CloneWriter writer);

// The kind-14 statistics text and the time text: totals, imaged, failed, success rate. Byte
// figures count 8 MiB a block, capped at the range's size when the block knows it; the
// unreadable bytes of blocks read well move from imaged to failed, and the rate is then one of
// bytes. While the copy runs the rate is that of the blocks handled so far; at its end (ended) it
// is the bytes that reached the image over the bytes to image, so a copy stopped or failed half-way
// says about half. The rate of a run that failed (runFailed) is below 100 %, and 0 when nothing
// reached the image. Always 1.
uint32_t FormatCloneStatistics(std::u16string& stats, std::u16string& time, const ProgressBlock& block,
                               uint32_t& percent, uint64_t unreadableBytes = 0, bool runFailed = false,
                               bool ended = false);
