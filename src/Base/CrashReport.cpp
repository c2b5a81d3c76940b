/*
 * Writes a binary crash record to disk from a crash handler without allocating until the file is
 * written, then uploads it and sends an exit event. PrepareCrashReport must run first: it converts
 * the dump folder, brand part and identity part to UTF-8 into static buffers and publishes them
 * with g_prepared, which WriteCrashDumpThread checks before building a path. EncodeCrashRecord
 * lays out a header and five sections (fault, registers, stack, maps, build id) in the static
 * g_record, shortening only the maps to fit. InstallCrashReport wires WriteCrashDumpThread in as
 * the guard's writer and prepares the parts.
 */
#include "Base/CrashReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Base/AppFacts.h"
#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"

namespace {

// ---- Little-endian output into a fixed buffer ----

struct RecordWriter {
  // No bounds checks: callers size the output first, as EncodeCrashRecord does before writing
  // anything.
  std::byte* out;
  size_t pos;
  void Bytes(const void* data, size_t n) {
    if (n) std::memcpy(out + pos, data, n);
    pos += n;
  }
  void U16(uint16_t v) {
    // Little-endian by shifts, independent of the host: 0x1234 is written as 0x34, 0x12.
    for (int i = 0; i < 2; ++i) out[pos++] = static_cast<std::byte>(v >> (8 * i));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out[pos++] = static_cast<std::byte>(v >> (8 * i));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out[pos++] = static_cast<std::byte>(v >> (8 * i));
  }
  // A section header is the type and the size as two 32-bit words.
  void Section(uint32_t type, size_t size) {
    U32(type);
    U32(static_cast<uint32_t>(size));
  }
};

// The record of a crash is built here, not on the heap.
std::byte g_record[kCrashRecordMaxBytes];

// Prepared by PrepareCrashReport; the writer reads them once g_prepared reads true.
constexpr size_t kPreparedPartBytes = 1024;
// Room for three UTF-8 bytes per allowed UTF-16 unit plus the NUL.
char g_folder[kCrashDumpPathMaxUnits * 3 + 1];
char g_brandPart[kPreparedPartBytes];
char g_identityPart[kPreparedPartBytes];
size_t g_pathUnits = 0;  // UTF-16 units of the folder and the name without its time
// Cleared at the start of preparation and set only at its end, so a crash meanwhile never reads
// half-copied parts.
std::atomic<bool> g_prepared{false};

bool WriteRecordFile(const char* path, const std::byte* bytes, size_t size) {
  // O_NOFOLLOW refuses a symbolic link as the last path part, and 0600 keeps the file to its
  // owner.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // fsync before close so the record survives the process ending right after.
  bool ok = WriteFileGuarded(fd, bytes, static_cast<uint32_t>(size)) && fsync(fd) == 0;
  // A failing close also counts as failure, even after a good write.
  return close(fd) == 0 && ok;
}

std::u16string AsFileNamePart(std::u16string text) {
  for (char16_t& c : text) {
    // Every unit IsLegalFileNameChar refuses becomes '_'.
    if (!IsLegalFileNameChar(c)) c = u'_';
  }
  return text;
}


// Appends without allocating; false when it does not fit (with its terminating NUL).
bool Append(char* out, size_t capacity, size_t& used, const char* text) {
  const size_t n = std::strlen(text);
  // Needs room for the text and its NUL: with capacity 8 and used 3, "abcd" fits and "abcde" does
  // not; on failure out is left unchanged.
  if (capacity - used <= n) return false;
  std::memcpy(out + used, text, n + 1);
  used += n;
  return true;
}

bool AppendTwoDigits(char* out, size_t capacity, size_t& used, uint32_t value) {
  // Only the last two decimal digits are kept: 7 gives "07", 123 gives "23".
  const char digits[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10), 0};
  return Append(out, capacity, used, digits);
}

// "%u%s%u_%s_%s_%02u%02u.dmp": the build number, the brand part, 3, "0", the identity part, the
// hour and the minute. No allocation.
bool FormatCrashDumpName(char* out, size_t capacity, size_t& used, const char* brandPart, const char* identityPart,
                         uint32_t hour, uint32_t minute) {
  // Eleven digits plus the NUL covers every uint32_t; digits are filled from the right, so 407
  // gives "407".
  char build[12];
  size_t b = sizeof build - 1;
  build[b] = 0;
  uint32_t number = kProgramBuildNumber;
  do {
    build[--b] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0 && b > 0);
  // Stops at the first part that does not fit; out then holds a shorter but still NUL-terminated
  // text.
  return Append(out, capacity, used, build + b) && Append(out, capacity, used, brandPart) &&
         Append(out, capacity, used, "3_0_") && Append(out, capacity, used, identityPart) &&
         Append(out, capacity, used, "_") && AppendTwoDigits(out, capacity, used, hour) &&
         AppendTwoDigits(out, capacity, used, minute) && Append(out, capacity, used, ".dmp");
}

// The brand part: the brand word, its first letter only for the own brands.
std::u16string CrashBrandPart() {
  std::u16string brand = GetBaseCfg(u"Brand");
  // Own brands are cut to their first unit; other brands keep the whole word.
  if (IsOwnBrand() && !brand.empty()) brand.resize(1);
  return AsFileNamePart(brand);
}

void CopyPart(char* out, size_t capacity, const std::string& text) {
  // Truncates to capacity - 1 and always terminates; PrepareCrashReport has already refused parts
  // that would be cut.
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// Adapts the guard's writer signature by dropping the return value.
void EntryOfWriter(const CrashSnapshot& snapshot) { WriteCrashDumpThread(snapshot); }

}  // namespace

size_t EncodeCrashRecord(const CrashCapture& capture, const std::byte* stack, size_t stackSize,
                         const char* maps, size_t mapsSize, const std::byte* buildId, size_t buildIdSize,
                         std::byte* out, size_t capacity) {
  // The register count is capped at kCrashMaxRegisters however many the capture claims.
  const uint32_t registerCount =
      capture.registerCount < kCrashMaxRegisters ? capture.registerCount : static_cast<uint32_t>(kCrashMaxRegisters);
  // A null pointer counts as zero bytes, so its section is written empty.
  if (!stack) stackSize = 0;
  if (!maps) mapsSize = 0;
  if (!buildId) buildIdSize = 0;
  // The record never exceeds kCrashRecordMaxBytes, even when the caller's buffer is larger.
  const size_t limit = capacity < kCrashRecordMaxBytes ? capacity : kCrashRecordMaxBytes;
  // Everything but the stack and maps: the header, five section headers, the fault section, the
  // register section's arch and count words plus eight bytes per register, the stack pointer and
  // the build id.
  const size_t fixed = kCrashRecordHeaderSize + 5 * kCrashSectionHeaderSize + kCrashFaultSectionSize +
                       8 + 8 * static_cast<size_t>(registerCount) + 8 + buildIdSize;
  // The stack must fit whole; if it or the fixed part does not, no record is made and 0 is
  // returned.
  if (fixed > limit || limit - fixed < stackSize) return 0;
  // Only the maps are shortened: with limit 1000, fixed 300 and stack 500 at most 200 map bytes
  // are kept.
  if (mapsSize > limit - fixed - stackSize) mapsSize = limit - fixed - stackSize;
  const size_t total = fixed + stackSize + mapsSize;

  RecordWriter w{out, 0};
  w.Bytes("UNCR", 4);
  w.U16(kCrashRecordVersion);
  w.U16(kCrashRecordHeaderSize);
  // The section count, matching the five sections written below.
  w.U32(5);
  w.U32(static_cast<uint32_t>(total));

  w.Section(kCrashSectionFault, kCrashFaultSectionSize);
  w.U32(static_cast<uint32_t>(capture.signal));
  w.U32(static_cast<uint32_t>(capture.code));
  w.U64(capture.faultAddress);
  w.U32(capture.threadId);
  w.U32(capture.processId);
  w.U64(capture.unixTime);

  w.Section(kCrashSectionRegisters, 8 + 8 * static_cast<size_t>(registerCount));
  w.U32(capture.arch);
  w.U32(registerCount);
  for (uint32_t i = 0; i < registerCount; ++i) w.U64(capture.registers[i]);

  w.Section(kCrashSectionStack, 8 + stackSize);
  w.U64(capture.stackPointer);
  w.Bytes(stack, stackSize);

  w.Section(kCrashSectionMaps, mapsSize);
  w.Bytes(maps, mapsSize);

  w.Section(kCrashSectionBuildId, buildIdSize);
  w.Bytes(buildId, buildIdSize);
  // The bytes actually written, which the caller passes on as the file size.
  return w.pos;
}

void PrepareCrashReport() {
  g_prepared.store(false);
  const std::u16string folder = GetCrashDumpFolder();
  const std::u16string brand = CrashBrandPart();
  const std::u16string identity = AsFileNamePart(Utf8ToUtf16(GetMachineIdentityText()));
  const std::string folder8 = Utf16NameToUtf8(folder);
  const std::string brand8 = Utf16NameToUtf8(brand);
  const std::string identity8 = Utf16NameToUtf8(identity);
  // A missing folder or any part too long leaves the report unprepared, so a crash writes no file.
  if (folder.empty() || folder8.size() >= sizeof g_folder || brand8.size() >= kPreparedPartBytes ||
      identity8.size() >= kPreparedPartBytes)
    return;
  CopyPart(g_folder, sizeof g_folder, folder8);
  CopyPart(g_brandPart, sizeof g_brandPart, brand8);
  CopyPart(g_identityPart, sizeof g_identityPart, identity8);
  // "<build><brand>3_0_<identity>_hhmm.dmp": 4 + brand + 4 + identity + 1 + 4 + 4 units.
  g_pathUnits = folder.size() + 4 + brand.size() + 4 + identity.size() + 9;
  // The first local-time conversion loads the time zone (and allocates): done here, not in a crash.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // Published last, after every buffer is filled.
  g_prepared.store(true);
}

bool InstallCrashReport(CrashGuardOptions options) {
  // The writer is chosen here, replacing any the caller set.
  options.writer = &EntryOfWriter;
  const bool installed = InstallCrashGuard(options);
  // Prepared after installation; the result reports only whether the guard was installed.
  PrepareCrashReport();
  return installed;
}

uint32_t WriteCrashDumpThread(const CrashSnapshot& snapshot) {
  // Nothing is written or sent while the application is exiting or when the snapshot has no
  // capture.
  if (IsAppExiting() || snapshot.capture == nullptr) return 0;
  const CrashCapture& capture = *snapshot.capture;

  // Nothing below allocates until the record is on disk.
  bool written = false;
  // The folder, the two parts and 32 more bytes for the build number, "3_0_", '_', the time,
  // ".dmp" and the NUL.
  char path[sizeof g_folder + 2 * kPreparedPartBytes + 32];
  // None onto the disk being recovered from (DataFolderOnScannedDevice): its lost files matter more.
  if (g_prepared.load() && g_pathUnits <= kCrashDumpPathMaxUnits && !DataFolderOnScannedDevice()) {
    // The capture's own time names the file when it has one; otherwise the current time is used.
    time_t when = capture.unixTime ? static_cast<time_t>(capture.unixTime) : time(nullptr);
    struct tm local {};
    localtime_r(&when, &local);
    size_t used = 0;
    path[0] = 0;
    if (Append(path, sizeof path, used, g_folder) &&
        FormatCrashDumpName(path, sizeof path, used, g_brandPart, g_identityPart,
                            static_cast<uint32_t>(local.tm_hour), static_cast<uint32_t>(local.tm_min))) {
      const size_t size = EncodeCrashRecord(capture, snapshot.stack, snapshot.stackSize, snapshot.maps,
                                            snapshot.mapsSize, snapshot.buildId, snapshot.buildIdSize, g_record,
                                            sizeof g_record);
      // A record too big for the buffer (size 0) is not written.
      written = size > 0 && WriteRecordFile(path, g_record, size);
    }
  }
  // Upload happens only after the file is on disk, since it reads the file back.
  if (written) UploadCrashDump(Utf8ToUtf16(path));
  // The exit event is sent whether or not a record was written.
  SendEventReport(28, u"Exit exception", false);
  return written ? 1 : 0;
}

void UploadCrashDump(const std::u16string& path) {
  int fd = open(Utf16NameToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  // Only a regular, non-empty file under kMaxCrashDumpBytes is sent.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) >= kMaxCrashDumpBytes) {
    close(fd);
    return;
  }
  std::vector<std::byte> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Retries reads interrupted by a signal and stops at end of file or on an error.
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return;  // the file changed under us
  // The packet carries the file name alone, never the folder.
  std::vector<std::byte> packet = EncodeCrashDumpPacket(Utf16ToUtf8(FileNameOfPath(path)), bytes);
  if (packet.empty()) return;
  SendReportPacket(packet.data(), static_cast<uint32_t>(packet.size()), kReportPort);
}

// Dumps go to the data folder, which is why the writer checks whether that folder lies on the
// scanned device.
std::u16string GetCrashDumpFolder() { return GetDataFolder(); }

std::u16string FileNameOfPath(std::u16string_view path) {
  size_t slash = path.rfind(u'/');
  // No slash or a slash only in front returns the whole path: "/x" stays "/x", "a/b" gives "b",
  // and "a/" gives the empty text.
  if (slash == std::u16string_view::npos || slash == 0) return std::u16string(path);
  return std::u16string(path.substr(slash + 1));
}
