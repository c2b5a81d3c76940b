// The device panel's element tree: windowless elements that draw themselves into the host
// window's one paint buffer and take its mouse input. The root (CCtrlDev) holds one group per
// kind of device; each group holds its header and its tiles (mounted volumes, other partitions,
// disks, scan locations). Notifications travel up to the root, which turns them into actions
// (DevPanelActions.cpp) and into a queued start request to the host (CDevWnd).
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "Skin/SkinDraw.h"

class CDevWnd;
class QPainter;
class VolumeList;

// Mouse messages the elements understand (the host maps its events onto them).
constexpr uint32_t kPanelMouseMove = 512;
constexpr uint32_t kPanelMouseDown = 513;
constexpr uint32_t kPanelMouseUp = 514;
constexpr uint32_t kPanelMouseDoubleClick = 515;

// Notifications that travel up to the root.
constexpr uint32_t kNotifyTileClicked = 1145;
constexpr uint32_t kNotifyTileDoubleClicked = 1146;
constexpr uint32_t kNotifyHeaderToggled = 1147;
// What the host is asked to do with a start request.
constexpr uint32_t kStartWithConfirmation = 1146;
constexpr uint32_t kStartLocationChosen = 1148;
constexpr uint32_t WM_DEVPANEL_START = 0x0400 + 120;

// Group kinds.
constexpr uint32_t kGroupMounted = 1;
constexpr uint32_t kGroupOtherPartitions = 2;
constexpr uint32_t kGroupDisks = 4;
constexpr uint32_t kGroupLocations = 5;

// Scan-location tile kinds (also the deviceKind of the record a location produces).
constexpr uint32_t kLocationScanSave = 6;
constexpr uint32_t kLocationFolder = 7;
constexpr uint32_t kLocationImage = 8;
constexpr uint32_t kLocationRecycleBin = 9;
constexpr uint32_t kLocationDesktop = 10;

// Geometry of the panel.
constexpr int kTileWidth = 253;
constexpr int kTileHeight = 60;
constexpr int kGroupHeaderHeight = 27;
constexpr int kGroupTitleBand = 30;
constexpr int kGroupIndent = 18;
constexpr int kPanelMargin = 3;
constexpr int kPanelMinWidth = 400;
constexpr int kPanelMinHeight = 300;
constexpr uint32_t kPanelFrameRef = 0xCFCCCA;

// A rectangle in the host's client coordinates, right and bottom exclusive.
struct CtrlRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
  bool operator==(const CtrlRect&) const = default;
};

// One element of the panel. It owns its children.
class CCtrlBase {
 public:
  CCtrlBase();
  virtual ~CCtrlBase();
  CCtrlBase(const CCtrlBase&) = delete;
  CCtrlBase& operator=(const CCtrlBase&) = delete;

  // Binds the element to its host window and gives it a fresh id.
  virtual uint32_t Attach(CDevWnd* owner);
  virtual void Draw(QPainter& dc);
  // The tile's mouse state machine (msg 512 to 515, client coordinates).
  virtual void OnMouse(uint32_t msg, int x, int y);
  // Passes the notification on to the parent.
  virtual void Notify(uint32_t code, uint32_t id);
  // Every element but the one of `id` loses its selection.
  virtual void SelectOnly(uint32_t id);
  virtual void CalcSize(int width, int height);
  virtual void SetVisible(uint32_t flag);
  // The wanted size; (0, 0) while hidden.
  virtual QSize GetSize() const;
  virtual void SetRect(int left, int top, int right, int bottom);
  virtual void RedrawById(uint32_t id);
  // Passes the rectangle up; the root hands it to the host window.
  virtual void InvalidateRect(const CtrlRect& rect);
  virtual void DeleteChildren();
  virtual void SetUserData(uint32_t value);

  // Searches of this element, then its children depth first.
  uint32_t FindUserDataById(uint32_t id) const;
  bool GetTextById(uint32_t id, std::u16string& out) const;
  bool SetTextByUserData(uint32_t kind, std::u16string_view text);
  // The element of that id (this one or below), or null.
  CCtrlBase* FindById(uint32_t id);
  // Releases every element below this one.
  void ClearAll();

  // Appends a child (its parent becomes this element) and returns it.
  CCtrlBase* AddChild(std::unique_ptr<CCtrlBase> child);

  uint32_t Id() const { return id_; }
  uint32_t UserData() const { return userData_; }
  uint32_t MouseState() const { return mouseState_; }
  uint32_t IsSelected() const { return selected_; }
  void MarkSelected() { selected_ = 1; }
  uint32_t IsVisible() const { return visible_; }
  const CtrlRect& Rect() const { return rect_; }
  const std::u16string& Text() const { return text_; }
  void SetText(std::u16string_view text) { text_ = text; }
  CCtrlBase* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<CCtrlBase>>& Children() const { return children_; }

 protected:
  // The window the tree draws in: the root's owner.
  CDevWnd* HostWindow() const;
  void SetMouseState(uint32_t state);
  // Hover and press states of a clickable element; true when a press inside was released inside.
  bool TrackClick(uint32_t msg, int x, int y);

  uint32_t valid_ = 1;
  uint32_t visible_ = 1;
  CDevWnd* owner_ = nullptr;  // not owned; set on the root only
  CCtrlBase* parent_ = nullptr;  // not owned
  uint32_t id_ = 0;
  CtrlRect rect_;
  uint32_t mouseState_ = 0;  // 0 normal, 1 hover, 2 pressed
  uint32_t selected_ = 0;
  QSize size_{0, 0};
  std::vector<std::unique_ptr<CCtrlBase>> children_;
  uint32_t userData_ = 0;
  std::u16string text_;  // identity text of a tile
};

// A group's header: the arrow, the group's title and a line; a click toggles the group.
class CCtrlShowDevBtn : public CCtrlBase {
 public:
  CCtrlShowDevBtn();
  void Draw(QPainter& dc) override;
  void OnMouse(uint32_t msg, int x, int y) override;
  void CalcSize(int width, int height) override;
  uint32_t IsExpanded() const { return expanded_; }
  void SetExpanded(uint32_t expanded) { expanded_ = expanded; }
  // The group's title by its kind.
  std::u16string Title() const;

 private:
  QFont font_;
  uint32_t expanded_ = 1;
  CBitmapDC arrows_;
  CBitmapDC hoverLeft_;
  CBitmapDC hoverRight_;
};

// What every tile draws first and with: the three backgrounds, the two fonts and an icon.
class CCtrlTile : public CCtrlBase {
 public:
  explicit CCtrlTile(std::u16string_view iconName);
  const std::u16string& Title() const { return title_; }
  void SetTitle(std::u16string_view title) { title_ = title; }

 protected:
  void DrawBackground(QPainter& dc) const;
  void DrawIcon(QPainter& dc, int dy) const;

  QFont titleFont_;
  QFont detailFont_;
  std::u16string title_;
  CBitmapDC normal_;
  CBitmapDC over_;
  CBitmapDC pressed_;
  QImage icon_;
};

// A mounted volume, a table partition or an unallocated region.
class CCtrlPartInfo : public CCtrlTile {
 public:
  explicit CCtrlPartInfo(uint32_t mounted);
  void Draw(QPainter& dc) override;
  // The capacity line under the bar.
  std::u16string CapacityText() const;

  uint32_t mounted = 0;
  uint32_t table = 0;
  uint64_t freeSectors = 0;
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;

 private:
  CBitmapDC barBackground_;
  CBitmapDC barFill_;
};

// A whole disk.
class CCtrlDiskInfo : public CCtrlTile {
 public:
  CCtrlDiskInfo();
  void Draw(QPainter& dc) override;
  // "Disk <number>     <size>": the disk's number as the system counts disks.
  std::u16string DetailText() const;

  uint64_t diskSectors = 0;
  uint32_t diskNumber = 0;
};

// A scan location: saved scan, folder, image file, recycle bin or desktop.
class CCtrlBtnInfo : public CCtrlTile {
 public:
  explicit CCtrlBtnInfo(uint32_t kind);
  void Draw(QPainter& dc) override;
  std::u16string TitleText() const;
  // The picked path's last component (saved scan, folder and image only).
  std::u16string DetailText() const;
};

// One group: its header first, then its tiles.
class CCtrlGroup : public CCtrlBase {
 public:
  CCtrlGroup();
  void Draw(QPainter& dc) override;
  void OnMouse(uint32_t msg, int x, int y) override;
  void CalcSize(int width, int height) override;
  void SetRect(int left, int top, int right, int bottom) override;
  // The group's kind; the location group also makes its tiles.
  void SetUserData(uint32_t value) override;
  // Adds the tile of one device record.
  void AddDevice(const VolumeRecord& record);

  CCtrlShowDevBtn* Header() const;
  size_t TileCount() const { return children_.empty() ? 0 : children_.size() - 1; }
  CCtrlBase* Tile(size_t k) const { return children_[k + 1].get(); }

  // Shown under the header while the group has no tile; without it an empty group is not shown.
  std::u16string emptyNote;
};
constexpr int kEmptyNoteHeight = 30;

// What keeps the disks from being read, by the rights the program holds: nothing (none was
// refused); the rights to them, which a user who is neither root nor in the "disk" group lacks;
// or the system itself, which refused them to root (a container that may not use the disks, a
// kernel lockdown), where administrator rights would change nothing.
enum class DiskRefusal : uint8_t { kNone, kNeedsRights, kRefusedToRoot };
DiskRefusal DiskRefusalOf(bool anyDiskDenied, bool runsAsRoot);
// The note of an empty volumes group: why no volume is listed, by what kept the disks from being
// read. The disks refused are counted and named (the first three); when other disks were read,
// the group is empty for want of a mounted volume on them, and the note says that.
std::u16string EmptyVolumesNote(DiskRefusal refusal, const std::vector<std::u16string>& deniedDisks, bool anyDiskRead);

// The identity text of a partition tile: its disk's device path, then "<" (region) or ">" (table
// partition) and the first sector.
std::u16string PartitionTileText(const VolumeRecord& record);

// The root: the groups, the panel's copy of the device records and the selection.
class CCtrlDev : public CCtrlBase {
 public:
  CCtrlDev();
  ~CCtrlDev() override;
  void Draw(QPainter& dc) override;
  void OnMouse(uint32_t msg, int x, int y) override;
  void Notify(uint32_t code, uint32_t id) override;
  // Lays the panel out in the rectangle and repaints it.
  void SetRect(int left, int top, int right, int bottom) override;
  void InvalidateRect(const CtrlRect& rect) override;

  // Selects the tile and runs the scan-location pick of its kind.
  void SelectTile(uint32_t id);
  // The panel built again from a new device list (as BuildDevicePanel builds it), keeping what
  // the user chose on it: the picked locations (an image file or a saved scan always; a folder,
  // the desktop or the recycle bin while the volume that holds it is still listed), the selected
  // tile while what it stands for is still listed, and the groups the user collapsed.
  void RebuildKeepingChoice(const VolumeList& records);
  // 1 and the record to scan for the selected tile; 0 after telling the user what is missing.
  uint32_t GetScanSelection(VolumeRecord& out);
  // Why the volumes group is empty, shown in it while it is (kept across rebuilds); empty: the
  // group is not shown then.
  void SetEmptyVolumesNote(std::u16string_view note);
  // What kept the last enumeration from reading the disks; the picks of folders word their
  // refusals by it.
  void SetDiskRefusal(DiskRefusal refusal) { diskRefusal_ = refusal; }
  DiskRefusal GetDiskRefusal() const { return diskRefusal_; }
  // The first record of the kind whose key matches the tile text.
  uint32_t MatchPanelRecord(uint32_t kind, std::u16string_view text, VolumeRecord& out) const;
  // The record of a saved scan named by its date text.
  uint32_t LoadScanSaveFromPanel(VolumeRecord& out, std::u16string_view text);

  uint32_t PickScanSaveForLocation();
  uint32_t PickFolderLocation();
  uint32_t PickImageLocation();
  uint32_t PickRecycleBinLocation();
  uint32_t PickDesktopLocation();

  uint32_t SelectedId() const { return selectedId_; }
  // The tile of that kind with that identity text, or null.
  CCtrlBase* FindTile(uint32_t kind, std::u16string_view text) const;
  std::vector<VolumeRecord>& Records() { return records_; }
  const std::vector<VolumeRecord>& Records() const { return records_; }
  CCtrlGroup* Group(size_t k) const { return static_cast<CCtrlGroup*>(children_[k].get()); }
  size_t GroupCount() const { return children_.size(); }

  // The dialogs the picks show. They default to the desktop's folder and file dialogs; the
  // saved-scan chooser is set by the page that holds the panel (while it is empty the pick does
  // nothing). Each answers the chosen path or date text, or the empty text when the user cancelled.
  std::function<std::u16string(const std::u16string& title)> browseForFolder;
  std::function<std::u16string()> browseForImage;
  std::function<std::u16string(const std::vector<VolumeRecord>& devices)> chooseScanSave;
  // The desktop folder (QStandardPaths::DesktopLocation unless replaced).
  std::function<std::u16string()> desktopFolder;
  // Where the folder and image dialogs open: the folder of the last pick while it exists, else the
  // user's home (the desktop user's when root runs for one), never the folder the program was
  // started from.
  std::u16string PickStartFolder() const;

 private:
  friend void BuildDevicePanel(CCtrlDev& root, const VolumeList& records);
  // Puts the record in place of the earlier one of its kind (or appends it) and gives the tile
  // of that kind its text.
  uint32_t StoreLocation(const VolumeRecord& record, std::u16string_view tileText);
  void PostStart(uint32_t code);

  uint32_t selectedId_ = 0;
  uint32_t lastClickedId_ = 0;
  std::u16string lastPickFolder_;  // the folder of the last folder or image chosen  // the tile of the last click, which a double click must hit again
  std::u16string emptyVolumesNote_;
  DiskRefusal diskRefusal_ = DiskRefusal::kNone;
  std::vector<VolumeRecord> records_;
};

// Fills the panel from a device list: groups in the order mounted volumes, other partitions,
// disks and (except in the disk-clone installation) scan locations.
void BuildDevicePanel(CCtrlDev& root, const VolumeList& records);

// 1 and a copy of the mounted volume that holds `path` ("AllRecycleBin": the volume of "/", else
// the first mounted volume). The volume is found by device numbers: the path's file system (its
// st_dev) names the mount-table entries, whose mount points name the volume record. 0 after
// telling the user why: when no volume is listed because the disks were refused, the refusal.
uint32_t ResolveScanFolder(const std::vector<VolumeRecord>& records, std::u16string_view path, VolumeRecord& out,
                           DiskRefusal refusal);

// 1 and the record of a disk image file. Only a regular file of at least 8 MiB is taken.
uint32_t OpenImageRecord(std::u16string_view path, VolumeRecord& out);
constexpr uint64_t kMinImageBytes = 0x800000;
constexpr uint64_t kRemovableImageLimit = 0x21C0000000;
constexpr uint32_t kImageParentDisk = 99;
