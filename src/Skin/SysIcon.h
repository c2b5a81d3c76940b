// The file icons of the found-file views: the desktop's icon for a file name's type, looked up
// once per extension (only the name matters: no file is opened).
#pragma once

#include <QIcon>
#include <QString>

#include <map>

class QPainter;
class QRect;

class CSysIcon {
 public:
  CSysIcon();
  virtual ~CSysIcon() = default;

  // Draws the icon of the name's type centred in `rect`: by the lower-cased extension (cached),
  // else the default file icon; nothing for an empty path.
  void DrawFileIcon(const QRect& rect, QPainter& painter, const QString& path);
  void DrawFolderIcon(const QRect& rect, QPainter& painter);
  QIcon IconForName(const QString& path);
  int IconSize() const { return iconSize_; }
  // How many times the type database was asked (once per new extension).
  int LookupCount() const { return lookups_; }

 private:
  QIcon LookUp(const QString& fileName);
  std::map<QString, QIcon> cache_;
  QIcon folderIcon_;
  QIcon defaultFileIcon_;
  int iconSize_ = 48;
  int lookups_ = 0;
};

// The one process-wide instance.
CSysIcon& SysIcon();

// Our own drawn icons, for desktops without an icon theme.
QIcon FallbackFileIcon();
QIcon FallbackFolderIcon();
