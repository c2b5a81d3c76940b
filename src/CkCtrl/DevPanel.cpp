/*
 * Builds and runs the device selection panel as a tree of elements: a root (CCtrlDev) holds
 * groups, and each group holds a header button first and then tiles for mounted volumes, other
 * partitions, disks or scan locations. BuildDevicePanel fills the root from volume records,
 * sorting each record into a group by its deviceKind, and then lays the panel out. Layout runs
 * top-down in two steps: CalcSize fixes each element's size, then SetRect places it. Mouse
 * messages also pass down from the root to the groups, their headers and their tiles. Clicks
 * (Notify) and redraw requests (InvalidateRect) climb the parent chain to the root, which asks its
 * owner window to repaint.
 */
#include "CkCtrl/DevPanel.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/SizeText.h"
#include "Base/SkinPictures.h"
#include "CkCtrl/DevWnd.h"
#include "DiskAccess/Devices.h"
#include "Skin/DrawPic.h"
#include "Skin/UiFonts.h"

namespace {

// Ids of elements: one counter for the process, moved on by every construction and every Attach.
uint32_t lastElementId = 0;

// Passes the length explicitly, so the view needs no terminating null.
QString ToQ(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

// When the skin has no picture of that name, dc is left as it was, and DrawPicture then skips it
// while it is empty.
void LoadPicture(CBitmapDC& dc, std::u16string_view name) {
  if (const SkinPicture* picture = GetSkinPicture(name)) dc.LoadFromMemory(picture);
}

void DrawPicture(QPainter& dc, const CBitmapDC& picture, int x, int y) {
  if (!picture.IsEmpty()) dc.drawImage(QPoint(x, y), picture.Image());
}

// Texts of tiles and headers: one line, vertically centred, left-aligned, in the box. Names that
// come from the devices (`cut` kData) end with an ellipsis where the box ends; the panel's own
// words must fit.
void DrawLine(QPainter& dc, CDevWnd* host, const QFont& font, int left, int top, int right, int bottom,
              std::u16string_view text, TextCut cut = TextCut::kData) {
  // An empty text or a box with no width or height draws nothing.
  if (text.empty() || right <= left || bottom <= top) return;
  dc.setFont(font);
  dc.setPen(Qt::black);
  const QRect box(left, top, right - left, bottom - top);
  const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  // Without a host window the text is drawn with plain Qt, and the cut rule is not applied.
  if (host == nullptr) {
    dc.drawText(box, flags, ToQ(text));
    return;
  }
  DrawSkinText(dc, host->PanelTexts(), host, box, flags, ToQ(text), cut);
}

// Decides whether a header's title box gets 100 extra pixels.
bool EnglishUi() { return GetBaseCfg(u"Language") == u"EN"; }

// Returns the text after the last '/'. A text without a slash, or one ending in a slash, comes
// back whole: "a/b/c" gives "c", but "a/b/" gives "a/b/".
std::u16string_view LastPathComponent(std::u16string_view text) {
  const size_t slash = text.rfind(u'/');
  if (slash == std::u16string_view::npos || slash + 1 == text.size()) return text;
  return text.substr(slash + 1);
}

}  // namespace

// --- CCtrlBase ----------------------------------------------------------------------------------

CCtrlBase::CCtrlBase() : id_(++lastElementId) {}

CCtrlBase::~CCtrlBase() = default;

// Takes a fresh id from the shared counter, so an attached element no longer answers to the id it
// got at construction. Only the root's owner is read, through HostWindow. The result is 0 in every
// case.
uint32_t CCtrlBase::Attach(CDevWnd* owner) {
  owner_ = owner;
  id_ = ++lastElementId;
  valid_ = 1;
  return 0;
}

void CCtrlBase::Draw(QPainter&) {}

// Repaints only when the state actually changes, so repeated moves inside an element cost nothing.
void CCtrlBase::SetMouseState(uint32_t state) {
  if (state == mouseState_) return;
  mouseState_ = state;
  InvalidateRect(rect_);
}

// Mouse states are 0 normal, 1 hovered and 2 pressed. A press counts only from the hovered state,
// so an element must have seen a move first. A move outside while pressed drops the state to 0, so
// the later release is ignored. The result is true only for a release inside while pressed, which
// leaves the element hovered.
bool CCtrlBase::TrackClick(uint32_t msg, int x, int y) {
  const bool inside = rect_.Contains(x, y);
  switch (msg) {
    case kPanelMouseMove:
      if (inside && mouseState_ == 0) SetMouseState(1);
      else if (!inside && mouseState_ != 0) SetMouseState(0);
      return false;
    case kPanelMouseDown:
      if (mouseState_ == 1) SetMouseState(2);
      return false;
    case kPanelMouseUp:
      if (mouseState_ != 2) return false;
      // A press released outside the element is no click: it only returns to normal.
      if (!inside) {
        SetMouseState(0);
        return false;
      }
      mouseState_ = 1;
      InvalidateRect(rect_);
      return true;
    default:
      return false;
  }
}

// Hidden elements ignore the mouse. A double-click is reported whenever it lands inside, whatever
// the press state.
void CCtrlBase::OnMouse(uint32_t msg, int x, int y) {
  if (!visible_) return;
  if (TrackClick(msg, x, y)) {
    selected_ = 1;
    Notify(kNotifyTileClicked, id_);  // last: the root may act on it
  } else if (msg == kPanelMouseDoubleClick && rect_.Contains(x, y)) {
    Notify(kNotifyTileDoubleClicked, id_);
  }
}

// Each level hands the notice to its parent. An element without a parent drops it here unless a
// subclass handles it.
void CCtrlBase::Notify(uint32_t code, uint32_t id) {
  if (parent_) parent_->Notify(code, id);
}

// Clears the selection on every element of the subtree except the one with `id`, repainting only
// the ones that change. It does not select the matching element.
void CCtrlBase::SelectOnly(uint32_t id) {
  if (id_ != id && selected_) {
    selected_ = 0;
    InvalidateRect(rect_);
  }
  for (auto& child : children_) child->SelectOnly(id);
}

void CCtrlBase::CalcSize(int, int) {}

void CCtrlBase::SetVisible(uint32_t flag) { visible_ = flag; }

// A hidden element reports a zero size, so the layout gives it no room.
QSize CCtrlBase::GetSize() const { return visible_ ? size_ : QSize(0, 0); }

void CCtrlBase::SetRect(int left, int top, int right, int bottom) { rect_ = {left, top, right, bottom}; }

void CCtrlBase::RedrawById(uint32_t id) {
  if (CCtrlBase* element = FindById(id)) element->InvalidateRect(element->rect_);
}

// Climbs to the root, whose override turns the request into a window update.
void CCtrlBase::InvalidateRect(const CtrlRect& rect) {
  if (parent_) parent_->InvalidateRect(rect);
}

void CCtrlBase::DeleteChildren() { children_.clear(); }

void CCtrlBase::SetUserData(uint32_t value) { userData_ = value; }

// Searches depth-first in pre-order: the element itself, then each child's subtree in turn; the
// first match wins.
CCtrlBase* CCtrlBase::FindById(uint32_t id) {
  if (id_ == id) return this;
  for (auto& child : children_)
    if (CCtrlBase* found = child->FindById(id)) return found;
  return nullptr;
}

// A missing id also gives 0, so it cannot be told from an element whose user data is 0.
uint32_t CCtrlBase::FindUserDataById(uint32_t id) const {
  const CCtrlBase* element = const_cast<CCtrlBase*>(this)->FindById(id);
  return element ? element->userData_ : 0;
}

bool CCtrlBase::GetTextById(uint32_t id, std::u16string& out) const {
  const CCtrlBase* element = const_cast<CCtrlBase*>(this)->FindById(id);
  if (!element) return false;
  out = element->text_;
  return true;
}

// Sets the text of the first element in pre-order whose user data equals `kind` and stops there.
bool CCtrlBase::SetTextByUserData(uint32_t kind, std::u16string_view text) {
  if (userData_ == kind) {
    text_ = text;
    return true;
  }
  for (auto& child : children_)
    if (child->SetTextByUserData(kind, text)) return true;
  return false;
}

void CCtrlBase::ClearAll() { children_.clear(); }

// The child is owned through unique_ptr, so the returned pointer stays valid when children_ grows,
// until the child is removed.
CCtrlBase* CCtrlBase::AddChild(std::unique_ptr<CCtrlBase> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Only the root's owner counts. The result is null until the root has been given an owner.
CDevWnd* CCtrlBase::HostWindow() const {
  const CCtrlBase* element = this;
  while (element->parent_) element = element->parent_;
  return element->owner_;
}

// --- Header -------------------------------------------------------------------------------------

CCtrlShowDevBtn::CCtrlShowDevBtn() : font_(FontWithCellHeight(DefaultSansFace(), 16)) {
  LoadPicture(arrows_, u"Dev/ShowDev.bmp");
  LoadPicture(hoverLeft_, u"Dev/ShowDevBtnLeft.bmp");
  LoadPicture(hoverRight_, u"Dev/ShowDevBtnRight.bmp");
}

// Chooses the title by the group kind. The value 3 also reads as other partitions, and any other
// value falls to the last text.
std::u16string CCtrlShowDevBtn::Title() const {
  switch (userData_) {
    case kGroupMounted: return GetLangText(u"NormalPart");
    case kGroupOtherPartitions:
    case 3: return GetLangText(u"OtherPart");
    case kGroupDisks: return GetLangText(u"Disk");
    default: return GetLangText(u"SelLocale");
  }
}

// The header spans the full width at a fixed height.
void CCtrlShowDevBtn::CalcSize(int width, int) { size_ = QSize(width, kGroupHeaderHeight); }

// The arrow picture is a strip of 10x10 cells: x 0 for expanded, 20 for collapsed, and 10 more
// while hovered or pressed, for four cells in all. Hovering adds end caps and top and bottom frame
// lines between them. The title box runs from left+30 to left+100, or to left+200 in English. A
// rule is then drawn at mid-height from 40 px past the title's width, for example from left+100
// for a 60 px title, but only when that leaves room before the right edge.
void CCtrlShowDevBtn::Draw(QPainter& dc) {
  if (!visible_) return;
  const CtrlRect& r = rect_;
  int arrowX = expanded_ ? 0 : 20;
  if (mouseState_ != 0) {
    DrawPicture(dc, hoverLeft_, r.left, r.top);
    DrawPicture(dc, hoverRight_, r.right - 31, r.top);
    dc.setPen(ColorFromRef(kPanelFrameRef));
    dc.drawLine(r.left + 10, r.top, r.right - 11, r.top);
    dc.drawLine(r.left + 10, r.bottom, r.right - 11, r.bottom);
    arrowX += 10;
  }
  if (!arrows_.IsEmpty()) dc.drawImage(QPoint(r.left + 10, r.top + 8), arrows_.Image(), QRect(arrowX, 0, 10, 10));
  const std::u16string title = Title();
  const int titleRight = r.left + 100 + (EnglishUi() ? 100 : 0);
  DrawLine(dc, HostWindow(), font_, r.left + 30, r.top, titleRight, r.bottom, title, TextCut::kNone);
  const int titleWidth = QFontMetrics(font_).horizontalAdvance(ToQ(title));
  const int middle = r.top + (r.bottom - r.top) / 2;
  dc.setPen(ColorFromRef(kPanelFrameRef));
  if (r.left + titleWidth + 40 < r.right - 2) dc.drawLine(r.left + titleWidth + 40, middle, r.right - 3, middle);
}

void CCtrlShowDevBtn::OnMouse(uint32_t msg, int x, int y) {
  if (!TrackClick(msg, x, y)) return;
  // The header toggles before notifying, so the receiver sees the new state.
  expanded_ = expanded_ ? 0 : 1;
  Notify(kNotifyHeaderToggled, id_);
}

// --- Tiles --------------------------------------------------------------------------------------

CCtrlTile::CCtrlTile(std::u16string_view iconName)
    : titleFont_(FontWithCellHeight(DefaultSansFace(), 15)), detailFont_(FontWithCellHeight(DefaultSansFace(), 14)) {
  // Tiles have one fixed size; groups lay them out on a grid of that size.
  size_ = QSize(kTileWidth, kTileHeight);
  LoadPicture(normal_, u"Dev/DevNormal.bmp");
  LoadPicture(over_, u"Dev/DevOver.bmp");
  LoadPicture(pressed_, u"Dev/DevSel.bmp");
  // An empty name, such as LocationIcon gives for unknown kinds, leaves the tile without an icon.
  if (!iconName.empty()) LoadGdiplusImageFromStore(iconName, icon_);
}

void CCtrlTile::DrawBackground(QPainter& dc) const {
  // The pressed picture also marks a selected tile, so the selection stays visible after the mouse
  // leaves.
  const CBitmapDC& picture = (mouseState_ == 2 || selected_) ? pressed_ : mouseState_ == 1 ? over_ : normal_;
  DrawPicture(dc, picture, rect_.left, rect_.top);
}

void CCtrlTile::DrawIcon(QPainter& dc, int dy) const {
  if (!icon_.isNull()) dc.drawImage(QPoint(rect_.left + 4, rect_.top + dy), icon_);
}

CCtrlPartInfo::CCtrlPartInfo(uint32_t mountedFlag)
    : CCtrlTile(mountedFlag ? u"Dev/PartIco.png" : u"Dev/PartSpace.png"), mounted(mountedFlag) {
  // This user data is replaced by the device kind when AddDevice fills the tile.
  userData_ = 1;
  LoadPicture(barBackground_, u"Dev/PartSize.bmp");
  LoadPicture(barFill_, u"Dev/PartUse.bmp");
}

// Mounted and table partitions show free and total size. Other regions show their first sector,
// formatted as a size, and their length.
std::u16string CCtrlPartInfo::CapacityText() const {
  if (mounted || table)
    return FormatText(GetLangText(u"PartCapacityInfo"), {FormatSectorsSize(freeSectors), FormatSectorsSize(sectorCount)});
  return FormatText(GetLangText(u"LostPart"), {FormatSectorsSize(firstSector), FormatSectorsSize(sectorCount)});
}

void CCtrlPartInfo::Draw(QPainter& dc) {
  if (!visible_) return;
  const CtrlRect& r = rect_;
  DrawBackground(dc);
  DrawLine(dc, HostWindow(), titleFont_, r.left + 56, r.top, r.right, r.top + 21, title_);
  // The bar appears only when some sectors are used. The test also ensures sectorCount is above
  // zero before it is divided by. The fill is used*185/total: with 1000 sectors of which 250 are
  // free, 750*185/1000 gives 138 px, and the full bar is 185 px.
  if (freeSectors < sectorCount) {
    DrawPicture(dc, barBackground_, r.left + 56, r.top + 21);
    // 128-bit: sector counts come from the disk and may be anything.
    const int w = static_cast<int>(static_cast<unsigned __int128>(sectorCount - freeSectors) * 185 / sectorCount);
    if (w > 0) {
      const QRect fill(r.left + 58, r.top + 23, w, 11);
      // Mounted and table partitions draw the fill picture keyed on 0x00FF00; other regions are
      // filled with a plain colour.
      if (mounted || table) {
        if (!barFill_.IsEmpty()) dc.drawImage(fill, KeyedImage(barFill_.Image(), 0x00FF00));
      } else {
        dc.fillRect(fill, ColorFromRef(0x4D64FF));
      }
    }
  }
  DrawLine(dc, HostWindow(), detailFont_, r.left + 56, r.top + 36, r.right, r.bottom, CapacityText(), TextCut::kNone);
  DrawIcon(dc, 9);
}

// Disk tiles carry the disk group's kind as their user data.
CCtrlDiskInfo::CCtrlDiskInfo() : CCtrlTile(u"Dev/DiskIco.png") { userData_ = kGroupDisks; }

std::u16string CCtrlDiskInfo::DetailText() const {
  return FormatText(u"%s %u     %s", {GetLangText(u"Disk"), diskNumber, FormatSectorsSize(diskSectors)});
}

void CCtrlDiskInfo::Draw(QPainter& dc) {
  if (!visible_) return;
  const CtrlRect& r = rect_;
  DrawBackground(dc);
  DrawLine(dc, HostWindow(), titleFont_, r.left + 56, r.top + 12, r.right, r.top + 33, title_);
  DrawLine(dc, HostWindow(), detailFont_, r.left + 56, r.top + 31, r.right, r.bottom - 7, DetailText(), TextCut::kNone);
  DrawIcon(dc, 9);
}

namespace {
// Gives the icon for each scan location kind, or an empty name for any other kind.
std::u16string_view LocationIcon(uint32_t kind) {
  switch (kind) {
    case kLocationScanSave: return u"Dev/LoadScanSaveIco.png";
    case kLocationFolder: return u"Dev/SetScanLocalIco.png";
    case kLocationImage: return u"Dev/LoadImgIco.png";
    case kLocationRecycleBin: return u"Dev/SetScanRecycleIco.png";
    case kLocationDesktop: return u"Dev/SetScanDesktopIco.png";
    default: return {};
  }
}
}  // namespace

CCtrlBtnInfo::CCtrlBtnInfo(uint32_t kind) : CCtrlTile(LocationIcon(kind)) { userData_ = kind; }

// Any kind not listed, including the folder kind, shows the local-folder title.
std::u16string CCtrlBtnInfo::TitleText() const {
  switch (userData_) {
    case kLocationScanSave: return GetLangText(u"LoadScanSave");
    case kLocationImage: return GetLangText(u"LoadDevImg");
    case kLocationDesktop: return GetLangText(u"Desktop");
    case kLocationRecycleBin: return GetLangText(u"RecycleBin");
    default: return GetLangText(u"SetScanLocal");
  }
}

// Only scan saves, folders and images show a detail line: the last path component of the tile's
// text.
std::u16string CCtrlBtnInfo::DetailText() const {
  if (userData_ != kLocationScanSave && userData_ != kLocationFolder && userData_ != kLocationImage) return {};
  return std::u16string(LastPathComponent(text_));
}

void CCtrlBtnInfo::Draw(QPainter& dc) {
  if (!visible_) return;
  const CtrlRect& r = rect_;
  DrawBackground(dc);
  const std::u16string detail = DetailText();
  // Without a detail line the title box reaches down to top+43, so the single title sits lower.
  // With one, the detail box starts 2 px above the title box's bottom.
  const int y = r.top + (detail.empty() ? 43 : 33);
  DrawLine(dc, HostWindow(), titleFont_, r.left + 56, r.top + 12, r.right, y, TitleText(), TextCut::kNone);
  if (!detail.empty()) DrawLine(dc, HostWindow(), detailFont_, r.left + 56, y - 2, r.right, r.bottom - 7, detail);
  DrawIcon(dc, 8);
}

// --- Group --------------------------------------------------------------------------------------

CCtrlGroup::CCtrlGroup() { AddChild(std::make_unique<CCtrlShowDevBtn>()); }

// The header is always the first child, since the constructor adds it before any tile.
CCtrlShowDevBtn* CCtrlGroup::Header() const { return static_cast<CCtrlShowDevBtn*>(children_.front().get()); }

namespace {
// Tiles per row in a group of that width; at least one, whatever the width.
int TilesPerRow(int width) { return std::max(1, (width - kGroupIndent) / kTileWidth); }
}  // namespace

// An empty group with no note takes no height. With a note it takes the title band, plus the
// note's height when expanded. A collapsed group keeps only the title band. An expanded one adds
// ceil(tiles/perRow) rows of tiles: 5 tiles at 2 per row make 3 rows.
void CCtrlGroup::CalcSize(int width, int) {
  const size_t tiles = TileCount();
  // An empty group takes no room, unless it says why it is empty.
  if (tiles == 0) {
    size_ = QSize(width, emptyNote.empty() ? 0 : kGroupTitleBand + (Header()->IsExpanded() ? kEmptyNoteHeight : 0));
    return;
  }
  int height = kGroupTitleBand;
  if (Header()->IsExpanded() && tiles > 0) {
    const size_t perRow = static_cast<size_t>(TilesPerRow(width));
    height = static_cast<int>((tiles + perRow - 1) / perRow) * kTileHeight + kGroupTitleBand;
  }
  size_ = QSize(width, height);
}

// Tiles go row by row below the title band, indented by kGroupIndent: tile k lands in column
// k%perRow and row k/perRow. They are placed even while the group is collapsed, although Draw and
// OnMouse then skip them.
void CCtrlGroup::SetRect(int left, int top, int right, int bottom) {
  rect_ = {left, top, right, bottom};
  Header()->CalcSize(right - left, kGroupHeaderHeight);
  Header()->SetRect(left, top, right, top + kGroupHeaderHeight);
  const int perRow = TilesPerRow(right - left);
  for (size_t k = 0; k < TileCount(); ++k) {
    const int column = static_cast<int>(k % static_cast<size_t>(perRow));
    const int row = static_cast<int>(k / static_cast<size_t>(perRow));
    const int x = left + kGroupIndent + column * kTileWidth;
    const int y = top + kGroupTitleBand + row * kTileHeight;
    Tile(k)->SetRect(x, y, x + kTileWidth, y + kTileHeight);
  }
}

void CCtrlGroup::Draw(QPainter& dc) {
  // This mirrors CalcSize, which gives such a group no height.
  if (!visible_ || (TileCount() == 0 && emptyNote.empty())) return;
  Header()->Draw(dc);
  if (!Header()->IsExpanded()) return;
  if (TileCount() == 0) {
    const QFont font = FontWithCellHeight(DefaultSansFace(), 14);
    DrawLine(dc, HostWindow(), font, rect_.left + kGroupIndent + 12, rect_.top + kGroupTitleBand, rect_.right,
             rect_.top + kGroupTitleBand + kEmptyNoteHeight, emptyNote, TextCut::kNone);
    return;
  }
  for (size_t k = 0; k < TileCount(); ++k) Tile(k)->Draw(dc);
}

void CCtrlGroup::OnMouse(uint32_t msg, int x, int y) {
  if (!visible_ || (TileCount() == 0 && emptyNote.empty())) return;
  Header()->OnMouse(msg, x, y);
  // Tiles of a collapsed group receive no mouse messages, even though they keep their rectangles.
  if (!Header()->IsExpanded()) return;
  for (size_t k = 0; k < TileCount(); ++k) Tile(k)->OnMouse(msg, x, y);
}

// The header takes the same kind so it shows the right title. Only the locations group gets tiles
// here, in the order desktop, recycle bin, folder, scan save, image. Recovery modes 3 and 6 leave
// out the desktop and folder tiles.
void CCtrlGroup::SetUserData(uint32_t value) {
  userData_ = value;
  Header()->SetUserData(value);
  if (value != kGroupLocations) return;
  const uint32_t scanKind = ScannedDevice().recoveryMode;
  const bool withFolders = scanKind != 3 && scanKind != 6;
  if (withFolders) AddChild(std::make_unique<CCtrlBtnInfo>(kLocationDesktop));
  AddChild(std::make_unique<CCtrlBtnInfo>(kLocationRecycleBin));
  if (withFolders) AddChild(std::make_unique<CCtrlBtnInfo>(kLocationFolder));
  AddChild(std::make_unique<CCtrlBtnInfo>(kLocationScanSave));
  AddChild(std::make_unique<CCtrlBtnInfo>(kLocationImage));
}

// Joins the device path, '<' for a region or '>' otherwise, and the start sector: a path P
// starting at 2048 gives "P>2048".
std::u16string PartitionTileText(const VolumeRecord& record) {
  const char16_t* mark = record.deviceKind == kDeviceKindRegion ? u"%s<%llu" : u"%s>%llu";
  return FormatText(mark, {record.devicePath, record.startSector});
}

// Only mounted tiles get the mounted flag, and only partitions get the table flag, so region tiles
// draw in the lost-partition style. Mounted tiles keep their volume path as text; the others keep
// the path and start sector. Records of other kinds add nothing.
void CCtrlGroup::AddDevice(const VolumeRecord& record) {
  switch (record.deviceKind) {
    case kDeviceKindMounted:
    case kDeviceKindRegion:
    case kDeviceKindPartition: {
      auto tile = std::make_unique<CCtrlPartInfo>(record.deviceKind == kDeviceKindMounted ? 1 : 0);
      tile->table = record.deviceKind == kDeviceKindPartition ? 1 : 0;
      tile->SetText(record.deviceKind == kDeviceKindMounted ? record.volumePath : PartitionTileText(record));
      tile->SetUserData(record.deviceKind);
      tile->SetTitle(record.name);
      tile->firstSector = record.startSector;
      tile->sectorCount = record.sectorCount;
      tile->freeSectors = record.freeSectors;
      AddChild(std::move(tile));
      break;
    }
    case kDeviceKindDisk: {
      auto tile = std::make_unique<CCtrlDiskInfo>();
      tile->SetText(record.devicePath);
      tile->SetTitle(record.name);
      tile->diskSectors = record.diskSectors;
      tile->diskNumber = record.diskNumber;
      AddChild(std::move(tile));
      break;
    }
    default:
      break;
  }
}

// --- Root ---------------------------------------------------------------------------------------

CCtrlDev::CCtrlDev() = default;

CCtrlDev::~CCtrlDev() = default;

void CCtrlDev::Draw(QPainter& dc) {
  if (!visible_) return;
  for (auto& group : children_) group->Draw(dc);
}

void CCtrlDev::OnMouse(uint32_t msg, int x, int y) {
  if (!visible_) return;
  for (auto& group : children_) group->OnMouse(msg, x, y);
}

// Groups are stacked from the top margin, each as wide as the panel less both margins. The
// locations group is pushed to the foot but never above the groups before it: in a 600 px tall
// panel, a 150 px group starts at 600 - kPanelMargin - 150 unless y is already lower.
void CCtrlDev::SetRect(int left, int top, int right, int bottom) {
  rect_ = {left, top, right, bottom};
  int y = kPanelMargin;
  for (auto& group : children_) {
    group->CalcSize(right - left - 2 * kPanelMargin, bottom - top - 2 * kPanelMargin);
    const QSize size = group->GetSize();
    int groupTop = y;
    // The scan locations stand at the panel's foot, where devices coming and going do not move
    // them (unless the devices above need the room).
    if (group->UserData() == kGroupLocations) groupTop = std::max(y, bottom - top - kPanelMargin - size.height());
    group->SetRect(kPanelMargin, groupTop, kPanelMargin + size.width(), groupTop + size.height());
    y = groupTop + size.height();
  }
  // The owner is asked to repaint the whole panel after every layout.
  if (owner_) owner_->update();
}

// The note is kept on the root so BuildDevicePanel, which recreates the groups, can give it again
// to the first group.
void CCtrlDev::SetEmptyVolumesNote(std::u16string_view note) {
  emptyVolumesNote_ = note;
  if (GroupCount() != 0) Group(0)->emptyNote = emptyVolumesNote_;
}

// Redraw requests from anywhere in the tree end here. With no owner nothing is repainted.
void CCtrlDev::InvalidateRect(const CtrlRect& rect) {
  if (owner_) owner_->update(rect.ToQRect());
}

// Copies the records, then rebuilds every group from scratch. Group indexes 0 to 2 follow the
// kinds list, and the locations group is added last unless the configured version is DiskClone.
// Records of other kinds are skipped. Layout is redone only when the root already has a plausible
// width; otherwise it waits for the next SetRect.
void BuildDevicePanel(CCtrlDev& root, const VolumeList& records) {
  root.records_.assign(records.begin(), records.end());
  root.DeleteChildren();
  std::vector<uint32_t> kinds = {kGroupMounted, kGroupOtherPartitions, kGroupDisks};
  if (GetBaseCfg(u"Version") != u"DiskClone") kinds.push_back(kGroupLocations);
  for (uint32_t kind : kinds) root.AddChild(std::make_unique<CCtrlGroup>())->SetUserData(kind);
  root.Group(0)->emptyNote = root.emptyVolumesNote_;
  for (const VolumeRecord& record : root.records_) {
    size_t group;
    switch (record.deviceKind) {
      case kDeviceKindMounted: group = 0; break;
      case kDeviceKindRegion:
      case kDeviceKindPartition: group = 1; break;
      case kDeviceKindDisk: group = 2; break;
      default: continue;
    }
    root.Group(group)->AddDevice(record);
  }
  const int width = root.Rect().Width();
  if (width >= 1 && width <= 999998) {
    const CtrlRect r = root.Rect();
    root.SetRect(r.left, r.top, r.right, r.bottom);
  }
}
