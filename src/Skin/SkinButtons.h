// The skinned buttons: picture buttons (CBmpButton, CTabButton), stretched push buttons
// (CSkinButton), check boxes and radio buttons (CSkinCRButton) and text links (CHyperlinkButton).
// The picture buttons tell their owner when the pointer enters (phase 1) and leaves (phase 2)
// them through ButtonHover, carrying the control id.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QPushButton>

#include <array>
#include <cstdint>
#include <optional>

#include "Skin/DrawnText.h"
#include "Skin/SkinDraw.h"

class QButtonGroup;
struct SkinPicture;

constexpr int WM_BUTTON_HOVER = 0x0400 + 1000;  // the system's private message number (2024)
constexpr int kButtonHoverEnter = 1;
constexpr int kButtonHoverLeave = 2;

// The id of a control named "c<id>" (dialog controls carry their template id that way), else 0.
int ControlIdOf(const QObject* control);
void SetControlId(QObject* control, int id);

// State images: 0 normal, 1 hover, 2 pressed, 3 disabled, 4 focus. The first that holds, in
// the buttons' common order.
int ChooseStateImage(bool disabled, bool hasDisabledImage, bool selected, bool pressed, bool hover, bool focused,
                     bool hasFocusImage);

// Where a picture button's label stands on its picture. The skin's pictures carry no text: a
// picture higher than wide shows its icon in its upper part and leaves the lower part (from 11/20
// of its height down) to the label; a wider one leaves its whole face to the label, or, when its
// icon stands at its left (`besideIcon`), all but a square of its height at the left.
QRect PictureLabelRect(QSize picture, bool besideIcon = false);

class CBmpButton : public QAbstractButton, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CBmpButton(QWidget* parent = nullptr, int id = 0);
  // Images 0, 3, 4 from normal, 1 and 2 from hover; the button takes image 0's size.
  bool SetBitmaps(const SkinPicture* normal, const SkinPicture* hover);
  int CurrentImage() const;
  bool IsHovered() const { return hover_; }
  // The label: the window text, in the font of a UI element ("MenuBtn" unless set), white,
  // centred in PictureLabelRect of the shown picture, wrapped when it needs two lines.
  void SetLabelFont(const QString& elementName);
  // The picture shows an icon at its left; the label stands beside it.
  void SetLabelBesideIcon(bool beside);
  QRect LabelRect() const;

 signals:
  void ButtonHover(int id, int phase);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  QSize sizeHint() const override;
  virtual bool IsSelected() const { return false; }
  void TakeImageSize();
  void DrawLabel(QPainter& painter);

  std::array<CBitmapDC, 5> images_;
  bool hover_ = false;
  uint32_t key_ = 0xFF00FF;
  QString labelFont_ = QStringLiteral("MenuBtn");
  static constexpr uint32_t kLabelColour = 0xFFFFFF;
  bool labelBesideIcon_ = false;
};

class CTabButton : public CBmpButton {
  Q_OBJECT
 public:
  explicit CTabButton(QWidget* parent = nullptr, int id = 0);
  bool SetBitmaps(const SkinPicture* normal, const SkinPicture* hover, const SkinPicture* pressed);
  // While set, the pressed picture and the blue label show.
  void SetSelected(bool selected);
  bool Selected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool IsSelected() const override { return selected_; }

 private:
  bool selected_ = false;
};

// Where CSkinButton puts its icon and text (client width, image height, icon size 0 for none).
struct SkinButtonLayout {
  int iconX = 0;
  int iconY = 0;
  int textX = 0;
};
SkinButtonLayout LayoutSkinButton(int clientWidth, int imageHeight, int iconSize, int textWidth, bool pushed);

class CSkinButton : public QPushButton, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CSkinButton(const QString& text = {}, QWidget* parent = nullptr, int id = 0);
  // Resources of the five state images; the first three are required, 0 leaves an optional
  // one empty. They are rendered at the button's size as nine-grids.
  bool SetImages(unsigned normal, unsigned hover, unsigned pressed, unsigned disabled, unsigned focus);
  // While set, the pressed image shows (tabs drawn as buttons).
  void SetSelected(bool selected);
  bool Selected() const { return selected_; }
  void SetIconSize(int size);
  int CurrentImage() const;
  bool IsHovered() const { return hover_; }
  void SetTextColour(uint32_t ref) { textColour_ = ref; update(); }

 signals:
  void ButtonHover(int id, int phase);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool PrepareImages();

  bool selected_ = false;
  std::array<CStretchDC, 5> images_;
  std::array<unsigned, 5> ids_{};
  bool hover_ = false;
  bool imagesReady_ = false;
  uint32_t textColour_ = 0xFFFFFF;
  uint32_t disabledTextColour_ = kDisabledTextRef;
  uint32_t key_ = 0xFF00FF;
  int iconSize_ = 16;
};

class CSkinCRButton : public QAbstractButton, public CDrawnTextSource {
  Q_OBJECT
 public:
  enum Kind { kNeither = 0, kCheckBox = 2, kRadio = 4 };

  CSkinCRButton(Kind kind, const QString& text = {}, QWidget* parent = nullptr, int id = 0);
  Kind ButtonKind() const { return kind_; }
  // Unchecked and checked images from resources (black pixels are transparent).
  bool SetBitmaps(unsigned unchecked, unsigned checked);
  // The radio buttons of one template group; checking one unchecks the others of its group only.
  void SetRadioGroup(QButtonGroup* group);
  void SetTextColour(uint32_t ref) { textColour_ = ref; update(); }
  void SetLabelFont(const QFont& font) { font_ = font; update(); }
  int CurrentImage() const;
  // The image's offset and the label's width.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override;
  void checkStateSet() override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void UncheckGroupPeers();

  Kind kind_;
  QButtonGroup* group_ = nullptr;  // not owned
  bool hover_ = false;
  std::array<CBitmapDC, 5> unchecked_;
  std::array<CBitmapDC, 5> checked_;
  uint32_t textColour_ = 0;
  int textLeft_ = 17;
  uint32_t key_ = 0xFF00FF;
  std::optional<QFont> font_;
};

class CHyperlinkButton : public QAbstractButton, public CDrawnTextSource {
  Q_OBJECT
 public:
  explicit CHyperlinkButton(const QString& text = {}, QWidget* parent = nullptr, int id = 0);
  void SetColours(uint32_t normalRef, uint32_t hoverRef);
  void SetLinkFont(const QFont& font) { font_ = font; update(); }
  bool IsHovered() const { return hover_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  QSize sizeHint() const override;

 private:
  bool hover_ = false;
  uint32_t normalColour_ = kLinkTextRef;
  uint32_t hoverColour_ = kAlertTextRef;
  std::optional<QFont> font_;
};
