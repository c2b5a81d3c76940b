#include "Dialogs/DevSelDlg.h"

#include <QMouseEvent>
#include <QPainter>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/SizeText.h"
#include "Base/SkinPictures.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "Dialogs/MainDialogOps.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/ScanSaveDlg.h"
#include "Dialogs/Templates.h"
#include "Recover/DiskImage.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/ScanModes.h"
#include "Platform/UiBridge.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"

namespace {

QString DevSelQ(const std::u16string& text) { return QString::fromStdU16String(text); }
QString Fixed(const char* key, const char* fallback) {
  return LangTextOr(QString::fromLatin1(key), QString::fromUtf8(fallback));
}
QString WithProName(const char* key, const char* fallback, const QString& proName) {
  return DevSelQ(FormatText(Fixed(key, fallback).toStdU16String(), {FormatArg(proName.toStdU16String())}));
}

template <typename T>
T* Named(T* control, int id, QRect rect) {
  SetControlId(control, id);
  control->setGeometry(rect);
  return control;
}

QRect TemplateRect(int id) {
  for (const ControlTemplate& c : FindDialogTemplate(kDevicePageTemplate)->controls)
    if (c.id == id) return c.rect;
  return {};
}

}  // namespace

// ---- Pure parts -------------------------------------------------------------------------------

DeviceTips DeviceTipsFor(int variant, bool movEdition, bool mtsEdition, const QString& proName,
                         const QString& lastImagePath) {
  DeviceTips tips;
  auto set = [&](QString a, QString b, QString c) {
    tips.lines = {std::move(a), std::move(b), std::move(c)};
  };
  if (variant == 91) {
    set(Fixed("DevTip91_1", "1、请用鼠标左键点击选择需要修复的U盘，然后点击右下角的[扫描]按钮。"),
        Fixed("DevTip91_2", "2、本软件支持各品牌U盘、内存卡、移动硬盘数据修复！"),
        WithProName("DevTip91_3", "3、本软件U盘修复专用，如果需要修复硬盘数据请使用《%s》软件恢复。", proName));
  } else if (variant == 5) {
    set(Fixed("DevTip5_1", "1、本软件支持佳能、尼康、索尼、三星、宾得、松下、卡西欧、奥林巴斯、富士等相机拍摄的数码照片恢复！"),
        Fixed("DevTip5_2", "2、本软件支持JPG、CR2、CRW、DNG、NEF、PEF、SR2、MEF、ORF、RAW等格式的数码照片恢复！"),
        WithProName("DevTip5_3", "3、本软件数码照片恢复专用，如果需要恢复其他格式的文件请使用《%s》软件恢复。", proName));
  } else if (variant == 6) {
    set(Fixed("DevTip6_1", "1、本软件可以恢复数码相机、摄像机、监控、行车记录仪等设备拍摄的视频！"),
        Fixed("DevTip6_2", "2、本软件支持AVI、WMV、MPG、MOV、MP4、RMVB、MKV、3GP、FLV、MTS、M2T、MXF等格式的视频恢复！"),
        WithProName("DevTip6_3", "3、本软件为视频恢复专用，如果需要恢复其他格式的文件请使用《%s》软件恢复。", proName));
  } else if (variant == 96) {
    QString third = DevSelQ(GetLangText(u"Reflush"));
    if (!lastImagePath.isEmpty()) third = Fixed("LastImagePath", "最近镜像文件保存路径:") + lastImagePath;
    set(DevSelQ(GetLangText(u"ClickToClone")),
        DevSelQ(FormatText(GetLangText(u"CloneUsb"), {FormatArg(proName.toStdU16String())})), third);
    tips.linkShown = true;
  } else if (movEdition) {
    set(Fixed("DevTipMov1", "1、请用鼠标左键双击丢失视频的分区或存储设备，扫描丢失的MOV/MP4视频数据。"),
        Fixed("DevTipMov2", "2、本软件使用碎片重组技术，恢复一般数据恢复软件不能恢复的MOV/MP4视频。"),
        WithProName("DevTipMov3", "3、本软件只恢复MOV/MP4视频。如果需要恢复其他文件，请使用《%s》软件恢复。", proName));
  } else if (mtsEdition) {
    set(Fixed("DevTipMts1", "1、请用鼠标左键双击丢失视频的分区或存储设备，扫描丢失的MTS视频数据。"),
        Fixed("DevTipMts2", "2、本软件使用碎片重组技术，恢复一般数据恢复软件不能恢复的MTS视频。"),
        WithProName("DevTipMts3", "3、本软件只恢复MTS视频。如果需要恢复其他文件，请使用《%s》软件恢复。", proName));
  }
  return tips;
}

bool IsDiagnosticClick(int x, int y, bool ctrlDown) { return ctrlDown && x >= 0 && y >= 0 && x < 20 && y < 20; }

std::u16string SelectedDeviceReport(const VolumeRecord& r) {
  return FormatText(u"%llu(GB) %llu(GB)  ", {FormatArg(r.sectorCount >> 21), FormatArg(r.freeSectors >> 21)}) +
         r.fsName + u"  " + r.label;
}

DevicePageHooks& TheDevicePageHooks() {
  static DevicePageHooks hooks;
  static bool ready = false;
  if (!ready) {
    ready = true;
    ResetDevicePageHooks();
  }
  return hooks;
}

void ResetDevicePageHooks() {
  DevicePageHooks& h = TheDevicePageHooks();
  h.startScan = [](std::atomic<uint32_t>* state, bool recycleBin) { StartScanWorker(state, recycleBin); };
  h.showScanStateView = [] { ShowScanStateDialog(nullptr); };
  h.deepScanSettings = [] { ShowDeepScanSettings(); };
  h.refreshDeviceList = [](VolumeList& out, uint32_t filter, QWidget* parent) {
    bool read = false;
    const uint32_t any = RefreshDeviceList(out, filter, parent, &read);
    return (any != 0 ? kDevicesSelected : 0) | (read ? kDevicesRead : 0);
  };
  h.listedDiskStillThere = [](const VolumeRecord& record) { return IsListedDiskStillThere(record); };
  h.deniedDisks = [] { return GetDeniedDisks(); };
  h.runsAsRoot = [] { return geteuid() == 0; };
}

// ---- CDevSelDlg ----------------------------------------------------------------------------------

CDevSelDlg::CDevSelDlg(QWidget* parent) : CSkinChildDialog(FindDialogTemplate(kDevicePageTemplate)->dialog, parent) {
  NameDialogWindow(this, kDevicePageTemplate);
  panel_ = Named(new CDevWnd(this), 1112, TemplateRect(1112));
  panel_->Root().chooseScanSave = [this](const std::vector<VolumeRecord>& devices) {
    return ChooseSavedScan(devices, this);
  };
  for (int i = 0; i < 3; ++i) tips_[i] = Named(new CTransparentStatic(QString(), this, 1109 + i), 1109 + i, TemplateRect(1109 + i));
  link_ = Named(new CHyperlinkButton(QString(), this, 1004), 1004, TemplateRect(1004));
  settingsSwitch_ = Named(new CSkinCRButton(CSkinCRButton::kCheckBox, QString(), this, 1103), 1103, TemplateRect(1103));
  refresh_ = Named(new CBmpButton(this, 1002), 1002, TemplateRect(1002));
  back_ = Named(new CBmpButton(this, 1000), 1000, TemplateRect(1000));
  scan_ = Named(new CBmpButton(this, 1001), 1001, TemplateRect(1001));
  loadImage_ = Named(new CBmpButton(this, 1003), 1003, TemplateRect(1003));
  loadImage_->hide();

  refresh_->SetBitmaps(GetSkinPicture(u"Other/RefreshN.bmp"), GetSkinPicture(u"Other/RefreshU.bmp"));
  back_->SetBitmaps(GetSkinPicture(u"Other/BackN.bmp"), GetSkinPicture(u"Other/BackU.bmp"));
  scan_->SetBitmaps(GetSkinPicture(u"Other/ScanN.bmp"), GetSkinPicture(u"Other/ScanU.bmp"));
  settingsSwitch_->SetTextColour(0xFFFFFF);
  settingsSwitch_->SetBitmaps(391, 392);
  link_->SetColours(0xFFFFFF, 0x00FF00);
  for (CTransparentStatic* tip : tips_) tip->SetTextColour(0xFFFFFF);

  ApplyTips();
  panel_->show();
  panel_->Layout();

  scan_->setText(DevSelQ(GetLangText(u"Scan")));
  refresh_->setText(DevSelQ(GetLangText(u"Refresh")));
  back_->setText(DevSelQ(GetLangText(u"Back")));
  settingsSwitch_->setText(DevSelQ(GetLangText(u"EnableScanParamSet")));
  loadImage_->setText(DevSelQ(GetLangText(u"LoadImg")));
  for (CBmpButton* b : {scan_, refresh_, back_}) {
    b->setToolTip(b->text());
    b->SetLabelBesideIcon(true);
  }

  connect(scan_, &QAbstractButton::clicked, this, [this] { ScanDev(false); });
  connect(back_, &QAbstractButton::clicked, this, &CDevSelDlg::OnBack);
  connect(refresh_, &QAbstractButton::clicked, this, &CDevSelDlg::RefreshDevices);
  connect(settingsSwitch_, &QAbstractButton::clicked, this, &CDevSelDlg::OnScanSettingsSwitch);
  connect(link_, &QAbstractButton::clicked, this, [] { OpenHelpEntryOrTell(u"ProDown"); });
  connect(panel_, &CDevWnd::ScanDevRequested, this, [this](int confirm) { ScanDev(confirm != 0); });
  optionsApplied_ = true;
}

CDevSelDlg::~CDevSelDlg() = default;

void CDevSelDlg::ApplyTips() {
  std::u16string lastImage;
  if (GetSoftCfgKeyNumber() == 96) LoadClonePath(lastImage);
  const DeviceTips tips = DeviceTipsFor(GetSoftCfgKeyNumber(), MovFragRecoveryEnabled.load() != 0,
                                        MtsFragRecoveryEnabled.load() != 0, DevSelQ(GetSoftCfg(u"ProName")), DevSelQ(lastImage));
  link_->setText(DevSelQ(FormatText(GetLangText(u"ClickDownSoft"), {FormatArg(GetSoftCfg(u"ProName"))})));
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    tips_[i]->setVisible(tips.lines[i].has_value());
    if (tips.lines[i]) {
      tips_[i]->SetText(*tips.lines[i]);
      any = true;
    }
  }
  // The product link goes with the tips, where the edition names the product's page.
  link_->setVisible((any || tips.linkShown) && HasHelpEntry(u"ProDown"));
}

void CDevSelDlg::ApplyPageOptions() {
  if (!optionsApplied_) return;
  if (GetSoftCfg(u"ShowDev") == u"1") back_->hide();
  if (GetSoftCfg(u"SetParam") != u"1") settingsSwitch_->hide();
}

void CDevSelDlg::OnSkinSize(int w, int h) {
  if (panel_ == nullptr) return;
  // One row of labelled buttons on the strip, the scan button at the right; the switch left of
  // them, as wide as its label.
  scan_->setGeometry(w - 150, h - 68, 110, 36);
  if (!back_->isHidden()) back_->setGeometry(w - 270, h - 68, 110, 36);
  refresh_->setGeometry(w - 390, h - 68, 110, 36);
  const int switchWidth = settingsSwitch_->sizeHint().width();
  if (!settingsSwitch_->isHidden()) settingsSwitch_->setGeometry(w - 405 - switchWidth, h - 61, switchWidth, 20);
  panel_->setGeometry(0, 5, w, std::max(0, h - 105));
  for (int i = 0; i < 3; ++i) tips_[i]->setGeometry(10, h - 90 + 20 * i, std::max(0, w - 10), 16);
  link_->setGeometry(30, h - 30, std::max(0, w - 30), 16);
  // The buttons lie above the tip lines that reach under them.
  for (QWidget* b : {static_cast<QWidget*>(settingsSwitch_), static_cast<QWidget*>(refresh_),
                     static_cast<QWidget*>(back_), static_cast<QWidget*>(scan_)})
    b->raise();
}

void DrawPageCorner(QPainter& painter, const QSize& client) {
  const SkinPicture* corner = GetSkinPicture(u"Dlg/DlgCorner.bmp");
  if (corner == nullptr) return;
  // The picture's left column carries the strip on to the page's left edge, so the tips and the
  // selection text that stand on it have the strip under them across the page.
  CBitmapDC picture;
  const int left = client.width() - 536, top = client.height() - 100;
  if (left > 0 && picture.LoadFromMemory(corner) && picture.Width() > 0)
    painter.drawImage(QRect(0, top, left, picture.Height()), picture.Image(), QRect(0, 0, 1, picture.Height()));
  DrawPic(corner->data, corner->length, painter, left, top);
}

void CDevSelDlg::OnDrawSkin(QPainter& painter) { DrawPageCorner(painter, size()); }

void CDevSelDlg::RefreshDevices() {
  if (refreshing_) {
    // A device event while the enumeration's progress dialog runs: the list is enumerated again
    // once this one has ended, instead of failing as if there were no device.
    refreshPending_ = true;
    return;
  }
  refreshing_ = true;
  refreshPending_ = false;
  for (;;) {
    const bool showUsb = GetSoftCfg(u"ShowUsbDev") == u"1";
    const uint32_t filter = DeviceFilterForMode(static_cast<uint32_t>(recoveryMode_), showUsb);
    VolumeList found;
    const uint32_t listed = TheDevicePageHooks().refreshDeviceList(found, filter, this);
    const uint32_t any = listed & kDevicesSelected;
    const std::vector<DeniedDisk> denied = TheDevicePageHooks().deniedDisks();
    const DiskRefusal refusal = DiskRefusalOf(!denied.empty(), TheDevicePageHooks().runsAsRoot());
    // An empty volumes group says why it is empty.
    panel_->Root().SetDiskRefusal(refusal);
    std::vector<std::u16string> deniedPaths;
    for (const DeniedDisk& disk : denied) deniedPaths.push_back(disk.path);
    // A reading that did not run to its end (its dialog could not be made, or it was stopped) tells
    // nothing new of the disks: the disks read are those of the list the panel shows.
    const VolumeList& read = (listed & kDevicesRead) != 0 ? found : devices_;
    const bool anyDiskRead = std::any_of(read.begin(), read.end(),
                                         [](const VolumeRecord& r) { return r.deviceKind == kDeviceKindDisk; });
    panel_->Root().SetEmptyVolumesNote(EmptyVolumesNote(refusal, deniedPaths, anyDiskRead));
    if (listed != 0) {
      // Also a list read to its end with nothing in it: a device that went away leaves the panel.
      devices_ = std::move(found);
      RebuildPanel();
    } else if (panel_->Root().GroupCount() == 0) {
      // Nothing to show yet: the scan locations (image file, saved scan, folder) still are.
      devices_ = VolumeList();
      RebuildPanel();
    }
    if (!refreshPending_) {
      if (!denied.empty())
        TellMissingRights(denied, refusal);
      else if (any == 0)
        ShowMessage(GetLangText(showUsb || recoveryMode_ == 4 ? u"UsbErr" : u"GetDevErr"));
      break;
    }
    refreshPending_ = false;
  }
  refreshing_ = false;
  if (scanAfterRefresh_ != 0) {
    // A scan asked for while the list was read (a location chosen as a device came or went) goes
    // ahead now, on the panel as the user left it.
    const bool confirm = scanAfterRefresh_ == 2;
    scanAfterRefresh_ = 0;
    QMetaObject::invokeMethod(this, [this, confirm] {
      if (shown_) ScanDev(confirm);
    }, Qt::QueuedConnection);
  }
}

void CDevSelDlg::TellMissingRights(const std::vector<DeniedDisk>& denied, DiskRefusal refusal) {
  bool fresh = false;
  for (const DeniedDisk& disk : denied) {
    if (std::find(rightsTold_.begin(), rightsTold_.end(), disk.path) != rightsTold_.end()) continue;
    rightsTold_.push_back(disk.path);
    fresh = true;
  }
  if (!fresh) return;
  std::u16string paths;
  if (refusal == DiskRefusal::kRefusedToRoot) {
    // Administrator rights would change nothing: what was refused, and the system's words why.
    for (const DeniedDisk& disk : denied) {
      char buffer[128];
      paths += (paths.empty() ? u"" : u", ") + disk.path + u" (" + Utf8ToUtf16(strerror_r(disk.error, buffer, sizeof buffer)) + u")";
    }
    ShowMessage(FormatText(GetLangText(u"DiskRefusedToRoot"), {FormatArg(paths)}));
    return;
  }
  for (const DeniedDisk& disk : denied) paths += (paths.empty() ? u"" : u", ") + disk.path;
  const std::u16string text = FormatText(GetLangText(u"NoDiskRights"), {FormatArg(paths)});
  if (!CanRestartWithDiskRights()) {
    ShowMessage(text);
    return;
  }
  if (ShowMessage(text, GetLangText(u"RestartAsAdmin"), GetLangText(u"OK")) == 1 && ops_) ops_->RestartWithDiskRights();
}

void CDevSelDlg::RebuildPanel() {
  panel_->Root().RebuildKeepingChoice(devices_);
  panel_->Layout();
  panel_->update();
}

void CDevSelDlg::ClearPanel() {
  panel_->Root().ClearAll();
  panel_->update();
}

void CDevSelDlg::OnScanSettingsSwitch() {
  const bool checked = settingsSwitch_->isChecked();
  ShowMessage(GetLangText(checked ? u"ClickScanSetParam" : u"DisableScanParam"));
  AskScanSettings.store(checked ? 1 : 0);
}

void CDevSelDlg::OnBack() {
  if (ops_) ops_->ShowModeMenu();
}

uint32_t CDevSelDlg::CheckSelectedDev(bool confirm, VolumeRecord& out) {
  if (panel_->Root().GetScanSelection(out) == 0) return 0;
  if (out.diskSectors == 0 || out.sectorCount == 0) {
    ShowMessage(GetLangText(u"DevSizeZero"));
    return 0;
  }
  if (IsDiskCloneEdition()) {
    ShowMessage(FormatText(Fixed("CloneTargetSpace", "您需要选择分区空闲空间大于%s的分区保存镜像文件。").toStdU16String(),
                           {FormatArg(FormatSectorsSize(out.sectorCount))}));
    if (ChooseCloneTarget(out.sectorCount * 512, u"DiskClone", out.devicePath) == 0) return 0;
  } else if (confirm) {
    if (ShowMessage(FormatText(GetLangText(u"ScanDevNow"), {FormatArg(out.name)}), GetLangText(u"Yes"),
                    GetLangText(u"No")) == 0)
      return 0;
  }
  SendEventReport(12, SelectedDeviceReport(out), true);
  return 1;
}

void CDevSelDlg::ScanDev(bool confirm) {
  SendEventReportOnce(u"Scan dev");
  if (refreshing_) {
    // The device list is being read (its progress dialog runs): the scan waits for it instead of
    // being refused for a task the user did not start.
    scanAfterRefresh_ = std::max(scanAfterRefresh_, confirm ? 2 : 1);
    return;
  }
  // Only the work of a scan or a job holds a new scan back; a reading of the device list that was
  // stopped and still winds down does not.
  if (LiveThreadCount.load() - static_cast<int32_t>(RunningDeviceEnumerations()) > 0) {
    ShowMessage(GetLangText(u"WaitHandLastData"));
    return;
  }
  VolumeRecord record;
  if (CheckSelectedDev(confirm, record) == 0) return;
  const bool onDisk = record.deviceKind >= kDeviceKindMounted && record.deviceKind <= kDeviceKindDisk;
  if (onDisk && !TheDevicePageHooks().listedDiskStillThere(record)) {
    // The node may hold another disk by now (a loop device attached to another file) or none: what
    // the tile did not show is never scanned. The list is read again, so the panel shows what is
    // there now.
    ShowMessage(FormatText(GetLangText(u"DevChangedSinceListed"), {FormatArg(record.devicePath)}));
    RefreshDevices();
    return;
  }
  record.recoveryMode = SettleScanMode(record, static_cast<uint32_t>(recoveryMode_));
  SetScanDevice(record);
  UpdateClassifyGate(record);
  TheDevicePageHooks().deepScanSettings();
  Trace(FormatText(u"%s  Oper: %u  %s  %s  %s  Lba: %s   Size: %s",
                   {FormatArg(FormatNow()), FormatArg(record.recoveryMode), FormatArg(record.name),
                    FormatArg(record.devicePath), FormatArg(record.volumePath),
                    FormatArg(FormatSectorsSize(record.startSector)), FormatArg(FormatSectorsSize(record.sectorCount))}));
  if (scanState_ != nullptr) {
    scanState_->store(0);
    TheDevicePageHooks().startScan(scanState_, record.deviceKind == kDeviceKindRecycleBin);
  }
  if (ops_) ops_->ShowResultsPage();
}

void CDevSelDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    const QPoint p = event->position().toPoint();
    if (IsDiagnosticClick(p.x(), p.y(), event->modifiers().testFlag(Qt::ControlModifier)))
      TheDevicePageHooks().showScanStateView();
  }
  CSkinChildDialog::mousePressEvent(event);
}
