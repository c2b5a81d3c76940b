// Previews and thumbnails: the packet's bytes, the makers' decisions, the queue's order and cap,
// the cache's keys and generations, and the worker on a FAT image made by mtools, with the
// store's statuses written only on the UI side.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "Platform/HeadlessUiBridge.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "Recover/PreviewQueue.h"
#include "support/FatImageStore.h"
#include "support/FuzzLength.h"
#include "support/MetafileFixtures.h"
#include "support/PictureFixtures.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

// Copies the packet's whole block into a vector, so a test can compare its exact bytes, header and
// trailer included.
std::vector<uint8_t> BlockBytes(const PreviewPacket& p) { return {p.Block(), p.Block() + p.BlockSize()}; }

TEST(PreviewPacket, WireForm) {
  // The block reads as one kind byte, the data length in four little-endian bytes, then the text
  // length plus two in four more, then the data and the UTF-16 text with its zero unit. For "AB"
  // and "hi" that is 1 + 4 + 4 + 2 + 4 + 2 = 17 bytes, and the text field holds 4 + 2 = 6.
  const PacketPtr both = MakePreviewPacketText(46, "AB", 2, u"hi");
  EXPECT_EQ(BlockBytes(*both), (std::vector<uint8_t>{46, 2, 0, 0, 0, 6, 0, 0, 0, 'A', 'B', 'h', 0, 'i', 0, 0, 0}));
  // With no data and no text the block keeps its header and the two-byte zero trailer: 1 + 4 + 4 +
  // 2 = 11 bytes, the text field 0 + 2 = 0 still written as zero here.
  const PacketPtr none = MakePreviewPacket(161, nullptr, 0, nullptr, 0);
  EXPECT_EQ(BlockBytes(*none), (std::vector<uint8_t>{161, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(both->Text(), u"hi");
  EXPECT_EQ(both->DataLength(), 2u);
}

// The block is made by hand so that its length fields can claim more than the block holds; the
// accessors must report nothing rather than read past it.
TEST(PreviewPacket, LengthsReachingPastTheBlockGiveNothing) {
  void* block = AllocMem(20, kTagPreviewPacket);
  auto* b = static_cast<uint8_t*>(block);
  b[1] = 0xE8, b[2] = 0x03;  // L = 1000 in a 20-byte block
  b[5] = 0x40;               // T + 2 = 64
  // The packet is built over the raw block, so its accessors see only the lengths written above
  // and must check them against the block's 20 bytes.
  PreviewPacket packet(block);
  EXPECT_EQ(packet.DataLength(), 0u);
  EXPECT_EQ(packet.Data(), nullptr);
  EXPECT_EQ(packet.TextBytes(), 0u);
}

// The text is capped at 8192 UTF-16 units without splitting a surrogate pair, and a text of 20
// bytes or more loses its leading blank lines, spaces and tabs.
TEST(PreviewPacket, TextIsCutBetweenCharactersAndLosesLeadingBlankLines) {
  struct Case {
    std::u16string text;
    std::u16string expected;
  };
  // With 8191 units before the emoji, its high surrogate sits at unit 8191 and its low one at
  // 8192, so the cut falls inside the pair and moves back to 8191 units.
  std::u16string pairAtCut(8191, u'x');
  pairAtCut += u"\U0001F600yz";  // a surrogate pair across unit 8192
  const Case cases[] = {
      {std::u16string(9000, u'x'), std::u16string(8192, u'x')},
      {pairAtCut, std::u16string(8191, u'x')},
      {u"\r\n\r\n  \tTen chars!", u"Ten chars!"},
      {u"\r\nab", u"\r\nab"},                     // under 20 bytes: kept
      {std::u16string(12, u' '), u"  "},          // all blank: the last two stay
  };
  // The stream output of the input length tells the failing case apart, since the cases have no
  // names.
  for (const Case& c : cases) {
    EXPECT_EQ(MakePreviewPacketText(kPacketText, nullptr, 0, c.text)->Text(), c.expected) << c.text.size();
  }
}

TEST(PreviewText, DecodingFollowsTheByteOrderMark) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {{0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9}, u"a\u00e9"},
      {{0xFF, 0xFE, 'a', 0, 'b', 0, 0, 0, 'c', 0}, u"ab"},
      {{0xFE, 0xFF, 0, 'a', 0x20, 0xAC}, u"a\u20ac"},
      {{'p', 0xC3, 0xA9, 0, 'z'}, u"p\u00e9"},
      {{'a', 'b', 'c'}, u"abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTextBytes(c.bytes.data(), c.bytes.size()), c.text);
  // The third argument caps the result: 100 bytes of 'q' give only 10 units.
  const std::vector<uint8_t> many(100, 'q');
  EXPECT_EQ(DecodeTextBytes(many.data(), many.size(), 10).size(), 10u);
}

// Only the last extension counts, in any case: "p.tar.cpp" passes while "a.txt.bak", a bare "txt",
// a trailing dot and an empty name fail.
TEST(PreviewTypes, ExtensionsAndSignatures) {
  for (const char16_t* name : {u"notes.LOG", u"a.Txt", u"x.json", u"p.tar.cpp"}) EXPECT_TRUE(IsTextExtension(name)) << Utf16ToUtf8(name);
  for (const char16_t* name : {u"txt", u"a.txt.bak", u"x.jsonx", u"a.", u""}) EXPECT_FALSE(IsTextExtension(name)) << Utf16ToUtf8(name);
  const std::vector<std::vector<uint8_t>> pictures = {
      {0xFF, 0xD8}, {'B', 'M'}, {0x89, 'P', 'N', 'G'}, {'G', 'I', 'F', '8'}, {'8', 'B', 'P', 'S'},
      {0, 0, 1, 0, 1, 0}, {0xD7, 0xCD, 0xC6, 0x9A}, {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'C', 'O', 'N', 'a', 'n', 'i', 'h'}};
  // Each known picture head is taken from its first bytes alone, so two bytes are enough for JPEG
  // and BMP.
  for (const auto& p : pictures) EXPECT_TRUE(IsPictureSignature(p.data(), p.size()));
  // A ZIP head, a six-byte head that differs from an accepted one only in its last byte, a single
  // byte and no bytes at all are each turned away.
  const std::vector<std::vector<uint8_t>> others = {{'P', 'K', 3, 4}, {0, 0, 1, 0, 1, 1}, {0xFF}, {}};
  for (const auto& p : others) EXPECT_FALSE(IsPictureSignature(p.data(), p.size()));
}

// --- Full previews -------------------------------------------------------------------------------

struct Captured {
  PacketPtr packet;
  bool withRequest = false;
};

// The returned delivery holds `out` by reference, so it must not be called after `out` is gone. It
// moves the packet out of the caller's pointer, notes whether a request came with it, and reports
// the packet as delivered.
PreviewDelivery CaptureInto(Captured& out) {
  return [&out](PacketPtr& packet, const PreviewRequest* request) {
    out.packet = std::move(packet);
    out.withRequest = request != nullptr;
    return true;
  };
}

// The language lines give the empty and unreadable messages known texts to compare against, and
// InitTypeNames lets the makers tell picture and text types apart.
TEST(FullPreview, DecisionsByTypeSizeAndRead) {
  SetLanguageLoaded(true);
  AddLanguageLine(u"EmptyFile:The file is empty.");
  AddLanguageLine(u"ReadDataFailed:Unreadable.");
  InitTypeNames();
  struct Case {
    const char* what;
    uint32_t type;
    uint64_t size;
    bool complete;
    uint8_t kind;
    uint32_t dataLength;
    std::u16string textHead;
  };
  // A 40 MiB text is shown as hex cut to 0x100000 bytes. An unknown type is text at 10 KiB but hex
  // at 200 KiB. A failed read gives the "ReadDataFailed" text, a picture type gives a packet of
  // that type's own kind, and type 165 is text.
  const Case cases[] = {
      {"40 MiB text", 161, 40u << 20, true, kPacketHex, 0x100000, u""},
      {"10 KiB unknown", kUnknownTypeId, 10240, true, kPacketText, 10240, u"aaaa"},
      {"200 KiB unknown", kUnknownTypeId, 200 << 10, true, kPacketHex, 200 << 10, u""},
      {"unreadable", 46, 5000, false, kPacketText, 5000, u"Unreadable."},
      {"picture", 46, 5000, true, 46, 5000, u""},
      {"text", 165, 5000, true, kPacketText, 5000, u"aaaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewRequest request;
    request.kind = kRequestFullPreview;
    request.type = c.type;
    request.size = c.size;
    Captured got;
    // A result of 0 means nothing was delivered yet and the caller must read the file and call
    // MakeFullPreview.
    ASSERT_EQ(PrepareFullPreview(request, CaptureInto(got)), 0u);
    // The buffer holds the file's bytes, up to kMaxPreviewFileBytes, plus kFullPreviewReadSlack
    // more, as the worker would hand it over; every byte is 'a', which is why the text cases start
    // with "aaaa".
    std::vector<uint8_t> buffer(std::min<uint64_t>(request.size, kMaxPreviewFileBytes) + kFullPreviewReadSlack, 'a');
    MakeFullPreview(request, buffer.data(), c.complete, CaptureInto(got));
    ASSERT_TRUE(got.packet);
    EXPECT_TRUE(got.withRequest);
    EXPECT_EQ(got.packet->Kind(), c.kind);
    EXPECT_EQ(got.packet->DataLength(), c.dataLength);
    EXPECT_EQ(got.packet->Text().substr(0, c.textHead.size()), c.textHead);
  }
  PreviewRequest empty;
  empty.kind = kRequestFullPreview;
  Captured got;
  // A zero-size request needs no read: PrepareFullPreview returns 1 and delivers the empty-file
  // text at once.
  ASSERT_EQ(PrepareFullPreview(empty, CaptureInto(got)), 1u);
  ASSERT_TRUE(got.packet);
  EXPECT_TRUE(got.withRequest);  // so the window can tell whose empty file it is
  EXPECT_EQ(got.packet->Kind(), kPacketText);
  EXPECT_EQ(got.packet->Text(), u"The file is empty.");
}

// A metafile's full preview comes with its picture, drawn on the worker at its own size within a
// preview's time (whatever type the file was found as); a damaged one with none, one whose drawer
// runs out of time with none and that time. Other pictures are left to the window's decoders.
TEST(FullPreview, AMetafileComesWithItsPictureDrawn) {
  // Metafile fixtures come from the support library; WMF and EMF both draw at 200 by 100.
  InitTypeNames();
  namespace mf = metafile_fixtures;
  const std::vector<uint8_t> wmf = mf::Wmf();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t type;
    bool drawnHere;
    ImageStatus status;
  };
  // The drawn picture follows the bytes, not the found type: a WMF found as PNG is still drawn,
  // while a JPEG is left for the window to decode.
  const Case cases[] = {
      {"WMF", wmf, kTypeWmf, true, kImageDecoded},
      {"EMF", mf::Emf(), kTypeEmf, true, kImageDecoded},
      {"WMF found as a PNG", wmf, kTypePng, true, kImageDecoded},
      {"damaged WMF", mf::Damaged(wmf, wmf.size() * 6 / 10, wmf.size(), 1), kTypeWmf, true, kImageFailed},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}, kTypeJpeg, false, kImageFailed},
  };
  // Each case is served as the worker would serve it: the bytes padded with kFullPreviewReadSlack
  // zeros and the read reported as complete.
  auto preview = [](const std::vector<uint8_t>& bytes, uint32_t type) {
    PreviewRequest request;
    request.kind = kRequestFullPreview;
    request.type = type;
    request.size = bytes.size();
    std::vector<uint8_t> buffer(bytes);
    buffer.resize(bytes.size() + kFullPreviewReadSlack);
    Captured got;
    MakeFullPreview(request, buffer.data(), true, CaptureInto(got));
    return std::move(got.packet);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketPtr packet = preview(c.bytes, c.type);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->Kind(), c.type);
    EXPECT_EQ(packet->DataLength(), c.bytes.size());
    const std::unique_ptr<DrawnPicture> drawn = packet->TakeDrawnPicture();
    // TakeDrawnPicture hands over ownership, so the packet holds no picture afterwards.
    ASSERT_EQ(drawn != nullptr, c.drawnHere);
    if (!drawn) continue;
    EXPECT_EQ(drawn->status, c.status);
    EXPECT_EQ(drawn->timeLimit, MetafileTimeLimit(ImageUse::kPreview));
    if (c.status == kImageDecoded) {
      EXPECT_EQ(drawn->image.width, 200u);
      EXPECT_EQ(drawn->image.height, 100u);
    } else {
      EXPECT_TRUE(drawn->image.rgba.empty());
    }
  }
  ScratchFolder folder;
  const std::string endless = (folder.Path() / "endless").string();
  mf::WriteScriptDrawer(endless, "cat >/dev/null; exec sleep 600");
  // A drawer that reads its input and then sleeps never answers; the wall bound of 200 ms is what
  // ends the wait. Both old settings are kept so they can be put back.
  const auto bound = SetMetafileWallBound(std::chrono::milliseconds(200));
  const std::string real = SetMetafileDrawerPath(endless);
  PacketPtr packet = preview(wmf, kTypeWmf);
  // The settings are restored before any assertion, so that a failing check does not leave the
  // hanging drawer set for later tests.
  SetMetafileDrawerPath(real);
  SetMetafileWallBound(bound);
  ASSERT_TRUE(packet);
  const std::unique_ptr<DrawnPicture> drawn = packet->TakeDrawnPicture();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->status, kImageTooSlow);
  // The picture reports the preview's time limit, 800 ms, not the shorter wall bound that ended
  // the drawing.
  EXPECT_EQ(drawn->timeLimit, std::chrono::milliseconds(800));
}

// Random files of every type, size and text form through the full-preview makers: each gives a
// packet whose lengths fit its block. Runs longer by hand (UNEARTH_FUZZ_SECONDS).
TEST(FullPreview, RandomFilesAlwaysGiveAWellFormedPacket) {
  InitTypeNames();
  const FuzzLength length(1, 1);
  // A xorshift generator with a fixed seed, so every run tries the same sequence of files.
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  // Text-form heads that are written over the first three bytes of a file: the UTF-8 mark, the two
  // UTF-16 marks each followed by a zero byte, and one more.
  static const uint8_t kHeads[][3] = {{0xEF, 0xBB, 0xBF}, {0xFF, 0xFE, 0}, {0xFE, 0xFF, 0}, {0xD8, 0x3D, 0xDE}};
  int runs = 0;
  for (uint64_t round = 0; length.More(round); ++round) {
    for (int i = 0; i < 300; ++i, ++runs) {
      PreviewRequest request;
      request.kind = kRequestFullPreview;
      request.type = static_cast<uint32_t>(next() % 240);
      // Sizes sit at and just past edges (0 to 3, 19 and 20 around the 20-byte blank-line rule,
      // 0x1FFFF and 0x20000), and adding 0 to 2 moves each case across them.
      const uint64_t sizes[] = {0, 1, 2, 3, 19, 20, 4096, 0x1FFFF, 0x20000, 40000};
      request.size = sizes[next() % 10] + (next() % 3);
      Captured got;
      // A nonzero result means the packet was already delivered (as for an empty file), so no read
      // or MakeFullPreview follows.
      if (PrepareFullPreview(request, CaptureInto(got))) {
        ASSERT_TRUE(got.packet);
        continue;
      }
      std::vector<uint8_t> buffer(std::min<uint64_t>(request.size, kMaxPreviewFileBytes) + kFullPreviewReadSlack, 0);
      const size_t fill = static_cast<size_t>(std::min<uint64_t>(request.size, kMaxPreviewFileBytes));
      // Three bytes in four fall from 0x20 upward, the rest are any byte, so files are mostly
      // text-like with some control bytes and zeros.
      for (size_t k = 0; k < fill; ++k) buffer[k] = static_cast<uint8_t>(next() % 4 ? 0x20 + next() % 0xE0 : next());
      if (fill >= 3) std::memcpy(buffer.data(), kHeads[next() % 4], 3);
      // One read in five is reported as incomplete, to exercise the unreadable-file path.
      MakeFullPreview(request, buffer.data(), next() % 5 != 0, CaptureInto(got));
      ASSERT_TRUE(got.packet);
      const PreviewPacket& p = *got.packet;
      // Header, data, text and trailer must all fit inside the block, and the text must stay
      // within kMaxPacketTextBytes, whatever the type, size or bytes.
      ASSERT_LE(uint64_t{kPacketHeaderBytes} + p.DataLength() + p.TextBytes() + kPacketTrailerBytes, p.BlockSize());
      ASSERT_LE(p.TextBytes(), kMaxPacketTextBytes);
      const std::u16string text = p.Text();
      // Never half a character at the cut.
      if (!text.empty()) {
        EXPECT_FALSE(text.back() >= 0xD800 && text.back() <= 0xDBFF);
      }
    }
  }
  RecordProperty("previews", std::to_string(runs));
}

// --- Thumbnails ----------------------------------------------------------------------------------

bool FakeExtractor(uint32_t, const uint8_t*, size_t, std::u16string& text) {
  text = u"document words";
  return true;
}

TEST(ThumbnailMaker, PicturesAndDocuments) {
  REQUIRE_PICTURES();
  InitTypeNames();
  const std::vector<uint8_t> jpeg = PictureFixtures::Get().Bytes("wide.jpg");
  PreviewRequest request;
  request.type = 46;
  request.size = jpeg.size();
  // Type 46 is treated as a picture here; the thumbnail comes back as a JPEG that decodes to 118
  // by 88.
  SharedPacket packet = MakeThumbnailPacket(request, jpeg.data());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->Kind(), kPacketThumbnail);
  DecodedImage thumb;
  ASSERT_TRUE(DecodeImage(packet->Data(), packet->DataLength(), kImageJpeg, ImageLimits(), thumb).ok());
  EXPECT_EQ(thumb.width, 118u);
  EXPECT_EQ(thumb.height, 88u);

  // A picture type whose bytes are no picture, and a metafile cut inside its header: no thumbnail.
  const std::vector<uint8_t> text(300, 'x');
  request.size = text.size();
  EXPECT_FALSE(MakeThumbnailPacket(request, text.data()));
  // A twelve-byte metafile head with type 76: the head is too short to draw, so no thumbnail is
  // made.
  const std::vector<uint8_t> wmf = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0, 0};
  request.type = 76;
  request.size = wmf.size();
  EXPECT_FALSE(MakeThumbnailPacket(request, wmf.data()));

  // Office files: the text from the document readers, when the bytes look like the container.
  std::vector<uint8_t> docx = {'P', 'K', 3, 4, 0, 0, 0, 0};
  std::vector<uint8_t> notZip = {'Z', 'K', 3, 4, 0, 0, 0, 0};
  request.type = 37;
  request.size = docx.size();
  // The real extractor is kept and a null one installed, so the first call shows that no text
  // packet is made without a reader.
  const PreviewTextExtractor real = SetPreviewTextExtractor(nullptr);
  EXPECT_FALSE(MakeThumbnailPacket(request, docx.data()));  // no reader installed
  SetPreviewTextExtractor(FakeExtractor);
  SharedPacket words = MakeThumbnailPacket(request, docx.data());
  // Bytes that do not start like a ZIP container are not passed to the extractor at all.
  EXPECT_FALSE(MakeThumbnailPacket(request, notZip.data()));
  // The extractor is put back before the ASSERT below, so a failure does not leave the fake one
  // installed.
  SetPreviewTextExtractor(real);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->Kind(), kPacketText);
  EXPECT_EQ(words->Text(), u"document words");
}

// --- Queue ---------------------------------------------------------------------------------------

PreviewRequest Request(uint32_t kind, uint32_t id) {
  PreviewRequest r;
  r.kind = kind;
  r.itemIndex = 4;
  r.itemId = id;
  return r;
}

// Lists the queue front to back, adding 1000 to a full preview's id so its kind shows in a single
// number.
std::vector<uint32_t> QueuedIds(PreviewService& service) {
  std::vector<uint32_t> ids;
  for (const PreviewRequest& r : service.queue) ids.push_back(r.itemId + (r.kind == kRequestFullPreview ? 1000 : 0));
  return ids;
}

// Thumbnails keep their order, while a full preview always moves to the back, where the newest is
// taken, and a newer full preview replaces the one already queued.
TEST(PreviewQueue, FullPreviewsStayNewestAndReplaceEachOther) {
  PreviewService service;
  QueuePreviewRequest(service, Request(kRequestThumbnail, 1));
  QueuePreviewRequest(service, Request(kRequestFullPreview, 2));
  QueuePreviewRequest(service, Request(kRequestThumbnail, 3));
  // The full preview for 2, queued in the middle, now sits behind thumbnail 3.
  EXPECT_EQ(QueuedIds(service), (std::vector<uint32_t>{1, 3, 1002}));
  QueuePreviewRequest(service, Request(kRequestFullPreview, 4));
  EXPECT_EQ(QueuedIds(service), (std::vector<uint32_t>{1, 3, 1004}));
  PreviewRequest taken;
  // Taking starts at the back, so the full preview comes first and then the newest thumbnail.
  ASSERT_TRUE(TakeNewestPreviewRequest(service, taken));
  EXPECT_EQ(taken.kind, kRequestFullPreview);
  EXPECT_EQ(taken.itemId, 4u);
  ASSERT_TRUE(TakeNewestPreviewRequest(service, taken));
  EXPECT_EQ(taken.itemId, 3u);
  ClearPreviewQueue(service);
  EXPECT_FALSE(TakeNewestPreviewRequest(service, taken));
}

// Outcomes the worker side posts, as the UI side receives them.
struct OutcomeLog {
  HeadlessUiBridge bridge;
  std::mutex lock;
  // The posted outcomes in the order they arrive, guarded by `lock` because the bridge calls the
  // handler on its own thread.
  std::vector<std::pair<uint32_t, uint32_t>> outcomes;  // (record id, status)
  UiTargetId target = 0;
  OutcomeLog() {
    InstallUiBridge(&bridge);
    target = bridge.RegisterTarget([this](uint32_t msg, uint64_t wParam, int64_t lParam) -> int64_t {
      if (msg == WM_PREVIEW_OUTCOME) {
        std::lock_guard<std::mutex> g(lock);
        // The record id is read from the low 32 bits of wParam and the status from the low two
        // bits of lParam; higher bits are ignored here.
        outcomes.emplace_back(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam) & 3u);
      }
      return 0;
    });
  }
  // The bridge is stopped before it is uninstalled, so no message reaches the handler while this
  // object is being destroyed.
  ~OutcomeLog() {
    bridge.Stop();
    InstallUiBridge(nullptr);
  }
  // Waits through WaitUntil and returns the count seen, which may exceed `count` if more outcomes
  // arrive.
  size_t Wait(size_t count) {
    auto size = [&] {
      std::lock_guard<std::mutex> g(lock);
      return outcomes.size();
    };
    // WaitUntil ends either at the count or at its time bound, so a short count shows up in the
    // returned size.
    WaitUntil([&] { return size() >= count; });
    return size();
  }
};

TEST(PreviewQueue, AThousandRequestsKeepTheNewest256) {
  OutcomeLog log;
  PreviewService service;
  service.outcomeTarget = log.target;
  // All 1000 thumbnails are queued before anything is taken; the cut to 256 shows only at the
  // take.
  for (uint32_t id = 1; id <= 1000; ++id) QueuePreviewRequest(service, Request(kRequestThumbnail, id));
  PreviewRequest taken;
  // The take keeps the newest 256, ids 745 to 1000, and hands over 1000, leaving 255 with 745 at
  // the front; 1000 − 256 = 744 are dropped.
  ASSERT_TRUE(TakeNewestPreviewRequest(service, taken));
  EXPECT_EQ(taken.itemId, 1000u);
  EXPECT_EQ(service.queue.size(), 255u);
  EXPECT_EQ(service.queue.front().itemId, 745u);
  // The 744 dropped go back to "nothing asked" and are to be asked again when room comes.
  ASSERT_EQ(log.Wait(744), 744u);
  // Each dropped request is posted back with the status kPreviewNone, oldest first.
  EXPECT_EQ(log.outcomes.front(), (std::pair<uint32_t, uint32_t>{1, kPreviewNone}));
  EXPECT_EQ(log.outcomes.back(), (std::pair<uint32_t, uint32_t>{744, kPreviewNone}));
  // Cancelling resets the rest.
  CancelPreviewRequests(service);
  // Cancelling empties the queue and posts kPreviewNone for each of the 255 left, giving 744 + 255
  // = 999 outcomes.
  EXPECT_TRUE(service.queue.empty());
  EXPECT_EQ(log.Wait(999), 999u);
  // The target is cleared before the log is destroyed, so the service posts nothing to a bridge
  // that is going away.
  service.outcomeTarget = 0;
}

TEST(ThumbnailCache, KeyedByLocationSizeAndTypeAndStampedWithTheGeneration) {
  FoundFileStore store;
  PreviewService service;
  service.store = &store;
  // The store's current generation stamps both the request and every lookup below.
  const uint32_t generation = store.generation.load();
  PreviewRequest r = Request(kRequestThumbnail, 7);
  r.location = 500;
  r.size = 1000;
  r.record.typeId = 46;
  r.generation = generation;
  SharedPacket packet = MakePreviewPacket(kPacketThumbnail, "J", 1, nullptr, 0);
  // A lookup matches only on the same location, size, type id and generation; any one of them
  // differing gives no thumbnail.
  ASSERT_TRUE(AddThumbnail(service, r, packet));
  EXPECT_TRUE(FindThumbnail(service, 500, 1000, 46, generation));
  EXPECT_FALSE(FindThumbnail(service, 500, 1001, 46, generation));  // another file in the same clusters
  EXPECT_FALSE(FindThumbnail(service, 500, 1000, 44, generation));
  EXPECT_FALSE(FindThumbnail(service, 500, 1000, 46, generation + 1));
  // Made for an earlier store: dropped.
  r.generation = generation - 1;
  // A request stamped with an older generation is refused by AddThumbnail, so no entry exists for
  // location 600.
  r.location = 600;
  EXPECT_FALSE(AddThumbnail(service, r, packet));
  EXPECT_FALSE(FindThumbnail(service, 600, 1000, 46, generation));
  // A window drawing a thumbnail keeps it across a clear.
  SharedPacket drawn = FindThumbnail(service, 500, 1000, 46, generation);
  // Clearing empties the cache, but the packet that `drawn` still shares stays valid, with its 'J'
  // byte intact.
  ClearThumbnailCache(service);
  EXPECT_FALSE(FindThumbnail(service, 500, 1000, 46, generation));
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->Data()[0], 'J');
}

// --- The worker on a real volume -----------------------------------------------------------------

struct PictureVolume {
  std::string dir;
  FoundFileStore store;
  uint32_t index = 0;
  std::string error;

  // Builds a FAT32 image with mtools holding two real pictures, a JPEG of random bytes, a text
  // file named .LOG and a WMF; on failure `error` keeps the shell output and `index` stays 0.
  PictureVolume() {
    char pattern[] = "/tmp/unearth-previews-XXXXXX";
    dir = mkdtemp(pattern);
    const std::vector<uint8_t> drawing = metafile_fixtures::Wmf();
    std::ofstream(dir + "/drawing.wmf", std::ios::binary)
        .write(reinterpret_cast<const char*>(drawing.data()), static_cast<std::streamsize>(drawing.size()));
    const PictureFixtures& pictures = PictureFixtures::Get();
    int code = -1;
    const std::string out = RunShellCommand(
        "( set -e; cd '" + dir + "'; export MTOOLS_SKIP_CHECK=1; truncate -s 100M fat.img; "
        "mkfs.fat -F 32 -s 1 -n PICS fat.img >/dev/null; "
        "cp '" + pictures.File("wide.jpg") + "' wide.jpg; cp '" + pictures.File("base.png") + "' base.png; "
        "head -c 5000 /dev/urandom > broken.jpg; printf 'line one\\r\\nline two' > notes.LOG; "
        "head -c 40 /dev/zero > empty.gif; "
        "mcopy -i fat.img wide.jpg base.png broken.jpg notes.LOG drawing.wmf ::/ ) 2>&1",
        &code);
    if (code != 0) {
      error = out;
      return;
    }
    InitTypeNames();
    RebuildFileStore(store, nullptr, false);
    // AddFatImageToStore parses the image into the store and returns its volume index, writing any
    // failure into `error`.
    index = AddFatImageToStore(dir + "/fat.img", store, error);
  }
  ~PictureVolume() {
    ClearFileStore(store);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Looks the file up by name in this volume; 0 means it was not found, which the tests check.
  uint32_t IdOf(const std::u16string& name) { return FileIdByName(store, index, name); }
  uint32_t Status(uint32_t id) {
    // The status is read under the store's read lock, as the worker may update records meanwhile.
    StoreReadLock lock(store.StoreLock);
    return GetPreviewStatus(*FindFileRecord(*StoreVolume(store, index), id));
  }
};

TEST(PreviewWorker, ThumbnailsAndPreviewsOfAFatVolume) {
  REQUIRE_PICTURES();
  PictureVolume pv;
  ASSERT_TRUE(pv.error.empty()) << pv.error;
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  PreviewService service;
  std::mutex lock;
  std::condition_variable arrived;
  PacketPtr preview;
  // A full preview arrives as WM_PREVIEW_DATA with the packet's pointer in wParam; the handler
  // takes ownership of it and returns 1.
  service.previewWindow = bridge.RegisterTarget([&](uint32_t msg, uint64_t wParam, int64_t) -> int64_t {
    if (msg != WM_PREVIEW_DATA) return 0;
    std::lock_guard<std::mutex> g(lock);
    preview.reset(reinterpret_cast<PreviewPacket*>(wParam));
    arrived.notify_all();
    return 1;
  });
  // The worker is started before any request, so queued thumbnails are served as soon as they
  // arrive.
  StartPreviewWorker(service, pv.store);
  const uint32_t wide = pv.IdOf(u"wide.jpg"), png = pv.IdOf(u"base.png"), broken = pv.IdOf(u"broken.jpg"),
                 notes = pv.IdOf(u"notes.LOG");
  ASSERT_TRUE(wide && png && broken && notes);
  // RequestThumbnail runs on the UI thread, as the window calls it: 1 means a cached packet was
  // given in `out`, 0 means none was ready.
  auto request = [&](uint32_t id, SharedPacket& out) {
    uint32_t got = 0;
    bridge.RunOnUiThread([&] { got = RequestThumbnail(service, pv.store, pv.index, id, out); });
    return got;
  };
  SharedPacket packet;
  // No thumbnail is cached yet, so each call returns 0 and queues the pictures.
  for (uint32_t id : {wide, png, broken, notes}) EXPECT_EQ(request(id, packet), 0u);
  EXPECT_EQ(pv.Status(notes), kPreviewNoThumbnail);  // a text file has no thumbnail: never queued
  // The statuses are written on the UI side after each outcome, so waiting until none is still
  // queued means that each picture has been served.
  WaitUntil([&] {
    return pv.Status(wide) != kPreviewQueued && pv.Status(png) != kPreviewQueued && pv.Status(broken) != kPreviewQueued;
  });
  EXPECT_EQ(pv.Status(wide), kPreviewReady);
  EXPECT_EQ(pv.Status(png), kPreviewReady);
  EXPECT_EQ(pv.Status(broken), kPreviewNoThumbnail);
  // Once Ready, the thumbnail is served from the cache and decodes to the same 118 by 88 as a
  // direct make.
  ASSERT_EQ(request(wide, packet), 1u);
  DecodedImage thumb;
  ASSERT_TRUE(DecodeImage(packet->Data(), packet->DataLength(), kImageJpeg, ImageLimits(), thumb).ok());
  EXPECT_EQ(thumb.width, 118u);
  EXPECT_EQ(thumb.height, 88u);
  // A failed picture is not asked for again.
  EXPECT_EQ(request(broken, packet), 0u);
  // The broken JPEG keeps kPreviewNoThumbnail, so asking again returns 0 without queuing it.
  EXPECT_TRUE(service.queue.empty());

  // An outcome of an earlier store generation is ignored.
  bridge.RunOnUiThread([&] {
    // wParam packs the volume index above the record id, lParam the generation above the status;
    // with a generation one below the store's, the outcome must leave png Ready.
    HandlePreviewOutcome(service, uint64_t{pv.index} << 32 | png,
                         static_cast<int64_t>(uint64_t{pv.store.generation.load() - 1} << 32 | kPreviewNone));
  });
  EXPECT_EQ(pv.Status(png), kPreviewReady);

  // The full preview of a text file named .LOG.
  bridge.RunOnUiThread([&] { QueuePreviewRequest(service, pv.store, pv.index, notes, kRequestFullPreview); });
  {
    std::unique_lock<std::mutex> g(lock);
    // Waits up to kHangBound for the packet; the text comes through unchanged, as it does not
    // begin with a blank line.
    ASSERT_TRUE(arrived.wait_for(g, kHangBound, [&] { return preview != nullptr; }));
    EXPECT_EQ(preview->Kind(), kPacketText);
    EXPECT_EQ(preview->Text(), u"line one\r\nline two");
  }
  // StopPreviewWorker returning true is what the test takes as the worker ending within bounds.
  EXPECT_TRUE(StopPreviewWorker(service));
  bridge.Stop();
  InstallUiBridge(nullptr);
}

// 500 pictures asked for at once, before the worker takes the first: the queue keeps the newest
// 256 and the rest wait to be asked again as room comes. Every picture gets its thumbnail.
TEST(PreviewWorker, RequestsBeyondTheQueueAreAskedAgainWhenRoomComes) {
  // 500 copies of one 16 by 12 JPEG, named p1000 to p1499, so their names keep the same length.
  char pattern[] = "/tmp/unearth-many-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::vector<uint8_t> jpeg = SmallJpeg(16, 12, 0x80);
  ASSERT_FALSE(jpeg.empty());
  std::filesystem::create_directory(dir + "/pics");
  for (int i = 0; i < 500; ++i) {
    const std::string name = dir + "/pics/p" + std::to_string(1000 + i) + ".jpg";
    ASSERT_TRUE(ReplaceWholeFile(dir + "/pics", name, jpeg.data(), static_cast<uint32_t>(jpeg.size())));
  }
  int code = -1;
  const std::string out = RunShellCommand(
      "( set -e; cd '" + dir + "'; export MTOOLS_SKIP_CHECK=1; truncate -s 100M fat.img; "
      "mkfs.fat -F 32 -s 1 fat.img >/dev/null; mcopy -i fat.img pics/* ::/ ) 2>&1", &code);
  ASSERT_EQ(code, 0) << out;
  InitTypeNames();
  FoundFileStore store;
  RebuildFileStore(store, nullptr, false);
  std::string error;
  const uint32_t a = AddFatImageToStore(dir + "/fat.img", store, error);
  ASSERT_NE(a, 0u) << error;
  std::vector<uint32_t> ids;
  {
    StoreReadLock lock(store.StoreLock);
    const VolumeRecord* v = StoreVolume(store, a);
    // Record ids run from 1 below nextId; folders and any record not typed 46 are passed over,
    // which must leave exactly the 500 pictures.
    for (uint32_t id = 1; id < v->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*v, id);
      if (r && !IsFolderRecord(*r) && r->typeId == 46) ids.push_back(id);
    }
  }
  ASSERT_EQ(ids.size(), 500u);

  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  PreviewService service;
  bridge.RunOnUiThread([&] {
    for (uint32_t id : ids) {
      SharedPacket unused;
      RequestThumbnail(service, store, a, id, unused);
    }
  });
  // All 500 are still queued before the worker starts; the cut to the newest 256 happens when the
  // worker takes.
  ASSERT_EQ(service.queue.size(), 500u);
  StartPreviewWorker(service, store);
  auto status = [&](uint32_t id) {
    StoreReadLock lock(store.StoreLock);
    return GetPreviewStatus(*FindFileRecord(*StoreVolume(store, a), id));
  };
  auto queued = [&] {
    return std::count_if(ids.begin(), ids.end(), [&](uint32_t id) { return status(id) == kPreviewQueued; });
  };
  // Waited for while the worker gets on: only a minute without one more thumbnail is a hang (500
  // thumbnails take long under a sanitizer on a busy machine).
  auto left = queued();
  // 12000 sleeps of 5 ms make one minute; the count restarts whenever the number still queued
  // drops.
  for (int idle = 0; left != 0 && idle < 12000; ++idle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = queued();
    if (now < left) idle = 0;
    left = now;
  }
  size_t ready = 0;
  // Every picture must end Ready, the dropped ones included, which shows that they were asked for
  // again.
  for (uint32_t id : ids) ready += status(id) == kPreviewReady;
  EXPECT_EQ(ready, ids.size());
  EXPECT_TRUE(StopPreviewWorker(service));
  bridge.Stop();
  InstallUiBridge(nullptr);
  ClearFileStore(store);
  std::filesystem::remove_all(dir);
}

// A newer full preview ends the drawing of the metafile being served (its drawer hangs, and its
// time is longer than a hang takes to show): the first file's packet comes with its drawing
// stopped, and the newer one follows.
TEST(PreviewWorker, ANewerPreviewEndsTheDrawingOfTheOneServed) {
  REQUIRE_PICTURES();
  PictureVolume pv;
  ASSERT_TRUE(pv.error.empty()) << pv.error;
  const uint32_t drawing = pv.IdOf(u"drawing.wmf"), notes = pv.IdOf(u"notes.LOG");
  ASSERT_TRUE(drawing && notes);
  ScratchFolder folder;
  // The drawer touches this file when it starts, so the test knows that the first drawing is under
  // way before it sends the second request.
  const std::filesystem::path started = folder.Path() / "started";
  const std::string hang = (folder.Path() / "hang").string();
  metafile_fixtures::WriteScriptDrawer(hang, "touch " + ShellQuote(started.string()) + "; cat >/dev/null; exec sleep 600");
  // The wall bound is set to kHangBound, so the first drawing cannot end by timing out within the
  // wait; only the newer request can stop it.
  const auto bound = SetMetafileWallBound(kHangBound);
  const std::string real = SetMetafileDrawerPath(hang);
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  PreviewService service;
  std::mutex lock;
  std::vector<PacketPtr> packets;
  service.previewWindow = bridge.RegisterTarget([&](uint32_t msg, uint64_t wParam, int64_t) -> int64_t {
    if (msg != WM_PREVIEW_DATA) return 0;
    std::lock_guard<std::mutex> g(lock);
    // Each packet is taken into ownership in arrival order, so packets[0] is the metafile's and
    // packets[1] is the text's.
    packets.emplace_back(reinterpret_cast<PreviewPacket*>(wParam));
    return 1;
  });
  StartPreviewWorker(service, pv.store);
  bridge.RunOnUiThread([&] { QueuePreviewRequest(service, pv.store, pv.index, drawing, kRequestFullPreview); });
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); }));
  // The newer request arrives while the drawer hangs; serving it must end the drawing first.
  bridge.RunOnUiThread([&] { QueuePreviewRequest(service, pv.store, pv.index, notes, kRequestFullPreview); });
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return packets.size() == 2;
  }));
  EXPECT_TRUE(StopPreviewWorker(service));
  bridge.Stop();
  InstallUiBridge(nullptr);
  // The drawer path and wall bound are restored only after the worker stops, since the worker uses
  // them while it runs.
  SetMetafileDrawerPath(real);
  SetMetafileWallBound(bound);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]->Kind(), kTypeWmf);
  // The first packet keeps its WMF kind but carries a picture marked kImageStopped.
  const std::unique_ptr<DrawnPicture> stopped = packets[0]->TakeDrawnPicture();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, kImageStopped);
  EXPECT_EQ(packets[1]->Kind(), kPacketText);
  // With WNOHANG, -1 here means that no child process is left waiting, so the stopped drawer was
  // reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The scan thread clears the cache and cancels the queue (at a scan's start and end) while the
// window keeps asking for and drawing thumbnails: a drawn packet stays valid (the sanitizer
// builds check the reads and the locking).
TEST(PreviewWorker, DrawingWhileScansClearTheCache) {
  REQUIRE_PICTURES();
  PictureVolume pv;
  ASSERT_TRUE(pv.error.empty()) << pv.error;
  HeadlessUiBridge bridge;
  InstallUiBridge(&bridge);
  PreviewService service;
  StartPreviewWorker(service, pv.store);
  const uint32_t ids[] = {pv.IdOf(u"wide.jpg"), pv.IdOf(u"base.png")};
  std::atomic<bool> done{false};
  // Stands in for the scan thread: every 2 ms it clears the cache and cancels queued requests
  // while the UI keeps asking.
  std::thread scan([&] {
    while (!done.load()) {
      ClearThumbnailCache(service);
      CancelPreviewRequests(service);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint64_t drawnBytes = 0;
  for (int round = 0; round < 200; ++round) {
    bridge.RunOnUiThread([&] {
      for (uint32_t id : ids) {
        SharedPacket packet;
        // A returned packet is shared with the caller, so reading every byte after a clear lets
        // the sanitizer builds catch any read of freed data.
        if (RequestThumbnail(service, pv.store, pv.index, id, packet) && packet) {
          for (uint32_t i = 0; i < packet->DataLength(); ++i) drawnBytes += packet->Data()[i];
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.store(true);
  scan.join();
  EXPECT_TRUE(StopPreviewWorker(service));
  bridge.Stop();
  InstallUiBridge(nullptr);
  // The byte sum is recorded as a test property.
  RecordProperty("drawnBytes", std::to_string(drawnBytes));
}

}  // namespace
