// Whether a found file's own checksums vouch for every one of its bytes, judged over the one read
// that copies it. A file whose place on the disk was guessed (kFlagPlaceGuessed) may still hold
// exactly its own bytes; where its format checks all of them, the copy can tell:
//   - ZIP (and the document formats built on it): every entry stored or deflated, its data
//     inflated and its CRC-32 equal to the one its local header or data descriptor gives, the
//     entries back to back from the first byte, then a central directory whose every entry names
//     an entry met (same offset, name, CRC and sizes), and the end record closing the file at its
//     last byte;
//   - PNG: the signature, then chunks whose every CRC holds, up to IEND at the file's last byte.
// Anything else (another format, an encrypted or otherwise compressed entry, bytes no checksum or
// structure covers, a file cut short or running on) leaves the file unvouched: it keeps its mark.
// Cost: the bytes pass once through CRC-32 (and inflate for deflated ZIP entries); memory is a
// few fields per ZIP entry and zlib's window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FoundFiles/VolumeRecord.h"

struct FoundFileStore;

class ContentCheck {
 public:
  // Judges a file of `size` bytes fed to it from its first byte on.
  explicit ContentCheck(uint64_t size);
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  void Feed(const uint8_t* bytes, size_t count);
  // True when exactly `size` bytes were fed and every check of the file's format held over all of
  // them.
  bool Vouched() const;

  struct Parser;

 private:
  uint64_t size_;
  uint64_t fed_ = 0;
  std::unique_ptr<Parser> parser_;
};

// Whether the copy of a record is to be checked: a place guessed, and nothing else that says its
// bytes may not be its own.
bool WantsContentCheck(const FileRecord& record);
// Takes the guessed mark from the store's record at (a, n) once a whole copy of it was vouched for
// by its checksums, so the file is shown and counted as sure. True when the mark was taken.
bool ClearGuessedMarkOnVouch(FoundFileStore& store, uint32_t a, uint32_t n, const ContentCheck& check);
