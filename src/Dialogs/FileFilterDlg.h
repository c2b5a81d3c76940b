// The search dialog of the results page (keywords, a size range in KiB, creation and modification
// date ranges, all checked before they are handed back) and the rename dialog of the found-file
// views (one new name).
#pragma once

#include <QDate>
#include <QString>

#include <cstdint>

#include "Base/TimeStamp.h"
#include "FoundFiles/FileFilter.h"
#include "Skin/SkinDialog.h"

class QDateEdit;
class CSkinEdit;
class CTransparentStatic;

// A size text the search dialog accepts: digits only, at most 9 of them, and below 140,000,000
// when there are 9 (so the KiB value always fits the filter). The empty text is accepted.
bool IsAcceptedSizeText(const QString& text);
// A size in KiB as the dialog shows it: "%u(KB)" up to 1024, "%.2f(MB)" up to 1048576, else
// "%.2f(GB)".
QString FormatKiBSize(uint32_t kib);

// The pickers hold the dates a PackedTimestamp can: 1980-01-01 to 2043-12-31.
QDate FilterFirstDate();
QDate FilterLastDate();
// A range start packs as its day at 00:00:00, a range end as its day at 23:59:59.
PackedTimestamp PackFilterDate(const QDate& date, bool rangeEnd);
// The day of a packed time for a picker; 0 (unknown) gives the default limit of that end of the
// range (1980-01-01, or the default filter's last day). Days out of range roll over as the clock
// would take them; the result is always within the pickers' limits.
QDate FilterDateOf(PackedTimestamp t, bool rangeEnd);

class CFileFilterSetDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CFileFilterSetDlg(QWidget* parent = nullptr);

  // The filter edited: filled by the opener before the dialog is shown, read after OK.
  FileFilter filter;

  QDateEdit* Picker(int id) const;
  CSkinEdit* SizeEdit(int id) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void OnOK() override;

 private:
  void InitFromFilter();
  void CheckSizeText(int editId);

  QString lastMinText_;
  QString lastMaxText_;
  bool initialised_ = false;
  bool checking_ = false;
};

// Whether a name can be given to a found file as it stands: the recovery writes a file of exactly
// that name. Empty names, "." and "..", path separators, characters the recovery replaces and
// names too long for a Linux file system cannot: the list would show one name and the copy would
// get another.
bool IsWritableFileName(std::u16string_view name);

class CFixFileInfoDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // currentName: the name the edit starts with, selected, so typing replaces it.
  explicit CFixFileInfoDlg(QWidget* parent = nullptr, const QString& currentName = QString());

  // The name typed, read after OK.
  QString newName;

 protected:
  // A name the recovery would change is refused with "RenameBadName"; the dialog stays open.
  void OnOK() override;
};

// The rename dialog as the views' rename hook runs it: true and the name typed after OK.
bool RunRenameDialog(QWidget* parent, const std::u16string& currentName, std::u16string& newName);
