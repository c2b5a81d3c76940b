/*
 * Builds the two skinned dialog bases: a frameless top-level dialog and a pane that sits inside
 * another window. The top-level dialog composes its caption, title, icon and background into one
 * cached picture, cuts its window to that picture by a key colour, and moves, resizes and
 * maximises itself. The pane composes either its own stretched picture or the slice of its
 * parent's picture that lies beneath it. Both keep a composed_ flag: any change calls
 * InvalidateSkin, and ComposeBackground rebuilds the picture only at the next paint or GetSkinDC
 * request, letting subclasses draw on top through OnDrawSkin. Panes read the parent's picture
 * through GetSkinDC, so composing a pane may compose its parent first.
 */
#include "Skin/SkinDialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "Base/LanguageTable.h"
#include "Base/SkinPictures.h"
#include "Skin/SkinButtons.h"
#include "Skin/UiFonts.h"

// Tests the rows in order and returns the first match's 1-based index with its edges and cursor.
// Corners reach 7 px and edges 4 px on either side of the border, so points just outside the
// client still count. Example with a 400x300 client: (398, 296) is within 7 of both the bottom and
// the right, giving order 1. (200, 2) fails every corner and the right, bottom and left edges,
// then matches the top edge at order 8.
ResizeZone HitResizeZone(QPoint point, QSize client) {
  const int x = point.x(), y = point.y(), W = client.width(), H = client.height();
  auto near = [](int v, int at, int reach) { return at - reach <= v && v <= at + reach; };
  struct Row {
    bool holds;
    Qt::Edges edges;
    Qt::CursorShape cursor;
  };
  const Row rows[] = {
      {near(y, H, 7) && near(x, W, 7), Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
      {near(y, 0, 7) && near(x, 0, 7), Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
      {near(y, 0, 7) && near(x, W, 7), Qt::TopEdge | Qt::RightEdge, Qt::SizeBDiagCursor},
      {near(y, H, 7) && near(x, 0, 7), Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor},
      {near(x, W, 4), Qt::RightEdge, Qt::SizeHorCursor},
      {near(y, H, 4), Qt::BottomEdge, Qt::SizeVerCursor},
      {near(x, 0, 4), Qt::LeftEdge, Qt::SizeHorCursor},
      {near(y, 0, 4), Qt::TopEdge, Qt::SizeVerCursor},
  };
  for (int i = 0; i < 8; ++i)
    if (rows[i].holds) return {i + 1, rows[i].edges, rows[i].cursor};
  // No zone matched, so the result has order 0, which callers treat as a drag.
  return {};
}

// ---- CSkinDialogEx ------------------------------------------------------------------------------

CSkinDialogEx::CSkinDialogEx(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  SetControlId(this, dialogTemplate.id);
  // Move events with no button held are needed so mouseMoveEvent can switch the resize cursor
  // while hovering.
  setMouseTracking(true);
  // paintEvent paints the whole surface itself, with either the composed picture or a palette
  // fill.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (dialogTemplate.size.isValid()) resize(dialogTemplate.size);
  titleFont_ = CreateUiFont(QStringLiteral("GuideBtn"));
  titleFontHeight_ = GetUiFontSize(QStringLiteral("GuideBtn"));

  // The close, maximise, minimise and menu buttons get consecutive ids from kCaptionCloseId in
  // index order, which CaptionButton and the connections below rely on. NoFocus keeps them from
  // becoming the focused button that keyPressEvent clicks on Enter.
  for (int i = 0; i < 4; ++i) {
    auto* button = new CBmpButton(this, kCaptionCloseId + i);
    button->setFocusPolicy(Qt::NoFocus);
    captionButtons_[i] = button;
  }
  connect(captionButtons_[0], &QAbstractButton::clicked, this, &QWidget::close);
  // resizable_ is read at click time, so the assignment below and any later SetResizable both take
  // effect.
  connect(captionButtons_[1], &QAbstractButton::clicked, this, [this] {
    if (resizable_) ToggleMaximize();
  });
  connect(captionButtons_[2], &QAbstractButton::clicked, this, &QWidget::showMinimized);
  connect(captionButtons_[3], &QAbstractButton::clicked, this, &CSkinDialogEx::CaptionMenu);
  // SetCaptionBitmaps only ever hides buttons, so the menu button stays hidden here.
  captionButtons_[3]->hide();

  // Without the thick-frame bit the dialog neither resizes from its border nor maximises from the
  // caption button or a double click.
  resizable_ = (dialogTemplate.style & WS_THICKFRAME) != 0;
  if ((dialogTemplate.style & WS_MINIMIZEBOX) == 0) captionButtons_[2]->hide();
  if ((dialogTemplate.style & WS_MAXIMIZEBOX) == 0) captionButtons_[1]->hide();
  // An empty caption key gives an empty title, which ComposeBackground does not draw.
  SetTitle(dialogTemplate.captionKey.isEmpty()
               ? QString()
               : QString::fromStdU16String(GetLangText(dialogTemplate.captionKey.toStdU16String())));
  ApplySkin();
  // ApplySkin has already composed at the constructor's size; clearing the flag makes the first
  // paint compose again.
  composed_ = false;
  initialised_ = true;
}

CSkinDialogEx::~CSkinDialogEx() = default;

CBmpButton* CSkinDialogEx::CaptionButton(int id) const {
  const int i = id - kCaptionCloseId;
  // Ids kCaptionCloseId through kCaptionMenuId map to indexes 0 to 3; any other id gives null.
  return i >= 0 && i < 4 ? captionButtons_[i] : nullptr;
}

// The key colour is set before the background, so the shape cut when the picture loads uses the
// theme's key. The buttons are laid out here with the sizes recorded so far, which are zero at
// first, and again inside SetCaptionBitmaps once their pictures fix those sizes.
void CSkinDialogEx::ApplySkin() {
  titleColour_ = TheSkinTheme.titleColour;
  InvalidateSkin();
  SetKeyColour(TheSkinTheme.windowKeyColour);
  captionRightOffset_ = TheSkinTheme.captionButtonRightOffset;
  captionTopOffset_ = TheSkinTheme.captionButtonTopOffset;
  LayoutCaptionButtons();
  SetBackground(GetSkinPicture(u"Dlg/ChildDlg.bmp"));
  SetCaptionBitmaps(GetSkinPicture(u"Dlg/CloseNormal.bmp"), GetSkinPicture(u"Dlg/CloseMove.bmp"),
                    GetSkinPicture(u"Dlg/CloseDown.bmp"), GetSkinPicture(u"Dlg/MaxNormal.bmp"),
                    GetSkinPicture(u"Dlg/MaxMove.bmp"), GetSkinPicture(u"Dlg/MaxDown.bmp"),
                    GetSkinPicture(u"Dlg/MinNormal.bmp"), GetSkinPicture(u"Dlg/MinMove.bmp"),
                    GetSkinPicture(u"Dlg/MinDown.bmp"), GetSkinPicture(u"Dlg/MenuNormal.bmp"),
                    GetSkinPicture(u"Dlg/MenuMove.bmp"));
}

void CSkinDialogEx::InvalidateSkin() {
  composed_ = false;
  update();
}

bool CSkinDialogEx::SetBackground(const SkinPicture* picture) {
  // A failed load of a non-null picture has already cleared the rendered picture, so later paints
  // fall back to the palette fill.
  if (!skin_.LoadFromMemory(picture)) return false;
  InvalidateSkin();
  // Composes at the current size and recuts the window to the new picture.
  UpdateWindowShape();
  return true;
}

void CSkinDialogEx::SetTitle(const QString& text) {
  title_ = text;
  setWindowTitle(text);
  InvalidateSkin();
}

bool CSkinDialogEx::LoadAppIcon() {
  icon_ = QIcon();
  const QImage image(QStringLiteral(":/res/128.png"));
  if (image.isNull()) return false;
  icon_ = QIcon(QPixmap::fromImage(image));
  setWindowIcon(icon_);
  // Moves the title from its default x of 10 to 28 to make room for the icon; any other x is left
  // alone.
  if (titlePos_.x() == 10) titlePos_.setX(28);
  InvalidateSkin();
  return true;
}

void CSkinDialogEx::SetKeyColour(uint32_t keyRef) {
  keyColour_ = keyRef;
  InvalidateSkin();
  UpdateWindowShape();
}

void CSkinDialogEx::UpdateWindowShape() {
  ComposeBackground();
  // Without a picture the previous mask stays.
  if (skin_.IsEmpty()) return;
  const QRegion region = CreateRegionFromBitmap(skin_.Image(), keyColour_);
  // An empty region, produced by a picture that is entirely the key colour, is not applied and
  // leaves the previous mask.
  if (!region.isEmpty()) setMask(region);
}

bool CSkinDialogEx::SetCaptionBitmaps(const SkinPicture* closeNormal, const SkinPicture* closeMove,
                                      const SkinPicture* closeDown, const SkinPicture* maxNormal,
                                      const SkinPicture* maxMove, const SkinPicture* maxDown,
                                      const SkinPicture* minNormal, const SkinPicture* minMove,
                                      const SkinPicture* minDown, const SkinPicture* menuNormal,
                                      const SkinPicture* menuMove) {
  // A missing close, maximise or minimise picture fails the call before any button changes; the
  // menu pictures are optional.
  for (const SkinPicture* p : {closeNormal, closeMove, closeDown, maxNormal, maxMove, maxDown, minNormal, minMove, minDown})
    if (p == nullptr) return false;
  // The "Down" pictures are required but the buttons show the hover picture while pressed.
  const SkinPicture* normal[3] = {closeNormal, maxNormal, minNormal};
  const SkinPicture* hover[3] = {closeMove, maxMove, minMove};
  for (int i = 0; i < 3; ++i)
    if (!captionButtons_[i]->SetBitmaps(normal[i], hover[i])) captionButtons_[i]->hide();
  if (menuNormal == nullptr || !captionButtons_[3]->SetBitmaps(menuNormal, menuMove)) captionButtons_[3]->hide();
  // Records each button's size as it stands after SetBitmaps; LayoutCaptionButtons places the
  // buttons with these sizes.
  for (int i = 0; i < 4; ++i) captionSizes_[i] = captionButtons_[i]->size();
  LayoutCaptionButtons();
  return true;
}

void CSkinDialogEx::LayoutCaptionButtons() {
  // Guards calls made before the constructor has created the buttons.
  if (captionButtons_[0] == nullptr) return;
  const int W = width();
  const int y = captionTopOffset_ + 1;
  // Placement runs right to left from the close button, which keeps captionRightOffset_ plus one
  // pixel from the right edge. Example: at width 400 with a 30-px close button and offset 30,
  // close sits at x 339, and a 30-px maximise button sits at 309.
  const int closeX = W - captionSizes_[0].width() - captionRightOffset_ - 1;
  const int maxX = closeX - captionSizes_[1].width();
  // A dialog that does not resize puts the minimise button where the maximise button would be.
  const int minX = resizable_ ? maxX - captionSizes_[1].width() : maxX;
  const int menuX = minX - captionSizes_[2].width();
  captionButtons_[0]->move(closeX, y);
  captionButtons_[1]->move(maxX, y);
  captionButtons_[2]->move(minX, y);
  captionButtons_[3]->move(menuX, y);
}

int CSkinDialogEx::TitleRight() const {
  int right = width();
  for (const CBmpButton* button : captionButtons_)
    if (button != nullptr && !button->isHidden()) right = std::min(right, button->x() - 4);
  return right;
}

void CSkinDialogEx::ComposeBackground() {
  if (composed_) return;
  // Rendering the nine-grid afresh wipes the previous title and subclass drawing before they are
  // drawn again. On failure composed_ stays false, so the next paint retries.
  if (!skin_.Render(width(), height())) return;
  textLog_.Clear();
  QPainter p(&skin_.Image());
  p.setFont(titleFont_);
  p.setPen(ColorFromRef(titleColour_));
  if (!icon_.isNull()) p.drawPixmap(iconPos_, icon_.pixmap(16, 16));
  // The title is drawn only when its font fits the 35-px band at the top, and y centres it there:
  // a 15-px font gives y = 10. Its width runs to TitleRight and is clamped at zero.
  if (!title_.isEmpty() && titleFontHeight_ < 35) {
    titlePos_.setY((35 - titleFontHeight_) / 2);
    DrawSkinText(p, textLog_, this, QRect(titlePos_, QSize(std::max(0, TitleRight() - titlePos_.x()), titleFontHeight_)),
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title_, TextCut::kLabel);
  }
  // Subclass drawing goes on top of the background, icon and title.
  OnDrawSkin(p);
  p.end();
  // The flag is set before OnSkinDrawn, so a GetSkinDC call from that hook returns this picture
  // instead of composing again.
  composed_ = true;
  OnSkinDrawn();
}

const QImage* CSkinDialogEx::GetSkinDC() {
  ComposeBackground();
  // Null when no picture is loaded; panes and controls read their background through this.
  return skin_.IsEmpty() ? nullptr : &skin_.Image();
}

void CSkinDialogEx::SetMinTrackSize(QSize size) { setMinimumSize(size); }

void CSkinDialogEx::paintEvent(QPaintEvent*) {
  ComposeBackground();
  QPainter p(this);
  if (!skin_.IsEmpty())
    p.drawImage(QPoint(0, 0), skin_.Image());
  else
    p.fillRect(rect(), palette().window());
}

void CSkinDialogEx::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Buttons are placed first so that TitleRight sees their new positions when UpdateWindowShape
  // recomposes at the new size and recuts the mask.
  LayoutCaptionButtons();
  OnSkinSize(width(), height());
  InvalidateSkin();
  UpdateWindowShape();
}

void CSkinDialogEx::Maximize() {
  // The early return keeps a second call from overwriting the saved normal geometry with the
  // maximised one.
  if (maximized_) return;
  normalGeometry_ = geometry();
  const QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  maximized_ = true;
  // Drops any resize cursor left from hovering the border, since a maximised dialog does not
  // resize.
  unsetCursor();
  // The available geometry leaves panels and task bars free.
  if (s != nullptr) setGeometry(s->availableGeometry());
}

void CSkinDialogEx::Restore() {
  if (!maximized_) return;
  maximized_ = false;
  setGeometry(normalGeometry_);
}

void CSkinDialogEx::ToggleMaximize() {
  if (maximized_)
    Restore();
  else
    Maximize();
}

void CSkinDialogEx::mousePressEvent(QMouseEvent* event) {
  QDialog::mousePressEvent(event);
  // A maximised dialog neither moves nor resizes by mouse.
  if (event->button() != Qt::LeftButton || maximized_ || windowHandle() == nullptr) return;
  const ResizeZone zone = resizable_ ? HitResizeZone(event->position().toPoint(), size()) : ResizeZone{};
  if (zone.order != 0) {
    setCursor(zone.cursor);
    windowHandle()->startSystemResize(zone.edges);
  } else {
    // Any left press outside a resize zone drags the window, not only presses on the caption.
    windowHandle()->startSystemMove();
  }
}

void CSkinDialogEx::mouseMoveEvent(QMouseEvent* event) {
  // Runs only while no button is held, so the cursor does not change during a drag or a system
  // resize.
  if (resizable_ && !maximized_ && event->buttons() == Qt::NoButton) {
    const ResizeZone zone = HitResizeZone(event->position().toPoint(), size());
    if (zone.order != 0)
      setCursor(zone.cursor);
    else
      unsetCursor();
  }
  QDialog::mouseMoveEvent(event);
}

void CSkinDialogEx::mouseDoubleClickEvent(QMouseEvent* event) {
  // The event is still passed to QDialog whether or not it toggled.
  if (event->button() == Qt::LeftButton && event->position().y() < kCaptionDoubleClickHeight && resizable_)
    ToggleMaximize();
  QDialog::mouseDoubleClickEvent(event);
}

void CSkinDialogEx::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape with Ctrl, Shift or Alt held fall through to QDialog; the keypad modifier is
  // allowed so the keypad Enter key counts.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // A focused button takes Enter as its click; elsewhere Enter ends the dialog.
      if (auto* button = qobject_cast<QAbstractButton*>(focusWidget()); button != nullptr && button->isEnabled())
        button->click();
      else
        OnOK();
      return;
    }
    if (event->key() == Qt::Key_Escape) {
      OnCancel();
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

// ---- CSkinChildDialog ---------------------------------------------------------------------------

CSkinChildDialog::CSkinChildDialog(const DialogTemplate& dialogTemplate, QWidget* parent) : QWidget(parent) {
  SetControlId(this, dialogTemplate.id);
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (dialogTemplate.size.isValid()) resize(dialogTemplate.size);
  // ComposeBackground sets this bold font and textColour_ on the painter before OnDrawSkin.
  paneFont_ = FontWithCellHeight(DefaultSansFace(), 15, QFont::Bold);
}

bool CSkinChildDialog::SetOwnSkin(const SkinPicture* picture) {
  // Null switches back to the parent's background and always succeeds.
  if (picture == nullptr) {
    hasSkin_ = false;
    InvalidateSkin();
    return true;
  }
  // A failed load leaves hasSkin_ as it was.
  if (!skinSource_.LoadFromMemory(picture)) return false;
  hasSkin_ = true;
  InvalidateSkin();
  return true;
}

void CSkinChildDialog::InvalidateSkin() {
  composed_ = false;
  update();
}

qint64 CSkinChildDialog::ParentBackgroundKey() const {
  // Returns 0 when the parent is not skinned or has no picture. Asking the parent for its picture
  // may compose it.
  auto* skinned = dynamic_cast<CSkinBase*>(parentWidget());
  const QImage* background = skinned != nullptr ? skinned->GetSkinDC() : nullptr;
  return background != nullptr ? background->cacheKey() : 0;
}

void CSkinChildDialog::ComposeBackground() {
  // A pane that shows its parent's background follows every recomposition of the parent.
  if (composed_ && !hasSkin_ && ParentBackgroundKey() != parentKey_) composed_ = false;
  if (composed_) return;
  // The surface is recreated black at the current size on every composition.
  if (!background_.CreateDib(width(), height())) return;
  textLog_.Clear();
  QPainter p(&background_.Image());
  if (hasSkin_) {
    // The source is re-rendered only when it has no rendering yet or its size no longer matches;
    // resizeEvent usually does this first.
    if (skinSource_.IsEmpty() || skinSource_.Size() != size()) {
      // On failure composed_ stays false, so the next paint tries again.
      if (!skinSource_.Render(width(), height())) return;
    }
    p.drawImage(QPoint(0, 0), skinSource_.Image());
  } else {
    // Recording the key before drawing lets the next ComposeBackground detect that the parent has
    // recomposed.
    parentKey_ = ParentBackgroundKey();
    DrawParentBackground(this, &p);
  }
  p.setFont(paneFont_);
  p.setPen(ColorFromRef(textColour_));
  OnDrawSkin(p);
  p.end();
  composed_ = true;
  OnSkinDrawn();
}

const QImage* CSkinChildDialog::GetSkinDC() {
  ComposeBackground();
  return background_.IsEmpty() ? nullptr : &background_.Image();
}

void CSkinChildDialog::paintEvent(QPaintEvent*) {
  ComposeBackground();
  QPainter p(this);
  if (!background_.IsEmpty()) p.drawImage(QPoint(0, 0), background_.Image());
}

void CSkinChildDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Renders eagerly so that ComposeBackground's size check finds the rendering current.
  if (hasSkin_) skinSource_.Render(width(), height());
  InvalidateSkin();
  OnSkinSize(width(), height());
}

void CSkinChildDialog::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape are handled whatever the modifiers. The default OnOK and OnCancel do nothing.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnOK();
      event->accept();  // never reaches the dialog around the pane
      return;
    case Qt::Key_Escape:
      OnCancel();
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}
