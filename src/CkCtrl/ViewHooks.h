// The calls the found-file views and the device panel make into parts of the program that own the
// work: recovering, opening and previewing a found file, the rename dialog and the keyed messages.
// Each hook has a default that does the real thing where the program has it; tests replace them.
// (The lists ask the results page for its view style through their own signals.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QMenu;
class QWidget;
struct FoundFileStore;

struct ViewHooks {
  // Recovers (address, id) with everything below it. Default: SaveCurrFile.
  std::function<void(FoundFileStore& store, uint32_t a, uint32_t id, QWidget* parent)> saveCurrFile;
  // Opens a copy of the file; 0 when that failed, the user then told in one message which file
  // and why. Default: OpenFoundFileOrTell.
  std::function<uint32_t(FoundFileStore& store, uint32_t a, uint32_t id, QWidget* parent)> quickOpenFile;
  // Shows the preview window of the file. Default: nothing; the application's preview window
  // puts its own in while it exists (CreatePreviewDialog, DestroyPreviewDialog).
  std::function<void(uint32_t a, uint32_t id)> showFilePreview;
  // Asks the user for a new name; false when cancelled. Default: the rename dialog.
  std::function<bool(QWidget* parent, const std::u16string& name, std::u16string& newName)> renameDialog;
  // A message of the views by its language key (already formatted text in `text`). Default: the
  // system's message box with the text.
  std::function<void(const std::u16string& key, const std::u16string& text)> showMessage;
};

// The process-wide hooks (UI thread only).
ViewHooks& TheViewHooks();

// Quick open of (a, id) (QuickOpenFile); when it fails, one message through the message hook
// (key "OpenFileFailed") names the file and says why: what the quick open said (a scan that must
// end first, root without a user session, too many copies still open), that no program could open
// the copy (and where the copy is), or that the copy could not be made.
uint32_t OpenFoundFileOrTell(FoundFileStore& store, uint32_t a, uint32_t id, QWidget* parent);

// Shows the language text of the key through the message hook.
void ShowViewMessage(const char16_t* key);
void ShowViewMessageText(const char16_t* key, const std::u16string& text);

// Context menu commands shared by the views.
// Appends an entry with the language text of the key and the bitmap resource as its picture;
// choosing it calls run(command).
void AddMenuCommand(QMenu& menu, int command, const char16_t* key, unsigned bitmap,
                    const std::function<void(int command)>& run);
// "Recover" on (a, id): the recovery when the item is present, else the right-click message.
void RecoverCommand(FoundFileStore& store, uint32_t a, uint32_t id, bool present, QWidget* parent);
// "Rename" of the present item (a, id) named `name`: the rename dialog, then the rename and its
// message. The caller answers an absent item itself.
void RenameCommand(FoundFileStore& store, uint32_t a, uint32_t id, const std::u16string& name, QWidget* parent);
