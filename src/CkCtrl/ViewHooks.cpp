/*
 * Keeps the process-wide table of hooks the views call, filled with defaults on first use, plus
 * the helpers the views share for messages, context-menu entries, recovering and renaming.
 * OpenFoundFileOrTell, the default quick open, reads the record's name under the store's read
 * lock, then runs QuickOpenFile while capturing the messages it raises. On failure it folds those
 * messages into one text through the message hook.
 */
#include "CkCtrl/ViewHooks.h"

#include <QMenu>
#include <QString>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Dialogs/FileFilterDlg.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Skin/SkinDraw.h"
#include "Platform/UiBridge.h"
#include "Recover/QuickOpen.h"
#include "Recover/RecoverJobs.h"

namespace {

ViewHooks MakeDefaults() {
  ViewHooks h;
  h.saveCurrFile = [](FoundFileStore& store, uint32_t a, uint32_t id, QWidget* parent) {
    SaveCurrFile(store, a, id, parent);
  };
  h.quickOpenFile = [](FoundFileStore& store, uint32_t a, uint32_t id, QWidget* parent) {
    return OpenFoundFileOrTell(store, a, id, parent);
  };
  // By default a preview request does nothing.
  h.showFilePreview = [](uint32_t, uint32_t) {};
  // The rename dialog starts with the current name and takes only names the recovery writes
  // as they stand.
  h.renameDialog = [](QWidget* parent, const std::u16string& name, std::u16string& newName) {
    return RunRenameDialog(parent, name, newName);
  };
  h.showMessage = [](const std::u16string&, const std::u16string& text) { ShowMessage(text); };
  return h;
}

}  // namespace

ViewHooks& TheViewHooks() {
  // Built once, on the first call, as a function-local static.
  static ViewHooks hooks = MakeDefaults();
  return hooks;
}

uint32_t OpenFoundFileOrTell(FoundFileStore& store, uint32_t a, uint32_t id, QWidget* parent) {
  std::u16string name;
  {
    // The lock is released at the end of this block, before QuickOpenFile runs. The name stays
    // empty when the node does not resolve.
    StoreReadLock lock(store.StoreLock);
    if (const FileRecord* r = ResolveNode(store, a, id)) name = RecordName(*r);
  }
  std::u16string copy;
  std::vector<std::u16string> said;
  uint32_t opened = 0;
  {
    // Only messages raised during the quick open are captured, and their texts are taken before
    // the capture ends.
    MessageCapture capture;
    opened = QuickOpenFile(store, a, id, parent, &copy);
    said = capture.Texts();
  }
  if (opened != 0) {
    // On success the captured messages are still shown, one by one.
    for (const std::u16string& text : said) ShowMessage(text);
    return opened;
  }
  std::u16string why;
  // The reasons are joined with single spaces: "A" and "B" become "A B".
  for (const std::u16string& text : said) why += (why.empty() ? u"" : u" ") + text;
  // When nothing was said, an empty copy path means the copy was not made; otherwise the message
  // names the copy that no program opened.
  if (why.empty()) why = copy.empty() ? GetLangText(u"OpenNoCopy") : FormatText(GetLangText(u"OpenNoOpener"), {FormatArg(copy)});
  ShowViewMessageText(u"OpenFileFailed", FormatText(GetLangText(u"OpenFoundFileFailed"), {FormatArg(name), FormatArg(why)}));
  return 0;
}

void ShowViewMessage(const char16_t* key) { ShowViewMessageText(key, GetLangText(key)); }

void ShowViewMessageText(const char16_t* key, const std::u16string& text) {
  // With no message hook set, the message is dropped.
  if (TheViewHooks().showMessage) TheViewHooks().showMessage(key, text);
}

void AddMenuCommand(QMenu& menu, int command, const char16_t* key, unsigned bitmap,
                    const std::function<void(int command)>& run) {
  QAction* action = menu.addAction(QString::fromStdU16String(GetLangText(key)));
  CBitmapDC picture;
  // The icon is added only when the bitmap loads; the entry is added either way.
  if (picture.LoadFromResource(bitmap)) action->setIcon(QIcon(QPixmap::fromImage(picture.Image())));
  action->setData(command);
  // The menu is the context, so the connection ends with the menu. run is copied into the lambda,
  // so the caller's function need not outlive the call.
  QObject::connect(action, &QAction::triggered, &menu, [run, command] { run(command); });
}

void RecoverCommand(FoundFileStore& store, uint32_t a, uint32_t id, bool present, QWidget* parent) {
  if (present)
    TheViewHooks().saveCurrFile(store, a, id, parent);
  else
    ShowViewMessage(u"RightClickToRecover");
}

void RenameCommand(FoundFileStore& store, uint32_t a, uint32_t id, const std::u16string& name, QWidget* parent) {
  std::u16string newName;
  if (!TheViewHooks().renameDialog(parent, name, newName)) return;
  // The rename's result picks the message key.
  ShowViewMessage(RenameRecordNotify(store, a, id, newName) ? u"RenameOK" : u"RenameFailed");
}
