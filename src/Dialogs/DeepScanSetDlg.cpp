/*
 * Edits a copy of the prepared deep-scan settings on two pages switched by tabs. The general page
 * fills its range edits and option boxes from the input, checks each range text as it changes, and
 * queues the refusals made while it fills until the dialog is shown. On OK the dialog checks the
 * four range texts against the scanned disk, builds the settings with ReadSettings, and only then
 * stores the settings, the file-type tree choice and the volume's new scan range. No value is
 * stored before every check has passed.
 */
#include "Dialogs/DeepScanSetDlg.h"

#include <QAbstractButton>
#include <QPainter>
#include <QTimer>

#include <cstdint>
#include <utility>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/SizeText.h"
#include "Carve/Scan/ScanPlan.h"
#include "CkCtrl/FileFormatTreeCtrl.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/PartitionTable.h"
#include "Platform/UiBridge.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"

namespace {

// A disk whose size could not be read is recorded with 2^48 sectors.
constexpr uint64_t kUnknownDiskSectors = uint64_t{1} << 48;
constexpr uint32_t kPageFrameColour = 0xCFCCCA;
constexpr uint32_t kHintColour = kHintTextRef;

// The range edits in record order, their GiB labels and the messages of the live check.
struct RangeRow {
  // Control ids: the range edit and the static that shows its size in the program's size form.
  int edit, label;
  const char16_t* liveKey;
  const char* liveFallback;
};
// The order is scan start, scan size, priority start, priority size. The constructor pairs these
// rows with its values array by index, so the two orders must match.
constexpr RangeRow kRangeEdits[] = {
    {1078, 1070, u"ScanLbaErr", ""},
    {1079, 1072, u"ScanRangeErr", ""},
    {1080, 1075, u"PriorityStartInputErr", "优先扫描范围输入不合法!"},
    {1081, 1077, u"PrioritySizeInputErr", "优先扫描地址输入不合法!"},
};

// The boxes of options 1 to 11, in option order.
constexpr int kOptionBoxes[11] = {1082, 1083, 1085, 1086, 1087, 1088, 1089, 1090, 1092, 1091, 1093};
constexpr int kSmartScanBox = 1094;

// Looks the key up in the language table and falls back to the UTF-8 text when the table has no
// entry.
std::u16string Text(const char16_t* key, const char* fallback) {
  return LangTextOr(QString::fromStdU16String(key), QString::fromUtf8(fallback)).toStdU16String();
}

// Callers check the text with CheckSectorText first, so only digit strings of at most 12
// characters reach this.
uint64_t SectorValue(const QString& text) { return text.isEmpty() ? 0 : text.toULongLong(); }

// Maps options 1 to 12 onto the settings' bytes with no range check, so option must be 1 to 12.
// Option 12 is never asked for by this file, so RebuildFileSystems passes through unchanged.
uint8_t* OptionByte(ScanSettings& s, int option) {
  uint8_t* bytes[] = {&s.ClusterAlignedStarts, &s.ShowAllFiles,      &s.ScanFat,          &s.ScanNtfs,
                      &s.ScanExfat,            &s.ScanGpt,           &s.RereadFailedReads, &s.PreciseOffice,
                      &s.FixIllegalNames,      &s.RemoveDuplicates,  &s.ShowWhileScanning, &s.RebuildFileSystems};
  return bytes[option - 1];
}

// The smart-scan box is shown for these three variants, but OnOK stores SmartScan only for 101 and
// 102.
bool IsSmartScanVariant(int variant) { return variant == 101 || variant == 102 || variant == 107; }

// The open frame of a page: its top edge leaves a gap under the page's own tab.
void DrawPageFrame(QPainter& p, QSize size, int gapFrom, int gapTo) {
  p.setPen(QPen(ColorFromRef(kPageFrameColour), 1));
  const int right = size.width() - 1, bottom = size.height() - 1;
  // The top edge is drawn in two pieces. With 16 and 89 the pixels from x 17 to 88 stay open under
  // the tab.
  p.drawLine(0, 0, gapFrom, 0);
  p.drawLine(gapTo, 0, right, 0);
  p.drawLine(right, 0, right, bottom);
  p.drawLine(right, bottom, 0, bottom);
  p.drawLine(0, bottom, 0, 0);
}

void Message(const std::u16string& text) { ShowMessage(text); }

}  // namespace

QString SectorRangeSizeText(uint64_t sectors) {
  // Exact in bytes, so a range of a few sectors is not shown as none; a value no disk has (from a
  // damaged saved scan) in the sector form, which cannot overflow.
  return QString::fromStdU16String(sectors <= UINT64_MAX / 512 ? FormatByteSize(sectors * 512) : FormatSectorsSize(sectors));
}

SectorTextCheck CheckSectorText(const QString& text) {
  // Any character other than a digit is refused, including a sign or a space. The longest accepted
  // text, 999999999999, is below 2^40.
  if (text.size() > 12) return {};
  for (QChar c : text)
    if (c < u'0' || c > u'9') return {};
  return {true, SectorRangeSizeText(text.toULongLong())};
}

void ClampPriorityRange(ScanSettings& s) {
  // Both ranges hold at most 12 digits each, so S + N cannot overflow 64 bits.
  const uint64_t end = s.ScanStart + s.ScanSize;
  if (s.PriorityStart < s.ScanStart) s.PriorityStart = s.ScanStart;
  if (s.PriorityStart > end) s.PriorityStart = end;
  if (s.PrioritySize > end - s.PriorityStart) s.PrioritySize = end - s.PriorityStart;
}

// The checks run in order and the first one that fails gives the message.
std::u16string CheckRanges(const DeepScanPageValues& page, uint64_t diskSectors) {
  if (!CheckSectorText(page.scanStart).valid) return GetLangText(u"ScanLbaErr");
  // The scan size needs at least 5 characters, so "1024" is refused while "10000" passes.
  if (!CheckSectorText(page.scanSize).valid || page.scanSize.size() < 5) return GetLangText(u"ScanSizeErr");
  if (!CheckSectorText(page.priorityStart).valid) return Text(u"PriorityStartErr", "优先扫描起始地址不合法!");
  if (!CheckSectorText(page.prioritySize).valid) return Text(u"PrioritySizeErr", "优先扫描大小不合法!");
  const uint64_t start = SectorValue(page.scanStart), size = SectorValue(page.scanSize);
  // A range of no sectors, or one past the disk, would be planned but never read.
  if (size == 0) return GetLangText(u"ScanSizeErr");
  // The subtraction runs only after start < diskSectors has held, so it cannot wrap. Example: on a
  // disk of 1000 sectors, start 900 with size 200 is refused because 200 > 100.
  if (diskSectors != 0 && diskSectors != kUnknownDiskSectors && (start >= diskSectors || size > diskSectors - start))
    return FormatText(GetLangCountText(u"ScanRangeOverDisk", diskSectors), {diskSectors});
  return {};
}

ScanSettings ReadSettings(const ScanSettings& input, const DeepScanPageValues& page) {
  ScanSettings s = input;
  s.ScanStart = SectorValue(page.scanStart);
  s.ScanSize = SectorValue(page.scanSize);
  s.PriorityStart = SectorValue(page.priorityStart);
  s.PrioritySize = SectorValue(page.prioritySize);
  // The ranges are clamped after all four are read, because the priority range is fitted to the
  // new scan range.
  ClampPriorityRange(s);
  for (int option = 1; option <= 11; ++option) {
    uint8_t& byte = *OptionByte(s, option);
    // A byte the recovery mode fixed (2 or more) is never read back.
    if (option <= 8 && byte > 1) continue;
    byte = page.options[option - 1] ? 1 : 0;
  }
  return s;
}

// ---- General page ----

CDeepScanNormalSetDlg::CDeepScanNormalSetDlg(const ScanSettings& input, QWidget* parent)
    : CSkinChildDialog(FindDialogTemplate(kDeepScanNormalTemplate)->dialog, parent) {
  NameDialogWindow(this, kDeepScanNormalTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kDeepScanNormalTemplate));
  // The edits are connected before they are filled, so each setText below runs LiveCheck while
  // filling_ is still true, and its refusals go to pending_.
  for (const RangeRow& r : kRangeEdits)
    connect(RangeEdit(r.edit), &QLineEdit::textChanged, this, [this, id = r.edit] { LiveCheck(id); });

  const uint64_t values[] = {input.ScanStart, input.ScanSize, input.PriorityStart, input.PrioritySize};
  for (int i = 0; i < 4; ++i) {
    auto* label = qobject_cast<CTransparentStatic*>(FindControl(this, kRangeEdits[i].label));
    label->SetText(SectorRangeSizeText(values[i]));
    // A saved value longer than 12 digits is written out in full. LiveCheck then refuses it and
    // queues its message.
    RangeEdit(kRangeEdits[i].edit)->setText(QString::asprintf("%llu", static_cast<unsigned long long>(values[i])));
  }
  // OptionByte takes a non-const reference, so the bytes are read through a copy.
  ScanSettings copy = input;
  for (int option = 1; option <= 11; ++option) {
    const uint8_t byte = *OptionByte(copy, option);
    CSkinCRButton* box = OptionBox(option);
    box->setChecked(byte == 1);
    // Only options 2, 5, 6 and 8 are disabled when fixed. The other fixed boxes stay enabled and
    // unchecked, and ReadSettings ignores them anyway.
    if ((option == 2 || option == 5 || option == 6 || option == 8) && byte > 1) box->setEnabled(false);
  }
  if (IsSmartScanVariant(GetSoftCfgKeyNumber())) SmartScanBox()->show();
  // From here on, refusals of the live check are shown at once instead of queued.
  filling_ = false;
}

CSkinEdit* CDeepScanNormalSetDlg::RangeEdit(int id) const {
  return qobject_cast<CSkinEdit*>(FindControl(const_cast<CDeepScanNormalSetDlg*>(this), id));
}

CSkinCRButton* CDeepScanNormalSetDlg::OptionBox(int option) const {
  return qobject_cast<CSkinCRButton*>(FindControl(const_cast<CDeepScanNormalSetDlg*>(this), kOptionBoxes[option - 1]));
}

CSkinCRButton* CDeepScanNormalSetDlg::SmartScanBox() const {
  return qobject_cast<CSkinCRButton*>(FindControl(const_cast<CDeepScanNormalSetDlg*>(this), kSmartScanBox));
}

// Returns the raw texts unchecked; CheckRanges decides whether they may be used.
DeepScanPageValues CDeepScanNormalSetDlg::Values() const {
  DeepScanPageValues v;
  v.scanStart = RangeEdit(1078)->text();
  v.scanSize = RangeEdit(1079)->text();
  v.priorityStart = RangeEdit(1080)->text();
  v.prioritySize = RangeEdit(1081)->text();
  for (int option = 1; option <= 11; ++option) v.options[option - 1] = OptionBox(option)->isChecked();
  v.smartScan = SmartScanBox()->isChecked();
  return v;
}

// Empties pending_, so each queued message is taken only once.
std::vector<std::u16string> CDeepScanNormalSetDlg::TakePendingMessages() { return std::exchange(pending_, {}); }

void CDeepScanNormalSetDlg::LiveCheck(int editId) {
  for (const RangeRow& r : kRangeEdits) {
    if (r.edit != editId) continue;
    const SectorTextCheck check = CheckSectorText(RangeEdit(editId)->text());
    if (check.valid) {
      qobject_cast<CTransparentStatic*>(FindControl(this, r.label))->SetText(check.sizeText);
      return;
    }
    // The text stays as typed and the label keeps its last text.
    const std::u16string text = Text(r.liveKey, r.liveFallback);
    if (filling_)
      pending_.push_back(text);
    else
      Message(text);
  }
}

// The gap spans the general tab; the file page uses 96 to 169.
void CDeepScanNormalSetDlg::OnDrawSkin(QPainter& painter) { DrawPageFrame(painter, size(), 16, 89); }

// ---- File page ----

CDeepScanFileSetDlg::CDeepScanFileSetDlg(QWidget* parent)
    : CSkinChildDialog(FindDialogTemplate(kDeepScanFileTemplate)->dialog, parent) {
  NameDialogWindow(this, kDeepScanFileTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kDeepScanFileTemplate));
  tree_ = qobject_cast<CFileFormatTreeCtrl*>(FindControl(this, 1083));
  tree_->FillTree();
}

void CDeepScanFileSetDlg::OnDrawSkin(QPainter& painter) { DrawPageFrame(painter, size(), 96, 169); }

// ---- Dialog ----

CDeepScanSetDlg::CDeepScanSetDlg(const ScanSettings& input, QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kDeepScanSetTemplate)->dialog, parent), input_(input) {
  NameDialogWindow(this, kDeepScanSetTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kDeepScanSetTemplate));
  LoadAppIcon();
  SetTitle(QString::fromStdU16String(GetLangText(u"ParamSet")));
  for (int id : {1067, 1068}) {
    CSkinButton* tab = Tab(id);
    tab->SetImages(250, 251, 249, 250, 250);
    tab->SetTextColour(0);
    connect(tab, &QAbstractButton::clicked, this, [this, id] { ShowTab(id); });
  }
  qobject_cast<CTransparentStatic*>(FindControl(this, 1084))->SetTextColour(kHintColour);

  // The general page fills and checks its edits here, before the dialog is visible, so its
  // refusals wait in its queue.
  general_ = new CDeepScanNormalSetDlg(input_, this);
  files_ = new CDeepScanFileSetDlg(this);
  for (QWidget* page : {static_cast<QWidget*>(general_), static_cast<QWidget*>(files_)})
    page->setGeometry(10, 70, 500, 230);
  // The general page is the one seen first; the file page waits hidden under it.
  general_->raise();
  files_->hide();

  auto button = [this](int id) { return qobject_cast<QAbstractButton*>(FindControl(this, id)); };
  connect(button(1), &QAbstractButton::clicked, this, &CDeepScanSetDlg::accept);
  connect(button(2), &QAbstractButton::clicked, this, &CDeepScanSetDlg::reject);
  connect(button(3), &QAbstractButton::clicked, this, [] { OpenHelpEntryOrTell(u"HelpParam"); });
  // The help button is kept only when the edition has the HelpParam entry.
  if (!HasHelpEntry(u"HelpParam")) button(3)->hide();
  button(1)->setFocus();
}

CSkinButton* CDeepScanSetDlg::Tab(int id) const {
  return qobject_cast<CSkinButton*>(FindControl(const_cast<CDeepScanSetDlg*>(this), id));
}

void CDeepScanSetDlg::ShowTab(int id) {
  Tab(1067)->SetSelected(id == 1067);
  Tab(1068)->SetSelected(id == 1068);
  general_->setVisible(id == 1067);
  files_->setVisible(id == 1068);
}

void CDeepScanSetDlg::showEvent(QShowEvent* event) {
  CSkinDialogEx::showEvent(event);
  // shown_ makes the queued messages be shown on the first show only.
  if (shown_) return;
  shown_ = true;
  // What the filled edits refused is told once the dialog can be seen.
  QTimer::singleShot(0, this, [this] {
    for (const std::u16string& text : general_->TakePendingMessages()) Message(text);
  });
}

void CDeepScanSetDlg::OnOK() {
  const DeepScanPageValues page = general_->Values();
  VolumeRecord volume = ScannedDevice();
  const std::u16string refusal = CheckRanges(page, volume.diskSectors);
  // A refusal shows its message and returns before the base OnOK, so the dialog stays open for a
  // correction.
  if (!refusal.empty()) return Message(refusal);
  const ScanSettings settings = ReadSettings(input_, page);
  const int variant = GetSoftCfgKeyNumber();
  if (variant == 101 || variant == 102)
    SmartScan.store(page.smartScan && volume.startSector > 0 && HasBootInfo(volume) ? 1 : 0);
  SetScanSettings(settings);
  files_->Tree()->SaveToCatalogue();
  // The volume takes the scan range from the checked settings; only the priority range was
  // clamped.
  volume.startSector = settings.ScanStart;
  volume.sectorCount = settings.ScanSize;
  SetScanDevice(volume);
  CSkinDialogEx::OnOK();
}

void RunDeepScanSettingsDialog(const ScanSettings& prepared) {
  CDeepScanSetDlg dialog(prepared);
  // The result of exec is not looked at; the settings change only through OnOK.
  dialog.exec();
}
