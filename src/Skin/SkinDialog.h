// The two bases of every dialog: CSkinDialogEx for top-level dialogs (no system frame: the skin
// draws title, icon and caption buttons, the window is cut to the picture's shape by the key
// colour, and it is dragged and resized through its own surface) and CSkinChildDialog for panes
// inside another dialog (their own picture, or by default the part of the parent's background
// under them, so panes nest without seams).
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

#include "Skin/SkinBase.h"
#include "Skin/SkinDraw.h"

class CBmpButton;
struct SkinPicture;

// Template style bits that decide the caption buttons and resizing.
constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
constexpr uint32_t WS_THICKFRAME = 0x00040000;

constexpr int WM_CAPTION_MENU = 0x0400 + 1001;
constexpr int kCaptionCloseId = 10024;
constexpr int kCaptionMaxId = 10025;
constexpr int kCaptionMinId = 10026;
constexpr int kCaptionMenuId = 10027;

// What a dialog is built from: its template id, client size, style bits and the language key of
// its caption. Its controls are children named "c<id>" (SetControlId).
struct DialogTemplate {
  int id = 0;
  QSize size;
  uint32_t style = 0;
  QString captionKey;
};

// The border zones of a resizable dialog, tested in order (7-px corners first, then the 4-px
// edges); order 0 means "drag".
struct ResizeZone {
  int order = 0;
  Qt::Edges edges;
  Qt::CursorShape cursor = Qt::ArrowCursor;
};
ResizeZone HitResizeZone(QPoint point, QSize client);

// Double clicks above this line maximise or restore a resizable dialog.
constexpr int kCaptionDoubleClickHeight = 70;

class CSkinDialogEx : public QDialog, public CSkinBase {
  Q_OBJECT
 public:
  explicit CSkinDialogEx(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);
  ~CSkinDialogEx() override;

  void ApplySkin();
  bool SetBackground(const SkinPicture* picture);
  void SetTitle(const QString& text);
  QString Title() const { return title_; }
  // The caption icon (resource 128); the title moves right to make room for it.
  bool LoadAppIcon();
  void SetKeyColour(uint32_t keyRef);
  bool SetCaptionBitmaps(const SkinPicture* closeNormal, const SkinPicture* closeMove, const SkinPicture* closeDown,
                         const SkinPicture* maxNormal, const SkinPicture* maxMove, const SkinPicture* maxDown,
                         const SkinPicture* minNormal, const SkinPicture* minMove, const SkinPicture* minDown,
                         const SkinPicture* menuNormal, const SkinPicture* menuMove);
  void LayoutCaptionButtons();
  void ComposeBackground();
  const QImage* GetSkinDC() override;
  // Something drawn in OnDrawSkin changed: recompose at the next paint.
  void InvalidateSkin();

  CBmpButton* CaptionButton(int id) const;
  bool IsResizable() const { return resizable_; }
  void SetResizable(bool resizable) { resizable_ = resizable; }
  void SetMinTrackSize(QSize size);
  bool IsSkinMaximized() const { return maximized_; }
  void Maximize();
  void Restore();
  QPoint TitlePosition() const { return titlePos_; }
  int TitleFontHeight() const { return titleFontHeight_; }

 signals:
  // The menu caption button was clicked.
  void CaptionMenu();

 public slots:
  void accept() override { OnOK(); }
  void reject() override { OnCancel(); }

 protected:
  virtual void OnDrawSkin(QPainter& painter) { Q_UNUSED(painter); }
  virtual void OnSkinDrawn() {}
  virtual void OnSkinSize(int cx, int cy) { Q_UNUSED(cx); Q_UNUSED(cy); }
  virtual void OnOK() { QDialog::accept(); }
  virtual void OnCancel() { QDialog::reject(); }

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateWindowShape();
  void ToggleMaximize();
  // Where the title must end: before the leftmost caption button that is shown.
  int TitleRight() const;

  std::array<CBmpButton*, 4> captionButtons_{};  // children
  std::array<QSize, 4> captionSizes_{};
  bool initialised_ = false;
  bool composed_ = false;
  CStretchDC skin_;
  int captionRightOffset_ = 30;
  int captionTopOffset_ = 3;
  bool resizable_ = false;
  uint32_t keyColour_ = 0xFF00FF;
  QString title_;
  QPoint titlePos_{10, 10};
  QPoint iconPos_{8, 10};
  QFont titleFont_;
  uint32_t titleColour_ = 0xFFFFFF;
  QIcon icon_;
  int titleFontHeight_ = 0;
  bool maximized_ = false;
  QRect normalGeometry_;
};

class CSkinChildDialog : public QWidget, public CSkinBase {
  Q_OBJECT
 public:
  explicit CSkinChildDialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);

  // The pane's own picture instead of its parent's background (null goes back to the parent's).
  bool SetOwnSkin(const SkinPicture* picture);
  bool HasOwnSkin() const { return hasSkin_; }
  void ComposeBackground();
  const QImage* GetSkinDC() override;
  void InvalidateSkin();
  void SetTextColour(uint32_t ref) { textColour_ = ref; InvalidateSkin(); }

 protected:
  virtual void OnDrawSkin(QPainter& painter) { Q_UNUSED(painter); }
  virtual void OnSkinDrawn() {}
  virtual void OnSkinSize(int cx, int cy) { Q_UNUSED(cx); Q_UNUSED(cy); }
  // Enter and Esc never close a pane.
  virtual void OnOK() {}
  virtual void OnCancel() {}

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  qint64 ParentBackgroundKey() const;

  CBitmapDC background_;
  CStretchDC skinSource_;
  qint64 parentKey_ = 0;
  bool composed_ = false;
  bool hasSkin_ = false;
  QFont paneFont_;
  uint32_t textColour_ = 0;
};
