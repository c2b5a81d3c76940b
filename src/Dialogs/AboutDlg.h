// The about box: product, rights holder, web site, version, build date, support mail and, for
// the own brands, developer and service number, one "label: value" line each.
#pragma once

#include <QString>

#include "Skin/SkinDialog.h"

// The build date as the about box shows it: "2021.12.31", or day/month/year for English.
QString AboutBuildDate(bool english);
// "7.3.6  Linux <machine>" (the machine name of uname, e.g. x86_64).
QString AboutVersionText();

class CAboutDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};
