/*
 * Builds the preview packets and thumbnails shown for found files. A packet is one checked-heap
 * block: a kind byte, a data length at offset 1, a text field at offset 5 holding the text bytes
 * plus the trailer, then the data, then UTF-16LE text. The accessors check these fields against
 * the block size again, so bad fields read as no data or no text. PrepareFullPreview settles empty
 * and oversized files before any bytes are read. MakeFullPreview then picks a picture, extracted
 * text, decoded text, ANSI text or a hex view. MakeThumbnailPacket makes a JPEG thumbnail for
 * pictures or a text packet for some document types, with text extraction going through a
 * replaceable seam.
 */
#include "Recover/PreviewMakers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "Base/LanguageTable.h"
#include "Base/Seams.h"
#include "Base/TextConvert.h"
#include "Base/TextEncoding.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "Recover/Imaging/ImageCodecs.h"
#include "Recover/Imaging/MetafileDrawer.h"

// --- Packets ------------------------------------------------------------------------------------

PreviewPacket::~PreviewPacket() { FreeMem(block_); }

uint32_t PreviewPacket::BlockSize() const { return CheckedBlockSize(block_); }

uint32_t PreviewPacket::DataLength() const {
  const uint32_t size = BlockSize();
  // A block too small for header and trailer holds no data.
  if (size < kPacketHeaderBytes + kPacketTrailerBytes) return 0;
  const uint32_t length = imaging::Le32(Block() + 1);
  // A stored length larger than the room between header and trailer reads as 0, so Data then
  // returns nullptr.
  return length <= size - kPacketHeaderBytes - kPacketTrailerBytes ? length : 0;
}

const uint8_t* PreviewPacket::Data() const { return DataLength() ? Block() + kPacketHeaderBytes : nullptr; }

uint32_t PreviewPacket::TextBytes() const {
  const uint32_t size = BlockSize();
  if (size < kPacketHeaderBytes + kPacketTrailerBytes) return 0;
  const uint32_t field = imaging::Le32(Block() + 5);
  if (field < kPacketTrailerBytes) return 0;
  // The field counts the trailer too. Example: a field of keptBytes + trailer gives back
  // keptBytes.
  const uint32_t text = field - kPacketTrailerBytes;
  const uint32_t room = size - kPacketHeaderBytes - kPacketTrailerBytes - DataLength();
  // The text must fit in what is left after the data; otherwise the packet reads as having no
  // text.
  return text <= room ? text : 0;
}

std::u16string PreviewPacket::Text() const {
  const uint32_t bytes = TextBytes();
  std::u16string text(bytes / 2, u'\0');
  const uint8_t* p = Block() + kPacketHeaderBytes + DataLength();
  // Each pair of bytes is one little-endian unit; an odd trailing byte is ignored.
  for (uint32_t i = 0; i < bytes / 2; ++i) text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  return text;
}

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLeadingBlank(char16_t c) { return c == u'\r' || c == u'\n' || c == u' ' || c == u'\t'; }

}  // namespace

PacketPtr MakePreviewPacket(uint8_t kind, const void* data, uint32_t dataLength, const char16_t* text,
                            uint32_t textBytes) {
  if (!data) dataLength = 0;
  if (!text) textBytes = 0;
  // Text is capped at kMaxPacketTextBytes, taken in whole units.
  size_t units = std::min(textBytes, kMaxPacketTextBytes) / 2;
  // A cut between the two halves of a surrogate pair would leave half a character.
  if (units > 0 && units < textBytes / 2 && IsHighSurrogate(text[units - 1])) --units;
  size_t first = 0;
  // Leading blanks are trimmed only from text of at least 10 units, and at least 2 units are
  // always left. Example: 12 units starting with 5 spaces keep the last 7.
  if (units * 2 >= 20) {
    while (first + 2 < units && IsLeadingBlank(text[first])) ++first;
  }
  const uint32_t keptBytes = static_cast<uint32_t>((units - first) * 2);
  // Layout: header, data, text, trailer.
  const uint32_t total = kPacketHeaderBytes + dataLength + keptBytes + kPacketTrailerBytes;
  auto* block = static_cast<uint8_t*>(AllocMem(total, kTagPreviewPacket));
  block[0] = kind;
  if (dataLength) {
    PutLe32(block + 1, dataLength);
    MemCopyCheckedAt(block, kPacketHeaderBytes, data, dataLength, kTagPreviewPacket);
  }
  if (keptBytes) {
    // Written with the trailer included, as TextBytes expects.
    PutLe32(block + 5, keptBytes + kPacketTrailerBytes);
    uint8_t* out = block + kPacketHeaderBytes + dataLength;
    for (size_t i = first; i < units; ++i, out += 2) {
      out[0] = static_cast<uint8_t>(text[i]);
      out[1] = static_cast<uint8_t>(text[i] >> 8);
    }
  }
  // The packet owns the block and frees it in its destructor.
  return std::make_unique<PreviewPacket>(block);
}

PacketPtr MakePreviewPacketText(uint8_t kind, const void* data, uint32_t dataLength, std::u16string_view text) {
  // Byte count clamped so a very long view cannot wrap the 32-bit length.
  const size_t bytes = std::min<size_t>(text.size() * 2, UINT32_MAX);
  return MakePreviewPacket(kind, data, dataLength, text.data(), static_cast<uint32_t>(bytes));
}

// --- Type groups ---------------------------------------------------------------------------------

bool IsThumbnailType(uint32_t type) {
  return IsPictureType(type) || type == kTypeDoc || type == kTypeDocx || type == kTypeXlsx || type == kTypeXls ||
         type == kTypePptx;
}

bool IsTextType(uint32_t type) {
  // The range test relies on kTypeH..kTypeCss being consecutive ids.
  return type == kTypeHtml || type == kTypeTxt || type == kTypeXml || (type >= kTypeH && type <= kTypeCss);
}

bool IsTextPreviewType(uint32_t type) {
  return (type >= kTypeDoc && type <= kTypeXlsx) || type == kTypeZip || type == kTypeRar ||
         (type >= kTypeHtml && type <= kTypeSln) || type == kTypeXls || type == kTypePptx || IsTextType(type);
}

namespace {
constexpr std::array<std::u16string_view, 18> kTextExtensions = {
    u"txt", u"h", u"c", u"cpp", u"cc", u"cxx", u"php", u"xml", u"wxml",
    u"htm", u"html", u"lua", u"js", u"css", u"inf", u"ini", u"json", u"log"};

// Lowers ASCII capitals only; the extension table is all lowercase.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
}  // namespace

// Only the text after the last dot counts: "a.TXT" matches, while "notes.txt.bak" and a name
// without a dot do not.
bool IsTextExtension(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  const std::u16string_view ext = name.substr(dot + 1);
  for (std::u16string_view candidate : kTextExtensions) {
    if (candidate.size() != ext.size()) continue;
    if (std::equal(ext.begin(), ext.end(), candidate.begin(), [](char16_t a, char16_t b) { return Lower(a) == b; })) {
      return true;
    }
  }
  return false;
}

// --- Text ----------------------------------------------------------------------------------------

namespace {
Seam<PreviewTextExtractor> g_textExtractor{"PreviewTextExtractor", SeamSide::kEngine};

// UTF-16 units to the first zero unit or maxChars.
std::u16string Utf16Units(const uint8_t* p, size_t length, bool bigEndian, size_t maxChars) {
  std::u16string out;
  // Stops at a zero unit, at maxChars units or at the end; an odd final byte is dropped.
  for (size_t i = 0; i + 1 < length && out.size() < maxChars; i += 2) {
    const char16_t c = bigEndian ? static_cast<char16_t>(p[i] << 8 | p[i + 1]) : static_cast<char16_t>(p[i + 1] << 8 | p[i]);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// The bytes up to the first zero, at most enough for maxChars characters, ending on a whole
// UTF-8 sequence.
std::string_view Utf8Head(const uint8_t* p, size_t length, size_t maxChars) {
  const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, length));
  size_t n = zero ? static_cast<size_t>(zero - p) : length;
  // At most 3 bytes per character are kept. If the cut falls inside a sequence, it steps back over
  // continuation bytes to that sequence's first byte.
  if (n > maxChars * 3) {
    n = maxChars * 3;
    while (n > 0 && (p[n] & 0xC0) == 0x80) --n;
  }
  return {reinterpret_cast<const char*>(p), n};
}

std::u16string CutUnits(std::u16string text, size_t maxChars) {
  if (text.size() > maxChars) {
    // Cut to maxChars units without leaving a high surrogate without its partner.
    size_t cut = maxChars;
    if (cut > 0 && IsHighSurrogate(text[cut - 1])) --cut;
    text.resize(cut);
  }
  return text;
}
}  // namespace

PreviewTextExtractor SetPreviewTextExtractor(PreviewTextExtractor extractor) { return g_textExtractor.Set(extractor); }

bool ExtractPreviewText(uint32_t type, const uint8_t* bytes, size_t length, std::u16string& text) {
  const PreviewTextExtractor extractor = g_textExtractor.Get();
  // Succeeds only when an extractor is installed, reports success and produced some text.
  return extractor && extractor(type, bytes, length, text) && !text.empty();
}

std::u16string DecodeTextBytes(const uint8_t* buffer, size_t length, size_t maxChars) {
  if (!buffer || length == 0) return {};
  // Order: UTF-8 mark, UTF-16 little- then big-endian marks, then valid UTF-8 up to the first zero
  // byte, else ANSI. Each mark test needs at least one byte after the mark, so a file holding only
  // a mark falls through to the later tests.
  if (length > 3 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF) {
    return CutUnits(Utf8ToUtf16(Utf8Head(buffer + 3, length - 3, maxChars)), maxChars);
  }
  if (length > 2 && buffer[0] == 0xFF && buffer[1] == 0xFE) return Utf16Units(buffer + 2, length - 2, false, maxChars);
  if (length > 2 && buffer[0] == 0xFE && buffer[1] == 0xFF) return Utf16Units(buffer + 2, length - 2, true, maxChars);
  const auto* zero = static_cast<const uint8_t*>(std::memchr(buffer, 0, length));
  const size_t textLength = zero ? static_cast<size_t>(zero - buffer) : length;
  if (IsValidUtf8(buffer, textLength)) return CutUnits(Utf8ToUtf16(Utf8Head(buffer, textLength, maxChars)), maxChars);
  return AnsiSliceToCString(buffer, textLength, reinterpret_cast<const char*>(buffer), maxChars);
}

// --- Full previews -------------------------------------------------------------------------------

namespace {
void Deliver(PacketPtr packet, const PreviewRequest* request, const PreviewDelivery& deliver) {
  // A packet nobody took is freed here.
  if (deliver) deliver(packet, request);
}
uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }
}  // namespace

uint32_t PrepareFullPreview(PreviewRequest& request, const PreviewDelivery& deliver) {
  if (request.kind != kRequestFullPreview) return 0;
  // An empty file is answered at once with a localised text that serves as both data and text; 1
  // tells the caller a packet was delivered.
  if (request.size == 0) {
    const std::u16string empty = GetLangText(u"EmptyFile");
    Deliver(MakePreviewPacketText(kPacketText, empty.data(), static_cast<uint32_t>(empty.size() * 2), empty), &request,
            deliver);
    return 1;
  }
  // Oversized files are shown as a hex view of their first kHexPreviewBytes; the type field then
  // holds the packet kind to make.
  if (request.size > kMaxPreviewFileBytes) {
    request.type = kPacketHex;
    request.size = kHexPreviewBytes;
  }
  if (request.type == kUnknownTypeId) request.type = kPacketHex;
  return 0;
}

namespace {
std::unique_ptr<DrawnPicture> DrawForPreview(uint32_t type, const uint8_t* bytes, uint32_t size,
                                             const std::atomic<bool>* stop) {
  auto drawn = std::make_unique<DrawnPicture>();
  ImageLimits limits;
  limits.use = ImageUse::kPreview;
  limits.stop = stop;
  // Decodes with preview limits and the caller's stop flag, keeping only the status and the image.
  drawn->status = DecodeImage(bytes, size, TypeToImageFormat(type), limits, drawn->image).status;
  drawn->timeLimit = MetafileTimeLimit(ImageUse::kPreview);
  return drawn;
}
}  // namespace

void MakeFullPreview(const PreviewRequest& request, const uint8_t* buffer, bool complete,
                     const PreviewDelivery& deliver, const std::atomic<bool>* stop) {
  // Never more than kMaxPreviewFileBytes, and clamped to 32 bits.
  const uint32_t size = Clamp32(std::min<uint64_t>(request.size, kMaxPreviewFileBytes));
  PacketPtr packet;
  std::u16string text;
  if (!complete) {
    // A failed read still ships the bytes that were read, with a localised message as text.
    packet = MakePreviewPacketText(kPacketText, buffer, size, GetLangText(u"ReadDataFailed"));
  } else if (IsPictureType(request.type)) {
    // The packet's kind is the picture's own type id, with the raw bytes as data; a drawn picture
    // is attached only when DecodesInChildProcess asks for it.
    packet = MakePreviewPacket(static_cast<uint8_t>(request.type), buffer, size, nullptr, 0);
    if (DecodesInChildProcess(request.type, buffer, size))
      packet->SetDrawnPicture(DrawForPreview(request.type, buffer, size, stop));
  } else if (ExtractPreviewText(request.type, buffer, size, text)) {
    packet = MakePreviewPacketText(kPacketText, buffer, size, text);
  } else if (IsTextType(request.type)) {
    packet = MakePreviewPacketText(kPacketText, buffer, size, DecodeTextBytes(buffer, size));
  } else if (size < kAnsiTextPreviewLimit) {
    // Small unrecognised files are shown as ANSI text, one character more than a packet keeps, so
    // MakePreviewPacket does the final cut.
    packet = MakePreviewPacketText(kPacketText, buffer, size,
                                   AnsiSliceToCString(buffer, size, reinterpret_cast<const char*>(buffer),
                                                      kMaxPacketTextBytes / 2 + 1));
  } else {
    // Anything else is a hex view of the bytes.
    packet = MakePreviewPacket(kPacketHex, buffer, size, nullptr, 0);
  }
  Deliver(std::move(packet), &request, deliver);
}

// --- Thumbnails ----------------------------------------------------------------------------------

bool IsPictureSignature(const uint8_t* b, size_t n) {
  if (!b) return false;
  // A signature matches only when the input is long enough to hold it at its offset.
  auto at = [&](size_t offset, const char* magic, size_t len) {
    return n >= offset + len && std::memcmp(b + offset, magic, len) == 0;
  };
  if (at(0, "\xFF\xD8", 2)) return true;
  if (at(0, "\x00\x05\x16\x07", 4) && at(8, "Mac ", 4)) return true;
  // Two-letter prefixes such as "II" or "MM" accept any file starting with those letters.
  for (const char* magic : {"BM", "\x89PNG", "GIF8", "II", "MM", "FUJI", "8BPS"}) {
    if (at(0, magic, std::strlen(magic))) return true;
  }
  // This signature also needs byte 5 to be zero.
  if (at(0, "\x00\x00\x01\x00", 4) && n > 5 && b[5] == 0) return true;
  if (at(3, "\x00\x00\x01\x00", 4)) return true;
  if (at(0, "\xD7\xCD\xC6\x9A", 4) || at(0, "\x01\x00\x09\x00", 4) || at(0, "\x02\x00\x09\x00", 4)) return true;
  if (at(41, "EMF", 3)) return true;
  if (at(0, "RIFF", 4) && at(12, "anih", 4)) return true;
  // JPEG 2000 (a JP2 file or a bare codestream) and MNG, which the imaging kit decodes too.
  return at(0, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12) || at(0, "\xFF\x4F\xFF\x51", 4) || at(0, "\x8AMNG\r\n\x1A\n", 8);
}

bool EncodeThumbnailJpeg(const DecodedImage& image, std::vector<uint8_t>& jpeg) {
  if (!EncodeJpeg(image, 75, jpeg)) return false;
  // A thumbnail that encodes empty or larger than a preview file may be is refused.
  return !jpeg.empty() && jpeg.size() <= kMaxPreviewFileBytes;
}

bool ShrinkToThumbnail(const DecodedImage& image, std::vector<uint8_t>& jpeg) {
  // Resampled only when a side exceeds the thumbnail box; smaller pictures are encoded as they
  // are.
  if (image.width > kThumbnailBox || image.height > kThumbnailBox) {
    uint32_t w = 0, h = 0;
    FitThumbnailSize(image.width, image.height, kThumbnailBox, w, h);
    DecodedImage small;
    if (!ResampleToFit(image, w, h, small)) return false;
    return EncodeThumbnailJpeg(small, jpeg);
  }
  return EncodeThumbnailJpeg(image, jpeg);
}

bool MakePictureThumbnail(std::vector<uint8_t>& jpeg, const PreviewRequest& request, const uint8_t* buffer,
                          const std::atomic<bool>* stop) {
  ImageLimits limits;
  // The fit box lets the decoder already shrink toward the thumbnail size while decoding, so the
  // resample that follows has less to do.
  limits.fitBox = kThumbnailBox;
  limits.stop = stop;
  DecodedImage image;
  // There is no second decoder here: what the kit cannot decode gets no thumbnail.
  if (!DecodeImage(buffer, Clamp32(request.size), TypeToImageFormat(request.type), limits, image).ok()) return false;
  return ShrinkToThumbnail(image, jpeg);
}

SharedPacket MakeThumbnailPacket(const PreviewRequest& request, const uint8_t* buffer, const std::atomic<bool>* stop) {
  // No thumbnail for a missing buffer, an empty file or one over the preview size limit.
  if (!buffer || request.size == 0 || request.size > kMaxPreviewFileBytes) return nullptr;
  const size_t size = static_cast<size_t>(request.size);
  if (IsPictureType(request.type)) {
    // A JBIG file has no signature: its decoder is the test.
    if (!IsPictureSignature(buffer, size) && request.type != kTypeJbig) return nullptr;
    std::vector<uint8_t> jpeg;
    if (!MakePictureThumbnail(jpeg, request, buffer, stop)) return nullptr;
    return MakePreviewPacket(kPacketThumbnail, jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr, 0);
  }
  const uint32_t t = request.type;
  // For these type ids a thumbnail is extracted text, and only when the bytes start as a compound
  // file or as "PK" followed by one of three byte pairs.
  if (t == 36 || t == 37 || t == 38 || t == 87 || t == 89) {
    const bool compound = size >= 4 && std::memcmp(buffer, "\xD0\xCF\x11\xE0", 4) == 0;
    const bool zip = size >= 4 && buffer[0] == 'P' && buffer[1] == 'K' &&
                     ((buffer[2] == 3 && buffer[3] == 4) || (buffer[2] == '0' && buffer[3] == '0') ||
                      (buffer[2] == 5 && buffer[3] == 6));
    std::u16string text;
    if ((!compound && !zip) || !ExtractPreviewText(t, buffer, size, text)) return nullptr;
    // The packet carries the text alone, with no data.
    return MakePreviewPacketText(kPacketText, nullptr, 0, text);
  }
  // Every other type gets no thumbnail.
  return nullptr;
}
