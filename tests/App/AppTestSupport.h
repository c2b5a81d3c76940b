// What the application's tests share: the one QApplication, a bridge that records message boxes
// instead of showing them, and temporary data folders.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/OnlineNotice.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "Platform/Qt/QtUiBridge.h"
#include "support/WholeFile.h"

inline QApplication& AppTestQApp() {
  static QApplication* app = [] {
    static int argc = 1;
    static char name[] = "test_App";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Message boxes are recorded (and written to stderr, so death tests can match them) and
// answered with the first button.
class RecordingBridge : public QtUiBridge {
 public:
  std::vector<std::u16string> Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string&, const std::u16string&) override {
    std::fprintf(stderr, "message box: %s\n", Utf16ToUtf8(text).c_str());
    std::lock_guard lock(mutex_);
    shown_.push_back(text);
    return 1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> shown_;
};

// The built installation (Base.dat and Recovery.dat lie beside the test program).
inline void LoadBuiltConfiguration() {
  ResetConfigStore();
  SetConfigFolder(u"");
  std::u16string error;
  ASSERT_TRUE(InitSoftCfg(error)) << Utf16ToUtf8(error);
}

class AppTempFolder {
 public:
  AppTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "unearth-app-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~AppTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The data folder points into a temporary folder for the life of the object.
class ScopedDataFolder {
 public:
  ScopedDataFolder() { SetDataFolder(Utf8ToUtf16(folder_.Path().string())); }
  ~ScopedDataFolder() { SetDataFolder(u""); }
  std::filesystem::path Path() const { return folder_.Path(); }

 private:
  AppTempFolder folder_;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  return SlurpFile<std::string>(path);
}

inline std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A data folder that a death test's parent and its child share: the threadsafe death-test style
// runs the test again in the child, which finds the parent's folder in the environment and
// leaves it for the parent to read and remove.
class SharedDataFolder {
 public:
  explicit SharedDataFolder(const std::string& tag) : variable_("UNEARTH_TEST_SHARED_DATA_" + tag) {
    if (const char* inherited = std::getenv(variable_.c_str())) {
      path_ = inherited;
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "unearth-app-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) std::abort();
      path_ = pattern;
      owned_ = true;
      setenv(variable_.c_str(), pattern.c_str(), 1);
    }
    SetDataFolder(Utf8ToUtf16(path_.string()));
  }
  ~SharedDataFolder() {
    SetDataFolder(u"");
    if (!owned_) return;
    unsetenv(variable_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::string variable_;
  std::filesystem::path path_;
  bool owned_ = false;
};

// What a whole run of the program in this process is set up with: the machine it lists, reports
// to a sink on this machine, no wait before the online notice, the configuration read afresh and
// the save offer at a scan's end answered at once. EndWholeRunSettings puts the defaults back.
inline void BeginWholeRunSettings(const DeviceSources& machine, uint16_t reportPort) {
  using namespace std::chrono_literals;
  SetDeviceSources(machine);
  SetReportPort(reportPort);
  SetNoticeRetryDelay(0ms);
  ResetOnlineNotice();
  ResetConfigStore();
  SetConfigFolder(u"");
  SetSaveOfferAnswerForTest([] {});
  ClearAppExitingForTest();  // an earlier run of this process ended with a quit
}

inline void EndWholeRunSettings() {
  using namespace std::chrono_literals;
  SetSaveOfferAnswerForTest(nullptr);
  SetDeviceSources(DeviceSources{});
  SetReportPort(0);
  SetNoticeRetryDelay(1000ms);
  ResetOnlineNotice();
  ResetConfigStore();
}

// Calls `drive` on the GUI thread once no progress dialog runs. The start page enumerates the
// devices behind a modal progress dialog, which a user cannot click past; a test that drove the
// window from inside that dialog's event loop would stack its own waits above the dialog, and
// the enumeration could not return until they ended.
inline void DriveWhenNoProgressDialog(QObject* context, std::function<void()> drive) {
  QTimer::singleShot(0, context, [context, drive = std::move(drive)]() mutable {
    if (ActiveProgressJobStamp() != 0 || QApplication::activeModalWidget() != nullptr) {
      QTimer::singleShot(20, context, [context, drive = std::move(drive)]() mutable {
        DriveWhenNoProgressDialog(context, std::move(drive));
      });
      return;
    }
    drive();
  });
}
