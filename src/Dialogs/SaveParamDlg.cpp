/*
 * Builds the two dialogs around a recovery and the list window from their dialog templates, then
 * installs them as the recovery commands' hooks. AskSaveParamsWithDialog runs CSaveParamDlg, which
 * fills its controls on first show. On OK, CheckTarget may refuse the typed folder; only after it
 * passes are the radio choices copied back and the folder remembered for the next opening.
 * ShowRecoverEndDialog runs CSupportSoftDlg, which gets every rectangle from LayoutRecoverEnd
 * (recovered totals, notice links, the summary's wrapped height) before placing controls. Its list
 * button opens CNotRecoveredDlg, whose model splits each stored line only when the view asks for a
 * cell.
 */
#include "Dialogs/SaveParamDlg.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <algorithm>
#include <climits>
#include <string_view>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Dialogs/MainWindowParts.h"
#include "DiskAccess/Devices.h"
#include "Dialogs/Templates.h"
#include "Platform/UiBridge.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"

namespace {

QString SaveParamQ(const std::u16string& text) { return QString::fromStdU16String(text); }
// Looks a language key up and hands its text to Qt as a QString.
QString SaveParamLang(const char16_t* key) { return SaveParamQ(GetLangText(key)); }

// The target folder text confirmed last in this run (empty until then); the target dialog opens
// with it.
QString g_lastTargetText;

constexpr uint32_t kWarningColour = kHintTextRef;
// Hover colour of the link buttons; Prepare sets their normal colour to black.
constexpr uint32_t kLinkHoverColour = 0x00FF00;
// The link rows appear only after a recovery larger than this, of more files than kLinkFilesFloor.
constexpr uint64_t kLinkBytesFloor = 0x1000000;
constexpr uint32_t kLinkFilesFloor = 30;
// At most five rows of each kind get a control; further links of a kind are laid out but get none.
constexpr int kLinkRowsMax = 5;
// Labels for rows whose link has no address, used in the order such links appear.
constexpr int kDescriptionIds[kLinkRowsMax] = {1061, 1062, 1063, 1064, 1065};
// Hyperlink buttons for rows with an address; the constructor wires button k to OpenLink(k), which
// opens addresses[k].
constexpr int kLinkIds[kLinkRowsMax] = {1054, 1055, 1057, 1058, 1059};

// The radios of one choice, in value order.
constexpr int kExistsRadios[] = {1022, 1023, 1024};
constexpr int kCopyModeRadios[] = {1025, 1026, 1027};

// Finds a template control by id and casts it to a button; every id passed to it in this file is
// expected to be a button.
QAbstractButton* ButtonOf(QWidget* dialog, int id) { return qobject_cast<QAbstractButton*>(FindControl(dialog, id)); }

void CheckRadioOf(QWidget* dialog, const int (&ids)[3], uint32_t value) {
  // A value no radio stands for checks none and stays as it is unless the user picks one.
  if (value < 3) ButtonOf(dialog, ids[value])->setChecked(true);
}

// Sets value to the index of the first checked radio; with none checked, value keeps what it had,
// so a default copyMode of 1 stays 1.
void ReadRadios(QWidget* dialog, const int (&ids)[3], uint32_t& value) {
  for (uint32_t i = 0; i < 3; ++i) {
    if (ButtonOf(dialog, ids[i])->isChecked()) {
      value = i;
      return;
    }
  }
}

// Sets a transparent label's text; an id that is not such a label is skipped silently.
void SetLabel(QWidget* dialog, int id, const QString& text) {
  if (auto* label = qobject_cast<CTransparentStatic*>(FindControl(dialog, id))) label->SetText(text);
}

}  // namespace

// ---- CSaveParamDlg ----

CSaveParamDlg::CSaveParamDlg(QWidget* parent) : CSkinDialogEx(FindDialogTemplate(kSaveParamTemplate)->dialog, parent) {
  // Every template control is created before any is looked up by id; edit 1028 holds the target
  // folder, typed or picked.
  NameDialogWindow(this, kSaveParamTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kSaveParamTemplate));
  edit_ = qobject_cast<CSkinEdit*>(FindControl(this, 1028));
  // Button 1029 opens the folder picker, 3 toggles the advanced part, 1 and 2 accept and cancel.
  connect(ButtonOf(this, 1029), &QAbstractButton::clicked, this, &CSaveParamDlg::BrowseTarget);
  connect(ButtonOf(this, 3), &QAbstractButton::clicked, this, &CSaveParamDlg::ToggleAdvanced);
  connect(ButtonOf(this, 1), &QAbstractButton::clicked, this, [this] { OnOK(); });
  connect(ButtonOf(this, 2), &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

// Prepare runs only on the first show, so the controls start from the public fields the opener set
// before exec, and a later re-show keeps what the user changed.
void CSaveParamDlg::showEvent(QShowEvent* event) {
  if (!prepared_) {
    prepared_ = true;
    Prepare();
  }
  CSkinDialogEx::showEvent(event);
}

void CSaveParamDlg::Prepare() {
  CheckRadioOf(this, kExistsRadios, existsChoice);
  CheckRadioOf(this, kCopyModeRadios, copyMode);
  // The edit starts from the folder confirmed last in this run, not from the target field.
  edit_->setText(g_lastTargetText);
  LoadAppIcon();
  SetTitle(SaveParamLang(u"PrepairRecoverFile"));
  if (auto* warning = qobject_cast<CTransparentStatic*>(FindControl(this, 1052))) warning->SetTextColour(kWarningColour);
  // The advanced-settings button stays only when the ShowSaveSet setting is exactly "1".
  if (GetSoftCfg(u"ShowSaveSet") != u"1") FindControl(this, 3)->hide();
  ButtonOf(this, 1)->setText(SaveParamLang(u"OK"));
  ButtonOf(this, 2)->setText(SaveParamLang(u"Cancel"));
  SetLabel(this, 1051, SaveParamLang(u"SelSaveDir"));
  SetLabel(this, 1052, SaveParamLang(u"SaveOtherPart"));
  ButtonOf(this, 1029)->setText(SaveParamLang(u"SelDir"));
  ButtonOf(this, 1)->setFocus();
}

void CSaveParamDlg::BrowseTarget() {
  std::u16string path;
  // The edit changes only when the picker reports a choice; a cancelled picker leaves the typed
  // text as it was.
  if (BrowseForFolder(GetLangText(u"SelPath"), path)) edit_->setText(SaveParamQ(path));
}

// Shrinks or grows the window by kAdvancedPartHeight so the advanced part lies past the normal
// bottom edge while closed; the button then names the part the next click switches to.
void CSaveParamDlg::ToggleAdvanced() {
  if (advancedShown_) {
    resize(width(), height() - kAdvancedPartHeight);
    advancedShown_ = false;
    ButtonOf(this, 3)->setText(SaveParamLang(u"AdvSet"));
    return;
  }
  ShowMessage(GetLangText(u"NormalDontFixAdvSet"));
  resize(width(), height() + kAdvancedPartHeight);
  advancedShown_ = true;
  ButtonOf(this, 3)->setText(SaveParamLang(u"GeneralSet"));
}

void CSaveParamDlg::OnOK() {
  // CheckTarget returns an empty key to accept, else a language key naming the refusal; it is
  // given the selected bytes, the scanned device's path and the target facts.
  target = edit_->text();
  const std::u16string refusal =
      CheckTarget(target.toStdU16String(), selectedBytes_, ScannedDevice().devicePath, facts_);
  if (!refusal.empty()) {
    std::u16string text = GetLangText(refusal);
    // A target on the scanned device gets OnScannedDeviceNote's note on a new line, when there is
    // one.
    if (refusal == u"SaveDirInRecoverPart") {
      const std::u16string note = OnScannedDeviceNote(target.toStdU16String(), ScannedDevice().devicePath);
      if (!note.empty()) text += u"\n" + note;
    }
    ShowMessage(text);
    // Returning without the base OnOK keeps the dialog open for another folder; the radios are not
    // read.
    return;
  }
  // The radios are read and the folder remembered only once the target has passed.
  ReadRadios(this, kExistsRadios, existsChoice);
  ReadRadios(this, kCopyModeRadios, copyMode);
  g_lastTargetText = target;
  CSkinDialogEx::OnOK();
}

// ---- CSupportSoftDlg ----

namespace {

// The height of `text` wrapped in a box `width` pixels wide, as a label draws it.
int WrappedHeight(const QString& text, const QFont& font, int width) {
  // An empty text takes no height, so callers' std::max falls back to one row.
  if (text.isEmpty()) return 0;
  // The box is 1<<20 pixels tall so only the width limits the wrapping.
  return QFontMetrics(font).boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text).height();
}

}  // namespace

RecoverEndLayout LayoutRecoverEnd(uint64_t bytes, uint32_t files, const std::vector<NoticeLink>& links,
                                  const QString& summary, const QFont& font, bool listButton) {
  RecoverEndLayout out;
  // The small form, kept when neither link rows nor a tall summary apply: summary at
  // (15,65,270,20), buttons at y=100, folder at x=(300-237)/2=31, close at 186.
  out.size = QSize(300, 145);
  // All three must hold: bytes strictly above 16 MiB, files strictly above 30, at least one link;
  // exactly 30 files gives the small form.
  const bool linkRows = bytes > kLinkBytesFloor && files > kLinkFilesFloor && !links.empty();
  // A summary of more than a row, or the list button, takes the wide form and pushes the rest down.
  const bool tall = listButton || WrappedHeight(summary, font, 270) > kRecoverEndRowHeight;
  // Either case widens to 400; a tall summary is then measured again at 370 pixels, while a
  // summary that is not tall keeps a height of one row.
  const int width = linkRows || tall ? 400 : 300;
  const int summaryHeight = std::max(kRecoverEndRowHeight, tall ? WrappedHeight(summary, font, width - 30) : 0);
  out.summary = QRect(15, 65, width - 30, summaryHeight);
  int top = 65 + summaryHeight;
  if (listButton) {
    out.listButton = QRect(15, top + 2, width - 30, 18);
    top += 22;
  }
  // How far everything below moves from its default top of 85; e.g. a 40-pixel summary plus the
  // list button gives top 65+40+22=127, shift 42.
  const int shift = top - 85;
  if (linkRows) {
    int descriptions = 0, linkRowCount = 0;
    for (size_t i = 0; i < links.size(); ++i) {
      // Each link takes a 20-pixel step, even one that gets no control, so the height below counts
      // every link.
      const QRect rect(15, 85 + shift + 20 * static_cast<int>(i), 370, 18);
      const NoticeLink& link = links[i];
      int control = 0;
      // A link without an address is shown as a description label; one with an address adds its
      // address even when all five link buttons are taken.
      if (link.address.empty()) {
        if (descriptions < kLinkRowsMax) control = kDescriptionIds[descriptions++];
      } else {
        out.addresses.push_back(link.address);
        if (linkRowCount < kLinkRowsMax) control = kLinkIds[linkRowCount++];
      }
      if (control != 0) out.rows.push_back({control, SaveParamQ(link.caption), rect});
    }
    // Rows' top, 20 per link, then 50 for the buttons; e.g. three links with shift 0 give
    // 85+60+50=195.
    out.size = QSize(400, 85 + shift + 20 * static_cast<int>(links.size()) + 50);
  } else if (tall) {
    out.size = QSize(400, 145 + shift);
  }
  // The two buttons plus their 20-pixel gap span 237 pixels, centred, 45 pixels above the bottom.
  const int x = (out.size.width() - 237) / 2, y = out.size.height() - 45;
  out.folderButton = QRect(x, y, 135, 28);
  out.closeButton = QRect(x + 155, y, 82, 28);
  return out;
}

CSupportSoftDlg::CSupportSoftDlg(QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kSupportSoftTemplate)->dialog, parent), summary(SaveParamLang(u"RecoverFile")) {
  NameDialogWindow(this, kSupportSoftTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kSupportSoftTemplate));
  connect(ButtonOf(this, 1056), &QAbstractButton::clicked, this, &CSupportSoftDlg::OpenRecoveryFolder);
  connect(ButtonOf(this, 2), &QAbstractButton::clicked, this, [this] { OnCancel(); });
  connect(ButtonOf(this, kNotRecoveredListButton), &QAbstractButton::clicked, this,
          &CSupportSoftDlg::OpenNotRecoveredList);
  // All five link buttons are wired up front; OpenLink ignores a k with no address behind it.
  for (size_t k = 0; k < kLinkRowsMax; ++k)
    connect(ButtonOf(this, kLinkIds[k]), &QAbstractButton::clicked, this, [this, k] { OpenLink(k); });
}

// Must be called before the first show, since Prepare reads the report and summary only then.
void CSupportSoftDlg::SetReport(const RecoverEndReport& report) {
  report_ = report;
  haveReport_ = true;
  summary = SaveParamQ(report.summary);
}

void CSupportSoftDlg::showEvent(QShowEvent* event) {
  if (!prepared_) {
    prepared_ = true;
    Prepare();
  }
  CSkinDialogEx::showEvent(event);
}

void CSupportSoftDlg::Prepare() {
  LoadAppIcon();
  // A recovery that was stopped, or whose target went away, does not say it finished.
  SetTitle(SaveParamLang(!haveReport_ || report_.finished ? u"RecoverOK" : u"RecoverStoppedTitle"));
  // Every link button gets its colours, shown or not.
  for (int id : kLinkIds) {
    auto* link = qobject_cast<CHyperlinkButton*>(FindControl(this, id));
    link->SetColours(0x000000, kLinkHoverColour);
  }
  std::vector<NoticeLink> links;
  CopyNoticeLinks(links);
  const bool listButton = haveReport_ && !report_.listLines.empty();
  // The totals are read from the atomic counters at first show; label 1066's font measures the
  // summary.
  layout_ = LayoutRecoverEnd(RecoveredBytesTotal.load(), RecoveredFilesTotal.load(), links, summary,
                             FindControl(this, 1066)->font(), listButton);
  for (const RecoverEndRow& row : layout_.rows) {
    QWidget* control = FindControl(this, row.control);
    // Each row's text goes through whichever setter its control's type has, then the control is
    // placed and shown.
    if (auto* label = qobject_cast<CTransparentStatic*>(control)) label->SetText(row.text);
    if (auto* link = qobject_cast<CHyperlinkButton*>(control)) link->setText(row.text);
    control->setGeometry(row.rect);
    control->show();
  }
  const int textWidth = layout_.size.width() - 30;
  // The heading keeps its height and takes the layout's width less the 30-pixel margins.
  FindControl(this, 1067)->resize(textWidth, FindControl(this, 1067)->height());
  FindControl(this, 1066)->setGeometry(layout_.summary);
  if (listButton) {
    auto* list = ButtonOf(this, kNotRecoveredListButton);
    list->setText(SaveParamLang(u"RecoverListButton"));
    list->setGeometry(layout_.listButton);
    list->show();
  }
  FindControl(this, 1056)->setGeometry(layout_.folderButton);
  FindControl(this, 2)->setGeometry(layout_.closeButton);
  resize(layout_.size);
  SetLabel(this, 1066, summary);
  ButtonOf(this, 1056)->setText(SaveParamLang(u"GoRecoveryFolder"));
  ButtonOf(this, 2)->setText(SaveParamLang(u"Close"));
  // The heading comes from the report, or the RecoverEnd text when none was set.
  SetLabel(this, 1067, haveReport_ ? SaveParamQ(report_.heading) : SaveParamLang(u"RecoverEnd"));
  ButtonOf(this, 2)->setFocus();
}

void CSupportSoftDlg::OpenLink(size_t k) {
  // addresses holds every addressed link in order, so a k past its count does nothing.
  if (k < layout_.addresses.size()) OpenWebPageOrTell(QString::fromStdU16String(layout_.addresses[k]));
}

void CSupportSoftDlg::OpenRecoveryFolder() {
  const std::u16string folder = GetLastRecoveryFolder();
  OpenFolderOrTell(folder);
}

void CSupportSoftDlg::OpenNotRecoveredList() {
  // Modal; the list model refers to report_.listLines without copying, and report_ lives longer
  // than this local dialog.
  CNotRecoveredDlg list(report_.listLines, report_.listFile, this);
  list.exec();
}

// ---- CNotRecoveredDlg ----

NotRecoveredListModel::NotRecoveredListModel(const std::vector<std::u16string>& lines, QObject* parent)
    : QAbstractTableModel(parent), lines_(lines) {}

int NotRecoveredListModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the root has rows, capped at INT_MAX because Qt counts rows in int.
  return parent.isValid() ? 0 : static_cast<int>(std::min<size_t>(lines_.size(), INT_MAX));
}

int NotRecoveredListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant NotRecoveredListModel::data(const QModelIndex& index, int role) const {
  // Only display and tooltip give text; the tooltip shows the whole cell the delegate may elide.
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  const auto row = static_cast<size_t>(index.row());
  if (row >= lines_.size()) return {};
  // Counts every split, repeats for the same row included; mutable because data is const.
  ++linesRead_;
  // The path ends at the first tab (a found name holds none: names are repaired before they become
  // paths); the reason is the rest of the line.
  const std::u16string_view line = lines_[row];
  const size_t tab = line.find(u'\t');
  // Column 0 runs to the first tab, or is the whole line without one; column 1 is all after it, or
  // empty. E.g. "a/b.txt\tread error" gives "a/b.txt" and "read error".
  const std::u16string_view part = index.column() == 0 ? line.substr(0, tab)
                                   : tab == std::u16string_view::npos ? std::u16string_view()
                                                                      : line.substr(tab + 1);
  return QString::fromUtf16(part.data(), static_cast<qsizetype>(part.size()));
}

QVariant NotRecoveredListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Any section but 0 gets the reason column's title.
  return SaveParamLang(section == 0 ? u"RecoverListFileColumn" : u"RecoverListReasonColumn");
}

namespace {
// Not among the templates of the original dialogs: the window is ours.
const DialogTemplate kNotRecoveredWindow{0, QSize(600, 400), 0, QString()};

// A path too long for its column keeps both ends (the volume and the file name), a reason its
// beginning; the tooltip has either whole.
class ListCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Paths elide in the middle, reasons at the right.
    option->textElideMode = index.column() == 0 ? Qt::ElideMiddle : Qt::ElideRight;
  }
};
}  // namespace

CNotRecoveredDlg::CNotRecoveredDlg(const std::vector<std::u16string>& lines, const std::u16string& listFile,
                                   QWidget* parent)
    : CSkinDialogEx(kNotRecoveredWindow, parent) {
  setObjectName(QStringLiteral("NotRecoveredList"));
  LoadAppIcon();
  SetTitle(SaveParamLang(u"RecoverListTitle"));
  // Without a list file the heading says so; otherwise RecoverListFileAt is filled with its path.
  const QString where = listFile.empty() ? SaveParamLang(u"RecoverListNoFile")
                                         : SaveParamQ(FormatText(GetLangText(u"RecoverListFileAt"), {listFile}));
  auto* heading = new CTransparentStatic(where, this);
  const int headingHeight = std::max(kRecoverEndRowHeight, WrappedHeight(where, heading->font(), 570));
  heading->setGeometry(15, 40, 570, headingHeight);
  model_ = new NotRecoveredListModel(lines, this);
  // Rows of one height, laid out as they scroll into view.
  auto* view = new QTreeView(this);
  view->setObjectName(QStringLiteral("NotRecoveredRows"));
  view->setUniformRowHeights(true);
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setAllColumnsShowFocus(true);
  view->setItemDelegate(new ListCellDelegate(view));
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setModel(model_);
  view->header()->setStretchLastSection(true);
  view->header()->setSectionsMovable(false);
  // The table runs from 4 pixels below the heading to 55 above the bottom; a 20-pixel heading
  // gives top 64 and height 400-64-55=281.
  view->setGeometry(15, 44 + headingHeight, 570, 400 - 44 - headingHeight - 55);
  // The path column starts at half the width; the reason column stretches over the rest.
  view->setColumnWidth(0, 570 / 2);
  auto* close = new CSkinButton(SaveParamLang(u"Close"), this, 2);
  // Close sits 15 pixels from the right edge of the 600-wide window and 45 above its bottom.
  close->setGeometry(600 - 15 - 82, 400 - 45, 82, 28);
  connect(close, &QAbstractButton::clicked, this, [this] { OnCancel(); });
  close->setFocus();
}

// ---- Hooks ----

bool AskSaveParamsWithDialog(void* parent, uint32_t count, uint64_t bytes, SaveParams& out) {
  // Modal; count and bytes go in before exec so the target check on OK sees the bytes.
  CSaveParamDlg dialog(static_cast<QWidget*>(parent));
  dialog.SetSelection(count, bytes);
  // Any other result leaves out untouched and returns false.
  if (dialog.exec() != QDialog::Accepted) return false;
  // On accept, the fields that OnOK filled are copied out.
  out.target = dialog.target.toStdU16String();
  out.existsChoice = dialog.existsChoice;
  out.copyMode = dialog.copyMode;
  return true;
}

void ShowRecoverEndDialog(void* parent, const RecoverEndReport& report) {
  CSupportSoftDlg dialog(static_cast<QWidget*>(parent));
  // The report is set before exec, since Prepare reads it at first show.
  dialog.SetReport(report);
  dialog.exec();
}

void InstallRecoveryDialogs() {
  // Registers both hooks; UninstallRecoveryDialogs clears them with null.
  SetSaveParamAsker(&AskSaveParamsWithDialog);
  SetRecoverSummaryShower(&ShowRecoverEndDialog);
}

void UninstallRecoveryDialogs() {
  SetSaveParamAsker(nullptr);
  SetRecoverSummaryShower(nullptr);
}
