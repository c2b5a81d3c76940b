// What the recovery and saved-scan dialog tests put in place of the desktop: a message bridge
// that records every message box and answers from a script, a launcher that records what would
// have been started, and a folder picker that answers a set path.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Base/Paths.h"
#include "Platform/Qt/QtUiBridge.h"

// Installed for the life of the object. Two-button boxes answer the scripted values in turn, then
// 0; one-button boxes answer 0.
class ScriptedBridge : public QtUiBridge {
 public:
  ScriptedBridge() { InstallUiBridge(this); }
  ~ScriptedBridge() override {
    Close();
    InstallUiBridge(nullptr);
  }
  void Answer(std::initializer_list<uint32_t> answers) { answers_.insert(answers_.end(), answers); }
  // The texts shown, in order.
  std::vector<std::u16string> texts;
  // The button texts of each box (empty first text: the one-button form).
  std::vector<std::pair<std::u16string, std::u16string>> buttons;

 protected:
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override {
    texts.push_back(text);
    buttons.emplace_back(first, second);
    if (first.empty() || answers_.empty()) return 0;
    const uint32_t answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

 private:
  std::deque<uint32_t> answers_;
};

// Records the argument vectors instead of starting programs, for the life of the object.
class RecordingLauncher {
 public:
  RecordingLauncher() {
    Started().clear();
    SetProgramLauncher([](const std::vector<std::string>& argv) {
      Started().push_back(argv);
      return true;
    });
  }
  ~RecordingLauncher() { SetProgramLauncher(nullptr); }
  static std::vector<std::vector<std::string>>& Started() {
    static std::vector<std::vector<std::string>> started;
    return started;
  }
};

// The folder picker answers `Path()` (nothing chosen while it is empty), for the life of the object.
class ScriptedFolderPicker {
 public:
  explicit ScriptedFolderPicker(std::u16string path) {
    Path() = std::move(path);
    SetFolderPicker([](std::u16string_view, std::u16string& out) {
      if (Path().empty()) return false;
      out = Path();
      return true;
    });
  }
  ~ScriptedFolderPicker() { SetFolderPicker(nullptr); }
  static std::u16string& Path() {
    static std::u16string path;
    return path;
  }
};
