// Previews and thumbnails of found files: the packet that carries them, the requests the preview
// worker serves, and the makers that turn a file's bytes into a packet.
//
// A full preview shows a file as a picture, as text or as hex; a thumbnail is a small JPEG of a
// picture (at most 118 x 118) or the text of an Office document. The makers run on the preview
// worker; they never touch the found-file store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FoundFiles/FileExtents.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/StoreQueries.h"
#include "FoundFiles/VolumeRecord.h"
#include "Recover/Imaging/Image.h"

// Packet kinds besides a picture type id (a full preview of a picture).
constexpr uint8_t kPacketText = 161;
constexpr uint8_t kPacketHex = 149;
constexpr uint8_t kPacketThumbnail = 46;
constexpr uint32_t kPacketHeaderBytes = 9;
constexpr uint32_t kPacketTrailerBytes = 2;
constexpr uint32_t kMaxPacketTextBytes = 0x4000;  // 8192 UTF-16 units
constexpr uint16_t kTagPreviewPacket = 1201;
constexpr uint16_t kTagPreviewBuffer = 1202;

constexpr uint32_t kThumbnailBox = 118;
constexpr uint64_t kMaxPreviewFileBytes = 0x2000000;  // 32 MiB
constexpr uint64_t kHexPreviewBytes = 0x100000;       // the first 1 MiB of a larger file
constexpr uint64_t kAnsiTextPreviewLimit = 0x20000;   // unknown files below 128 KiB show as text
constexpr uint32_t kTextTypeId = kTypeH;

// A picture the preview worker drew for a full preview, handed to the window with its packet: a
// picture drawn by a program of its own (a metafile) may take seconds, which the window never
// waits for.
struct DrawnPicture {
  ImageStatus status = kImageFailed;
  DecodedImage image;                      // the picture, when status is kImageDecoded
  std::chrono::milliseconds timeLimit{0};  // the time the drawing was given
};

// One checked-heap block (the packet's wire form, pinned by tests):
//   u8 kind | u32 L | u32 T + 2 (0 without text) | L data bytes | T text bytes (UTF-16LE) | 2 zero bytes
// The packet owns its block and frees it when destroyed. Beside the block it may carry the
// picture the worker drew (not part of the wire form).
class PreviewPacket {
 public:
  // Takes ownership of a checked-heap block of the form above.
  explicit PreviewPacket(void* block) : block_(block) {}
  ~PreviewPacket();
  PreviewPacket(const PreviewPacket&) = delete;
  PreviewPacket& operator=(const PreviewPacket&) = delete;

  const uint8_t* Block() const { return static_cast<const uint8_t*>(block_); }
  uint32_t BlockSize() const;
  uint8_t Kind() const { return Block()[0]; }
  // The data and the text, checked against the block: a length field that reaches past the block
  // gives no data (or no text).
  uint32_t DataLength() const;
  const uint8_t* Data() const;
  uint32_t TextBytes() const;
  std::u16string Text() const;
  void SetDrawnPicture(std::unique_ptr<DrawnPicture> picture) { drawn_ = std::move(picture); }
  // The drawn picture, taken out of the packet (null when it carries none).
  std::unique_ptr<DrawnPicture> TakeDrawnPicture() { return std::move(drawn_); }

 private:
  void* block_;  // owned, checked heap
  std::unique_ptr<DrawnPicture> drawn_;
};

using PacketPtr = std::unique_ptr<PreviewPacket>;
using SharedPacket = std::shared_ptr<const PreviewPacket>;

// The text is cut to 0x4000 bytes (never between the two halves of a surrogate pair); a text of at
// least 20 bytes loses its leading CR, LF and blanks (keeping at least its last two characters).
PacketPtr MakePreviewPacket(uint8_t kind, const void* data, uint32_t dataLength, const char16_t* text,
                            uint32_t textBytes);
PacketPtr MakePreviewPacketText(uint8_t kind, const void* data, uint32_t dataLength, std::u16string_view text);

// --- Requests -----------------------------------------------------------------------------------

constexpr uint32_t kRequestThumbnail = 0;
constexpr uint32_t kRequestFullPreview = 1;

// One request of the preview queue. The facts the worker needs are copied from the store on the
// UI thread when the request is made, so the worker reads the device without touching the store.
struct PreviewRequest {
  uint32_t kind = kRequestThumbnail;
  uint32_t itemIndex = 0;  // store address: volume index, or 0x10000 + view number
  uint32_t itemId = 0;     // record id or view node id
  uint64_t location = 0;
  uint64_t size = 0;
  uint32_t type = 0;       // an unknown-type file with a text extension is asked for as 165
  uint8_t resident = 0;
  FileExtentList extents;
  uint32_t mediaWord = 0;
  // Filled from the store: the record (pointers cleared), whether its extents were had, the
  // device it lies on and the store generation the request belongs to.
  FileRecord record{};
  bool haveExtents = false;
  VolumeRecord device;
  uint32_t generation = 0;
  // Stamped by the preview window on each file it shows (0 elsewhere): with the item it tells the
  // answer to the request on show from a late answer to an earlier one.
  uint32_t serial = 0;
};

// --- Type groups ---------------------------------------------------------------------------------

// IsPictureType (the store's queries) gives the picture types.
bool IsThumbnailType(uint32_t type);
bool IsTextType(uint32_t type);
bool IsTextPreviewType(uint32_t type);
// Whether the text after the last "." of the name is one of the text extensions (any case).
bool IsTextExtension(std::u16string_view name);

// --- Makers --------------------------------------------------------------------------------------

// Where a full-preview packet goes: true when the receiver took it (it then owns it).
using PreviewDelivery = std::function<bool(PacketPtr& packet, const PreviewRequest* request)>;

// The text of an Office document, a zip or RAR listing for a preview, by type: the document readers
// of the carving code, installed by the program's start-up (InstallEngineSeams); without it no file
// has one (and Office files get no thumbnail). Returns the extractor installed before.
using PreviewTextExtractor = bool (*)(uint32_t type, const uint8_t* bytes, size_t length, std::u16string& text);
PreviewTextExtractor SetPreviewTextExtractor(PreviewTextExtractor extractor);
bool ExtractPreviewText(uint32_t type, const uint8_t* bytes, size_t length, std::u16string& text);

// 1 when the request was answered already (an empty file: a text packet that goes out with its
// request, so the window can match it to the file on show); a file too large to show whole is
// turned into a hex preview of its first 1 MiB, an unknown type into hex.
uint32_t PrepareFullPreview(PreviewRequest& request, const PreviewDelivery& deliver);
// buffer holds request.size bytes of the file (complete: all of them were read). A picture that
// decodes in a program of its own (a metafile) is drawn here, at its own size within a preview's
// time, and goes with the packet; stop (when given) ends that drawing early.
void MakeFullPreview(const PreviewRequest& request, const uint8_t* buffer, bool complete,
                     const PreviewDelivery& deliver, const std::atomic<bool>* stop = nullptr);

// The thumbnail packet of a file read whole, or null when it gets none.
SharedPacket MakeThumbnailPacket(const PreviewRequest& request, const uint8_t* buffer,
                                 const std::atomic<bool>* stop = nullptr);
bool MakePictureThumbnail(std::vector<uint8_t>& jpeg, const PreviewRequest& request, const uint8_t* buffer,
                          const std::atomic<bool>* stop = nullptr);
bool ShrinkToThumbnail(const DecodedImage& image, std::vector<uint8_t>& jpeg);
// Quality 75; an encoding of 1 byte to 32 MiB.
bool EncodeThumbnailJpeg(const DecodedImage& image, std::vector<uint8_t>& jpeg);
bool IsPictureSignature(const uint8_t* buffer, size_t length);
// The text of a text file: by its byte-order mark, else UTF-8 when valid, else the ANSI code
// page; to the first zero character and at most maxChars UTF-16 units.
std::u16string DecodeTextBytes(const uint8_t* buffer, size_t length, size_t maxChars = kMaxPacketTextBytes / 2 + 1);
