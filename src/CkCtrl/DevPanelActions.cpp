// What the device panel does with clicks: selection, the scan-location picks, the start requests
// to its window, and the record the device page scans.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "CkCtrl/DevPanel.h"
#include "CkCtrl/DevWnd.h"
#include "DiskAccess/BlockDevices.h"
#include "DiskAccess/Devices.h"
#include "Platform/UiBridge.h"
#include "ScanSave/ScanSaveIndex.h"

namespace {

void Tell(const char16_t* key) { ShowMessage(GetLangText(key)); }

std::u16string FromQ(const QString& text) { return text.toStdU16String(); }

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return AsciiUpper(x) == AsciiUpper(y);
         });
}

// The decimal number at the start of the text (digits only; 0 when there is none).
uint64_t ReadSectorNumber(std::u16string_view digits) {
  uint64_t value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') break;
    const uint64_t digit = static_cast<uint64_t>(c - u'0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// --- Notifications and selection ------------------------------------------------------------------

void CCtrlDev::PostStart(uint32_t code) {
  if (owner_) emit owner_->DevPanelStart(code, selectedId_);
}

void CCtrlDev::Notify(uint32_t code, uint32_t id) {
  switch (code) {
    case kNotifyTileClicked:
    case kNotifyTileDoubleClicked:
      // A double click acts only on the tile its first click hit: tiles laid out again between the
      // two clicks (devices come and go) may have put another one under the pointer.
      if (code == kNotifyTileClicked) {
        lastClickedId_ = id;
      } else if (id != lastClickedId_) {
        lastClickedId_ = 0;
        break;
      }
      // The picks open dialogs, whose event loops may rebuild the panel. They run after the mouse
      // event that asked for them, never while the elements that passed it on are on the stack.
      if (owner_) {
        QMetaObject::invokeMethod(
            owner_,
            [this, code, id] {
              SelectTile(id);
              if (code == kNotifyTileDoubleClicked) PostStart(kStartWithConfirmation);
            },
            Qt::QueuedConnection);
      } else {
        SelectTile(id);
        if (code == kNotifyTileDoubleClicked) PostStart(kStartWithConfirmation);
      }
      break;
    case kNotifyHeaderToggled:
      SetRect(rect_.left, rect_.top, rect_.right, rect_.bottom);
      break;
    default:
      break;
  }
}

void CCtrlDev::SelectTile(uint32_t id) {
  if (id != selectedId_) {
    selectedId_ = id;
    SelectOnly(id);
    // A selection made by the page (not by a click on the tile) shows too.
    if (CCtrlBase* tile = FindById(id); tile && tile != this && !tile->IsSelected()) {
      tile->MarkSelected();
      RedrawById(id);
    }
  }
  if (selectedId_ == 0) return;
  uint32_t picked = 0;
  const uint32_t kind = FindUserDataById(selectedId_);
  switch (kind) {
    case kLocationScanSave: picked = PickScanSaveForLocation(); break;
    case kLocationFolder: picked = PickFolderLocation(); break;
    case kLocationImage: picked = PickImageLocation(); break;
    case kLocationRecycleBin: PickRecycleBinLocation(); break;
    case kLocationDesktop: PickDesktopLocation(); break;
    default: break;
  }
  if (picked && (kind == kLocationScanSave || kind == kLocationFolder || kind == kLocationImage)) {
    RedrawById(selectedId_);
    PostStart(kStartLocationChosen);
  }
}

CCtrlBase* CCtrlDev::FindTile(uint32_t kind, std::u16string_view text) const {
  for (size_t g = 0; g < GroupCount(); ++g) {
    const CCtrlGroup* group = Group(g);
    for (size_t k = 0; k < group->TileCount(); ++k) {
      CCtrlBase* tile = group->Tile(k);
      if (tile->UserData() == kind && tile->Text() == text) return tile;
    }
  }
  return nullptr;
}

void CCtrlDev::RebuildKeepingChoice(const VolumeList& records) {
  // A device keeps its selection only while the new list holds the same one: the node alone may
  // have gone to another disk (a loop device detached and attached again).
  auto sameDevice = [](const VolumeRecord& a, const VolumeRecord& b) {
    return a.deviceKind == b.deviceKind && a.devicePath == b.devicePath && a.volumePath == b.volumePath &&
           a.startSector == b.startSector && a.sectorCount == b.sectorCount && a.diskSectors == b.diskSectors &&
           a.diskModel == b.diskModel;
  };
  const uint32_t selectedKind = selectedId_ ? FindUserDataById(selectedId_) : 0;
  std::u16string selectedText;
  if (selectedId_) GetTextById(selectedId_, selectedText);
  VolumeRecord selectedDevice;
  const bool deviceSelected = selectedKind >= kDeviceKindMounted && selectedKind <= kDeviceKindDisk &&
                              MatchPanelRecord(selectedKind, selectedText, selectedDevice) != 0;
  struct Pick {
    uint32_t kind;
    std::u16string text;
    std::optional<VolumeRecord> record;  // the saved-scan pick keeps none
  };
  std::vector<Pick> picks;
  std::vector<uint32_t> collapsed;
  for (size_t g = 0; g < GroupCount(); ++g) {
    const CCtrlGroup* group = Group(g);
    if (!group->Header()->IsExpanded()) collapsed.push_back(group->UserData());
    for (size_t k = 0; k < group->TileCount(); ++k) {
      const CCtrlBase* tile = group->Tile(k);
      if (tile->UserData() < kLocationScanSave || tile->Text().empty()) continue;
      Pick pick{tile->UserData(), tile->Text(), std::nullopt};
      for (const VolumeRecord& r : records_)
        if (r.deviceKind == pick.kind) pick.record = r;
      picks.push_back(std::move(pick));
    }
  }

  BuildDevicePanel(*this, records);
  for (const Pick& pick : picks) {
    if (pick.kind != kLocationScanSave && !pick.record) continue;
    if (pick.record && pick.kind != kLocationImage) {
      // A folder, the desktop and the recycle bin are scanned through the volume that holds them.
      const VolumeRecord& held = *pick.record;
      const bool listed = std::any_of(records_.begin(), records_.end(), [&](const VolumeRecord& r) {
        return r.deviceKind == kDeviceKindMounted && r.devicePath == held.devicePath &&
               r.volumePath == held.volumePath && r.startSector == held.startSector;
      });
      if (!listed) continue;
    }
    if (pick.record) records_.push_back(*pick.record);
    SetTextByUserData(pick.kind, pick.text);
  }
  CCtrlBase* selected = nullptr;
  if (deviceSelected) {
    VolumeRecord now;
    if (MatchPanelRecord(selectedKind, selectedText, now) && sameDevice(now, selectedDevice))
      selected = FindTile(selectedKind, selectedText);
  } else if (selectedKind >= kLocationScanSave) {
    // A location tile stays chosen even when its pick could not be kept (it then asks again).
    selected = FindTile(selectedKind, selectedText);
    if (selected == nullptr) selected = FindTile(selectedKind, u"");
  }
  selectedId_ = selected ? selected->Id() : 0;
  if (selected) selected->MarkSelected();
  bool relayout = false;
  for (size_t g = 0; g < GroupCount(); ++g) {
    if (std::find(collapsed.begin(), collapsed.end(), Group(g)->UserData()) == collapsed.end()) continue;
    Group(g)->Header()->SetExpanded(0);
    relayout = true;
  }
  const int width = rect_.Width();
  if (relayout && width >= 1 && width <= 999998) SetRect(rect_.left, rect_.top, rect_.right, rect_.bottom);
}

uint32_t CCtrlDev::GetScanSelection(VolumeRecord& out) {
  const uint32_t kind = selectedId_ ? FindUserDataById(selectedId_) : 0;
  std::u16string text;
  if (selectedId_) GetTextById(selectedId_, text);
  if (text.empty()) {
    switch (kind) {
      case kLocationScanSave: Tell(u"PleaseSelSchedule"); break;
      case kLocationFolder: Tell(u"PleaseSelScanDir"); break;
      case kLocationImage: Tell(u"PleaseSelImg"); break;
      default: Tell(u"PleaseSelScanDev"); break;
    }
    return 0;
  }
  const uint32_t result = kind == kLocationScanSave ? LoadScanSaveFromPanel(out, text) : MatchPanelRecord(kind, text, out);
  if (!result) Tell(u"PleaseSelScanDev");
  return result;
}

uint32_t CCtrlDev::MatchPanelRecord(uint32_t kind, std::u16string_view text, VolumeRecord& out) const {
  // Only partition tiles carry "<sector" or ">sector" after their device path: a folder or image
  // path may hold either character in its name and is compared whole.
  uint64_t firstSector = 0;
  if (kind == kDeviceKindRegion || kind == kDeviceKindPartition) {
    const size_t less = text.size() > 1 ? text.find(u'<', 1) : std::u16string_view::npos;
    const size_t more = text.size() > 1 ? text.find(u'>', 1) : std::u16string_view::npos;
    const size_t cut = less != std::u16string_view::npos ? less : more;
    if (cut != std::u16string_view::npos) {
      kind = cut == less ? kDeviceKindRegion : kDeviceKindPartition;
      firstSector = ReadSectorNumber(text.substr(cut + 1));
      text = text.substr(0, cut);
    }
  }
  for (const VolumeRecord& record : records_) {
    if (record.deviceKind != kind) continue;
    bool match = false;
    switch (kind) {
      case kDeviceKindMounted: match = record.volumePath == text; break;
      case kDeviceKindRegion:
      case kDeviceKindPartition: match = record.devicePath == text && record.startSector == firstSector; break;
      case kDeviceKindDisk:
      case kDeviceKindImageFile: match = record.devicePath == text; break;
      case kDeviceKindFolder:
      case kDeviceKindDesktop: match = record.locationPath == text; break;
      case kDeviceKindRecycleBin: match = true; break;
      default: break;
    }
    if (match) {
      out = record;
      return 1;
    }
  }
  return 0;
}

uint32_t CCtrlDev::LoadScanSaveFromPanel(VolumeRecord& out, std::u16string_view text) {
  std::vector<ScanSaveIndexEntry> entries;
  {
    std::lock_guard lock(ScanSaveIndexLock);
    if (!LoadScanSaveIndex(entries)) entries.clear();
  }
  for (const ScanSaveIndexEntry& entry : entries) {
    if (EntryText(entry.saveTime) != text) continue;
    VolumeRecord record;
    bool found = false;
    const std::u16string location = EntryText(entry.locationPath);
    switch (entry.deviceKind) {
      case kDeviceKindImageFile:
        found = OpenImageRecord(location.empty() ? EntryText(entry.devicePath) : location, record) != 0;
        break;
      case kDeviceKindFolder:
      case kDeviceKindDesktop:
        found = ResolveScanFolder(records_, location, record, diskRefusal_) != 0;
        if (found) {
          record.deviceKind = entry.deviceKind;
          record.locationPath = location;
        }
        break;
      case kDeviceKindMounted:
      case kDeviceKindRegion:
      case kDeviceKindPartition:
      case kDeviceKindDisk:
        // The device is known by the identity rule of the index, not by the node it had: a disk
        // that took the node over is not it, and it is still itself on another node.
        for (const VolumeRecord& candidate : records_) {
          if (candidate.deviceKind == entry.deviceKind &&
              EntryMatchesDevice(entry, candidate, ReadDeviceIdentityWord(candidate))) {
            record = candidate;
            found = true;
            break;
          }
        }
        break;
      default:
        break;
    }
    if (!found) continue;
    record.scanSavePath = EntryText(entry.datPath);
    record.recoveryMode = entry.scanMode;
    out = record;
    return 1;
  }
  Tell(u"LoadScanSaveFailed");
  return 0;
}

// --- Picks ----------------------------------------------------------------------------------------

uint32_t CCtrlDev::StoreLocation(const VolumeRecord& record, std::u16string_view tileText) {
  const auto same = std::find_if(records_.begin(), records_.end(),
                                 [&](const VolumeRecord& r) { return r.deviceKind == record.deviceKind; });
  if (same != records_.end()) *same = record;
  else records_.push_back(record);
  return SetTextByUserData(record.deviceKind, tileText) ? 1 : 0;
}

uint32_t CCtrlDev::PickScanSaveForLocation() {
  if (!chooseScanSave) return 0;
  const std::u16string date = chooseScanSave(records_);
  if (date.empty()) return 0;
  return SetTextByUserData(kLocationScanSave, date) ? 1 : 0;
}

std::u16string CCtrlDev::PickStartFolder() const {
  if (!lastPickFolder_.empty() && QFileInfo(QString::fromStdU16String(lastPickFolder_)).isDir()) return lastPickFolder_;
  uint32_t uid = 0, gid = 0;
  if (DesktopUserOfRoot(uid, gid)) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
      return Utf8ToUtf16(found->pw_dir);
  }
  return FromQ(QDir::homePath());
}

uint32_t CCtrlDev::PickFolderLocation() {
  const std::u16string title = GetLangText(u"SelPath");
  const std::u16string path =
      browseForFolder ? browseForFolder(title)
                      : FromQ(QFileDialog::getExistingDirectory(owner_, QString::fromStdU16String(title),
                                                                QString::fromStdU16String(PickStartFolder())));
  if (path.empty()) return 0;
  lastPickFolder_ = path;
  VolumeRecord record;
  if (!ResolveScanFolder(records_, path, record, diskRefusal_)) return 0;
  record.deviceKind = kDeviceKindFolder;
  record.locationPath = path;
  return StoreLocation(record, path);
}

uint32_t CCtrlDev::PickImageLocation() {
  const std::u16string path =
      browseForImage ? browseForImage()
                     : FromQ(QFileDialog::getOpenFileName(owner_, QString(), QString::fromStdU16String(PickStartFolder()),
                                                          QString(), nullptr, QFileDialog::ReadOnly));
  if (path.empty()) return 0;
  if (const size_t slash = path.rfind(u'/'); slash != std::u16string::npos) lastPickFolder_ = path.substr(0, std::max<size_t>(slash, 1));
  VolumeRecord record;
  if (!OpenImageRecord(path, record)) return 0;
  return StoreLocation(record, path);
}

uint32_t CCtrlDev::PickRecycleBinLocation() {
  VolumeRecord record;
  if (!ResolveScanFolder(records_, u"AllRecycleBin", record, diskRefusal_)) return 0;
  record.name = GetLangText(u"RecycleBin");
  record.deviceKind = kDeviceKindRecycleBin;
  record.locationPath = u"AllRecycleBin";
  record.recoveryMode = 8;
  return StoreLocation(record, record.locationPath);
}

uint32_t CCtrlDev::PickDesktopLocation() {
  const std::u16string path =
      desktopFolder ? desktopFolder() : FromQ(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
  VolumeRecord record;
  if (!ResolveScanFolder(records_, path, record, diskRefusal_)) return 0;
  record.name = GetLangText(u"Desktop");
  record.deviceKind = kDeviceKindDesktop;
  record.locationPath = path;
  return StoreLocation(record, path);
}

// --- Locations to records -------------------------------------------------------------------------

DiskRefusal DiskRefusalOf(bool anyDiskDenied, bool runsAsRoot) {
  if (!anyDiskDenied) return DiskRefusal::kNone;
  return runsAsRoot ? DiskRefusal::kRefusedToRoot : DiskRefusal::kNeedsRights;
}

std::u16string EmptyVolumesNote(DiskRefusal refusal, const std::vector<std::u16string>& deniedDisks, bool anyDiskRead) {
  if (refusal == DiskRefusal::kNone || deniedDisks.empty()) return GetLangText(u"NoVolumesMounted");
  if (refusal == DiskRefusal::kNeedsRights && !anyDiskRead) return GetLangText(u"NoVolumesWithoutRights");
  // A few names say which; the count says how many.
  constexpr size_t kNamed = 3;
  std::u16string names;
  for (size_t i = 0; i < deniedDisks.size() && i < kNamed; ++i) names += (i == 0 ? u"" : u", ") + deniedDisks[i];
  if (deniedDisks.size() > kNamed) names += u", \u2026";
  const uint64_t count = deniedDisks.size();
  auto counted = [&](const char16_t* key) {
    return FormatText(GetLangCountText(key, count), {FormatArg(count), FormatArg(names)});
  };
  if (refusal == DiskRefusal::kNeedsRights) return counted(u"NoVolumesSomeWithoutRights");
  if (anyDiskRead) return counted(u"NoVolumesSomeRefusedToRoot");
  return counted(u"NoVolumesRefusedToRoot");
}

uint32_t ResolveScanFolder(const std::vector<VolumeRecord>& records, std::u16string_view path, VolumeRecord& out,
                           DiskRefusal refusal) {
  const VolumeRecord* found = nullptr;
  if (EqualsAsciiNoCase(path, u"AllRecycleBin")) {
    // The volume of the system ("/") stands where drive C would.
    for (const VolumeRecord& r : records) {
      if (r.deviceKind != kDeviceKindMounted) continue;
      if (r.mountPoint == u"/") {
        found = &r;
        break;
      }
      if (!found) found = &r;
    }
  } else if (!path.empty() && path.front() == u'/') {
    struct stat st {};
    std::vector<MountEntry> mounts;
    if (stat(Utf16ToUtf8(path).c_str(), &st) == 0 && ReadMountInfo(GetDeviceSources().mountInfoPath, mounts)) {
      const BlockDevNumber number{major(st.st_dev), minor(st.st_dev)};
      for (const VolumeRecord& r : records) {
        if (r.deviceKind != kDeviceKindMounted) continue;
        const std::string mountPoint = Utf16ToUtf8(r.mountPoint), node = Utf16ToUtf8(r.volumePath);
        const bool holds = std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& m) {
          return m.number == number && ((!mountPoint.empty() && m.mountPoint == mountPoint) || (!node.empty() && m.source == node));
        });
        if (holds) {
          found = &r;
          break;
        }
      }
    }
  }
  if (!found) {
    // With the disks refused no volume could be read, so no folder has one: the refusal is why.
    const bool noVolumes = std::none_of(records.begin(), records.end(),
                                        [](const VolumeRecord& r) { return r.deviceKind == kDeviceKindMounted; });
    const DiskRefusal why = noVolumes ? refusal : DiskRefusal::kNone;
    Tell(why == DiskRefusal::kNeedsRights      ? u"FolderNeedsRights"
         : why == DiskRefusal::kRefusedToRoot ? u"FolderRefusedToRoot"
                                              : u"SelInvalidScanDir");
    return 0;
  }
  out = *found;
  return 1;
}

uint32_t OpenImageRecord(std::u16string_view path, VolumeRecord& out) {
  out = VolumeRecord{};
  // Non-blocking and checked before anything is read: a FIFO would wait for a writer for ever and
  // a character device such as /dev/zero never ends. Only a regular file is an image; a folder, a
  // pipe or an empty file gets the engine's own refusal.
  const int fd = path.empty() ? -1 : open(Utf16ToUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int openError = path.empty() ? ENOENT : errno;
  struct stat st {};
  uint64_t sourceBytes = 0;
  // The file and the system's reason: one that could not be opened (no rights, gone, a device
  // that vanished) or read, and one that is no image.
  const uint32_t refused = fd >= 0 ? CheckScanSource(fd, sourceBytes) : static_cast<uint32_t>(openError);
  const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) close(fd);
  if (refused != 0 && refused != EINVAL) {
    ShowMessage(ScanSourceRefusalText(std::u16string(path), refused));
    return 0;
  }
  if (!regular) {
    Tell(u"OpenFileFailed");
    return 0;
  }
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  if (bytes < kMinImageBytes) {
    Tell(u"ImgTooSmall");
    return 0;
  }
  const size_t slash = path.rfind(u'/');
  const std::u16string_view name =
      slash == std::u16string_view::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
  out.deviceKind = kDeviceKindImageFile;
  out.diskNumber = kImageParentDisk;
  out.diskModel = name;
  out.name = name;
  out.devicePath = path;
  out.locationPath = path;
  out.sectorCount = bytes / 512;
  out.diskSectors = bytes / 512;
  out.removable = bytes < kRemovableImageLimit ? 1 : 0;
  return 1;
}
