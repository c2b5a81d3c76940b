/*
 * Implements the skinned buttons. They share a control id stored in the object name as "c<id>" and
 * a single state-image chooser. Each paint draws the image for the current state, then the label
 * through DrawSkinText. The TextLog is cleared before the label, so the records always match the
 * last paint. Hover is tracked from enter and leave events. CBmpButton and CSkinButton emit
 * ButtonHover only when the hover state actually changes. CSkinButton renders its stretched images
 * lazily: SetImages and resizeEvent mark them stale, and the next paintEvent calls PrepareImages.
 * Radio buttons stay exclusive through an explicit group with Qt's exclusivity turned off, and
 * UncheckGroupPeers does the unchecking.
 */
#include "Skin/SkinButtons.h"

#include <QButtonGroup>
#include <QEnterEvent>
#include <QPainter>

#include <algorithm>

#include "Skin/UiFonts.h"

int ControlIdOf(const QObject* control) {
  if (control == nullptr) return 0;
  const QString name = control->objectName();
  // "c42" gives 42. A null control, "c" alone, or a name not starting with 'c' or not followed by
  // a number gives 0.
  if (name.size() < 2 || name[0] != u'c') return 0;
  bool ok = false;
  const int id = name.mid(1).toInt(&ok);
  return ok ? id : 0;
}

void SetControlId(QObject* control, int id) {
  // An id of 0 leaves the name untouched, so ControlIdOf still reports 0 for that control.
  if (control != nullptr && id != 0) control->setObjectName(QStringLiteral("c%1").arg(id));
}

// The disabled state wins only when a disabled image exists; otherwise the other states are
// checked. Selected or pressed beats hover, and focus comes last, only with a focus image.
// Enabled, hovered and focused gives 1.
int ChooseStateImage(bool disabled, bool hasDisabledImage, bool selected, bool pressed, bool hover, bool focused,
                     bool hasFocusImage) {
  if (disabled && hasDisabledImage) return 3;
  if (selected || pressed) return 2;
  if (hover) return 1;
  if (focused && hasFocusImage) return 4;
  return 0;
}

// ---- CBmpButton ---------------------------------------------------------------------------------

CBmpButton::CBmpButton(QWidget* parent, int id) : QAbstractButton(parent) {
  SetControlId(this, id);
  setCursor(Qt::PointingHandCursor);
  // Hover is kept in hover_ from enter and leave events rather than from Qt's hover attribute.
  setAttribute(Qt::WA_Hover, false);
}

void CBmpButton::TakeImageSize() {
  // The size is taken only once image 0 has been loaded.
  if (!images_[0].IsEmpty()) resize(images_[0].Size());
}

bool CBmpButton::SetBitmaps(const SkinPicture* normal, const SkinPicture* hover) {
  bool ok = true;
  // Writing `&& ok` after the call makes every load run even after an earlier failure; with `ok
  // &&` first, the later loads would be skipped.
  for (int i : {0, 3, 4}) ok = images_[i].LoadFromMemory(normal) && ok;
  for (int i : {1, 2}) ok = images_[i].LoadFromMemory(hover) && ok;
  TakeImageSize();
  update();
  // The call also fails when no normal image could be loaded.
  return ok && !images_[0].IsEmpty();
}

QSize CBmpButton::sizeHint() const { return images_[0].IsEmpty() ? QSize(16, 16) : images_[0].Size(); }

int CBmpButton::CurrentImage() const {
  return ChooseStateImage(!isEnabled(), !images_[3].IsEmpty(), IsSelected(), isDown(), hover_, hasFocus(),
                          !images_[4].IsEmpty());
}

QRect PictureLabelRect(QSize picture, bool besideIcon) {
  const int w = picture.width(), h = picture.height();
  // A tall 60x80 picture: top = 80 * 11 / 20 = 44, giving (1, 44, 58, 34).
  if (h > w) {
    const int top = h * 11 / 20;
    return {1, top, std::max(0, w - 2), std::max(0, h - top - 2)};
  }
  // A wide 120x40 picture gives (34, 0, 80, 40) beside the icon and (2, 0, 116, 40) otherwise.
  if (besideIcon) return {h - 6, 0, std::max(0, w - h), h};
  return {2, 0, std::max(0, w - 4), h};
}

void CBmpButton::SetLabelBesideIcon(bool beside) {
  labelBesideIcon_ = beside;
  update();
}

void CBmpButton::SetLabelFont(const QString& elementName) {
  labelFont_ = elementName;
  update();
}

QRect CBmpButton::LabelRect() const {
  // Limited to the widget's size, so the label never extends past the button. Without an image,
  // the whole widget is used.
  const QSize picture = images_[0].IsEmpty() ? size() : images_[0].Size().boundedTo(size());
  return PictureLabelRect(picture, labelBesideIcon_);
}

void CBmpButton::DrawLabel(QPainter& p) {
  // Cleared before the empty-text return, so a button whose text became empty keeps no old record.
  textLog_.Clear();
  if (text().isEmpty()) return;
  p.setFont(CreateUiFont(labelFont_));
  p.setPen(ColorFromRef(kLabelColour));
  DrawSkinText(p, textLog_, this, LabelRect(), Qt::AlignCenter | Qt::TextWordWrap, text());
}

void CBmpButton::paintEvent(QPaintEvent*) {
  const CBitmapDC& image = images_[CurrentImage()];
  // When the image for the current state is empty, nothing is painted at all.
  if (image.IsEmpty()) return;
  QPainter p(this);
  p.drawImage(QPoint(0, 0), KeyedImage(image.Image(), key_));
  DrawLabel(p);
}

void CBmpButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  // The guard keeps a repeated enter from emitting a second signal.
  if (hover_) return;
  hover_ = true;
  update();
  emit ButtonHover(ControlIdOf(this), kButtonHoverEnter);
}

void CBmpButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  if (!hover_) return;
  hover_ = false;
  update();
  emit ButtonHover(ControlIdOf(this), kButtonHoverLeave);
}

// ---- CTabButton ---------------------------------------------------------------------------------

CTabButton::CTabButton(QWidget* parent, int id) : CBmpButton(parent, id) {}

bool CTabButton::SetBitmaps(const SkinPicture* normal, const SkinPicture* hover, const SkinPicture* pressed) {
  // All three pictures are required. Unlike CBmpButton, the pressed image has its own picture
  // rather than sharing the hover one.
  if (normal == nullptr || hover == nullptr || pressed == nullptr) return false;
  bool ok = true;
  for (int i : {0, 3, 4}) ok = images_[i].LoadFromMemory(normal) && ok;
  ok = images_[1].LoadFromMemory(hover) && ok;
  ok = images_[2].LoadFromMemory(pressed) && ok;
  TakeImageSize();
  update();
  return ok;
}

void CTabButton::SetSelected(bool selected) {
  selected_ = selected;
  update();
}

void CTabButton::paintEvent(QPaintEvent*) {
  const int index = CurrentImage();
  QPainter p(this);
  if (!images_[index].IsEmpty()) p.drawImage(QPoint(0, 0), KeyedImage(images_[index].Image(), key_));
  textLog_.Clear();
  if (text().isEmpty()) return;
  p.setFont(CreateUiFont(QStringLiteral("MenuNom")));
  // Index 2 (pressed or selected) selects the first colour; every other state uses the second.
  p.setPen(ColorFromRef(index == 2 ? 0xE69D00 : 0x999999));
  QRect label = rect();
  // The label runs from x 67 to 6 pixels short of the right edge.
  label.setLeft(67);
  label.setRight(width() - 6);
  // Names longer than the tab take two lines.
  DrawSkinText(p, textLog_, this, label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text());
}

// ---- CSkinButton --------------------------------------------------------------------------------

SkinButtonLayout LayoutSkinButton(int clientWidth, int imageHeight, int iconSize, int textWidth, bool pushed) {
  SkinButtonLayout l;
  if (iconSize <= 0) {
    // Without an icon the text is centred: (100 - 40) / 2 = 30.
    l.textX = (clientWidth - textWidth) / 2;
    return l;
  }
  const int s = iconSize;
  // For width 100, icon 16 and text 40: (100 - 16 - 2 - 40) / 2 - 2 = 19, so iconX is 19 and textX
  // is 19 + 16 + 2 = 37. With an image height of 24, iconY is 5. When pushed, the icon moves to
  // (20, 6). The max keeps the icon at least 5 from the left when the text is long.
  l.iconX = std::max(5, (clientWidth - s - s / 8 - textWidth) / 2 - s / 8);
  l.iconY = (imageHeight - s) / 2 + 1;
  l.textX = l.iconX + s + s / 8;  // the text stays where it is while the button is pushed
  if (pushed) {
    ++l.iconX;
    ++l.iconY;
  }
  return l;
}

CSkinButton::CSkinButton(const QString& text, QWidget* parent, int id) : QPushButton(text, parent) {
  SetControlId(this, id);
  setCursor(Qt::PointingHandCursor);
  setAutoDefault(false);
  SetImages(157, 158, 155, 154, 156);
}

bool CSkinButton::SetImages(unsigned normal, unsigned hover, unsigned pressed, unsigned disabled, unsigned focus) {
  // The call fails without changing anything when a required resource is missing.
  if (normal == 0 || hover == 0 || pressed == 0) return false;
  ids_ = {normal, hover, pressed, disabled, focus};
  key_ = 0xFF00FF;
  bool ok = true;
  for (size_t i = 0; i < images_.size(); ++i) {
    if (ids_[i] == 0) {
      // An id of 0 empties that slot, so an optional image set earlier is dropped.
      images_[i] = CStretchDC();
      continue;
    }
    ok = images_[i].LoadFromResource(ids_[i]) && ok;
  }
  imagesReady_ = false;
  // Rendering needs a size. A widget that has none yet renders at its first paint, because
  // imagesReady_ is false.
  if (ok && width() > 0 && height() > 0) ok = PrepareImages();
  update();
  return ok;
}

void CSkinButton::SetSelected(bool selected) {
  selected_ = selected;
  update();
}

void CSkinButton::SetIconSize(int size) {
  iconSize_ = size;
  update();
}

bool CSkinButton::PrepareImages() {
  bool ok = true;
  for (size_t i = 0; i < images_.size(); ++i) {
    // Optional slots 3 and 4 with no source are skipped and are not counted as failures.
    if (i >= 3 && images_[i].Source().IsEmpty()) continue;
    ok = images_[i].Render(width(), height()) && ok;
  }
  // Pixels of the normal image that match key_ fall outside the widget's mask.
  if (ok) setMask(CreateRegionFromBitmap(images_[0].Image(), key_));
  imagesReady_ = ok;
  return ok;
}

int CSkinButton::CurrentImage() const {
  // An optional image counts once it has a source, even before it has been rendered.
  return ChooseStateImage(!isEnabled(), !images_[3].IsEmpty() || !images_[3].Source().IsEmpty(), selected_, isDown(), hover_,
                          hasFocus(), !images_[4].IsEmpty() || !images_[4].Source().IsEmpty());
}

void CSkinButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  // The next paint renders the images again at the new size.
  imagesReady_ = false;
}

void CSkinButton::paintEvent(QPaintEvent*) {
  // When preparing fails, nothing is painted, and the next paint tries again.
  if (!imagesReady_ && !PrepareImages()) return;
  QPainter p(this);
  const CStretchDC& image = images_[CurrentImage()];
  if (!image.IsEmpty()) p.drawImage(QPoint(0, 0), KeyedImage(image.Image(), key_));
  p.setFont(font());
  const QFontMetrics fm(font());
  const QString label = text();
  const int textWidth = fm.horizontalAdvance(label);
  const int textHeight = fm.height();
  // Icon and text are centred vertically in image 0's height.
  const int imageHeight = images_[0].Size().height();
  const bool withIcon = !icon().isNull() && iconSize_ > 0;
  const SkinButtonLayout l = LayoutSkinButton(width(), imageHeight, withIcon ? iconSize_ : 0, textWidth, isDown());
  if (withIcon) p.drawPixmap(l.iconX, l.iconY, icon().pixmap(QSize(iconSize_, iconSize_), devicePixelRatio()));
  textLog_.Clear();
  if (label.isEmpty()) return;
  // The text runs from textX to 8 pixels short of the right edge. kLabel cuts a longer label with
  // an ellipsis.
  const QRect textRect(l.textX, (imageHeight - textHeight) / 2, width() - 8 - l.textX, textHeight);
  p.setPen(ColorFromRef(isEnabled() ? textColour_ : disabledTextColour_));
  DrawSkinText(p, textLog_, this, textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label, TextCut::kLabel);
}

void CSkinButton::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  if (hover_) return;
  hover_ = true;
  update();
  emit ButtonHover(ControlIdOf(this), kButtonHoverEnter);
}

void CSkinButton::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  if (!hover_) return;
  hover_ = false;
  update();
  emit ButtonHover(ControlIdOf(this), kButtonHoverLeave);
}

// ---- CSkinCRButton ------------------------------------------------------------------------------

CSkinCRButton::CSkinCRButton(Kind kind, const QString& text, QWidget* parent, int id) : QAbstractButton(parent), kind_(kind) {
  SetControlId(this, id);
  setText(text);
  setCheckable(kind != kNeither);
  setAutoExclusive(false);  // exclusivity goes by the template's groups, not by siblings
  setFocusPolicy(Qt::StrongFocus);
  // A plain button (kNeither) gets no images.
  if (kind == kCheckBox) SetBitmaps(172, 173);
  if (kind == kRadio) SetBitmaps(176, 177);
}

bool CSkinCRButton::SetBitmaps(unsigned unchecked, unsigned checked) {
  key_ = 0;
  bool ok = true;
  // Every state slot of a set holds the same picture.
  for (auto& image : unchecked_) ok = image.LoadFromResource(unchecked) && ok;
  for (auto& image : checked_) ok = image.LoadFromResource(checked) && ok;
  update();
  return ok;
}

void CSkinCRButton::SetRadioGroup(QButtonGroup* group) {
  group_ = group;
  if (group == nullptr) return;
  // Qt's exclusivity is off so that UncheckGroupPeers alone decides. Setting the state from code
  // reaches it through checkStateSet.
  group->setExclusive(false);
  group->addButton(this);
}

void CSkinCRButton::nextCheckState() {
  // Clicking a radio button only ever checks it, a check box toggles, and kNeither is left
  // unchanged.
  if (kind_ == kRadio)
    setChecked(true);
  else if (kind_ == kCheckBox)
    setChecked(!isChecked());
  UncheckGroupPeers();  // Qt does not call checkStateSet from here
}

void CSkinCRButton::checkStateSet() { UncheckGroupPeers(); }

void CSkinCRButton::UncheckGroupPeers() {
  // Only a checked radio button with a group acts. Unchecking a peer calls the peer's
  // checkStateSet, which finds it unchecked and only repaints it.
  if (kind_ == kRadio && isChecked() && group_ != nullptr)
    for (QAbstractButton* other : group_->buttons())
      if (other != this && other->isChecked()) other->setChecked(false);
  update();
}

int CSkinCRButton::CurrentImage() const {
  const auto& set = isChecked() ? checked_ : unchecked_;
  // The selected state never applies to these buttons.
  return ChooseStateImage(!isEnabled(), !set[3].IsEmpty(), false, isDown(), hover_, hasFocus(), !set[4].IsEmpty());
}

QSize CSkinCRButton::sizeHint() const {
  const QFontMetrics fm(font_.value_or(font()));
  // With textLeft_ 17 and a text 50 wide, the width is 71. The height is at least 16.
  return {textLeft_ + fm.horizontalAdvance(text()) + 4, std::max(16, fm.height())};
}

void CSkinCRButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The parent's background is drawn first, since the control has no backdrop of its own.
  DrawParentBackground(this, &p);
  const auto& set = isChecked() ? checked_ : unchecked_;
  const CBitmapDC& image = set[CurrentImage()];
  // Both sets are centred by the unchecked normal image's height.
  if (!image.IsEmpty()) p.drawImage(QPoint(0, (height() - unchecked_[0].Height()) / 2), KeyedImage(image.Image(), key_));
  textLog_.Clear();
  if (text().isEmpty()) return;
  const QFont f = font_.value_or(font());
  p.setFont(f);
  const QFontMetrics fm(f);
  const int textHeight = fm.height();
  // The box is exactly as wide as the text plus one, so the label is never cut.
  const QRect textRect(textLeft_, (height() - textHeight) / 2, fm.horizontalAdvance(text()) + 1, textHeight);
  p.setPen(ColorFromRef(isEnabled() ? textColour_ : kDisabledTextRef));
  DrawSkinText(p, textLog_, this, textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void CSkinCRButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  // Unlike the picture buttons, this one emits no hover signal.
  hover_ = true;
  update();
}

void CSkinCRButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hover_ = false;
  update();
}

// ---- CHyperlinkButton ---------------------------------------------------------------------------

CHyperlinkButton::CHyperlinkButton(const QString& text, QWidget* parent, int id) : QAbstractButton(parent) {
  SetControlId(this, id);
  setText(text);
  setCursor(Qt::PointingHandCursor);
}

void CHyperlinkButton::SetColours(uint32_t normalRef, uint32_t hoverRef) {
  normalColour_ = normalRef;
  hoverColour_ = hoverRef;
  update();
}

QSize CHyperlinkButton::sizeHint() const {
  const QFontMetrics fm(font_.value_or(font()));
  return {fm.horizontalAdvance(text()) + 2, fm.height() + 2};
}

void CHyperlinkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawParentBackground(this, &p);
  textLog_.Clear();
  if (text().isEmpty()) return;
  p.setFont(font_.value_or(font()));
  QRect r = rect();
  QColor colour = ColorFromRef(hover_ ? hoverColour_ : normalColour_);
  // The disabled colour overrides the hover colour. The text is shifted one pixel right and down
  // only while an enabled link is pressed.
  if (!isEnabled())
    colour = ColorFromRef(kDisabledTextRef);
  else if (isDown())
    r.translate(1, 1);
  p.setPen(colour);
  DrawSkinText(p, textLog_, this, r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void CHyperlinkButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hover_ = true;
  update();
}

void CHyperlinkButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hover_ = false;
  update();
}
