// WMF and EMF through the metafile drawer (a child process): metafiles written record by record
// show their shapes at the right place and colour, at their own size and as thumbnails; damaged
// and mutated ones give no picture and leave this process unharmed; a drawer that crashes, hangs
// or answers wrongly costs the picture only, and is always reaped; the drawer runs limited and
// confined, and a preview may take several times a thumbnail's time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Recover/Imaging/Image.h"
#include "Recover/Imaging/MetafileDrawer.h"
#include "Recover/Imaging/MetafileWire.h"
#include "Recover/PreviewMakers.h"
#include "support/FuzzLength.h"
#include "fixtures/MetafileDrawForbiddenCalls.h"
#include "support/MetafileFixtures.h"
#include "support/ScratchFolder.h"
#include "support/Shell.h"

namespace mf = metafile_fixtures;

namespace {

struct Rgb {
  int r, g, b;
};

Rgb PixelAt(const DecodedImage& image, double fx, double fy) {
  const auto x = static_cast<uint32_t>(fx * image.width / mf::kDrawingWidth);
  const auto y = static_cast<uint32_t>(fy * image.height / mf::kDrawingHeight);
  const uint8_t* p = &image.rgba[(size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

bool Near(Rgb got, Rgb want, int slack) {
  return std::abs(got.r - want.r) <= slack && std::abs(got.g - want.g) <= slack && std::abs(got.b - want.b) <= slack;
}

// The soft value of one limit in a /proc/<pid>/limits text ("" when absent).
std::string LimitOf(const std::string& limits, const std::string& name) {
  std::istringstream lines(limits);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream rest(line.substr(name.size()));
    std::string soft;
    rest >> soft;
    return soft;
  }
  return {};
}

constexpr Rgb kWhite{255, 255, 255}, kRedPixel{255, 0, 0}, kBluePixel{0, 0, 255};

// The shapes of the fixtures' drawing, in drawing units: the rectangle's middle and its inside
// corner are red, the ellipse's middle blue and the corner of its box white (it is round), the
// space between them and the corners of the drawing white, and the text band holds dark ink.
void ExpectTheDrawing(const DecodedImage& image, bool withText, int slack) {
  ASSERT_EQ(image.rgba.size(), size_t{image.width} * image.height * 4);
  EXPECT_TRUE(Near(PixelAt(image, 50, 35), kRedPixel, slack));
  EXPECT_TRUE(Near(PixelAt(image, 14, 14), kRedPixel, slack));
  EXPECT_TRUE(Near(PixelAt(image, 150, 35), kBluePixel, slack));
  EXPECT_TRUE(Near(PixelAt(image, 113, 13), kWhite, slack));
  EXPECT_TRUE(Near(PixelAt(image, 100, 35), kWhite, slack));
  EXPECT_TRUE(Near(PixelAt(image, 3, 3), kWhite, slack));
  EXPECT_TRUE(Near(PixelAt(image, 196, 5), kWhite, slack));
  EXPECT_TRUE(Near(PixelAt(image, 5, 65), kWhite, slack));
  if (!withText) return;
  int dark = 0;
  for (double y = mf::kTextBand.top; y < mf::kTextBand.bottom; y += 0.5)
    for (double x = mf::kTextBand.left; x < mf::kTextBand.right; x += 0.5) {
      const Rgb p = PixelAt(image, x, y);
      if (p.r < 100 && p.g < 100 && p.b < 100) ++dark;
    }
  EXPECT_GT(dark, 50) << "no text drawn";
}

struct MetafileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t type;  // catalogue type id
};

std::vector<MetafileCase> WholeMetafiles() {
  return {{"placeable WMF", mf::Wmf(true), kTypeWmf},
          {"EMF", mf::Emf(), kTypeEmf},
          {"EMF+ dual", mf::Emf(mf::EmfPlus::kDual), kTypeEmf}};
}

}  // namespace

TEST(Metafiles, DrawnAtTheirSizeAndAsThumbnailsWithTheShapesInPlace) {
  for (const MetafileCase& c : WholeMetafiles()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(DetectImageFormat(c.bytes.data(), c.bytes.size()), kImageMetafile);
    ASSERT_EQ(TypeToImageFormat(c.type), kImageMetafile);
    DecodedImage image;
    const ImageResult r = DecodeImage(c.bytes.data(), c.bytes.size(), kImageMetafile, ImageLimits(), image);
    ASSERT_TRUE(r.ok()) << r.why;
    // Its frame at 96 dpi: 200 x 100 units of 1/96 inch (WMF), 52.92 x 26.46 mm (EMF).
    EXPECT_EQ(image.width, 200u);
    EXPECT_EQ(image.height, 100u);
    ExpectTheDrawing(image, true, 8);

    // The thumbnail maker: a 118 x 59 JPEG of the same drawing.
    PreviewRequest request;
    request.type = c.type;
    request.size = c.bytes.size();
    const SharedPacket packet = MakeThumbnailPacket(request, c.bytes.data());
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->Kind(), kPacketThumbnail);
    DecodedImage thumb;
    ASSERT_TRUE(DecodeImage(packet->Data(), packet->DataLength(), kImageJpeg, ImageLimits(), thumb).ok());
    EXPECT_EQ(thumb.width, 118u);
    EXPECT_EQ(thumb.height, 59u);
    ExpectTheDrawing(thumb, false, 40);
  }
}

TEST(Metafiles, APlainWmfIsDrawnToWhatItDraws) {
  // Without a placeable header there is no frame: the picture spans the drawn shapes.
  const std::vector<uint8_t> wmf = mf::Wmf(false);
  DecodedImage image;
  const ImageResult r = DecodeImage(wmf.data(), wmf.size(), 0, ImageLimits(), image);
  ASSERT_TRUE(r.ok()) << r.why;
  ASSERT_GT(image.width, 50u);
  const uint8_t* topLeft = &image.rgba[(size_t{2} * image.width + 2) * 4];
  EXPECT_TRUE(Near({topLeft[0], topLeft[1], topLeft[2]}, kRedPixel, 8));
  const uint8_t* right = &image.rgba[(size_t{image.height / 4} * image.width + image.width * 4 / 5) * 4];
  EXPECT_TRUE(Near({right[0], right[1], right[2]}, kBluePixel, 8));
}

TEST(Metafiles, DamagedOnesAndEmfPlusOnlyGiveNoPicture) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (MetafileCase& c : WholeMetafiles()) {
    cases.push_back({std::string(c.name) + " cut", mf::Damaged(c.bytes, c.bytes.size() * 6 / 10, c.bytes.size(), 1)});
    cases.push_back({std::string(c.name) + " flipped", mf::Damaged(c.bytes, c.bytes.size(), 30, 7)});
  }
  // The converter draws no EMF+ record: a file of nothing else is refused, not drawn blank.
  cases.push_back({"EMF+ only", mf::Emf(mf::EmfPlus::kOnly)});
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    DecodedImage image;
    EXPECT_EQ(DecodeImage(bytes.data(), bytes.size(), kImageMetafile, ImageLimits(), image).status, kImageFailed);
    EXPECT_TRUE(image.rgba.empty());
    PreviewRequest request;
    request.type = kTypeEmf;
    request.size = bytes.size();
    EXPECT_FALSE(MakeThumbnailPacket(request, bytes.data()));
  }
}

// Drawers that misbehave, in place of the real one: each costs the picture and nothing else.
TEST(Metafiles, ADrawerThatCrashesHangsOrAnswersWronglyGivesNoPicture) {
  ScratchFolder folder;
  const std::vector<uint8_t> wmf = mf::Wmf();
  const std::string goodHeader = mf::PrintfHeader(4, 4), hugeHeader = mf::PrintfHeader(kMetafileMaxSide + 1, 4);
  struct Case {
    const char* name;
    std::string script;
    MetafileOutcome outcome;
  };
  const Case cases[] = {
      {"segfault", "kill -SEGV $$", MetafileOutcome::kCrashed},
      {"out of CPU time", "kill -XCPU $$", MetafileOutcome::kTimedOut},
      {"not confined", "exit 4", MetafileOutcome::kNotConfined},
      {"hang, reading nothing", "exec sleep 60", MetafileOutcome::kTimedOut},
      {"hang after the answer", "printf '" + goodHeader + "'; head -c 64 /dev/zero; exec sleep 60",
       MetafileOutcome::kTimedOut},
      {"refusal", "cat >/dev/null; exit 3", MetafileOutcome::kRefused},
      {"no header", "cat >/dev/null; echo hello", MetafileOutcome::kBadAnswer},
      {"too large", "cat >/dev/null; printf '" + hugeHeader + "'", MetafileOutcome::kBadAnswer},
      {"pixels short", "cat >/dev/null; printf '" + goodHeader + "'; head -c 63 /dev/zero", MetafileOutcome::kBadAnswer},
      {"pixels over", "cat >/dev/null; printf '" + goodHeader + "'; head -c 65 /dev/zero", MetafileOutcome::kBadAnswer},
      {"endless answer", "cat >/dev/null; printf '" + goodHeader + "'; exec cat /dev/zero", MetafileOutcome::kBadAnswer},
  };
  const auto bound = SetMetafileWallBound(std::chrono::milliseconds(1500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder.Path() / "drawer").string();
    mf::WriteScriptDrawer(path, c.script);
    const std::string before = SetMetafileDrawerPath(path);
    const MetafileDrawing drawing = DrawMetafileInChild(wmf.data(), wmf.size(), 0, kMetafileMaxSide);
    SetMetafileDrawerPath(before);
    EXPECT_EQ(drawing.outcome, c.outcome);
    EXPECT_TRUE(drawing.image.rgba.empty());
    // Reaped: this process has no child left over.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
  // The script that draws a 4 x 4 picture is taken.
  {
    const std::string path = (folder.Path() / "good").string();
    mf::WriteScriptDrawer(path, "cat >/dev/null; printf '" + goodHeader + "'; head -c 64 /dev/zero");
    const std::string before = SetMetafileDrawerPath(path);
    const MetafileDrawing drawing = DrawMetafileInChild(wmf.data(), wmf.size(), 0, kMetafileMaxSide);
    SetMetafileDrawerPath(before);
    EXPECT_EQ(drawing.outcome, MetafileOutcome::kDrawn);
    EXPECT_EQ(drawing.image.rgba.size(), 64u);
  }
  // No drawer at all.
  const std::string before = SetMetafileDrawerPath((folder.Path() / "missing").string());
  EXPECT_EQ(DrawMetafileInChild(wmf.data(), wmf.size(), 0, kMetafileMaxSide).outcome, MetafileOutcome::kNotStarted);
  SetMetafileDrawerPath(before);
  SetMetafileWallBound(bound);

  // A stop request ends a drawing at once.
  const std::string hang = (folder.Path() / "hang").string();
  mf::WriteScriptDrawer(hang, "exec sleep 60");
  const std::string real = SetMetafileDrawerPath(hang);
  std::atomic<bool> stop{true};
  EXPECT_EQ(DrawMetafileInChild(wmf.data(), wmf.size(), 0, kMetafileMaxSide, ImageUse::kThumbnail, &stop).outcome,
            MetafileOutcome::kStopped);
  SetMetafileDrawerPath(real);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

namespace {

// A drawer started as the imaging kit starts it, waiting for its input; a descriptor of this
// process past 1024 is left open across the start.
struct WaitingDrawer {
  pid_t pid = -1;
  int input = -1;  // its standard input
  explicit WaitingDrawer(const std::vector<std::string>& argv) {
    int in[2];
    if (pipe(in) != 0) return;
    const int leaked = fcntl(in[0], F_DUPFD, 1500);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    if (leaked >= 0) close(leaked);
    input = in[1];
  }
  // Its input ends; its exit status.
  int End() {
    if (input >= 0) close(input);
    input = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~WaitingDrawer() { End(); }
  std::string Read(const std::string& name) const {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

// The value of a "Name:\tvalue" line of /proc/<pid>/status ("" when absent).
std::string StatusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(name + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  return {};
}

}  // namespace

// The real drawer limits and confines itself before it reads: seen in its /proc entry while it
// waits for input. Started by root it runs as another user.
TEST(Metafiles, TheDrawerRunsLimitedAndConfined) {
  const std::string drawer = MetafileDrawerPath();
  ASSERT_EQ(access(drawer.c_str(), X_OK), 0) << drawer << " is not beside the test program";
  WaitingDrawer child({drawer, "0", "64", "3"});
  ASSERT_GT(child.pid, 0);
  std::string status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The filter is the last thing it sets before it reads.
  while (StatusField(status, "Seccomp") != "2" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = child.Read("status");
  }
  const std::string limits = child.Read("limits");
  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd"))
    descriptors.push_back(entry.path().filename().string());
  std::sort(descriptors.begin(), descriptors.end());
  const int exit = child.End();

  EXPECT_EQ(StatusField(status, "Seccomp"), "2") << status;
  EXPECT_EQ(StatusField(status, "NoNewPrivs"), "1") << status;
  for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
    EXPECT_EQ(StatusField(status, set), "0000000000000000") << set;
  if (geteuid() == 0) {
    EXPECT_EQ(StatusField(status, "CapBnd"), "0000000000000000");
    for (const char* ids : {"Uid", "Gid"}) {
      std::istringstream values(StatusField(status, ids));
      int count = 0;
      for (long id; values >> id; ++count) EXPECT_NE(id, 0) << ids << ": " << StatusField(status, ids);
      EXPECT_EQ(count, 4) << status;
    }
    EXPECT_EQ(StatusField(status, "Groups"), "");
  }
  // Its input, its output and its standard error; nothing of this process.
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(LimitOf(limits, "Max file size"), "0") << limits;
  EXPECT_EQ(LimitOf(limits, "Max core file size"), "0") << limits;
  EXPECT_EQ(LimitOf(limits, "Max cpu time"), "3") << limits;
  EXPECT_EQ(LimitOf(limits, "Max address space"), std::to_string(kMetafileAddressSpace)) << limits;
  EXPECT_EQ(LimitOf(limits, "Max open files"), "32") << limits;
  // Its input ended without a metafile: no picture.
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == kMetafileExitUndrawable) << exit;
  // Arguments it cannot take: nothing drawn, no confinement tried.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{drawer, "0", "64"}, {drawer, "0", "64", "0"}, {drawer, "0", "64", "9999"},
        {drawer, "0", "64x", "3"}}) {
    WaitingDrawer refused(argv);
    const int code = refused.End();
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == kMetafileExitSetup) << argv[2] << " " << argv.size();
  }
}

// The tests' build of the drawer tries, once confined, what code that took it over would: each
// forbidden call ends it (SIGSYS) before the kernel acts on it. Reading a file (fonts) still works,
// and a disk opened for reading is refused by the user it became.
TEST(Metafiles, TheConfinedDrawerIsEndedAtEveryForbiddenCall) {
  const std::string drawer = UNEARTH_METAFILE_FORBIDDEN_CALLS_DRAWER;
  ScratchFolder folder;
  // Anyone may write in the folder: only the filter stops the drawer there.
  std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
  const std::string disk = (folder.Path() / "disk.img").string();
  std::ofstream(disk) << std::string(1 << 20, 'D');
  std::filesystem::permissions(disk, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string device = disk;  // a loop device over it where this test may make one
  if (geteuid() == 0) {
    const std::string loop = RunShellLine("losetup -f --show " + ShellQuote(disk) + " 2>/dev/null");
    if (!loop.empty()) device = loop;
  }
  const std::string written = (folder.Path() / "written").string();
  struct Case {
    std::string call, path;
    int signal;    // SIGSYS: ended by the filter; 0: it returned
    int code = 0;  // what it answered when it returned
  };
  std::vector<Case> cases = {
      {"write-file", written, SIGSYS},
      {"write-device", device, SIGSYS},
      {"socket", "", SIGSYS},
      {"device-control", "", SIGSYS},
      {"new-process", "", SIGSYS},
      {"read-file", drawer, 0, kForbiddenCallDone},
  };
  if (geteuid() == 0 && device != disk) cases.push_back({"read-device", device, 0, kForbiddenCallRefused});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + c.path);
    std::vector<std::string> argv = {drawer, "0", "64", "3", c.call};
    if (!c.path.empty()) argv.push_back(c.path);
    WaitingDrawer child(argv);
    const int status = child.End();
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
    }
  }
  if (device != disk) RunShellCommand("losetup -d " + device + " 2>/dev/null");
  EXPECT_FALSE(std::filesystem::exists(written));
  std::ifstream in(disk);
  const std::string after(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(after, std::string(1 << 20, 'D'));
}

// A solid brush fills at its colour whatever the background mode (which touches only hatches and
// text); the EMF of the same drawing agrees. Placeable WMFs are drawn in their frame, plain ones to
// what they draw (the rectangle at the top left, the ellipse at the right).
TEST(Metafiles, WmfFillsAreDrawnAtTheirBrushColours) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool framed;
  };
  const Case cases[] = {
      {"placeable, transparent background", mf::Wmf(true, mf::Background::kTransparent), true},
      {"placeable, opaque background", mf::Wmf(true, mf::Background::kOpaque), true},
      {"plain, transparent background", mf::Wmf(false, mf::Background::kTransparent), false},
      {"plain, opaque background", mf::Wmf(false, mf::Background::kOpaque), false},
      {"EMF", mf::Emf(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage image;
    const ImageResult r = DecodeImage(c.bytes.data(), c.bytes.size(), kImageMetafile, ImageLimits(), image);
    ASSERT_TRUE(r.ok()) << r.why;
    auto at = [&](uint32_t x, uint32_t y) {
      const uint8_t* p = &image.rgba[(size_t{y} * image.width + x) * 4];
      return Rgb{p[0], p[1], p[2]};
    };
    const Rgb rect = c.framed ? PixelAt(image, 50, 35) : at(4, 4);
    const Rgb ellipse = c.framed ? PixelAt(image, 150, 35) : at(image.width * 4 / 5, image.height / 4);
    EXPECT_TRUE(Near(rect, kRedPixel, 3)) << rect.r << "," << rect.g << "," << rect.b;
    EXPECT_TRUE(Near(ellipse, kBluePixel, 3)) << ellipse.r << "," << ellipse.g << "," << ellipse.b;
  }
}

// Every colour a WMF gives is drawn as it stands, not as the nearest named colour (these four lie
// 10 to 40 off theirs: green, chocolate, black, dodgerblue): fills, outlines and text, placeable
// and plain, in previews and thumbnails, as the EMF of the same drawing shows them. Counted over
// the whole picture, so a plain WMF's own extent does not matter.
TEST(Metafiles, WmfColoursAreTheMetafilesOwn) {
  const Rgb green{0, 160, 0}, orange{240, 130, 30}, ink{10, 20, 30}, sky{0, 128, 255};
  auto ref = [](Rgb c) { return mf::ColorRef(uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)); };
  struct Drawing {
    Rgb rectangle, ellipse, text, pen;
  };
  const Drawing drawings[] = {{green, orange, ink, sky}, {ink, sky, green, orange}};
  for (const Drawing& d : drawings) {
    const mf::Colours colours{ref(d.rectangle), ref(d.ellipse), ref(d.text), ref(d.pen)};
    struct Case {
      const char* name;
      std::vector<uint8_t> bytes;
      uint32_t type;
    };
    const Case cases[] = {
        {"placeable WMF", mf::Wmf(true, mf::Background::kTransparent, colours), kTypeWmf},
        {"plain WMF", mf::Wmf(false, mf::Background::kOpaque, colours), kTypeWmf},
        {"EMF", mf::Emf(mf::EmfPlus::kNone, colours), kTypeEmf},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + " filled " + std::to_string(d.rectangle.r) + "," +
                               std::to_string(d.rectangle.g) + "," + std::to_string(d.rectangle.b);
      SCOPED_TRACE(what);
      DecodedImage image;
      const ImageResult r = DecodeImage(c.bytes.data(), c.bytes.size(), kImageMetafile, ImageLimits(), image);
      ASSERT_TRUE(r.ok()) << r.why;
      auto count = [&](Rgb want) {
        int n = 0;
        for (size_t i = 0; i + 3 < image.rgba.size(); i += 4)
          n += Near({image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]}, want, 3);
        return n;
      };
      EXPECT_GT(count(d.rectangle), 2000) << "rectangle";
      EXPECT_GT(count(d.ellipse), 1500) << "ellipse";
      EXPECT_GT(count(d.text), 20) << "text";
      // (The EMF converter draws the outline thinner than the pen; the fills and text agree.)
      if (c.type == kTypeWmf) {
        EXPECT_GT(count(d.pen), 1000) << "outline";
      }

      // The thumbnail of a framed drawing, its shapes where the frame puts them.
      if (c.bytes[0] != 0xD7 && c.type == kTypeWmf) continue;
      PreviewRequest request;
      request.type = c.type;
      request.size = c.bytes.size();
      const SharedPacket packet = MakeThumbnailPacket(request, c.bytes.data());
      ASSERT_TRUE(packet);
      DecodedImage thumb;
      ASSERT_TRUE(DecodeImage(packet->Data(), packet->DataLength(), kImageJpeg, ImageLimits(), thumb).ok());
      const Rgb rect = PixelAt(thumb, 50, 35), ellipse = PixelAt(thumb, 150, 35);
      EXPECT_TRUE(Near(rect, d.rectangle, 8)) << "thumbnail " << rect.r << "," << rect.g << "," << rect.b;
      EXPECT_TRUE(Near(ellipse, d.ellipse, 8)) << "thumbnail " << ellipse.r << "," << ellipse.g << "," << ellipse.b;
    }
  }
}

// A thumbnail's drawing may take the installed bound; a preview's, several times that. A drawing
// that outlives its time is too complex to draw in time, not damaged, and its drawer is killed.
TEST(Metafiles, APreviewMayTakeSeveralTimesAThumbnailsTime) {
  EXPECT_EQ(MetafileTimeLimit(ImageUse::kThumbnail), kMetafileWallBound);
  EXPECT_EQ(MetafileTimeLimit(ImageUse::kPreview), kMetafileWallBound * kMetafilePreviewTimeFactor);
  EXPECT_EQ(MetafileCpuSeconds(kMetafileWallBound), 4u);
  EXPECT_EQ(MetafileCpuSeconds(std::chrono::milliseconds(300)), 1u);
  ScratchFolder folder;
  // Twice a thumbnail's time, well within a preview's.
  const std::string slow = (folder.Path() / "slow").string();
  mf::WriteScriptDrawer(slow, "cat >/dev/null; sleep 0.6; printf '" + mf::PrintfHeader(1, 1) + "'; head -c 4 /dev/zero");
  const auto bound = SetMetafileWallBound(std::chrono::milliseconds(300));
  const std::string real = SetMetafileDrawerPath(slow);
  const std::vector<uint8_t> wmf = mf::Wmf();
  for (ImageUse use : {ImageUse::kThumbnail, ImageUse::kPreview}) {
    SCOPED_TRACE(use == ImageUse::kPreview ? "preview" : "thumbnail");
    ImageLimits limits;
    limits.use = use;
    DecodedImage image;
    const ImageResult r = DecodeImage(wmf.data(), wmf.size(), kImageMetafile, limits, image);
    if (use == ImageUse::kThumbnail) {
      EXPECT_EQ(r.status, kImageTooSlow);
      EXPECT_STREQ(r.why, "too complex to draw in time");
      EXPECT_TRUE(image.rgba.empty());
    } else {
      EXPECT_TRUE(r.ok()) << r.why;
      EXPECT_EQ(image.width, 1u);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
  SetMetafileDrawerPath(real);
  SetMetafileWallBound(bound);
}

// Mutated metafiles through the drawer, in four rounds on two threads each (a round is a test of
// its own, so the rounds may run side by side): each gives a well-formed picture or none, the
// drawer's faults stay in the drawer, and every child is reaped. A round draws 100 mutants in the
// test suite and 500 by hand (UNEARTH_FUZZ_SECONDS, tests/support/FuzzLength.h).
class MutatedMetafiles : public ::testing::TestWithParam<int> {};

TEST_P(MutatedMetafiles, NeverHarmTheProgram) {
  const std::vector<std::vector<uint8_t>> seeds = {mf::Wmf(true), mf::Wmf(false), mf::Emf(),
                                                   mf::Emf(mf::EmfPlus::kDual)};
  constexpr int kThreads = 2;
  const FuzzLength length(50, 250);
  std::atomic<int> mutants{0};
  std::mutex mutex;
  std::map<MetafileOutcome, int> outcomes;
  std::map<int, int> signals;
  std::atomic<int> malformed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(1234 + 16 * GetParam() + t));
      for (uint64_t i = 0; length.More(i); ++i) {
        ++mutants;
        std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && bytes.size() > 48; ++e) {
          // Keep the leading key (WMF) or record type and signature (EMF) most of the time, so
          // the mutants reach the libraries.
          const size_t from = random() % 10 ? 8 : 0;
          size_t at = from + random() % (bytes.size() - from);
          if (bytes[0] == 1 && at >= 40 && at < 44 && random() % 10) at += 4;
          switch (random() % 5) {
            case 0: bytes[at] = static_cast<uint8_t>(random()); break;
            case 1: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            case 2:  // an extreme 16- or 32-bit value
              for (size_t k = 0; k < (random() % 2 ? 2u : 4u) && at + k < bytes.size(); ++k)
                bytes[at + k] = random() % 2 ? 0xFF : (k + 1 == 2 ? 0x7F : 0x00);
              break;
            case 3: bytes.resize(std::max<size_t>(at, 1)); break;
            default: {  // a copied run of bytes
              const size_t length = std::min<size_t>(1 + random() % 64, bytes.size() - at);
              const size_t to = from + random() % (bytes.size() - from);
              std::vector<uint8_t> run(bytes.begin() + static_cast<ptrdiff_t>(at),
                                       bytes.begin() + static_cast<ptrdiff_t>(at + length));
              bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(to), run.begin(), run.end());
            }
          }
        }
        const MetafileDrawing drawing = DrawMetafileInChild(bytes.data(), bytes.size(), kThumbnailBox, kMetafileMaxSide);
        if (drawing.outcome == MetafileOutcome::kDrawn &&
            (drawing.image.width == 0 || drawing.image.height == 0 || drawing.image.width > kThumbnailBox ||
             drawing.image.height > kThumbnailBox ||
             drawing.image.rgba.size() != size_t{drawing.image.width} * drawing.image.height * 4)) {
          ++malformed;
        }
        std::lock_guard lock(mutex);
        ++outcomes[drawing.outcome];
        if (drawing.outcome == MetafileOutcome::kCrashed) ++signals[drawing.signal];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(malformed.load(), 0);
  EXPECT_EQ(outcomes[MetafileOutcome::kNotStarted], 0);
  EXPECT_EQ(outcomes[MetafileOutcome::kNotConfined], 0);
  EXPECT_EQ(outcomes[MetafileOutcome::kBadAnswer], 0);
  EXPECT_GT(outcomes[MetafileOutcome::kDrawn], 0);
  EXPECT_GT(outcomes[MetafileOutcome::kRefused], 0);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  std::string crashes;
  for (const auto& [signal, count] : signals) crashes += " signal " + std::to_string(signal) + ": " + std::to_string(count);
  std::printf("round %d, %d mutated metafiles: %d drawn, %d refused, %d crashed (%s), %d timed out\n", GetParam(),
              mutants.load(), outcomes[MetafileOutcome::kDrawn], outcomes[MetafileOutcome::kRefused],
              outcomes[MetafileOutcome::kCrashed], crashes.empty() ? " none" : crashes.c_str(),
              outcomes[MetafileOutcome::kTimedOut]);
}

INSTANTIATE_TEST_SUITE_P(Rounds, MutatedMetafiles, ::testing::Range(0, 4));
