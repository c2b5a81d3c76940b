// The classic recovery-mode menu (template 130): three large picture buttons (deleted files,
// partition files, device files) and a help button, with five hint lines under them that explain
// the button the pointer rests on.
#pragma once

#include <QString>
#include <QStringList>

#include <array>

#include "Skin/SkinButtons.h"
#include "Skin/SkinDialog.h"

class CTransparentStatic;

// A picture button made with its label and the UI font element of the label.
class CLabelledBmpButton : public CBmpButton {
  Q_OBJECT
 public:
  CLabelledBmpButton(const QString& label, QWidget* parent, int id, const QString& fontElement);
};

constexpr int kMainMenuTemplate = 130;

// The five hint lines 1011 to 1015: at rest (`secondWording` gives the fifth line's wording after
// the pointer left a button), or while the pointer rests on button 1000, 1010, 1007 or 1002.
QStringList MainMenuRestingHints(bool secondWording);
QStringList MainMenuHoverHints(int button);

// The mode a classic menu button starts for the brand: 1000 and 1010 start mode 1 for "Paskel" and
// "Wintrask", else 2 and 3; 1007 starts 6; 0 for the others.
int MainMenuButtonMode(int button, const QString& brand);

class CMainMenuDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CMainMenuDlg(QWidget* parent = nullptr);
  // A button's command (the button's click sends it).
  void OnCommand(int id);
  // The pointer entered (1) or left (2) a button.
  void OnButtonHover(int id, int phase);

 signals:
  void ModeChosen(int mode);

 protected:
  void OnSkinSize(int cx, int cy) override;

 private:
  void SetHints(const QStringList& texts);

  std::array<CTransparentStatic*, 6> hints_{};  // 1011 to 1016, children
};
