#include "Base/RunJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/OsVersion.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"

namespace {

constexpr size_t kEntryLength = 21;

std::string JournalPath() {
  std::u16string folder = GetDataFolder();
  if (folder.empty()) return {};
  return Utf16NameToUtf8(JoinPath(folder, kRunJournalName));
}

}  // namespace

void AppendRunInfo(uint32_t state) {
  std::string path = JournalPath();
  if (path.empty()) return;
  // A line of a journal is not worth a write onto the disk being recovered from; the next start
  // then counts this run as one that did not end in order.
  if (DataFolderOnScannedDevice()) {
    Trace(u"The run journal is not written: the data folder lies on the scanned device");
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write per entry: appends of concurrent writers never interleave inside a line.
  std::string entry = Utf16ToUtf8(FormatNow()) + " " + std::to_string(state) + "\r\n";
  WriteFileGuarded(fd, entry.data(), static_cast<uint32_t>(entry.size()));
  close(fd);
}

bool CheckLastRunFailed() {
  std::string path = JournalPath();
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;

  // Streams the file line by line, keeping only what the count needs: the length of the current
  // line (CR not counted) and its last character.
  uint32_t trailing = 0;  // entries since the last orderly end
  size_t lineLength = 0;
  char lastChar = 0;
  bool pendingCr = false;
  auto endLine = [&]() {
    if (lineLength == kEntryLength) trailing = lastChar == '1' ? 0 : trailing + 1;
    lineLength = 0;
    pendingCr = false;
  };
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        endLine();
        continue;
      }
      // A CR counts only when something other than the line end follows it.
      if (pendingCr) {
        ++lineLength;
        lastChar = '\r';
        pendingCr = false;
      }
      if (c == '\r') {
        pendingCr = true;
        continue;
      }
      if (lineLength <= kEntryLength) ++lineLength;  // past 21 only "too long" matters
      lastChar = c;
    }
  }
  close(fd);
  if (lineLength > 0) endLine();

  if (trailing >= 2) {
    std::u16string text = u"Last run failed " + Utf8ToUtf16(std::to_string(trailing - 1)) + u"   " +
                          GetOsVersionText() + u"   ";
    SendEventReport(1, text, false);
  }
  return trailing > 2;
}
