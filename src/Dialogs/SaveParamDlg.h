// The two dialogs around a recovery. CSaveParamDlg asks for the target folder before the copy and
// checks it (CheckTarget); its advanced part chooses what happens when a target file exists and
// when a read error hits a file. CSupportSoftDlg reports the end of a recovery: the summary, a
// button that opens the recovery folder in the file manager and, after a large recovery, the rows
// of the online notice's links.
#pragma once

#include <QAbstractTableModel>
#include <QRect>
#include <QSize>
#include <QFont>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "Base/OnlineNotice.h"
#include "Recover/RecoverJobs.h"
#include "Skin/SkinDialog.h"

class CSkinEdit;

// How far the advanced part grows the target dialog.
constexpr int kAdvancedPartHeight = 195;

class CSaveParamDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CSaveParamDlg(QWidget* parent = nullptr);

  // Set by the opener before exec: what the user selected (only the bytes count here).
  void SetSelection(uint32_t files, uint64_t bytes) {
    selectedFiles_ = files;
    selectedBytes_ = bytes;
  }
  // The facts the target check asks (the system's unless a test gives its own).
  void SetTargetFacts(const TargetFacts& facts) { facts_ = facts; }

  // The choices; set before exec to change the defaults, read after OK.
  QString target;
  uint32_t existsChoice = kExistsOverwrite;
  uint32_t copyMode = 1;  // keep what was recovered of a file and skip it

  bool AdvancedShown() const { return advancedShown_; }
  // Opens the advanced part (after its message) or closes it (silently).
  void ToggleAdvanced();
  // The folder button: the folder picker's choice goes into the edit.
  void BrowseTarget();

 protected:
  void showEvent(QShowEvent* event) override;
  void OnOK() override;

 private:
  void Prepare();

  CSkinEdit* edit_ = nullptr;  // child
  uint32_t selectedFiles_ = 0;
  uint64_t selectedBytes_ = 0;
  TargetFacts facts_ = SystemTargetFacts();
  bool advancedShown_ = false;
  bool prepared_ = false;
};

// The height of one text row of the end dialog.
constexpr int kRecoverEndRowHeight = 20;

// One shown row of the end dialog: the control that shows it and its text.
struct RecoverEndRow {
  int control = 0;
  QString text;
  QRect rect;
};
// Where the end dialog puts its parts after a recovery of `bytes` in `files` with the notice's
// links: the link rows only after more than 16 MiB in more than 30 files, else the small form.
struct RecoverEndLayout {
  QSize size;
  std::vector<RecoverEndRow> rows;
  // The address of every link row, shown or not, in row order: link button k opens the k-th.
  std::vector<std::u16string> addresses;
  QRect summary;     // the summary text (label 1066)
  QRect listButton;  // the list button; empty when there is none
  QRect folderButton;
  QRect closeButton;
};
// A summary (in `font`) that does not fit in one row of the small form, and the list button, make
// the dialog 400 pixels wide and push what follows down by what they take: every text fits.
RecoverEndLayout LayoutRecoverEnd(uint64_t bytes, uint32_t files, const std::vector<NoticeLink>& links,
                                  const QString& summary = {}, const QFont& font = {}, bool listButton = false);
// The list button's control and its place in a layout (empty when it has none).
constexpr int kNotRecoveredListButton = 1068;

class CSupportSoftDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CSupportSoftDlg(QWidget* parent = nullptr);
  // Replaced by the opener before exec ("RecoverFile" until then).
  QString summary;
  // The whole end of a job: heading, summary and the list of files not recovered (SetReport sets
  // summary too).
  void SetReport(const RecoverEndReport& report);
  const RecoverEndLayout& Layout() const { return layout_; }
  // Link button k (0 to 4) opens the k-th link address.
  void OpenLink(size_t k);
  // Opens the last recovery folder in the file manager; the dialog stays open.
  void OpenRecoveryFolder();
  // The list button: the window with the list of files not recovered.
  void OpenNotRecoveredList();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Prepare();

  RecoverEndLayout layout_;
  RecoverEndReport report_;
  bool haveReport_ = false;
  bool prepared_ = false;
};

// The lines of that list ("path<TAB>reason", RecoverListLine) as a table of two columns, each line
// split only when the view shows its row: a list of hundreds of thousands of files opens at once.
class NotRecoveredListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // The lines are not copied: they outlive the model.
  explicit NotRecoveredListModel(const std::vector<std::u16string>& lines, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // How many times a line was split for the view so far.
  uint64_t LinesRead() const { return linesRead_; }

 private:
  const std::vector<std::u16string>& lines_;  // not owned
  mutable uint64_t linesRead_ = 0;
};

// The list of the files a recovery did not recover whole (a row a file: its path and why), and
// where the list's file lies in the recovery folder. The lines outlive the dialog.
class CNotRecoveredDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  CNotRecoveredDlg(const std::vector<std::u16string>& lines, const std::u16string& listFile, QWidget* parent = nullptr);
  NotRecoveredListModel* Model() const { return model_; }

 private:
  NotRecoveredListModel* model_ = nullptr;  // child
};

// The hooks of the recovery commands: the target dialog (parent is the opener's QWidget, may be
// null) and the end dialog. InstallRecoveryDialogs puts both in place; UninstallRecoveryDialogs
// takes them away.
bool AskSaveParamsWithDialog(void* parent, uint32_t count, uint64_t bytes, SaveParams& out);
void ShowRecoverEndDialog(void* parent, const RecoverEndReport& report);
void InstallRecoveryDialogs();
void UninstallRecoveryDialogs();
