// The English interface walked as a person meets it: every page and dialog made and shown, every
// text of every control, list, tree, menu and progress line read back, and none may hold a Chinese
// (or Japanese or Korean) character. The keys that are made at run time (dialog templates, type
// descriptions and folders, mode descriptions, progress lines) must have an English text. The
// keys the sources name are checked by the language check of the configuration tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Carve/Scan/ScanPlan.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/FileFormatTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/ViewHooks.h"
#include "Dialogs/AboutDlg.h"
#include "Dialogs/BitMenuDlg.h"
#include "Dialogs/DeepScanSetDlg.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrDlg.h"
#include "Dialogs/FdrexDlg.h"
#include "Dialogs/FileFilterDlg.h"
#include "Dialogs/MainMenuDlg.h"
#include "Dialogs/MainWindowPages.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/MessageDlg.h"
#include "Dialogs/PreviewDlg.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/QuorvexDlg.h"
#include "Dialogs/SaveParamDlg.h"
#include "Dialogs/ScanSaveDlg.h"
#include "Dialogs/SupporterDlg.h"
#include "Dialogs/Templates.h"
#include "DialogsTestSupport.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/RecordTestSupport.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/Qt/QtUiBridge.h"
#include "Recover/PreviewQueue.h"
#include "Skin/PicWnd.h"
#include "Skin/SkinDialog.h"
#include "Skin/SkinStatic.h"

namespace {

// Checks each UTF-16 unit against CJK radicals through unified ideographs (0x2E80–0x9FFF), Hangul
// syllables, compatibility ideographs and halfwidth/fullwidth forms. Fullwidth Latin letters and
// punctuation therefore count as hits too.
bool HasCjk(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF) ||
        (u >= 0xFF00 && u <= 0xFFEF))
      return true;
  }
  return false;
}

// What a person reads, with where it stands.
struct ShownText {
  QString where;
  QString text;
};

// Class name, plus "#objectName" when set, prefixed only by the nearest ancestor that has a name.
// For example, a QPushButton named "ok" inside a dialog named "d284" gives "d284/QPushButton#ok".
QString Describe(const QObject* object) {
  QString name = QString::fromLatin1(object->metaObject()->className());
  if (!object->objectName().isEmpty()) name += QLatin1Char('#') + object->objectName();
  for (const QObject* p = object->parent(); p != nullptr; p = p->parent())
    if (!p->objectName().isEmpty()) return p->objectName() + QLatin1Char('/') + name;
  return name;
}

// Walks the model depth first, taking the display and tooltip texts of every cell and recursing
// under column 0 of each row. `budget` is shared through the whole tree, so row walking stops once
// 5000 cells are read. The current row's columns still finish, which can take it below zero.
void AddModelTexts(const QAbstractItemModel* model, const QModelIndex& parent, const QString& where,
                   std::vector<ShownText>& out, int& budget) {
  for (int row = 0; row < model->rowCount(parent) && budget > 0; ++row) {
    for (int column = 0; column < model->columnCount(parent); ++column) {
      const QModelIndex index = model->index(row, column, parent);
      out.push_back({where, index.data(Qt::DisplayRole).toString()});
      out.push_back({where, index.data(Qt::ToolTipRole).toString()});
      --budget;
    }
    AddModelTexts(model, model->index(row, 0, parent), where, out, budget);
  }
}

// Takes the title, then each action's text and tooltip, descending into submenus under the same
// `where`.
void AddMenuTexts(const QMenu* menu, const QString& where, std::vector<ShownText>& out) {
  out.push_back({where, menu->title()});
  for (const QAction* action : menu->actions()) {
    out.push_back({where, action->text()});
    out.push_back({where, action->toolTip()});
    if (action->menu() != nullptr) AddMenuTexts(action->menu(), where, out);
  }
}

// Every text of the widget and of everything in it.
std::vector<ShownText> TextsOf(QWidget* root) {
  std::vector<ShownText> out;
  // findChildren searches all descendants. The root is put in front so its own title and texts are
  // checked too.
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  // The casts below are independent, so a widget of several matching kinds gives the texts of
  // each. Empty strings are pushed as well, and HasCjk passes them.
  for (QWidget* w : widgets) {
    const QString where = Describe(w);
    out.push_back({where, w->windowTitle()});
    out.push_back({where, w->toolTip()});
    out.push_back({where, w->accessibleName()});
    for (const QAction* action : w->actions()) out.push_back({where, action->text()});
    if (auto* dialog = qobject_cast<CSkinDialogEx*>(w)) out.push_back({where, dialog->Title()});
    if (auto* button = qobject_cast<QAbstractButton*>(w)) out.push_back({where, button->text()});
    if (auto* label = qobject_cast<QLabel*>(w)) out.push_back({where, label->text()});
    if (auto* label = qobject_cast<CTransparentStatic*>(w)) out.push_back({where, label->Text()});
    if (auto* group = qobject_cast<CSxGroupBox*>(w)) out.push_back({where, group->Caption()});
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      out.push_back({where, edit->text()});
      out.push_back({where, edit->placeholderText()});
    }
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) out.push_back({where, edit->toPlainText()});
    if (auto* combo = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < combo->count(); ++i) out.push_back({where, combo->itemText(i)});
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) out.push_back({where, tabs->tabText(i)});
    if (auto* picture = qobject_cast<CPicWnd*>(w)) out.push_back({where, picture->MessageText()});
    if (auto* menu = qobject_cast<QMenu*>(w)) AddMenuTexts(menu, where, out);
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view != nullptr && view->model() != nullptr) {
      const QAbstractItemModel* model = view->model();
      for (int c = 0; c < model->columnCount(); ++c) out.push_back({where, model->headerData(c, Qt::Horizontal).toString()});
      int budget = 5000;
      AddModelTexts(model, QModelIndex(), where, out, budget);
    }
    // The device panel's groups and tiles are read through its Root rather than as child widgets.
    // A tile may match more than one cast and then gives the texts of each.
    if (auto* panel = qobject_cast<CDevWnd*>(w)) {
      CCtrlDev& root = panel->Root();
      for (size_t g = 0; g < root.GroupCount(); ++g) {
        out.push_back({where, QString::fromStdU16String(root.Group(g)->Header()->Title())});
        for (size_t k = 0; k < root.Group(g)->TileCount(); ++k) {
          CCtrlBase* tile = root.Group(g)->Tile(k);
          if (auto* t = dynamic_cast<CCtrlTile*>(tile)) out.push_back({where, QString::fromStdU16String(t->Title())});
          if (auto* b = dynamic_cast<CCtrlBtnInfo*>(tile)) {
            out.push_back({where, QString::fromStdU16String(b->TitleText())});
            out.push_back({where, QString::fromStdU16String(b->DetailText())});
          }
          if (auto* p = dynamic_cast<CCtrlPartInfo*>(tile)) out.push_back({where, QString::fromStdU16String(p->CapacityText())});
          if (auto* d = dynamic_cast<CCtrlDiskInfo*>(tile)) out.push_back({where, QString::fromStdU16String(d->DetailText())});
        }
      }
    }
  }
  return out;
}

// A message box recorded instead of shown.
class RecordingBridge : public QtUiBridge {
 public:
  // Installed for the fixture's life. The destructor calls Close() and then removes the bridge, so
  // later message boxes do not reach a destroyed object.
  RecordingBridge() { InstallUiBridge(this); }
  ~RecordingBridge() override {
    Close();
    InstallUiBridge(nullptr);
  }
  std::vector<ShownText> boxes;

 protected:
  // The message and both button labels are recorded as three entries, and 0 is returned at once
  // without showing anything.
  uint32_t ShowMessageBoxOnUi(const std::u16string& text, const std::u16string& first, const std::u16string& second) override {
    for (const std::u16string* t : {&text, &first, &second}) boxes.push_back({QStringLiteral("message box"), QString::fromStdU16String(*t)});
    return 0;
  }
};

class LanguageWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    SkinTestApp();
    // The edition is set to Standard before anything reads edition values. The device hooks are
    // replaced so the device page shows one mounted NTFS volume and its disk without touching real
    // hardware.
    SetBaseCfgValue(u"Version", u"Standard");
    InitTypeNames();
    InitFileFilterDefaults();
    ResetDevicePageHooks();
    ResetResultsPageHooks();
    TheDevicePageHooks().refreshDeviceList = [](VolumeList& out, uint32_t, QWidget*) -> uint32_t {
      VolumeRecord volume;
      volume.deviceKind = kDeviceKindMounted;
      volume.volumePath = volume.devicePath = u"/dev/sda1";
      volume.mountPoint = u"/";
      volume.name = u"System (/ NTFS)";
      volume.fsKind = kFsKindNtfs;
      volume.sectorCount = 2048000;
      volume.diskSectors = 62521344;
      out.push_back(volume);
      VolumeRecord disk;
      disk.deviceKind = kDeviceKindDisk;
      disk.devicePath = u"/dev/sda";
      disk.name = u"ATA Disk";
      disk.diskSectors = disk.sectorCount = 62521344;
      out.push_back(disk);
      return 1;
    };
    // One disk the user may not read: the rights message is shown too.
    TheDevicePageHooks().deniedDisks = [] { return std::vector<DeniedDisk>{{u"/dev/sdb", EACCES}}; };
    RebuildFileStore(store, nullptr, false);
  }
  // Puts back the hooks that SetUp and the tests replaced. The view hooks are restored from the
  // copy taken when the fixture was built.
  void TearDown() override {
    ClearFileStore(store);
    ResetDevicePageHooks();
    ResetResultsPageHooks();
    TheViewHooks() = savedViewHooks_;
  }

  // Shows the window, then walks it.
  void Walk(QWidget* window) {
    window->show();
    // Lets the pending show and layout events run before the texts are read back.
    QCoreApplication::processEvents();
    for (const ShownText& t : TextsOf(window)) Expect(t);
  }
  void Expect(const ShownText& t) {
    EXPECT_FALSE(HasCjk(t.text)) << t.where.toStdString() << ": " << t.text.toStdString();
  }
  // A key made at run time must have a non-empty English text, and that text must hold no CJK
  // character.
  void ExpectKey(const QString& key, const char* what) {
    const QString text = QString::fromStdU16String(GetLangText(key.toStdU16String()));
    EXPECT_FALSE(text.isEmpty()) << what << " key " << key.toStdString() << " has no English text";
    Expect({QString::fromLatin1(what), text});
  }

  // Declared first, so the bridge is installed before the store is built and stays installed until
  // the store is gone.
  RecordingBridge bridge;
  const ViewHooks savedViewHooks_ = TheViewHooks();  // put back after the test
  FoundFileStore store;
};

// Files of the group folders, carved and parsed, so the views show the type folders.
void AddFilesOfEveryGroup(FoundFileStore& store) {
  // Six files of different types on one test volume, which must be added as exactly one volume.
  TestVolume t;
  for (const char16_t* name : {u"report.doc", u"sheet.xlsx", u"slides.pptx", u"IMG_0001.jpg", u"clip.mp4", u"song.mp3"})
    t.File(kRootFolderId, name, 4096);
  ASSERT_EQ(AddVolumeToStore(t.v, store, nullptr, false), 1u);
  // Carved files under their type folders: the Word, Excel and PowerPoint groups among them.
  const std::pair<uint32_t, uint32_t> carved[] = {{36, 172}, {38, 173}, {89, 174}, {46, 46}, {73, 73}};
  for (const auto& [type, folder] : carved) {
    FileRecord r;
    InitFileRecord(r, folder, u"1f000.bin", kKindExistingFile);
    r.typeId = static_cast<uint8_t>(type);
    r.size = 1000;
    // A zero return leaves the record with this code, which frees it. Otherwise the record is not
    // freed here.
    if (AddRecordToRawVolume(store, r) == 0) FreeFileRecord(&r);
  }
}

TEST_F(LanguageWalk, TheMainWindowItsPagesAndTheirViews) {
  AddFilesOfEveryGroup(store);
  CQuorvexDlg window(RealMainWindowPages(store), nullptr, DeviceEventWatcher::Source::kFake);
  // The startup timer is stopped so it does not fire during the walks.
  window.StartupTimer().stop();
  Walk(&window);
  // The device page of each mode, with its message boxes.
  for (int mode = 1; mode <= 6; ++mode) {
    window.SelectRecoveryMode(mode);
    Walk(&window);
  }
  // The results page in each of its views and styles, after a scan.
  auto* results = qobject_cast<CFdrexDlg*>(window.ResultsPage().Widget());
  ASSERT_NE(results, nullptr);
  results->SetPageState(3);
  results->show();
  // Tells the views the store was reloaded, so they fill from the files added above.
  NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
  for (int32_t view : {-2, 0, 1, 2}) {
    results->SetViewMode(view);
    for (bool thumbnails : {false, true}) {
      // Thumbnails are switched for all five views before each walk, whichever view is the current
      // one.
      for (int32_t v : {-2, -1, 0, 1, 2}) results->View(v)->ShowThumbnails(thumbnails);
      Walk(&window);
    }
    // The views' menus.
    std::unique_ptr<QMenu> listMenu(results->View(view)->List()->BuildContextMenu(false));
    for (const ShownText& t : TextsOf(listMenu.get())) Expect(t);
    std::unique_ptr<QMenu> thumbMenu = results->View(view)->Thumbnails()->BuildContextMenu(QPoint(1, 1));
    for (const ShownText& t : TextsOf(thumbMenu.get())) Expect(t);
  }
  // The documents of the type view and of the carved files: the group folders in English.
  const QString word = QString::fromStdU16String(GetLangText(u"TypeFolderWord"));
  for (const auto& [view, address] : {std::pair{0, kViewAddressBit | kViewByType}, std::pair{-2, kCarvedVolumeIndex}}) {
    results->SetViewMode(view);
    results->View(view)->ShowThumbnails(false);
    ASSERT_EQ(SelectDirectoryNotify(store, address, 6), 1u);
    Walk(&window);
    bool wordFolder = false;
    for (const ShownText& t : TextsOf(results->View(view)->List())) wordFolder = wordFolder || t.text.startsWith(word);
    EXPECT_TRUE(wordFolder) << view;
  }
  // The caption and context menus.
  for (const auto& rows : {CaptionMenuRows(), ContextMenuRows()})
    for (const MenuRow& row : rows) Expect({QStringLiteral("menu"), row.text});
  // Each message box recorded during the walks is checked, and at least one must have come, such
  // as the rights message for the denied disk.
  for (const ShownText& t : bridge.boxes) Expect(t);
  EXPECT_FALSE(bridge.boxes.empty());
}

TEST_F(LanguageWalk, EveryDialog) {
  std::vector<std::function<std::unique_ptr<QWidget>()>> makers = {
      [] { return std::make_unique<CAboutDlg>(); },
      [] {
        auto d = std::make_unique<CSupporterDlg>();
        d->SetMode(0);
        return d;
      },
      [] {
        auto d = std::make_unique<CSupporterDlg>();
        d->SetMode(1);
        return d;
      },
      [] { return std::make_unique<CMessageDlg>(QStringLiteral("text"), QString(), QString()); },
      [] { return std::make_unique<CFileFilterSetDlg>(); },
      [] { return std::make_unique<CFixFileInfoDlg>(nullptr, QStringLiteral("clip.avi")); },
      [] { return std::make_unique<CDeepScanSetDlg>(GetScanSettings()); },
      [] { return std::make_unique<CSaveParamDlg>(); },
      [] { return std::make_unique<CSupportSoftDlg>(); },
      [] { return std::make_unique<CScanSaveDlg>(); },
      [] { return std::make_unique<CFixSaveDataDlg>(); },
      [] { return std::make_unique<CShowScanStateDlg>(); },
      [] { return std::make_unique<CProgressDlg>(MakeJobState(), 1, nullptr); },
      [] { return std::make_unique<CScanProgressDlg>(); },
      [] { return std::make_unique<CBitMenuDlg>(); },
      [] { return std::make_unique<CMainMenuDlg>(); },
  };
  // Each maker builds a fresh window, which is walked, hidden and destroyed before the next.
  for (const auto& make : makers) {
    std::unique_ptr<QWidget> dialog = make();
    Walk(dialog.get());
    // Every page of the settings dialog, the type tree among them.
    if (auto* settings = qobject_cast<CDeepScanSetDlg*>(dialog.get())) {
      // Clicking tabs 1067 and 1068 brings the other pages of the settings dialog into view so
      // their controls are walked while shown.
      for (int tab : {1067, 1068}) {
        qobject_cast<QAbstractButton*>(FindControl(settings, tab))->click();
        Walk(settings);
      }
    }
    dialog->hide();
  }
  // The preview window.
  PreviewService service;
  CPreviewDlg preview(store, service);
  Walk(&preview);
}

// The texts made from keys at run time, whether or not a window shows them now.
TEST_F(LanguageWalk, KeysMadeAtRunTime) {
  // Every template caption and control key is checked, whether or not any window shows it now.
  for (const DialogLayoutTemplate& t : AllDialogTemplates()) {
    if (!t.dialog.captionKey.isEmpty()) ExpectKey(t.dialog.captionKey, "template caption");
    for (const ControlTemplate& c : t.controls)
      if (!c.textKey.isEmpty()) ExpectKey(c.textKey, "template control");
  }
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 0);
  for (const FileTypeRecord& type : types) {
    if (type.typeId == 0) continue;  // spare slots
    Expect({QStringLiteral("type description"), QString::fromStdU16String(TypeDescription(type))});
    Expect({QStringLiteral("type folder"), QString::fromStdU16String(TypeFolderName(type))});
  }
  std::vector<FileCategoryRecord> categories;
  GetFileCategories(categories, 0);
  for (const FileCategoryRecord& c : categories) Expect({QStringLiteral("category"), QString::fromStdU16String(c.name)});
  // Sample phone and chat values are passed so the description lines that include contacts are
  // made too.
  for (const ModeDescription& m : BuildModeDescriptions(true, QStringLiteral("030 1234"), QStringLiteral("5550"))) {
    Expect({QStringLiteral("mode title"), m.title});
    Expect({QStringLiteral("mode label"), m.label});
    for (const QString& line : m.lines) Expect({QStringLiteral("mode line"), line});
  }
  for (uint32_t mode = 1; mode <= 6; ++mode) Expect({QStringLiteral("scan mode"), ScanModeName(mode)});
  for (bool second : {false, true})
    for (const QString& hint : MainMenuRestingHints(second)) Expect({QStringLiteral("menu hint"), hint});
  for (int button : {1000, 1002, 1006, 1007, 1010})
    for (const QString& hint : MainMenuHoverHints(button)) Expect({QStringLiteral("menu hint"), hint});
  for (uint32_t mode : {0u, 1u})
    for (const QString& line : SupportLines(mode, SupportContacts{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}))
      Expect({QStringLiteral("support line"), line});
  // Every progress display, in the dialog and in the pane.
  for (uint32_t kind = 0; kind <= kProgressDiskImage; ++kind) {
    ProgressBlock block;
    block.kind = kind;
    for (ProgressTable table : {ProgressTable::kDialog, ProgressTable::kPane}) {
      const ProgressView v = ProgressLines(block, table);
      // Only the captions, titles and lines a view actually has are checked, since each is
      // optional.
      for (const std::optional<QString>& text : {v.caption, v.title}) if (text) Expect({QStringLiteral("progress"), *text});
      for (const std::optional<QString>& line : v.lines)
        if (line) Expect({QStringLiteral("progress line"), *line});
    }
  }
}

}  // namespace
