// The deep-scan settings dialog: a general page (scan range, priority range, scan options) and a
// file-type page (the type tree), switched by two tabs. It edits a copy of the settings prepared
// for the scanned device; OK checks the ranges and stores the settings, the file-type choice and
// the scan range of the current volume; Close changes nothing.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Carve/Scan/ScanPlan.h"
#include "Skin/SkinDialog.h"

class CFileFormatTreeCtrl;
class CSkinButton;
class CSkinCRButton;
class CSkinEdit;

// A sector text of a range edit: at most 12 digits (empty is valid). sizeText is the size of that
// many 512-byte sectors as the program shows sizes ("200.00(MB)"; empty: none).
struct SectorTextCheck {
  bool valid = false;
  QString sizeText;
};
SectorTextCheck CheckSectorText(const QString& text);
// The size of a range of 512-byte sectors as the program shows sizes.
QString SectorRangeSizeText(uint64_t sectors);

// Puts the priority range inside the scan range: a start below the scan start moves up to it, a
// start past the scan end moves down to the end, and the size is cut at the scan end.
void ClampPriorityRange(ScanSettings& settings);

// What the general page holds: the four range texts, the boxes of options 1 to 11 in option order,
// and the smart-scan box.
struct DeepScanPageValues {
  QString scanStart, scanSize, priorityStart, prioritySize;
  std::array<bool, 11> options{};
  bool smartScan = false;
};

// The first refusal of the page's ranges as its message text, empty when they may be used. The
// texts are checked first; then a scan size of 0 is refused, and, when the disk's size is known
// (diskSectors neither 0 nor 2^48), a range that starts or ends past the disk's end.
std::u16string CheckRanges(const DeepScanPageValues& page, uint64_t diskSectors);

// The settings the page gives for checked ranges: a copy of the input with the four ranges read
// (an empty edit reads 0) and the priority range clamped; options 1 to 8 read back unless the
// input fixed them (2 or more), options 9 to 11 always read back, option 12 kept.
ScanSettings ReadSettings(const ScanSettings& input, const DeepScanPageValues& page);

// The general page (template 268).
class CDeepScanNormalSetDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  CDeepScanNormalSetDlg(const ScanSettings& input, QWidget* parent);
  DeepScanPageValues Values() const;
  CSkinEdit* RangeEdit(int id) const;
  CSkinCRButton* OptionBox(int option) const;  // 1 to 11
  CSkinCRButton* SmartScanBox() const;
  // Messages of the checks made while the page was filled, shown once the dialog is visible.
  std::vector<std::u16string> TakePendingMessages();

 protected:
  void OnDrawSkin(QPainter& painter) override;

 private:
  void LiveCheck(int editId);

  bool filling_ = true;
  std::vector<std::u16string> pending_;
};

// The file-type page (template 269).
class CDeepScanFileSetDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CDeepScanFileSetDlg(QWidget* parent);
  CFileFormatTreeCtrl* Tree() const { return tree_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;

 private:
  CFileFormatTreeCtrl* tree_;  // child
};

// The dialog (template 264).
class CDeepScanSetDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // input: the settings prepared for the scanned device; the dialog never writes it.
  explicit CDeepScanSetDlg(const ScanSettings& input, QWidget* parent = nullptr);

  CDeepScanNormalSetDlg* GeneralPage() const { return general_; }
  CDeepScanFileSetDlg* FilePage() const { return files_; }
  CSkinButton* Tab(int id) const;
  void ShowTab(int id);

 protected:
  void showEvent(QShowEvent* event) override;
  void OnOK() override;

 private:
  const ScanSettings input_;
  CDeepScanNormalSetDlg* general_;  // child
  CDeepScanFileSetDlg* files_;      // child
  bool shown_ = false;
};

// Runs the dialog modally on the prepared settings (the scan's settings dialog).
void RunDeepScanSettingsDialog(const ScanSettings& prepared);
