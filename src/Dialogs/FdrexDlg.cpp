/*
 * Runs the results page: a scan progress pane, a row of view buttons, and five CFdrDlg panes
 * stacked in one rectangle (one per view, in kViewOrder), with only the current view's pane shown.
 * Two style buttons switch every pane between details and thumbnails, and Back, Recover and help
 * buttons sit at the bottom. pageState_ steers the page: 1 while scanning (pane centred, results
 * hidden), 2 once results arrive (pane above them), 3 when the scan ends (pane hidden). Geometry
 * comes from ResultsLayoutFor, fed with measured button widths. A StoreReader listener recounts
 * the checked files on store changes, and those counts are what Recover passes on.
 */
#include "Dialogs/FdrexDlg.h"

#include <QBitmap>
#include <QMetaObject>
#include <QFontMetrics>
#include <QPixmap>
#include <QPainter>
#include <QProgressBar>

#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/ScanState.h"
#include "Base/SizeText.h"
#include "Base/SkinPictures.h"
#include "Base/AppFacts.h"
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/StoreListener.h"
#include "CkCtrl/ViewHooks.h"
#include "Dialogs/DevSelDlg.h"
#include "Dialogs/FdrDlg.h"
#include "Dialogs/FileFilterDlg.h"
#include "Dialogs/MainDialogOps.h"
#include "Dialogs/MainWindowParts.h"
#include "Dialogs/ProgressDlg.h"
#include "Dialogs/Templates.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/FileFilter.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/UiBridge.h"
#include "Recover/RecoverJobs.h"
#include "Skin/DrawPic.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "Skin/UiFonts.h"

namespace {

QString FdrexQ(const std::u16string& text) { return QString::fromStdU16String(text); }
QString L(const char16_t* key) { return FdrexQ(GetLangText(key)); }

constexpr int32_t kViewOrder[5] = {-2, -1, 0, 1, 2};
// The inverse of kViewOrder: -2 gives 0, -1 gives 1, and 0 to 2 give 2 to 4; any other view gives
// -1.
int ViewIndex(int32_t view) { return view >= -2 && view <= 2 ? (view == -2 ? 0 : view == -1 ? 1 : view + 2) : -1; }

// Returns the control's rectangle in the results-page template, or an empty rectangle when the id
// is absent.
QRect FdrexTemplateRect(int id) {
  for (const ControlTemplate& c : FindDialogTemplate(kResultsPageTemplate)->controls)
    if (c.id == id) return c.rect;
  return {};
}

// The two view-style buttons take their pictures from the program's resources: the first state
// image and one for the other states; magenta is cut out of the window.
class StyleButton : public CBmpButton {
 public:
  StyleButton(QWidget* parent, int id) : CBmpButton(parent, id) {}
  void SetResourceBitmaps(unsigned first, unsigned others) {
    images_[0].LoadFromResource(first);
    // State 0 gets the first picture and each later state the other; the mask is built only when
    // the first picture loaded.
    for (size_t i = 1; i < images_.size(); ++i) images_[i].LoadFromResource(others);
    TakeImageSize();
    if (!images_[0].IsEmpty())
      setMask(QPixmap::fromImage(images_[0].Image()).createMaskFromColor(QColor(255, 0, 255), Qt::MaskInColor));
  }
};

}  // namespace

// Example, 800 x 600, state 3, row at 5, gate on, all labels under 120: the buttons sit at x 15,
// 140, 265, 390 and 515, each 120 wide. The device text starts at 655 and is 87 wide, and the
// views fill (0, 35, 800, 467). Help, back and recover sit at x 410, 530 and 650, 68 above the
// bottom. In state 1 recover is null, and selection and help keep their empty defaults.
ResultsLayout ResultsLayoutFor(int w, int h, uint32_t pageState, int paneTop, int rowTop, bool classifyGate,
                               const std::array<int, 5>& buttonWidths) {
  ResultsLayout l;
  l.pane = QRect(15, paneTop, w - 30, 60);
  // The style buttons show when the pane is at the top (paneTop below 10, as in state 2) or after
  // the scan (state 3).
  l.styleButtonsShown = paneTop < 10 || pageState == 3;
  const int r = rowTop;
  int x = 15;
  for (size_t i = 0; i < l.viewButtons.size(); ++i) {
    // Without the gate, slots 1 to 3 stay null and x does not advance, so search follows the path
    // button directly.
    if (!classifyGate && i >= 1 && i <= 3) continue;
    const int width = std::max(120, buttonWidths[i]);
    l.viewButtons[i] = QRect(x, r, width, 30);
    x += width + 5;
  }
  const int textLeft = l.viewButtons[4].right() + 1 + 20;
  l.deviceText = QRect(textLeft, r, std::max(0, w - 58 - textLeft), 30);
  l.thumbStyle = QRect(w - 29, r + 1, 24, 24);
  l.detailStyle = QRect(w - 55, r + 1, 24, 24);
  l.views = QRect(0, r + 30, w, std::max(0, h - r - 128));
  l.back = QRect(w - 270, h - 68, 110, 36);
  if (pageState == 1) {
    l.recover = QRect();
  } else {
    l.selection = QRect(10, h - 60, std::max(0, w - 410), 18);
    l.recover = QRect(w - 150, h - 68, 110, 36);
    l.help = QRect(w - 390, h - 68, 110, 36);
    l.helpShown = true;
  }
  return l;
}

bool ShouldReportFragmentCandidates(uint32_t candidates, uint32_t total) {
  // total / 2 is integer division: with 9 records, 4 candidates pass and 3 do not. Below 4
  // candidates nothing is reported, whatever the total.
  return candidates >= 4 && candidates >= total / 2;
}

ResultsPageHooks& TheResultsPageHooks() {
  static ResultsPageHooks hooks;
  static bool ready = false;
  if (!ready) {
    // ready is set before the reset because ResetResultsPageHooks calls back into this function;
    // the nested call then returns the hooks without resetting again.
    ready = true;
    ResetResultsPageHooks();
  }
  return hooks;
}

void ResetResultsPageHooks() {
  ResultsPageHooks& h = TheResultsPageHooks();
  // The dialog edits a copy; the caller's filter changes only on accept, and a cancel returns
  // false.
  h.filterDialog = [](QWidget* parent, FileFilter& filter) {
    CFileFilterSetDlg dialog(parent);
    dialog.filter = filter;
    if (dialog.exec() != QDialog::Accepted) return false;
    filter = dialog.filter;
    return true;
  };
  h.recoverSelected = [](FoundFileStore& store, uint32_t count, uint64_t bytes) {
    RecoverSelectedFiles(store, count, bytes);
  };
}

CFdrexDlg::CFdrexDlg(FoundFileStore* store, QWidget* parent)
    : CSkinChildDialog(FindDialogTemplate(kResultsPageTemplate)->dialog, parent), store_(store) {
  NameDialogWindow(this, kResultsPageTemplate);
  reader_ = std::make_unique<StoreReader>(this);
  reader_->SetStore(store_);
  if (store_) reader_->Listen([this](uint32_t msg, uint64_t w, int64_t l) { return OnStoreMessage(msg, w, l); });

  pane_ = new CScanProgressDlg(this);
  pane_->setGeometry(0, 0, 600, 80);
  pane_->show();
  // The pane's word becomes the program-wide main scan state word, which the destructor withdraws.
  SetMainScanStateWord(&pane_->ScanStateWord());

  auto viewButton = [this](int id, const char16_t* key) {
    auto* b = new CSkinButton(L(key), this, id);
    SetControlId(b, id);
    b->setGeometry(FdrexTemplateRect(id));
    b->SetImages(250, 251, 249, 250, 250);
    b->SetTextColour(0x000000);
    b->setFont(UiSharedMinFont());
    return b;
  };
  byPath_ = viewButton(1106, u"SortFilePath");
  byType_ = viewButton(1107, u"SortFileType");
  byCreated_ = viewButton(1110, u"SortCreateTime");
  byModified_ = viewButton(1108, u"SortFixTime");
  search_ = viewButton(1109, u"FileSearch");
  accessTime_ = viewButton(1111, u"AccessTime");
  accessTime_->hide();

  deviceText_ = new CTransparentStatic(QString(), this, 1131);
  SetControlId(deviceText_, 1131);
  deviceText_->setGeometry(FdrexTemplateRect(1131));
  selection_ = new CTransparentStatic(L(u"NoSelFile"), this, 1050);
  SetControlId(selection_, 1050);
  selection_->setGeometry(FdrexTemplateRect(1050));
  selection_->SetTextColour(0xFFFFFF);

  // Each pane is fixed to its view for good; the geometry is a placeholder until OnSkinSize.
  for (int i = 0; i < 5; ++i) {
    views_[i] = new CFdrDlg(store_, this);
    views_[i]->setGeometry(0, 60, 600, 400);
    views_[i]->hide();
    views_[i]->SetView(kViewOrder[i]);
  }

  auto* thumbs = new StyleButton(this, 1114);
  auto* detail = new StyleButton(this, 1113);
  SetControlId(thumbs, 1114);
  SetControlId(detail, 1113);
  thumbs->SetResourceBitmaps(326, 324);
  detail->SetResourceBitmaps(327, 325);
  thumbStyle_ = thumbs;
  detailStyle_ = detail;
  // The disabled button is the style already on show: the panes start with thumbnails unless
  // MovFragRecoveryEnabled is set.
  if (MovFragRecoveryEnabled.load() != 0) detailStyle_->setEnabled(false);
  else thumbStyle_->setEnabled(false);

  auto picture = [this](int id, const char16_t* normal, const char16_t* hover, const char16_t* key) {
    auto* b = new CBmpButton(this, id);
    SetControlId(b, id);
    b->setGeometry(FdrexTemplateRect(id));
    b->SetBitmaps(GetSkinPicture(normal), GetSkinPicture(hover));
    b->setText(L(key));
    b->setToolTip(b->text());
    return b;
  };
  help_ = picture(1001, u"Other/HelpN.bmp", u"Other/HelpU.bmp", u"VideoHelp");
  help_->SetLabelBesideIcon(true);
  // OnSkinSize shows help outside state 1, and only when a VideoHelp entry exists.
  help_->hide();
  back_ = picture(1000, u"Other/BackN.bmp", u"Other/BackU.bmp", u"Back");
  recover_ = picture(1011, u"Other/RecoveryN.bmp", u"Other/RecoveryU.bmp", u"Recover");
  back_->SetLabelBesideIcon(true);
  recover_->SetLabelBesideIcon(true);

  SetOwnSkin(GetSkinPicture(u"Other/FileDlgBg.bmp"));

  connect(byPath_, &QAbstractButton::clicked, this, [this] { OnViewButton(-2); });
  connect(byType_, &QAbstractButton::clicked, this, [this] { OnViewButton(0); });
  connect(byCreated_, &QAbstractButton::clicked, this, [this] { OnViewButton(1); });
  connect(byModified_, &QAbstractButton::clicked, this, [this] { OnViewButton(2); });
  connect(search_, &QAbstractButton::clicked, this, &CFdrexDlg::OnSearch);
  connect(back_, &QAbstractButton::clicked, this, &CFdrexDlg::OnBack);
  connect(recover_, &QAbstractButton::clicked, this, &CFdrexDlg::OnRecover);
  // The video help: the edition's own address, else the video course of the help pages.
  connect(help_, &QAbstractButton::clicked, this, [] { OpenHelpEntryOrTell(u"VideoHelp", VideoHelpPage()); });
  connect(thumbStyle_, &QAbstractButton::clicked, this, &CFdrexDlg::ShowThumbnailView);
  connect(detailStyle_, &QAbstractButton::clicked, this, &CFdrexDlg::ShowDetailView);
  // The lists' menus switch the style as the two buttons do.
  for (CFdrDlg* v : views_) {
    connect(v->List(), &CExplorerListCtrl::ThumbnailViewRequested, this, &CFdrexDlg::ShowThumbnailView);
    connect(v->Thumbnails(), &CPicListCtrl::DetailViewRequested, this, &CFdrexDlg::ShowDetailView);
  }

  SetViewMode(-2);
  // The result controls stay hidden until page state 2 or 3 shows them.
  ShowResultControls(false);
  OnSkinSize(width(), height());
}

CFdrexDlg::~CFdrexDlg() {
  // Cleared only while the global still points at this pane, so a word set since then is left in
  // place.
  if (GetMainScanStateWord() == &pane_->ScanStateWord()) SetMainScanStateWord(nullptr);
}

std::atomic<uint32_t>& CFdrexDlg::ScanStateWord() { return pane_->ScanStateWord(); }

CFdrDlg* CFdrexDlg::View(int32_t view) const {
  const int i = ViewIndex(view);
  return i < 0 ? nullptr : views_[i];
}

void CFdrexDlg::SetHintText(const QString& text) { selection_->SetText(text); }

void CFdrexDlg::ShowViewOnly(int32_t view) {
  for (CFdrDlg* v : views_) v->hide();
  if (CFdrDlg* shown = View(view)) shown->show();
}

// A repeated view does nothing. The store's mode is set only for views -2 to 2, but check states
// are recomputed and listeners told for any view. The mode sent is the reader's, with -1 arriving
// as all 64 bits set.
void CFdrexDlg::SetViewMode(int32_t view) {
  if (view == viewMode_) return;
  viewMode_ = view;
  if (view >= -2 && view <= 2 && store_) SetStoreViewMode(*store_, view);
  if (store_) {
    RecomputeCheckStates(*store_, view);
    NotifyStoreListeners(*store_, 0, WM_STORE_VIEW_CHANGED, static_cast<uint64_t>(static_cast<int64_t>(reader_->StoreViewMode())), 0);
  }
  ShowViewOnly(view);
}

// The folder button takes the full SetViewMode path. The others set the store's mode and, instead
// of calling RecomputeCheckStates, aggregate the view's check state under the store's write lock.
// That lock is released before the listeners are told.
void CFdrexDlg::OnViewButton(int32_t view) {
  if (view == -2) {
    SetViewMode(-2);
    return;
  }
  if (view == viewMode_) return;
  viewMode_ = view;
  if (store_) {
    SetStoreViewMode(*store_, view);
    {
      StoreWriteLock lock(store_->StoreLock);
      uint32_t state = 0;
      AggregateViewCheckState(*store_, kViewAddressBit | static_cast<uint32_t>(view), 5, state);
    }
    NotifyStoreListeners(*store_, 0, WM_STORE_VIEW_CHANGED, static_cast<uint64_t>(static_cast<int64_t>(reader_->StoreViewMode())), 0);
  }
  ShowViewOnly(view);
}

// Showing falls back to the folder pane when viewMode_ has none. The classification buttons and
// the device text follow AreViewsEnabled, while help is left to OnSkinSize. Hiding leaves back and
// the style buttons as they are.
void CFdrexDlg::ShowResultControls(bool show) {
  if (show) {
    ShowViewOnly(View(viewMode_) ? viewMode_ : -2);
    const bool classify = AreViewsEnabled();
    for (QWidget* w : {static_cast<QWidget*>(byType_), static_cast<QWidget*>(byCreated_),
                       static_cast<QWidget*>(byModified_), static_cast<QWidget*>(deviceText_)})
      w->setVisible(classify);
    for (QWidget* w : {static_cast<QWidget*>(byPath_), static_cast<QWidget*>(search_),
                       static_cast<QWidget*>(selection_), static_cast<QWidget*>(recover_)})
      w->show();
  } else {
    for (CFdrDlg* v : views_) v->hide();
    for (QWidget* w : {static_cast<QWidget*>(byPath_), static_cast<QWidget*>(byType_), static_cast<QWidget*>(byCreated_),
                       static_cast<QWidget*>(byModified_), static_cast<QWidget*>(search_),
                       static_cast<QWidget*>(deviceText_), static_cast<QWidget*>(selection_),
                       static_cast<QWidget*>(help_), static_cast<QWidget*>(recover_)})
      w->hide();
  }
}

void CFdrexDlg::SetPageState(uint32_t state) {
  if (state == pageState_) return;
  pageState_ = state;
  const int h = height();
  // Example: at h 600 with a 60-pixel pane, paneTop_ is 270, centring the pane. A state outside 1
  // to 3 only lays the page out again.
  if (state == 1) {
    paneTop_ = h / 2 - paneHeight_ / 2;
    ShowResultControls(false);
    pane_->show();
    if (auto* bar = qobject_cast<QProgressBar*>(FindControl(pane_, 1104))) bar->setValue(0);
  } else if (state == 2) {
    paneTop_ = 2;
    // The pane's bottom edge is at 2 + paneHeight_, so the row starts 5 below it.
    rowTop_ = paneHeight_ + 7;
    ShowResultControls(true);
  } else if (state == 3) {
    pane_->hide();
    ShowResultControls(true);
    rowTop_ = 5;
  }
  OnSkinSize(width(), h);
  update();
}

void CFdrexDlg::OnFirstResults() {
  // Only the first results after a scan start change the layout.
  if (pageState_ == 1) SetPageState(2);
}

void CFdrexDlg::BeginScanDisplay() {
  SetHintText(L(u"SelAndSave"));
  // A new scan starts with nothing checked: the old selection must not reach the Recover button.
  selectedCount_ = 0;
  selectedBytes_ = 0;
  pane_->ResetDisplay();
  for (CFdrDlg* v : views_) v->ClearView();
  const VolumeRecord volume = ScannedDevice();
  // Uses the whole-disk text when the volume spans all the disk's sectors, else the partition
  // text.
  QString text = L(volume.sectorCount == volume.diskSectors ? u"RecoverDiskData" : u"RecoverPartData");
  text += QLatin1Char(' ');
  text += volume.deviceKind == kDeviceKindRecycleBin ? QStringLiteral("Recycle Bin") : FdrexQ(volume.name);
  deviceText_->SetText(text);
  show();
}

void CFdrexDlg::OnSkinSize(int w, int h) {
  if (byPath_ == nullptr) return;
  // A view button fits its label with 12 px on each side.
  std::array<int, 5> widths{};
  const std::array<QAbstractButton*, 5> buttons{byPath_, byType_, byCreated_, byModified_, search_};
  // Example: a label 80 pixels wide asks for 104, which ResultsLayoutFor raises to 120.
  for (size_t i = 0; i < buttons.size(); ++i) widths[i] = QFontMetrics(buttons[i]->font()).horizontalAdvance(buttons[i]->text()) + 24;
  const ResultsLayout l = ResultsLayoutFor(w, h, pageState_, paneTop_, rowTop_, ClassifyGate.load() != 0, widths);
  pane_->setGeometry(l.pane);
  detailStyle_->setVisible(l.styleButtonsShown);
  thumbStyle_->setVisible(l.styleButtonsShown);
  byPath_->setGeometry(l.viewButtons[0]);
  if (!l.viewButtons[1].isNull()) {
    byType_->setGeometry(l.viewButtons[1]);
    byCreated_->setGeometry(l.viewButtons[2]);
    byModified_->setGeometry(l.viewButtons[3]);
  }
  search_->setGeometry(l.viewButtons[4]);
  deviceText_->setGeometry(l.deviceText);
  thumbStyle_->setGeometry(l.thumbStyle);
  detailStyle_->setGeometry(l.detailStyle);
  for (CFdrDlg* v : views_) v->setGeometry(l.views);
  back_->setGeometry(l.back);
  recover_->setGeometry(l.recover);
  // In state 1, selection and help are not moved and recover gets a null rectangle.
  if (pageState_ != 1) {
    selection_->setGeometry(l.selection);
    help_->setGeometry(l.help);
    help_->setVisible(HasHelpEntry(u"VideoHelp", VideoHelpPage()));
  }
}

void CFdrexDlg::OnDrawSkin(QPainter& painter) { DrawPageCorner(painter, size()); }

int64_t CFdrexDlg::OnStoreMessage(uint32_t msg, uint64_t, int64_t) {
  // A reload after the scan rebuilt the store (the checks made while it ran put back on the new
  // records, those of files the results no longer hold gone): the selection is counted again, so
  // Recover never passes counts of files that are no longer checked.
  if (msg == WM_STORE_CHECK_CHANGED || msg == WM_STORE_RELOAD) UpdateSelection();
  return 0;
}

// The sum runs under a reader hold. With bytes at 0 the prompt shows even if count is not 0, and
// both counts are stored as found.
void CFdrexDlg::UpdateSelection() {
  if (store_ == nullptr) return;
  uint32_t count = 0;
  uint64_t bytes = 0;
  {
    StoreReader::Hold hold(*reader_);
    SumCheckedAllVolumes(*store_, count, bytes);
  }
  if (bytes > 0)
    SetHintText(FdrexQ(FormatText(GetLangCountText(u"SelFileCount", count), {FormatArg(count), FormatArg(FormatByteSize(bytes))})));
  else
    SetHintText(L(u"SelAndSave"));
  selectedCount_ = count;
  selectedBytes_ = bytes;
}

void CFdrexDlg::OnSearch() {
  if (store_ == nullptr) return;
  FileFilter filter;
  GetFileFilter(filter);
  // A cancelled dialog leaves the filter, the store and the view as they were.
  if (!TheResultsPageHooks().filterDialog(this, filter)) return;
  SetFileFilter(filter);
  if (!ApplyFilterToStore(*store_)) {
    ShowMessage(GetLangText(u"NoFileFilter"));
    return;
  }
  const int32_t remembered = reader_->StoreViewMode();
  // The store is switched to search mode before the matches are checked. With no match, the
  // remembered mode is put back when it is a view from -2 to 2.
  SetStoreViewMode(*store_, -1);
  if (NotifyFilterMatches(*store_)) {
    SetViewMode(-1);
    return;
  }
  ShowMessage(GetLangText(u"NoFileFilter"));
  if (remembered >= -2 && remembered <= 2) SetStoreViewMode(*store_, remembered);
}

void CFdrexDlg::OnBack() {
  std::atomic<uint32_t>& state = pane_->ScanStateWord();
  // The user is asked only while the word is 0, and answer 1 stays on the page. Any other answer,
  // or a word already non-zero, stores 2 and goes back.
  if (state.load() == 0) {
    // The first button keeps the scan going; "No" stops it and goes back.
    if (ShowMessage(GetLangText(u"WaitScanMinute"), GetLangText(u"KeepScanning"), GetLangText(u"No")) == 1) return;
  }
  state.store(2);
  if (ops_) ops_->BackToDevicePage();
}

void CFdrexDlg::OnRecover() {
  if (store_) TheResultsPageHooks().recoverSelected(*store_, selectedCount_, selectedBytes_);
}

void CFdrexDlg::ShowThumbnailView() {
  // Each style switch applies to all five panes, so changing views keeps the style, and it
  // disables its own button while that style is current.
  thumbStyle_->setEnabled(false);
  detailStyle_->setEnabled(true);
  for (CFdrDlg* v : views_) v->ShowThumbnails(true);
}

void CFdrexDlg::ShowDetailView() {
  detailStyle_->setEnabled(false);
  thumbStyle_->setEnabled(true);
  for (CFdrDlg* v : views_) v->ShowThumbnails(false);
}

void CFdrexDlg::OnScanOrganizing() {
  pane_->OnScanOrganizing();
  // The panes stay disabled until OnScanFinished enables them again.
  for (CFdrDlg* v : views_) v->SetViewsEnabled(false);
}

void CFdrexDlg::OnScanFinished() {
  pane_->OnScanFinished();
  // Moves to state 3 inline, doing what SetPageState(3) would do; the second layout runs even when
  // the state was already 3.
  if (pageState_ != 3) {
    pageState_ = 3;
    pane_->hide();
    ShowResultControls(true);
    rowTop_ = 5;
    OnSkinSize(width(), height());
    update();
  }
  OnSkinSize(width(), height());
  for (CFdrDlg* v : views_) v->SetViewsEnabled(true);
  VideoReport();
}

void CFdrexDlg::OnScanNotStarted() {
  pane_->OnScanNotStarted();
  // Queued, so the check runs once the current event has been handled.
  QMetaObject::invokeMethod(this, [this] {
    // Unless the user went back already, or a new scan runs by now.
    if (isVisible() && pane_->State() != kScanRunning && ops_) ops_->BackToDevicePage();
  }, Qt::QueuedConnection);
}

void CFdrexDlg::VideoReport() {
  if (store_ == nullptr) return;
  // Counts under a reader hold, and a failed count or 0 shows nothing. Otherwise it sends event
  // 26, selects the folder in the carved volume, and shows the language table's count text, or the
  // built-in fallback when the table has none.
  auto rebuilt = [this](uint32_t folder, const char* eventFormat, const char* key, const char* fallback) {
    uint32_t n = 0;
    bool ok = false;
    {
      StoreReader::Hold hold(*reader_);
      ok = CountFragmentedVideos(*store_, folder, n);
    }
    if (!ok || n == 0) return;
    SendEventReport(26, FormatText(eventFormat, {FormatArg(n)}), true);
    SelectDirectoryNotify(*store_, kCarvedVolumeIndex, folder);
    std::u16string text = GetLangCountText(QString::fromLatin1(key).toStdU16String(), n);
    if (text.empty()) text = QString::fromUtf8(fallback).toStdU16String();
    ShowMessage(FormatText(text, {FormatArg(n)}));
  };
  // Only one report is made: the MOV rebuild, else the MTS rebuild, else the fragment-candidate
  // event 25, which shows no message.
  if (MovFragRecoveryEnabled.load() != 0) {
    rebuilt(67, "Rebuild mov: %u", "RebuildMovOk", "成功重组%u个视频文件！");
  } else if (MtsFragRecoveryEnabled.load() != 0) {
    rebuilt(88, "Rebuild mts: %u", "RebuildMtsOk", "成功重组%u个MTS视频文件！");
  } else {
    uint32_t total = 0, count = 0;
    bool ok = false;
    {
      StoreReader::Hold hold(*reader_);
      ok = CountFragmentCandidates(*store_, total, count);
    }
    if (ok && ShouldReportFragmentCandidates(count, total))
      SendEventReport(25, FormatText("Find Canon fragment: %u / %u", {FormatArg(count), FormatArg(total)}), true);
  }
}
