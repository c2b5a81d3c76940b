// The support dialog: mode 0 the technical-support contacts with a chat button, mode 1 the expert
// service. The contact lines show the edition's support telephone, mobile and chat numbers; a
// line whose value is not set is left out.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

#include "Skin/SkinDialog.h"

class CSkinButton;

struct SupportContacts {
  QString telephone;  // "SupporterTelePhone"
  QString mobile;     // "SupporterMobilePhone"
  QString chat;       // "SupporterQQ"
  bool Any() const { return !telephone.isEmpty() || !mobile.isEmpty() || !chat.isEmpty(); }
};
// The edition's contact values.
SupportContacts ReadSupportContacts();
// Whether the edition names any support contact: without one the support entries stay hidden.
bool HasSupportContacts();

// The text lines of the mode (0 support, 1 expert service), top to bottom.
QStringList SupportLines(uint32_t mode, const SupportContacts& contacts);
// The chat address of the edition's "QQ" value: the value itself when it is a web address, else
// the messaging client's own link (which the desktop opener refuses).
QString SupportChatAddress(const QString& qq);

class CSupporterDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CSupporterDlg(QWidget* parent = nullptr);
  // Set between construction and exec.
  void SetMode(uint32_t mode) { mode_ = mode; }
  uint32_t Mode() const { return mode_; }
  const QStringList& Lines() const { return lines_; }

 protected:
  void OnDrawSkin(QPainter& painter) override;
  // The mode takes effect when the dialog is first shown.
  void showEvent(QShowEvent* event) override;

 private:
  void Prepare();
  void OpenChat();

  uint32_t mode_ = 0;
  QStringList lines_;
  uint32_t textColour_ = 0;
  bool prepared_ = false;
};

// The line rectangle of line i (from 0) in a support dialog of the given width.
QRect SupportLineRect(int index, int dialogWidth);
