// The device page: the device panel with the disks, partitions, volumes and scan locations that
// suit the chosen recovery mode, the edition's tips, and the road that starts a scan (ScanDev).
// The host window (MainDialogOps) shows and hides it; the scan state word it starts scans with
// belongs to the results page's progress pane.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DiskAccess/Devices.h"
#include "FoundFiles/VolumeRecord.h"
#include "Dialogs/Templates.h"
#include "Skin/SkinDialog.h"

class CBmpButton;
class CDevWnd;
class CHyperlinkButton;
class CSkinCRButton;
class CTransparentStatic;
class QPainter;
class MainDialogOps;
enum class DiskRefusal : uint8_t;


// The three tip lines and the product link of an edition. Lines without a text stay hidden.
struct DeviceTips {
  std::array<std::optional<QString>, 3> lines;
  bool linkShown = false;
};
// The tips for the product variant ("Key" modulo nothing: 91, 5, 6, 96), the video editions and,
// for the disk-image variant, the last image path (empty when none is known).
DeviceTips DeviceTipsFor(int variant, bool movEdition, bool mtsEdition, const QString& proName,
                         const QString& lastImagePath);

// The skin's corner picture at (right - 536, bottom - 100): the device page and the results
// page draw it alike.
void DrawPageCorner(QPainter& painter, const QSize& client);

// Whether a right click opens the diagnostic view of the chunk state map: Ctrl held and the click
// within the page's top-left 20 x 20 pixels.
bool IsDiagnosticClick(int x, int y, bool ctrlDown);

// The text of the selected-device event report (code 12).
std::u16string SelectedDeviceReport(const VolumeRecord& record);

// What the page calls outside itself. Each has a default that does the real thing; tests
// replace them and record the calls.
struct DevicePageHooks {
  // Starts the scan worker on the state word: the recycle-bin parse for a recycle-bin location,
  // else the deep scan's reader. The worker goes into the scan's thread slots, which the quit and
  // the next scan join. Default: StartScanWorker.
  std::function<void(std::atomic<uint32_t>* state, bool recycleBin)> startScan;
  // The diagnostic view of the chunk state map (modal, no parent). Default: ShowScanStateDialog.
  std::function<void()> showScanStateView;
  // The deep-scan settings step before a scan (the settings dialog when AskScanSettings is set).
  // Default: ShowDeepScanSettings.
  std::function<void()> deepScanSettings;
  // Enumerates the devices behind the progress dialog: kDevicesSelected when any record passed the
  // filter, with kDevicesRead when the enumeration ran to its end (out is then what the machine has
  // now, even when nothing passed); 0 when it did not (stopped), and the panel keeps what it shows.
  // Default: RefreshDeviceList.
  std::function<uint32_t(VolumeList& out, uint32_t filter, QWidget* parent)> refreshDeviceList;
  // Whether the disk behind a listed record's node is still the one the list showed. Default:
  // IsListedDiskStillThere.
  std::function<bool(const VolumeRecord& record)> listedDiskStillThere;
  // The disks the last enumeration could not open for lack of rights, with the system's error.
  // Default: GetDeniedDisks.
  std::function<std::vector<DeniedDisk>()> deniedDisks;
  // Whether the program runs as root, whom the system refuses disks only for reasons of its own.
  // Default: the effective user id is 0.
  std::function<bool()> runsAsRoot;
};
constexpr uint32_t kDevicesSelected = 1;
constexpr uint32_t kDevicesRead = 2;
DevicePageHooks& TheDevicePageHooks();
void ResetDevicePageHooks();

class CDevSelDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CDevSelDlg(QWidget* parent = nullptr);
  ~CDevSelDlg() override;

  // The host window (not owned) and the scan state word of the results page (not owned).
  void SetMainDialogOps(MainDialogOps* ops) { ops_ = ops; }
  void SetScanStateWord(std::atomic<uint32_t>* word) { scanState_ = word; }

  int RecoveryMode() const { return recoveryMode_; }
  void SetRecoveryMode(int mode) { recoveryMode_ = mode; }
  bool IsShown() const { return shown_; }
  void SetShown(bool shown) { shown_ = shown; }
  bool RefreshPending() const { return refreshPending_; }
  void SetRefreshPending(bool pending) { refreshPending_ = pending; }

  // Hides the back button when the device page is the start page ("ShowDev") and the settings
  // switch unless "SetParam" is "1".
  void ApplyPageOptions();
  // Enumerates the devices for the recovery mode and rebuilds the panel. Called again while an
  // enumeration runs (a device event during its progress dialog), it only marks a refresh as
  // pending, which runs once the running one has ended. An empty panel gets its scan locations
  // also when no device was found, so there is always something to scan. Disks that cannot be
  // read for lack of rights are told once (NoDiskRights, with a restart through pkexec where it
  // is installed; DiskRefusedToRoot when the program runs as root), not again at each refresh;
  // "no device" is said only when rights are not the reason. The panel words its empty volumes
  // group and the folders it cannot resolve by the same cause.
  void RefreshDevices();
  // The panel rebuilt from the list the page holds, keeping the user's choice on it (the picked
  // locations, the selected tile while its device is listed); emptied (the menu is shown).
  void RebuildPanel();
  void ClearPanel();
  // Lays the page out for its client size.
  void LayOut() { OnSkinSize(width(), height()); }

  // The scan road: confirm asks "ScanDevNow" first (a double click on a tile). Asked for while the
  // device list is being read, it runs once the reading has ended.
  void ScanDev(bool confirm);
  // 1 with out filled when the scan may start.
  uint32_t CheckSelectedDev(bool confirm, VolumeRecord& out);
  // The scan-settings switch was clicked.
  void OnScanSettingsSwitch();
  // The back button.
  void OnBack();

  CDevWnd* Panel() const { return panel_; }
  const VolumeList& DeviceList() const { return devices_; }
  bool Refreshing() const { return refreshing_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  void OnSkinSize(int cx, int cy) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void ApplyTips();
  // Tells the user why the disks of `denied` are not listed, when one of them was not told yet: a
  // user without administrator rights that they need them (with the restart where pkexec is
  // installed); root, whom the system refused all the same (a container, a kernel lockdown),
  // what was refused and the system's error.
  void TellMissingRights(const std::vector<DeniedDisk>& denied, DiskRefusal refusal);

  MainDialogOps* ops_ = nullptr;               // not owned
  std::atomic<uint32_t>* scanState_ = nullptr;  // not owned
  int recoveryMode_ = 1;
  bool shown_ = false;
  bool refreshPending_ = true;
  bool refreshing_ = false;
  int scanAfterRefresh_ = 0;  // a scan asked for during a refresh: 1 without, 2 with confirmation
  bool optionsApplied_ = false;
  VolumeList devices_;
  std::vector<std::u16string> rightsTold_;  // disks already told unreadable
  CDevWnd* panel_ = nullptr;                   // child
  CSkinCRButton* settingsSwitch_ = nullptr;    // child
  std::array<CTransparentStatic*, 3> tips_{};  // children
  CHyperlinkButton* link_ = nullptr;           // child
  CBmpButton* refresh_ = nullptr;              // child
  CBmpButton* back_ = nullptr;                 // child
  CBmpButton* scan_ = nullptr;                 // child
  CBmpButton* loadImage_ = nullptr;            // child, never shown
};
