// The picture recovery-mode menu (template 349): a column of tabs, one per mode (plus the two phone
// products and the expert service), the selected mode's description beside them, and start, help
// and expert-service buttons below it.
#pragma once

#include <QRect>
#include <QString>

#include <array>
#include <vector>

#include "Skin/SkinDialog.h"

class CTabButton;
class CBmpButton;

constexpr int kBitMenuTemplate = 349;

// The description of a tab: title, label and seven lines; the seventh line is drawn only when
// it is not empty.
struct ModeDescription {
  QString title;
  QString label;
  std::array<QString, 7> lines;
};
// The tabs in their order: 1120 to 1125 (modes 1 to 6), 1129, 1130, 1126.
constexpr std::array<int, 9> kBitMenuTabs{1120, 1121, 1122, 1123, 1124, 1125, 1129, 1130, 1126};
// The nine descriptions in tab order. `supportLines`: the expert description gets the support
// telephone and chat number lines (the maker's own brands), empty values left out.
std::vector<ModeDescription> BuildModeDescriptions(bool supportLines, const QString& telephone, const QString& chat);
// The bands a description is drawn in: the title (340, 86)-(960, 126), then after 20 px the label
// and the lines, 35 px each (lines from x 360); the last line only when it is not empty.
std::vector<QRect> ModeDescriptionBands(const ModeDescription& description);
// The edition setting the help button opens for a tab ("HelpDeep" ...), empty for 1126.
QString BitMenuHelpSetting(int tab);
// The package's help page that stands in for a tab's setting when the edition names no address:
// the general help for the six modes, none for the other products' tabs and the expert service.
QString BitMenuHelpPage(int tab);

class CBitMenuDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CBitMenuDlg(QWidget* parent = nullptr);
  int SelectedTab() const;
  void SelectTab(int id);
  const std::vector<ModeDescription>& Descriptions() const { return descriptions_; }
  // The start (1127), help (1128) and expert-service (1131) commands.
  void OnCommand(int id);

 signals:
  void ModeChosen(int mode);

 protected:
  void OnDrawSkin(QPainter& painter) override;

 private:
  CTabButton* Tab(int id) const;
  // The help button is offered on a tab only where it opens something.
  void ShowHelpButtonOfTab(int tab);

  std::vector<ModeDescription> descriptions_;
  std::array<CTabButton*, 9> tabs_{};  // children, in kBitMenuTabs order
  CBmpButton* start_ = nullptr;        // child
  CBmpButton* help_ = nullptr;         // child
  CBmpButton* expert_ = nullptr;       // child
};
