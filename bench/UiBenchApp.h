// The set-up the benchmarks of windows share: offscreen unless the environment names a platform,
// the skinned application with the build's configuration package, the type names, the Qt bridge
// installed for the run and the views' message boxes answered silently.
#pragma once

#include <QByteArray>

#include "CkCtrl/ViewHooks.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Skin/SkinTestApp.h"

class UiBenchApp {
 public:
  UiBenchApp() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    SkinTestApp();
    InitTypeNames();
    InstallUiBridge(&bridge_);
    TheViewHooks().showMessage = [](const std::u16string&, const std::u16string&) {};
  }
  ~UiBenchApp() {
    bridge_.Close();
    InstallUiBridge(nullptr);
  }
  UiBenchApp(const UiBenchApp&) = delete;
  UiBenchApp& operator=(const UiBenchApp&) = delete;

 private:
  QtUiBridge bridge_;  // message boxes without a runner answer 0 and print their text
};
