// The video window drawing a found clip under a real display with OpenGL (Xvfb): the red second
// and the blue second of clip.mp4 where an exact seek puts them. Skips where there is no OpenGL.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QWidget>

#include "Player/Core/MediaTestSupport.h"
#include "Player/MpvPlayerKernel.h"
#include "Player/PlayerPlugin.h"
#include "Player/VideoWndUI.h"
#include "Skin/SkinTestApp.h"
#include "support/Waits.h"

namespace {

// Runs the event loop until done() holds or maxMs pass.
template <class Done>
bool WaitUntil(Done done, int maxMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > maxMs) return false;
    QTest::qWait(10);
  }
  return true;
}

bool Near(QRgb pixel, int r, int g, int b) {
  return std::abs(qRed(pixel) - r) <= 12 && std::abs(qGreen(pixel) - g) <= 12 && std::abs(qBlue(pixel) - b) <= 12;
}

}  // namespace

TEST(PlayerScreens, ClipShowsRedAtHalfASecondAndBlueAtOneAndAHalf) {
  SkinTestApp();
  if (!CVideoWndUI::PlaybackAvailable()) GTEST_SKIP() << "no OpenGL on this display";
  struct MpvLibrary {  // the player library the application's start-up installs
    PlayerLibraryLoader before = SetPlayerLibraryLoader(&LoadMpvPlayerLibrary);
    ~MpvLibrary() { SetPlayerLibraryLoader(before); }
  } mpv;
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  QWidget pane;
  pane.resize(320, 240);
  CVideoWndUI video(&pane);
  video.MoveTo(0, 0, 320, 240);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane, kHangBoundMs));
  ASSERT_TRUE(video.OpenMedia(FatMedia(f.Path("clipfrag.img"), "clip.mp4", f.Path("clip.mp4"))));
  ASSERT_TRUE(WaitUntil([&] { return video.Duration() > 0; }, kHangBoundMs));
  EXPECT_GE(video.Duration(), 1990);
  PlayerKernel* player = video.Player();
  ASSERT_NE(player, nullptr);
  player->Pause();
  struct Frame {
    double ms;
    int r, g, b;
  };
  for (const Frame& frame : {Frame{500, 254, 0, 0}, Frame{1500, 0, 0, 255}, Frame{500, 254, 0, 0}}) {
    SCOPED_TRACE(frame.ms);
    player->Seek(frame.ms);
    double at = -1;
    ASSERT_TRUE(WaitUntil([&] { return player->GetPosition(&at) && at >= frame.ms && at < frame.ms + 100; }, kHangBoundMs))
        << "position " << at;
    // The frame of the seek reaches the window after the position does.
    QImage picture;
    WaitUntil([&] {
      picture = video.grabFramebuffer();
      return picture.size() == QSize(320, 240) && Near(picture.pixel(160, 120), frame.r, frame.g, frame.b);
    }, kHangBoundMs);
    ASSERT_EQ(picture.size(), QSize(320, 240));
    for (const QPoint p : {QPoint(160, 120), QPoint(5, 5), QPoint(314, 234)}) {
      const QRgb pixel = picture.pixel(p);
      EXPECT_TRUE(Near(pixel, frame.r, frame.g, frame.b))
          << p.x() << "," << p.y() << ": " << qRed(pixel) << " " << qGreen(pixel) << " " << qBlue(pixel);
    }
  }
  video.ReleasePlayer();
  EXPECT_TRUE(ShutdownPlayerReaper(kHangBoundMs));
}
