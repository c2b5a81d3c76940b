// Screenshots of windows under a real X server compared with golden pictures: the shot of a
// window's place on the screen, and the comparison that tolerates small anti-aliasing changes.
// UNEARTH_UPDATE_GOLDENS=1 rewrites the goldens instead (scripts/update-goldens). Every shot is
// also checked for readable texts (ReadableTexts.h); the suites run again at 150 % scale
// (QT_SCALE_FACTOR=1.5), where only that check runs, since the goldens are pictures at 100 %.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "ReadableTexts.h"

constexpr int kGoldenChannelTolerance = 8;
constexpr double kGoldenPixelShareTolerance = 0.002;

// The screen's pixels where the window (or a control inside one) lies: masked-out corners show
// the root window.
inline QRect ScreenRectOf(const QWidget* window) {
  return window->isWindow() ? window->frameGeometry() : QRect(window->mapToGlobal(QPoint(0, 0)), window->size());
}

inline QImage GrabScreen(QWidget* window) {
  QTest::qWait(300);
  QCoreApplication::processEvents();
  const QRect r = ScreenRectOf(window);
  return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether the suite runs at the scale of its goldens (100 %).
inline bool AtGoldenScale() { return qFuzzyCompare(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0); }

// Compares with the golden tests/<folder>/golden/<name>.png; on a mismatch writes the shot and a
// difference picture under <folder>-shots in the working folder.
inline void ExpectMatchesGoldenIn(const QImage& shot, const QString& name, const QString& folder) {
  const QString goldenPath = QStringLiteral(UNEARTH_SOURCE_DIR "/tests/%1/golden/%2.png").arg(folder, name);
  const QString shotDir = QDir::current().absoluteFilePath(folder.toLower() + QStringLiteral("-shots"));
  if (qEnvironmentVariableIntValue("UNEARTH_UPDATE_GOLDENS") == 1) {
    ASSERT_TRUE(shot.save(goldenPath)) << goldenPath.toStdString();
    return;
  }
  const QImage golden = QImage(goldenPath).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(golden.isNull()) << "missing golden " << goldenPath.toStdString();
  QImage diff(shot.size(), QImage::Format_RGB32);
  diff.fill(Qt::black);
  qint64 differing = 0;
  const bool sameSize = golden.size() == shot.size();
  if (sameSize) {
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QRgb a = shot.pixel(x, y), b = golden.pixel(x, y);
        if (std::abs(qRed(a) - qRed(b)) > kGoldenChannelTolerance || std::abs(qGreen(a) - qGreen(b)) > kGoldenChannelTolerance ||
            std::abs(qBlue(a) - qBlue(b)) > kGoldenChannelTolerance) {
          ++differing;
          diff.setPixel(x, y, qRgb(255, 0, 0));
        }
      }
  }
  const qint64 allowed = static_cast<qint64>(kGoldenPixelShareTolerance * shot.width() * shot.height());
  if (sameSize && differing <= allowed) return;
  QDir().mkpath(shotDir);
  shot.save(shotDir + QStringLiteral("/%1.png").arg(name));
  diff.save(shotDir + QStringLiteral("/%1-diff.png").arg(name));
  ADD_FAILURE() << name.toStdString() << ": " << (sameSize ? std::to_string(differing) + " pixels differ" : std::string("size differs"))
                << "; shot and diff in " << shotDir.toStdString();
}

// Beside the goldens, UNEARTH_UPDATE_GOLDENS=1 writes the README's screenshots: docs/<name>.png,
// packed as tightly as PNG allows.
inline void WriteDocScreenshot(const QImage& shot, const QString& name) {
  if (qEnvironmentVariableIntValue("UNEARTH_UPDATE_GOLDENS") != 1 || !AtGoldenScale()) return;
  QDir().mkpath(QStringLiteral(UNEARTH_SOURCE_DIR "/docs"));
  const QString path = QStringLiteral(UNEARTH_SOURCE_DIR "/docs/%1.png").arg(name);
  ASSERT_TRUE(shot.convertToFormat(QImage::Format_RGB888).save(path, "PNG", 0)) << path.toStdString();
}

// The shot of `window` (a window or a control), its texts checked for readability and, at 100 %,
// compared with its golden.
// UNEARTH_SHOTS_DIR=<folder> keeps every shot there as <name>@<scale>.png, to be looked at.
inline QImage ExpectScreenIn(QWidget* window, const QString& name, const QString& folder) {
  const QImage shot = GrabScreen(window);
  const QString keep = qEnvironmentVariable("UNEARTH_SHOTS_DIR");
  if (!keep.isEmpty()) {
    QDir().mkpath(keep);
    shot.save(QStringLiteral("%1/%2@%3.png").arg(keep, name).arg(shot.devicePixelRatio()));
  }
  ExpectReadableTexts(window, shot, ScreenRectOf(window).topLeft(), name);
  if (AtGoldenScale()) ExpectMatchesGoldenIn(shot, name, folder);
  return shot;
}
