// The screenshot tests of the dialogs: a real X server (xvfb-run) or a skip, the pointer parked
// in a corner, and a window shown at a fixed place and compared with its golden picture in
// tests/Dialogs/golden.
#pragma once

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "DialogsTestSupport.h"
#include "Skin/ScreenGoldens.h"

class DialogsScreensFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server (xvfb-run)";
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
  }
  void Expect(QWidget* dialog, const char* name) {
    dialog->move(40, 40);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ExpectScreenIn(dialog, QString::fromLatin1(name), QStringLiteral("Dialogs"));
  }
};
