// Crash records: the guard's snapshot of a crash written as a record of our own into the data
// folder, uploaded to the report server, and read back by tools and tests.
//
// The record is named "<build><brand>3_0_<machine identity>_<hhmm>.dmp" and always shorter than
// 256 KiB. The folder and the name's brand and identity parts are prepared once the configuration
// and the machine identity exist (PrepareCrashReport), so the writer allocates nothing before the
// record is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CrashGuard.h"

constexpr size_t kCrashDumpPathMaxUnits = 519;

// The crash record, little-endian, written field by field:
//   header   "UNCR", u16 format version 1, u16 header size 16, u32 section count, u32 total size
//   sections u32 type, u32 data size, the data:
//     1 fault      i32 signal, i32 si_code, u64 fault address, u32 thread id, u32 process id,
//                  u64 time (seconds since 1970, UTC)
//     2 registers  u32 arch, u32 count, count x u64
//     3 stack      u64 address of the first byte, then the bytes from the stack pointer up
//     4 maps       the text of /proc/self/maps, cut to what fits
//     5 build id   the executable's GNU build id
constexpr uint32_t kCrashRecordVersion = 1;
constexpr uint32_t kCrashRecordHeaderSize = 16;
constexpr uint32_t kCrashSectionHeaderSize = 8;
constexpr uint32_t kCrashFaultSectionSize = 32;
constexpr uint32_t kCrashSectionFault = 1;
constexpr uint32_t kCrashSectionRegisters = 2;
constexpr uint32_t kCrashSectionStack = 3;
constexpr uint32_t kCrashSectionMaps = 4;
constexpr uint32_t kCrashSectionBuildId = 5;
// The largest record written: one byte short of the upload limit.
constexpr size_t kCrashRecordMaxBytes = 262143;
static_assert(kCrashMapsMaxBytes <= kCrashRecordMaxBytes);

// Writes the record into out (capacity bytes, at most kCrashRecordMaxBytes are used); the maps
// text is cut so the record fits. Returns the record's size, 0 when even the record without maps
// does not fit. Allocates nothing.
size_t EncodeCrashRecord(const CrashCapture& capture, const std::byte* stack, size_t stackSize,
                         const char* maps, size_t mapsSize, const std::byte* buildId, size_t buildIdSize,
                         std::byte* out, size_t capacity);

// The crash guard's writer: writes the record of the snapshot, uploads it and sends the
// "Exit exception" event. 1 when a record was written. Nothing at all when the application is
// exiting, and no record before PrepareCrashReport ran or while the data folder lies on the
// scanned device (DataFolderOnScannedDevice).
uint32_t WriteCrashDumpThread(const CrashSnapshot& snapshot);
// Prepares the folder and the name parts from the data folder, the brand and the machine
// identity as they are now. Call it again when one of them changes.
void PrepareCrashReport();
// InstallCrashGuard with WriteCrashDumpThread as its writer, then PrepareCrashReport.
bool InstallCrashReport(CrashGuardOptions options = {});
// Sends the file as a crash-dump packet (type 2) to the report server when it holds 1 byte up to
// one byte short of 256 KiB.
void UploadCrashDump(const std::u16string& path);
// The folder crash records go to: the data folder, with its trailing '/'.
std::u16string GetCrashDumpFolder();
// The part after the last '/'; the whole text when there is none or it stands at index 0.
std::u16string FileNameOfPath(std::u16string_view path);
