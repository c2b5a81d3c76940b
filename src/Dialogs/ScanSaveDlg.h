// The saved-scan dialogs. CScanSaveDlg lists the saved scans whose file is still there and loads
// (after checking that the scanned device or location is present), deletes or re-binds one to
// another device; CFixSaveDataDlg is the device chooser of the re-binding; CShowScanStateDlg draws
// the chunk state map of the current deep scan, one 2 x 2 cell per chunk.
//
// Every row keeps its own index entry (found again in the index by its .dat path when it is acted
// on), so a deletion never shifts an action onto a neighbour; the chooser answers a copy of the
// chosen device record, which must still be listed when the re-binding runs.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QSize>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "ScanSave/ScanSaveIndex.h"
#include "Skin/SkinDialog.h"

class CSkinListCtrl;

// The name of a scan mode (1 to 6) in the saved-scan list; empty for any other.
QString ScanModeName(uint32_t mode);
// Whether two records stand for the same device: node, kind, place, size and model.
bool SameDeviceRecord(const VolumeRecord& a, const VolumeRecord& b);
// The record of the current device lists that is the same device as `chosen`.
bool FindListedDevice(const VolumeRecord& chosen, VolumeRecord& out);

class CScanSaveDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CScanSaveDlg(QWidget* parent = nullptr);
  // The devices the opener shows: a saved scan of a device loads only when one of them is it.
  void SetDevices(std::vector<VolumeRecord> devices) { devices_ = std::move(devices); }
  void SetIdentityReader(IdentityReader reader) { identityOf_ = std::move(reader); }

  // The entry of the loaded saved scan, after exec ended with Accepted.
  const std::optional<ScanSaveIndexEntry>& Chosen() const { return chosen_; }
  CSkinListCtrl* List() const { return list_; }

  // Reads the index afresh and lists every entry whose scan-save file exists.
  void FillScanSaveList();
  void LoadSelected();
  void DeleteSelected();
  void RebindSelected();

 private:
  // The entry of the selected row; null (after "SelScanSave") when no row is selected.
  const ScanSaveIndexEntry* SelectedEntry();

  CSkinListCtrl* list_ = nullptr;  // child
  // Every entry listed since the dialog opened; a row's item data is its position here.
  std::vector<ScanSaveIndexEntry> entries_;
  std::vector<VolumeRecord> devices_;
  IdentityReader identityOf_;
  std::optional<ScanSaveIndexEntry> chosen_;
  bool modeColumn_ = true;
};

class CFixSaveDataDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CFixSaveDataDlg(QWidget* parent = nullptr);
  // The saved scan's device texts, set by the opener before exec.
  void SetCurrentDevice(const QString& name, const QString& description, const QString& path);
  // A copy of the chosen record, after exec ended with Accepted.
  const std::optional<VolumeRecord>& Chosen() const { return chosen_; }
  CSkinListCtrl* List() const { return list_; }
  // The devices offered: partitions of at least 2 GiB, then every disk.
  const std::vector<VolumeRecord>& Records() const { return records_; }
  void ChangeToSelected();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Prepare();

  CSkinListCtrl* list_ = nullptr;  // child
  std::vector<VolumeRecord> records_;
  QString name_, description_, path_;
  std::optional<VolumeRecord> chosen_;
  bool prepared_ = false;
};

// The scan map: chunk i is the 2 x 2 cell at ((i mod 800) x 2, (i / 800) x 2), red when done,
// silver otherwise, on a white picture with a black outline that is at least 1600 x 480 and grows
// with the map.
QPoint ScanMapCell(uint64_t chunk);
QSize ScanMapPictureSize(size_t chunks);
QImage DrawScanStateMap(const std::vector<uint8_t>& map);

class CShowScanStateDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CShowScanStateDlg(QWidget* parent = nullptr);
};

// Runs the scan map dialog modally over the parent (may be null).
void ShowScanStateDialog(QWidget* parent);
// The saved-scan chooser of the device panel: the save time of the loaded entry, empty when none.
std::u16string ChooseSavedScan(const std::vector<VolumeRecord>& devices, QWidget* parent = nullptr);
