// What the dialog tests share: the skinned application, edition values set for one test, and
// the modal dialog that a timer acts on while exec runs.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Base/ConfigStore.h"
#include "Skin/ScreenGoldens.h"
#include "Skin/SkinTestApp.h"
#include "support/Waits.h"

// Sets edition values of the running edition for the life of the object, then puts back the
// values they had (later tests of the program see the package's own).
class EditionValues {
 public:
  EditionValues& Set(const std::u16string& key, const std::u16string& value) {
    keys_.emplace_back(key, GetSoftCfg(key));
    Store(key, value);
    return *this;
  }
  ~EditionValues() {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) Store(it->first, it->second);
  }

 private:
  static void Store(const std::u16string& key, const std::u16string& value) {
    const std::u16string version = GetBaseCfg(u"Version");
    MatchCfgLine(version + u"-" + key + u":" + value, version, key + u":");
  }
  std::vector<std::pair<std::u16string, std::u16string>> keys_;  // key, value before
};

// Runs `act` on the first modal dialog that opens (polled every 20 ms, until the hang bound).
// wanted, when given, passes over other modal windows (a job's progress dialog) until one it
// takes opens.
inline void WhenModalOpens(std::function<void(QWidget*)> act, std::function<bool(QWidget*)> wanted = {}) {
  auto* timer = new QTimer(qApp);
  auto deadline = std::make_shared<int>(kHangBoundMs / 20);
  QObject::connect(timer, &QTimer::timeout, [timer, act, wanted, deadline] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && wanted && !wanted(modal)) modal = nullptr;
    if (modal == nullptr && --*deadline > 0) return;
    timer->stop();
    timer->deleteLater();
    if (modal != nullptr) act(modal);
  });
  timer->start(20);
}

// Shows the dialog at (40, 40) and compares the screen there with tests/Dialogs/golden/<name>.png.
inline void ExpectDialogGolden(QWidget* dialog, const char* name) {
  dialog->move(40, 40);
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, kHangBoundMs));
  ExpectScreenIn(dialog, QString::fromLatin1(name), QStringLiteral("Dialogs"));
}
