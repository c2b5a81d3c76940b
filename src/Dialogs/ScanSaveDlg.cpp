/*
 * Lists the saved scans for loading, deleting or moving to another device, and draws the scan's
 * chunk map. CScanSaveDlg reads the saved-scan index under its lock and keeps in entries_ only the
 * entries whose data file exists; each row stores its entry's position as item data, so a
 * selection maps back to an entry. Loading checks the entry against the devices given by
 * SetDevices before accepting. Re-binding picks a partition or disk in CFixSaveDataDlg, matches it
 * against fresh device lists and runs the copy on a worker behind the progress dialog.
 * CShowScanStateDlg shows the map in a scroll area, redrawn from a fresh copy at each paint.
 */
#include "Dialogs/ScanSaveDlg.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <atomic>
#include <memory>
#include <mutex>

#include "Base/AppFacts.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/SizeText.h"
#include "Carve/Scan/ScanPlan.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/ScanModes.h"
#include "Platform/UiBridge.h"
#include "Skin/SkinList.h"
#include "Skin/SkinStatic.h"

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
QString Lang(const char16_t* key) { return Q(GetLangText(key)); }
// Looks a language key up, falling back to the given UTF-8 text when the key has none.
QString Text(const char* key, const char* fallback) {
  return LangTextOr(QString::fromLatin1(key), QString::fromUtf8(fallback));
}
QAbstractButton* ButtonOf(QWidget* dialog, int id) { return qobject_cast<QAbstractButton*>(FindControl(dialog, id)); }

// Partitions below this many sectors (2 GiB) are not offered for a re-binding.
constexpr uint64_t kRebindMinPartitionSectors = 0x400000;
// Each cell is 2x2 pixels, so a row of 800 cells is 1600 pixels wide.
constexpr uint32_t kMapCellsPerRow = 800;
constexpr int kMapMinWidth = 2 * kMapCellsPerRow;
constexpr int kMapMinHeight = 480;

// Shared look of both lists: 25-pixel rows, a header separator icon, the selection kept visible.
void SetUpList(CSkinListCtrl* list) {
  list->SetRowHeight(25);
  list->InitSkin(false);
  list->Header()->SetSeparatorIcon(QIcon(QStringLiteral(":/res/171.png")));
  list->SetShowSelectionAlways(true);
}

}  // namespace

QString ScanModeName(uint32_t mode) {
  static const char* const names[] = {"深度恢复", "删除文件恢复", "误格式化恢复", "U盘/内存卡恢复", "误清空回收站", "磁盘分区丢失"};
  // A device chosen without the mode menu (a disk, most often) is scanned as a deep recovery is:
  // the whole range, with no allocation map.
  if (mode == kModeEverything) mode = kModeDeepRecovery;
  // Modes outside 1 to 6 give an empty name.
  if (mode < 1 || mode > 6) return {};
  // The key is ScanModeName plus the number: mode 3 looks up "ScanModeName3" and falls back to the
  // third built-in name.
  return Text(("ScanModeName" + std::to_string(mode)).c_str(), names[mode - 1]);
}

// All seven fields must be equal, so a partition at the same path but moved or resized does not
// match.
bool SameDeviceRecord(const VolumeRecord& a, const VolumeRecord& b) {
  return a.devicePath == b.devicePath && a.deviceKind == b.deviceKind && a.startSector == b.startSector &&
         a.sectorCount == b.sectorCount && a.diskSectors == b.diskSectors && a.diskModel == b.diskModel &&
         a.volumePath == b.volumePath;
}

// Reads fresh partition and disk lists and copies the first equal record, partitions first; false
// once the device has left both lists.
bool FindListedDevice(const VolumeRecord& chosen, VolumeRecord& out) {
  VolumeList partitions, disks;
  GetPartitionList(partitions);
  GetDiskList(disks);
  for (const VolumeList* list : {&partitions, &disks}) {
    for (const VolumeRecord& record : *list) {
      if (SameDeviceRecord(record, chosen)) {
        out = record;
        return true;
      }
    }
  }
  return false;
}

// ---- CScanSaveDlg ----

CScanSaveDlg::CScanSaveDlg(QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kScanSaveTemplate)->dialog, parent), identityOf_(&ReadDeviceIdentityWord) {
  NameDialogWindow(this, kScanSaveTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kScanSaveTemplate));
  LoadAppIcon();
  SetTitle(Lang(u"LoadScanSave"));
  list_ = qobject_cast<CSkinListCtrl*>(FindControl(this, 1041));
  SetUpList(list_);
  // When the brand check is true, the mode column and the re-bind button 1124 are left out.
  modeColumn_ = !IsCorvaneBrand();
  const struct {
    const char16_t* key;
    int width;
  } columns[] = {{u"ScanSaveTime", 140}, {u"RecoveryMode", 100}, {u"PercentScanned", 100},
                 {u"ReadSuccessRate", 100}, {u"DevDesc", 150},     {u"SavePath", 230}};
  // The time column holds the whole "YYYY-MM-DD hh:mm:ss" in the list's font.
  int column = 0;
  for (const auto& c : columns) {
    // Skips the mode column by comparing its key pointer, so the later columns shift down by one.
    if (!modeColumn_ && c.key == columns[1].key) continue;
    list_->InsertColumn(column++, Lang(c.key), c.width);
  }
  FillScanSaveList();
  // The buttons carry "Delete", "Fix", "Resume" and "Cancel" from the template.
  if (!modeColumn_) FindControl(this, 1124)->hide();
  connect(ButtonOf(this, 1), &QAbstractButton::clicked, this, &CScanSaveDlg::LoadSelected);
  connect(ButtonOf(this, 1123), &QAbstractButton::clicked, this, &CScanSaveDlg::DeleteSelected);
  connect(ButtonOf(this, 1124), &QAbstractButton::clicked, this, &CScanSaveDlg::RebindSelected);
  connect(ButtonOf(this, 2), &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

void CScanSaveDlg::FillScanSaveList() {
  // Rows are rebuilt; entries_ keeps growing across refills, and each new row stores the position
  // of the entry just appended.
  list_->DeleteAllItems();
  std::vector<ScanSaveIndexEntry> all;
  {
    // The index is read under ScanSaveIndexLock; the repair notice and file checks run after it is
    // released.
    std::lock_guard lock(ScanSaveIndexLock);
    LoadScanSaveIndex(all);
  }
  TellScanSaveIndexRepair();
  for (const ScanSaveIndexEntry& entry : all) {
    // Entries whose data file is gone are not listed.
    if (!PathExists(EntryText(entry.datPath))) continue;
    entries_.push_back(entry);
    const int row = list_->InsertItem(list_->GetItemCount(), Q(EntryText(entry.saveTime)));
    list_->SetItemData(row, static_cast<qint64>(entries_.size() - 1));
    // Column numbers follow the header, shifting left by one without the mode column.
    int column = 1;
    if (modeColumn_) list_->SetItemText(row, column++, ScanModeName(entry.scanMode));
    list_->SetItemText(row, column++, Q(EntryText(entry.scannedShare)));
    list_->SetItemText(row, column++, Q(EntryText(entry.readSuccess)));
    list_->SetItemText(row, column++, Q(EntryText(entry.deviceName)));
    list_->SetItemText(row, column, Q(EntryText(entry.datPath)));
  }
}

// Returns null after telling the user when no row is selected or its data lies outside entries_;
// the pointer holds only until entries_ grows.
const ScanSaveIndexEntry* CScanSaveDlg::SelectedEntry() {
  const int row = list_->GetSelectedItem();
  const qint64 position = row < 0 ? -1 : list_->GetItemData(row);
  if (position < 0 || static_cast<size_t>(position) >= entries_.size()) {
    ShowMessage(GetLangText(u"SelScanSave"));
    return nullptr;
  }
  return &entries_[static_cast<size_t>(position)];
}

void CScanSaveDlg::LoadSelected() {
  const ScanSaveIndexEntry* entry = SelectedEntry();
  if (entry == nullptr) return;
  // CheckSavedScanSource returns an empty string to accept, else the message to show; it checks
  // against SetDevices' list through identityOf_.
  const std::u16string refusal = CheckSavedScanSource(*entry, devices_, identityOf_);
  if (!refusal.empty()) {
    ShowMessage(refusal);
    return;
  }
  // Only the first answer, returned as 1, goes on.
  if (ShowMessage(FormatText(GetLangText(u"SureLoadScanSave"), {EntryText(entry->saveTime)}), GetLangText(u"Yes"),
                  GetLangText(u"No")) != 1)
    return;
  // Copied so Chosen stays valid after the dialog closes.
  chosen_ = *entry;
  OnOK();
}

void CScanSaveDlg::DeleteSelected() {
  // The row is taken before SelectedEntry so the list row can be removed after a delete.
  const int row = list_->GetSelectedItem();
  const ScanSaveIndexEntry* entry = SelectedEntry();
  if (entry == nullptr) return;
  if (ShowMessage(FormatText(GetLangText(u"SureDelScanSave"), {EntryText(entry->saveTime)}), GetLangText(u"Yes"),
                  GetLangText(u"No")) != 1)
    return;
  // The list row goes only on success; the entry itself stays in entries_.
  if (!DeleteScanSaveOf(EntryText(entry->datPath))) {
    ShowMessage(GetLangText(u"DelFailed"));
    return;
  }
  list_->DeleteItemWithData(row);
  ShowMessage(GetLangText(u"DelOK"));
}

void CScanSaveDlg::RebindSelected() {
  const ScanSaveIndexEntry* selected = SelectedEntry();
  if (selected == nullptr) return;
  // Copied because the refill at the end appends to entries_.
  const ScanSaveIndexEntry entry = *selected;
  CFixSaveDataDlg chooser(this);
  chooser.SetCurrentDevice(Q(EntryText(entry.deviceName)), Q(EntryText(entry.description)),
                           Q(EntryText(entry.devicePath)));
  // Nothing happens when the chooser is cancelled or closes with no device.
  if (chooser.exec() != QDialog::Accepted || !chooser.Chosen()) return;
  // The lists may have changed while the chooser was open: only the device it showed will do.
  VolumeRecord device;
  if (!FindListedDevice(*chooser.Chosen(), device)) {
    ShowMessage(GetLangText(u"RebindDeviceGone"));
    return;
  }
  // Known from the list: said at once, before the device is read or anything is copied.
  if (!DeviceHoldsScannedRange(entry, device)) {
    ShowMessage(SmallerDeviceText(entry, device));
    return;
  }
  // The copy of a large saved scan and the reads of the new device (up to kSerialDiskCheckTime on
  // a disk known by its serial) run on a worker behind the progress dialog, so the window goes on
  // painting meanwhile. What was done is told by what the worker did, not by the job word: a Stop
  // that came after the index named the copy changes nothing.
  auto rebound = std::make_shared<std::atomic<bool>>(false);
  // Shared so the results stay alive even when the worker outlives this call.
  auto why = std::make_shared<std::u16string>();  // written by the worker, read once it is joined
  RunProgressJob(MakeJobState(), this,
                 [rebound, why, device, identityOf = identityOf_, oldDat = EntryText(entry.datPath)](JobState& job) {
                   SetProgressTexts(GetLangText(u"Tpl415_Caption"), GetLangText(u"WaiteGetDevInfo"), device.name);
                   // identityOf is called on the worker, so the device read runs off the UI
                   // thread.
                   const bool done = RebindScanSaveOf(oldDat, device, identityOf(device), &job, why.get()) != 0;
                   // The index names the copy now; the old file is removed only if it is one of our
                   // saved scans.
                   if (done) RemoveScanSaveFile(oldDat);
                   rebound->store(done);
                   uint32_t expected = kJobRunning;
                   // The job ends as finished only if it was still running when the re-bind
                   // succeeded; a failure, or a Stop already stored, leaves it stopped.
                   if (!done || !job.compare_exchange_strong(expected, kJobFinished)) job.store(kJobStopped);
                 });
  // The program's quit may have closed the progress dialog while the worker still runs: the worker
  // is then the quit's to join, and what it writes is not read here. Nothing is said either: the
  // re-binding may yet be done.
  if (IsAppExiting()) return;
  if (!rebound->load()) {
    // The worker's reason when it gave one, else the generic failure text.
    ShowMessage(why->empty() ? GetLangText(u"RebindFailed") : *why);
    return;
  }
  ShowMessage(GetLangText(u"RebindOK"));
  // The refill shows the entry under its new data file.
  FillScanSaveList();
}

// ---- CFixSaveDataDlg ----

CFixSaveDataDlg::CFixSaveDataDlg(QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kFixSaveDataTemplate)->dialog, parent) {
  NameDialogWindow(this, kFixSaveDataTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kFixSaveDataTemplate));
  list_ = qobject_cast<CSkinListCtrl*>(FindControl(this, 1041));
  connect(ButtonOf(this, 1138), &QAbstractButton::clicked, this, &CFixSaveDataDlg::ChangeToSelected);
  connect(ButtonOf(this, 1139), &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

void CFixSaveDataDlg::SetCurrentDevice(const QString& name, const QString& description, const QString& path) {
  name_ = name;
  description_ = description;
  path_ = path;
}

void CFixSaveDataDlg::showEvent(QShowEvent* event) {
  if (!prepared_) {
    prepared_ = true;
    Prepare();
  }
  CSkinDialogEx::showEvent(event);
}

// Prepare runs on first show, after SetCurrentDevice has filled the fields that the labels read.
void CFixSaveDataDlg::Prepare() {
  LoadAppIcon();
  SetTitle(Text("Tpl415_Caption", "修改扫描进度"));
  SetUpList(list_);
  const struct {
    const char* key;
    const char* fallback;
    int width;
  } columns[] = {{"Tpl415_Col1", "用户描述", 150},
                 {"Tpl415_Col2", "设备描述", 180},
                 {"Tpl415_Col3", "符号链接", 100},
                 {"Tpl415_Col4", "起始LBA", 80},
                 {"Tpl415_Col5", "大小", 80}};
  for (int c = 0; c < 5; ++c) list_->InsertColumn(c, Text(columns[c].key, columns[c].fallback), columns[c].width);
  VolumeList partitions, disks;
  GetPartitionList(partitions);
  GetDiskList(disks);
  records_.clear();
  // Partitions under 2 GiB are left out, disks never; row i's data indexes records_.
  for (const VolumeRecord& record : partitions)
    if (record.sectorCount >= kRebindMinPartitionSectors) records_.push_back(record);
  for (const VolumeRecord& record : disks) records_.push_back(record);
  for (size_t i = 0; i < records_.size(); ++i) {
    const VolumeRecord& record = records_[i];
    const int row = list_->InsertItem(static_cast<int>(i), Q(record.name));
    list_->SetItemData(row, static_cast<qint64>(i));
    list_->SetItemText(row, 1, Q(record.diskModel));
    list_->SetItemText(row, 2, Q(record.devicePath));
    // Start and size both go through FormatSectorsSize.
    list_->SetItemText(row, 3, Q(FormatSectorsSize(record.startSector)));
    list_->SetItemText(row, 4, Q(FormatSectorsSize(record.sectorCount)));
  }
  // The entries hold references to the current-device fields.
  const struct {
    int id;
    const char* key;
    const char* fallback;
    const QString& value;
  } texts[] = {{1134, "Tpl415_1134", "当前用户描述：", name_},
               {1135, "Tpl415_1135", "当前设备描述：", description_},
               {1136, "Tpl415_1136", "当前符号链接：", path_}};
  for (const auto& t : texts) {
    if (auto* label = qobject_cast<CTransparentStatic*>(FindControl(this, t.id)))
      label->SetText(Text(t.key, t.fallback) + QLatin1Char(' ') + t.value);
  }
}

// Selection, confirmation (Ok returns 1) and the data check come first; only then is the record
// copied to chosen_ and the dialog accepted.
void CFixSaveDataDlg::ChangeToSelected() {
  const int row = list_->GetSelectedItem();
  if (row < 0) {
    ShowMessage(Text("SelDevice", "请选择一个设备！").toStdU16String());
    return;
  }
  if (ShowMessage(Text("SureRebind", "您确定将扫描进度修改为当前选择的设备吗？").toStdU16String(), GetLangText(u"Ok"),
                  GetLangText(u"Cancel")) != 1)
    return;
  const qint64 position = list_->GetItemData(row);
  if (position < 0 || static_cast<size_t>(position) >= records_.size()) {
    ShowMessage(Text("IndexErr", "索引错误！").toStdU16String());
    return;
  }
  chosen_ = records_[static_cast<size_t>(position)];
  OnOK();
}

// ---- The scan map ----

QPoint ScanMapCell(uint64_t chunk) {
  // Chunk i goes to column i mod 800 and row i div 800, 2 pixels each; chunk 1601 lands at (2, 4).
  return QPoint(static_cast<int>(chunk % kMapCellsPerRow) * 2, static_cast<int>(chunk / kMapCellsPerRow) * 2);
}

QSize ScanMapPictureSize(size_t chunks) {
  // Rows round up; the height is twice the rows, at least 480 and at most 1<<24 pixels. 2,000
  // chunks need 3 rows, 6 pixels, so 1600x480.
  const size_t rows = (chunks + kMapCellsPerRow - 1) / kMapCellsPerRow;
  return QSize(kMapMinWidth, std::max<int>(kMapMinHeight, static_cast<int>(std::min<size_t>(rows * 2, 1 << 24))));
}

QImage DrawScanStateMap(const std::vector<uint8_t>& map) {
  QImage picture(ScanMapPictureSize(map.size()), QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.setPen(Qt::black);
  // A 1-pixel black frame on the outer edge, inside the picture.
  painter.drawRect(picture.rect().adjusted(0, 0, -1, -1));
  // Done chunks red, every other state grey.
  const QColor done(255, 0, 0), other(0xC0, 0xC0, 0xC0);
  for (size_t i = 0; i < map.size(); ++i) {
    const QPoint cell = ScanMapCell(i);
    // Stops at the first cell past the bottom, which only occurs once the height cap applies.
    if (cell.y() + 2 > picture.height()) break;
    painter.fillRect(cell.x(), cell.y(), 2, 2, map[i] == kChunkDone ? done : other);
  }
  return picture;
}

namespace {

// The picture of the map as it is at each paint.
class ScanMapView : public QWidget {
 public:
  explicit ScanMapView(QWidget* parent) : QWidget(parent) {
    std::vector<uint8_t> map;
    CopyChunkStateMap(map);
    // Sized from the map's length at creation; paintEvent resizes when it changes.
    setFixedSize(ScanMapPictureSize(map.size()));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    std::vector<uint8_t> map;
    // A fresh copy each paint, so the picture follows the scan while the dialog is open.
    CopyChunkStateMap(map);
    const QImage picture = DrawScanStateMap(map);
    // A changed map length gives the widget the new picture size, so the scroll range follows.
    if (picture.size() != size()) setFixedSize(picture.size());
    QPainter(this).drawImage(0, 0, picture);
  }
};

}  // namespace

// A plain QDialog, taking only its name and size from the template.
CShowScanStateDlg::CShowScanStateDlg(QWidget* parent) : QDialog(parent) {
  const DialogTemplate& t = FindDialogTemplate(kShowScanStateTemplate)->dialog;
  NameDialogWindow(this, kShowScanStateTemplate);
  setWindowTitle(QStringLiteral("Dialog"));
  resize(t.size);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 15);
  auto* scroll = new QScrollArea(this);
  // The scroll area owns the map view, which can be far taller than the window.
  scroll->setWidget(new ScanMapView(scroll));
  layout->addWidget(scroll);
  // Both buttons simply close the dialog.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void ShowScanStateDialog(QWidget* parent) {
  CShowScanStateDlg dialog(parent);
  dialog.exec();
}

// Returns the chosen save's time text, or an empty string when cancelled or nothing was chosen.
std::u16string ChooseSavedScan(const std::vector<VolumeRecord>& devices, QWidget* parent) {
  CScanSaveDlg dialog(parent);
  // The devices must be set before exec, since loading checks against them.
  dialog.SetDevices(devices);
  if (dialog.exec() != QDialog::Accepted || !dialog.Chosen()) return {};
  return EntryText(dialog.Chosen()->saveTime);
}
