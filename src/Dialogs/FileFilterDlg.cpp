/*
 * Implements the results page's search dialog and the found-file views' rename dialog. The search
 * dialog edits its public `filter`: the first showEvent copies it into the controls, so the opener
 * must fill it before showing. Each keystroke in a size edit is checked, and refused text is put
 * back to the last accepted text. OK checks the size and date ranges before anything is written
 * back, so a refused OK leaves `filter` untouched. The rename dialog accepts only names the
 * recovery would write unchanged, and RunRenameDialog runs it modally.
 */
#include "Dialogs/FileFilterDlg.h"

#include <QAbstractButton>
#include <algorithm>
#include <QDateEdit>

#include "Base/LanguageTable.h"
#include "Dialogs/Templates.h"
#include "Platform/UiBridge.h"
#include "Recover/RecoverJobs.h"
#include "Skin/SkinStatic.h"

namespace {

QString Lang(const char16_t* key) { return QString::fromStdU16String(GetLangText(key)); }

// A control that is missing or of another type makes qobject_cast return null, so nothing is set.
void SetLabel(QWidget* dialog, int id, const QString& text) {
  if (auto* label = qobject_cast<CTransparentStatic*>(FindControl(dialog, id))) label->SetText(text);
}

void SetButtonText(QWidget* dialog, int id, const QString& text) {
  if (auto* button = qobject_cast<QAbstractButton*>(FindControl(dialog, id))) button->setText(text);
}

void Refuse(const char16_t* key) { ShowMessage(GetLangText(key)); }

// The size edits and the label beside each.
int SizeLabelOf(int editId) { return editId == 1087 ? 1092 : 1102; }

// The KiB value of an accepted, non-empty size text.
uint32_t SizeValue(const QString& text) { return text.toUInt(); }

// The packed range of a picker pair: start at 00:00:00, end at 23:59:59.
struct PickerRange {
  int from, to;
  const char16_t* error;
};
constexpr PickerRange kRanges[] = {
    {1093, 1095, u"FileCreateTimeErr"},
    {1096, 1098, u"FileFixTimeErr"},
    {1103, 1105, u"FileAccessTimeErr"},
};

}  // namespace

// Nine digits pass only when the first two are at most "13": "139999999" passes and "140000000"
// fails. The empty text passes the loop and is accepted.
bool IsAcceptedSizeText(const QString& text) {
  if (text.size() > 9) return false;
  for (QChar c : text)
    if (c < u'0' || c > u'9') return false;
  if (text.size() == 9 && (text[0] > u'1' || (text[0] == u'1' && text[1] > u'3'))) return false;
  return true;
}

// The thresholds are strict. 1024 gives "1024(KB)", 1536 gives "1.50(MB)", and 1048576 still gives
// "1024.00(MB)".
QString FormatKiBSize(uint32_t kib) {
  if (kib > 0x100000) return QString::asprintf("%.2f(GB)", kib / 1048576.0);
  if (kib > 1024) return QString::asprintf("%.2f(MB)", kib / 1024.0);
  return QString::asprintf("%u(KB)", kib);
}

QDate FilterFirstDate() { return QDate(1980, 1, 1); }
QDate FilterLastDate() { return QDate(2043, 12, 31); }

PackedTimestamp PackFilterDate(const QDate& date, bool rangeEnd) {
  // An invalid date is taken as the first day, then every date is clamped into the pickers' range.
  const QDate day = std::clamp(date.isValid() ? date : FilterFirstDate(), FilterFirstDate(), FilterLastDate());
  const uint32_t y = static_cast<uint32_t>(day.year()), m = static_cast<uint32_t>(day.month()),
                 d = static_cast<uint32_t>(day.day());
  return rangeEnd ? PackTimestamp(y, m, d, 23, 59, 59) : PackTimestamp(y, m, d, 0, 0, 0);
}

QDate FilterDateOf(PackedTimestamp t, bool rangeEnd) {
  // Only the end of a range uses the default limit. The recursion is reached only with a non-zero
  // limit, so it does not come back here.
  if (t == 0) {
    const PackedTimestamp limit = DefaultFilterTimeTo();
    return rangeEnd && limit != 0 ? FilterDateOf(limit, true) : FilterFirstDate();
  }
  // The year is kept as an offset from 1980 in the bits from 26 up, the month in 4 bits from 22
  // and the day in 5 bits from 17. A year field of 44 gives 2024.
  const int year = static_cast<int>(t >> 26) + 1980;
  const int month = static_cast<int>((t >> 22) & 0xF);
  const int day = static_cast<int>((t >> 17) & 0x1F);
  // Day 0 or 31 April rolls over as the clock would take it.
  const QDate date = QDate(year, 1, 1).addMonths(month - 1).addDays(day - 1);
  return std::clamp(date, FilterFirstDate(), FilterLastDate());
}

CFileFilterSetDlg::CFileFilterSetDlg(QWidget* parent)
    : CSkinDialogEx(FindDialogTemplate(kFileFilterTemplate)->dialog, parent) {
  NameDialogWindow(this, kFileFilterTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kFileFilterTemplate));
  LoadAppIcon();
  // The ranges are set before InitFromFilter sets any date, so no loaded date falls outside them.
  for (const PickerRange& r : kRanges)
    for (int id : {r.from, r.to}) Picker(id)->setDateRange(FilterFirstDate(), FilterLastDate());
  // textChanged also fires for the setText calls in InitFromFilter and in CheckSizeText, so the
  // labels fill from the loaded values.
  for (int id : {1087, 1088})
    connect(SizeEdit(id), &QLineEdit::textChanged, this, [this, id] { CheckSizeText(id); });
  connect(qobject_cast<QAbstractButton*>(FindControl(this, 1)), &QAbstractButton::clicked, this,
          &CFileFilterSetDlg::accept);
  connect(qobject_cast<QAbstractButton*>(FindControl(this, 2)), &QAbstractButton::clicked, this,
          &CFileFilterSetDlg::reject);
}

QDateEdit* CFileFilterSetDlg::Picker(int id) const { return qobject_cast<QDateEdit*>(FindControl(const_cast<CFileFilterSetDlg*>(this), id)); }

CSkinEdit* CFileFilterSetDlg::SizeEdit(int id) const {
  return qobject_cast<CSkinEdit*>(FindControl(const_cast<CFileFilterSetDlg*>(this), id));
}

void CFileFilterSetDlg::showEvent(QShowEvent* event) {
  // Only the first show loads the filter, so showing the dialog again keeps what the user typed.
  if (!initialised_) {
    initialised_ = true;
    InitFromFilter();
  }
  CSkinDialogEx::showEvent(event);
}

void CFileFilterSetDlg::InitFromFilter() {
  SetTitle(Lang(u"FileSearchSet"));
  auto* keywords = qobject_cast<CSkinEdit*>(FindControl(this, 1090));
  if (!filter.pattern.empty()) keywords->setText(QString::fromStdU16String(filter.pattern));
  // The last texts are seeded before setText, so an edit refused at once falls back to the
  // filter's value.
  lastMinText_ = QString::asprintf("%u", filter.sizeMinKiB);
  lastMaxText_ = QString::asprintf("%u", filter.sizeMaxKiB);
  SizeEdit(1087)->setText(lastMinText_);
  SizeEdit(1088)->setText(lastMaxText_);
  // The order is created, modified, then the third pair, which matches kRanges so that each pair
  // of pickers gets its own two times.
  const PackedTimestamp times[] = {filter.createdFrom, filter.createdTo,  filter.modifiedFrom,
                                   filter.modifiedTo,  filter.spareFrom, filter.spareTo};
  int i = 0;
  for (const PickerRange& r : kRanges) {
    Picker(r.from)->setDate(FilterDateOf(times[i++], false));
    Picker(r.to)->setDate(FilterDateOf(times[i++], true));
  }
  keywords->setFocus();
  SetLabel(this, 1089, Lang(u"InputNameKey") + QStringLiteral(": "));
  SetLabel(this, 1091, Lang(u"FileBigSize") + QStringLiteral("(KB): "));
  SetLabel(this, 1094, Lang(u"CreateBigTime") + QStringLiteral(": "));
  SetLabel(this, 1097, Lang(u"FixBigTime") + QStringLiteral(": "));
  SetButtonText(this, 1, Lang(u"OK"));
  SetButtonText(this, 2, Lang(u"Cancel"));
}

void CFileFilterSetDlg::CheckSizeText(int editId) {
  // The revert setText fires textChanged again, and this guard keeps that nested call from
  // checking or refusing a second time.
  if (checking_) return;
  checking_ = true;
  CSkinEdit* edit = SizeEdit(editId);
  QString& last = editId == 1087 ? lastMinText_ : lastMaxText_;
  const QString text = edit->text();
  if (IsAcceptedSizeText(text)) {
    // An empty edit holds no value: its label stays empty and OK keeps the filter's value.
    SetLabel(this, SizeLabelOf(editId), text.isEmpty() ? QString() : FormatKiBSize(SizeValue(text)));
    last = text;
  } else {
    Refuse(u"InputFileSizeErr");
    edit->setText(last);
  }
  checking_ = false;
}

void CFileFilterSetDlg::OnOK() {
  const QString minText = SizeEdit(1087)->text(), maxText = SizeEdit(1088)->text();
  // An empty edit keeps the filter's value. For example, min "" and max "500" against a filter
  // minimum of 600 is refused as 600 > 500.
  const uint32_t minKiB = minText.isEmpty() ? filter.sizeMinKiB : SizeValue(minText);
  const uint32_t maxKiB = maxText.isEmpty() ? filter.sizeMaxKiB : SizeValue(maxText);
  if (minKiB > maxKiB) return Refuse(u"FileSizeErr");
  // A start day packs at 00:00:00 and an end day at 23:59:59, so a start is after its end only
  // when its day is.
  for (const PickerRange& r : kRanges)
    if (Picker(r.from)->date() > Picker(r.to)->date()) return Refuse(r.error);

  // Reached only after every check passed, so the filter changes all at once or not at all.
  filter.pattern = qobject_cast<CSkinEdit*>(FindControl(this, 1090))->text().toStdU16String();
  filter.sizeMinKiB = minKiB;
  filter.sizeMaxKiB = maxKiB;
  PackedTimestamp* times[] = {&filter.createdFrom, &filter.createdTo,  &filter.modifiedFrom,
                              &filter.modifiedTo,  &filter.spareFrom, &filter.spareTo};
  int i = 0;
  for (const PickerRange& r : kRanges) {
    *times[i++] = PackFilterDate(Picker(r.from)->date(), false);
    *times[i++] = PackFilterDate(Picker(r.to)->date(), true);
  }
  CSkinDialogEx::OnOK();
}

// TargetNameOf gives the name the recovery would write. Any difference, or an empty name, means
// the list and the copy would disagree.
bool IsWritableFileName(std::u16string_view name) { return !name.empty() && TargetNameOf(name) == name; }

CFixFileInfoDlg::CFixFileInfoDlg(QWidget* parent, const QString& currentName)
    : CSkinDialogEx(FindDialogTemplate(kRenameTemplate)->dialog, parent) {
  NameDialogWindow(this, kRenameTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kRenameTemplate));
  LoadAppIcon();
  SetTitle(Lang(u"Rename"));
  SetLabel(this, 1122, Lang(u"FileBigName") + QStringLiteral(": "));
  SetButtonText(this, 1, Lang(u"OK"));
  SetButtonText(this, 2, Lang(u"Cancel"));
  connect(qobject_cast<QAbstractButton*>(FindControl(this, 1)), &QAbstractButton::clicked, this, &CFixFileInfoDlg::accept);
  connect(qobject_cast<QAbstractButton*>(FindControl(this, 2)), &QAbstractButton::clicked, this, &CFixFileInfoDlg::reject);
  auto* edit = qobject_cast<CSkinEdit*>(FindControl(this, 1110));
  edit->setText(currentName);
  edit->selectAll();
  edit->setFocus();
}

void CFixFileInfoDlg::OnOK() {
  const QString typed = qobject_cast<CSkinEdit*>(FindControl(this, 1110))->text();
  // A refusal returns before newName or the base OnOK are reached, so the dialog stays open with
  // the typed text.
  if (!IsWritableFileName(typed.toStdU16String())) {
    Refuse(u"RenameBadName");
    return;
  }
  newName = typed;
  CSkinDialogEx::OnOK();
}

bool RunRenameDialog(QWidget* parent, const std::u16string& currentName, std::u16string& newName) {
  // The dialog lives on the stack for the modal run, and `newName` is written only when it was
  // accepted.
  CFixFileInfoDlg dialog(parent, QString::fromStdU16String(currentName));
  if (dialog.exec() != QDialog::Accepted) return false;
  newName = dialog.newName.toStdU16String();
  return true;
}
