// The bridge of the running application: handlers and message boxes run on the Qt GUI thread.
#pragma once

#include "Platform/UiBridge.h"

class QtUiBridge : public UiBridge {
 public:
  // What shows the message box on the GUI thread: the application installs the system's
  // message dialog. Without one the text goes to stderr and the answer is 0.
  using MessageBoxRunner = uint32_t (*)(const std::u16string& text, const std::u16string& first,
                                        const std::u16string& second);
  void SetMessageBoxRunner(MessageBoxRunner runner) { runner_ = runner; }

  bool IsUiThread() const override;

 protected:
  void Enqueue(std::function<void()> fn) override;
  void ServeUntil(const std::function<bool()>& stop) override;
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first,
                              const std::u16string& second) override;

 private:
  MessageBoxRunner runner_ = nullptr;
};
