// The device panel's disk-image tile chosen as a user does: the tile selected, the image's path
// typed into the file dialog that opens.
#pragma once

#include <QLineEdit>
#include <QTest>

#include <string>

#include "CkCtrl/DevPanel.h"
#include "DialogsTestSupport.h"

// True when the panel has an image tile and the path was typed into the dialog.
inline bool PickImageOnPanel(CCtrlDev& root, const std::string& imagePath) {
  CCtrlBase* imageTile = nullptr;
  for (size_t g = 0; g < root.GroupCount(); ++g)
    for (size_t k = 0; k < root.Group(g)->TileCount(); ++k)
      if (root.Group(g)->Tile(k)->UserData() == kLocationImage) imageTile = root.Group(g)->Tile(k);
  if (imageTile == nullptr) return false;
  bool typed = false;
  // Only the file dialog is answered: another modal window open first (the reading of the device
  // list behind its progress dialog on a busy machine) is left to end by itself.
  const auto nameEditOf = [](QWidget* dialog) { return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); };
  WhenModalOpens(
      [&](QWidget* dialog) {
        QLineEdit* name = nameEditOf(dialog);
        name->setText(QString::fromStdString(imagePath));
        QTest::keyClick(name, Qt::Key_Return);
        typed = true;
      },
      [&](QWidget* dialog) { return nameEditOf(dialog) != nullptr; });
  root.SelectTile(imageTile->Id());
  return typed;
}
