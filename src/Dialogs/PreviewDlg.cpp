/*
 * Implements the preview window and its pane. CPreviewDlg::ShowFilePreview stamps a new serial on
 * a request and queues it; OnPreviewData keeps only a packet whose serial and item match what is
 * on show, and a single-shot timer hands it to ShowPendingPacket once the loading view has been up
 * for the minimum time. The pane's SetPreviewData copies the packet's bytes, text and any
 * worker-drawn picture, builds the hex dump, and then ShowPreviewContent picks the picture view or
 * the text view and the play button. Playback goes through the optional video window from the
 * factory, with playState_ 0 (nothing opened), 1 (playing) or 2 (paused), polled by a one-second
 * timer.
 */
#include "Dialogs/PreviewDlg.h"

#include <QCloseEvent>
#include <QPointer>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Base/ConfigStore.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/SizeText.h"
#include "Base/TimeStamp.h"
#include "CkCtrl/ViewHooks.h"
#include "Dialogs/Templates.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "Recover/Imaging/Image.h"
#include "Recover/PreviewQueue.h"
#include "Skin/PicWnd.h"
#include "Skin/SkinButtons.h"
#include "Skin/SkinStatic.h"
#include "Skin/UiFonts.h"

namespace {

// Looks the key up in the language table and converts the UTF-16 result to a QString.
QString Lang(const char16_t* key) { return QString::fromStdU16String(GetLangText(key)); }
// Uses the view's explicit size, so the text does not need a terminating zero.
QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

// The kit's picture as a QImage of its own (null for none).
QImage QtImageOf(const DecodedImage& decoded) {
  // Rejects empty sizes and any pixel buffer that is not exactly width * height * 4 bytes (a 10 x
  // 5 picture needs 200). The product is computed in size_t.
  if (decoded.width == 0 || decoded.height == 0 || decoded.rgba.size() != size_t{decoded.width} * decoded.height * 4)
    return {};
  // This QImage only wraps the kit's buffer, with a stride of four bytes per pixel.
  const QImage view(decoded.rgba.data(), static_cast<int>(decoded.width), static_cast<int>(decoded.height),
                    static_cast<qsizetype>(decoded.width) * 4, QImage::Format_RGBA8888);
  return view.copy();  // the view does not own the kit's pixels
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
// 76 columns of content followed by CR LF.
constexpr int kHexLineChars = 78;
// Image ids for the play button's two looks.
constexpr unsigned kPlayImage = 410;
constexpr unsigned kPauseImage = 411;
// Redraw interval of the loading animation; each redraw advances one frame.
constexpr int kLoadingTimerMs = 200;
// Poll interval for the playing file's position.
constexpr int kPositionTimerMs = 1000;
constexpr uint32_t kPaneBrushRef = 0xF8F7F6;

// Function-local static, built on first use. An empty factory leaves panes without a video window.
PreviewVideoFactory& VideoFactory() {
  static PreviewVideoFactory factory;
  return factory;
}

}  // namespace

// Only panes built after this call see the new factory, because the pane's constructor reads it
// once.
void SetPreviewVideoFactory(PreviewVideoFactory factory) { VideoFactory() = std::move(factory); }
const PreviewVideoFactory& GetPreviewVideoFactory() { return VideoFactory(); }

std::string BuildHexText(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return {};
  // At most kHexTextMaxBytes (16384) bytes are dumped; the rest of the data is not shown.
  length = std::min(length, kHexTextMaxBytes);
  std::string header = "Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F";
  // The header is padded to the 76 content columns of a row.
  header.resize(76, ' ');
  std::string out = header + "\r\n";
  // One 78-character line per 16 bytes, plus one line of slack.
  out.reserve(out.size() + (length / 16 + 1) * kHexLineChars);
  for (uint32_t line = 0; line < length; line += 16) {
    std::string row(kHexLineChars, ' ');
    for (int i = 0; i < 6; ++i) row[5 - i] = kHexDigits[(line >> (4 * i)) & 0xF];
    // Only the last row can be short. With a length of 20, the row at 16 holds 4 bytes and the
    // rest stays blank.
    const uint32_t count = std::min<uint32_t>(16, length - line);
    for (uint32_t j = 0; j < count; ++j) {
      const uint8_t b = data[line + j];
      // The second group of eight starts one column further along: byte 7 sits at column 28 and
      // byte 8 at 32.
      const size_t at = j < 8 ? 7 + 3 * j : 8 + 3 * j;
      row[at] = kHexDigits[b >> 4];
      row[at + 1] = kHexDigits[b & 0xF];
      // Printable ASCII (0x20 to 0x7E) is shown as is from column 60, and any other byte as a dot.
      row[60 + j] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    }
    // With a length of 20 the row at 16 is last (16 + 16 >= 20). It is cut to 76 columns and gets
    // no CR LF.
    const bool last = line + 16 >= length;
    if (last) {
      row.resize(76);
    } else {
      row[76] = '\r';
      row[77] = '\n';
    }
    out += row;
  }
  return out;
}

// All positions are fixed offsets from the pane's client size. The tabs are 28 pixels high at the
// top, and the bottom 40 pixels hold the reference line and the buttons.
PreviewPaneLayout LayoutPreviewPaneRects(int W, int H) {
  PreviewPaneLayout l;
  l.hexTab = QRect(15, 0, 100, 28);
  l.secondTab = QRect(120, 0, 100, 28);
  l.content = QRect(0, 28, W, H - 68);
  // A QRect built from two points includes both corners. For W = 600 the frame's right edge is at
  // 599, matching the content's width.
  l.contentFrame = QRect(QPoint(0, 28), QPoint(W - 1, H - 41));
  l.video = QRect(QPoint(3, 31), QPoint(W - 4, H - 82));  // (3, 31, W - 3, H - 81), right and bottom excluded
  l.play = QRect(3, H - 77, 24, 24);
  l.slider = QRect(25, H - 77, W - 28, 36);
  if (IsWin7OrLater()) {
    // Centres the hint vertically. For H = 400, y0 = 31 + 139 = 170 and the hint is 400 - 77 - 170
    // = 153 pixels high.
    const int y0 = 31 + (H - 122) / 2;
    l.hint = QRect(3, y0, W - 6, H - 77 - y0);
  } else {
    l.hint = QRect(0, 28, W, H - 68);
  }
  l.reference = QRect(5, H - 37, W - 331, 34);  // two lines of the hint, above the window's edge
  // Three 82-pixel buttons at 102-pixel steps from the right edge. For W = 590 they start at x
  // 284, 386 and 488.
  l.open = QRect(W - 306, H - 33, 82, 28);
  l.recover = QRect(W - 204, H - 33, 82, 28);
  l.close = QRect(W - 102, H - 33, 82, 28);
  return l;
}

// Returns the four facts in a fixed order, each with its language key. Callers drop any line whose
// value is empty.
std::array<PreviewInfoLine, 4> PreviewInfoLines(const FileRecord& record, std::u16string_view name) {
  return {{{u"FileBigName", Q(name)},
           {u"CreateBigTime", Q(FormatShownTimestamp(record.created))},
           {u"FixBigTime", Q(FormatShownTimestamp(record.modified))},
           {u"FileBigSize", Q(FormatByteSize(record.size))}}};
}

// Shared by every draw, so the frame counter keeps advancing across redraws and the x position
// stays put once set.
PreviewAnimation& ThePreviewAnimation() {
  static PreviewAnimation animation;
  return animation;
}

// ---- The text view ------------------------------------------------------------------------------

// The pane's read-only text view: a plain text editor inside the skinned one-pixel border whose
// top edge joins the active tab.
class CPreviewTextView : public QWidget {
 public:
  // The id lets the view be found like a template control (the pane uses 1114).
  CPreviewTextView(QWidget* parent, int id) : QWidget(parent) {
    SetControlId(this, id);
    edit_ = new QPlainTextEdit(this);
    edit_->setReadOnly(true);
    edit_->setFrameShape(QFrame::NoFrame);
    // A monospaced font keeps the hex dump's columns aligned.
    edit_->setFont(FontWithCellHeight(QStringLiteral("DejaVu Sans Mono"), 18));
    edit_->setUndoRedoEnabled(false);
    auto* layout = new QVBoxLayout(this);
    // The one-pixel margins leave room for the border that paintEvent draws around the editor.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(edit_);
  }
  void SetText(const QString& text, TabJoin join) {
    // The join tells the border which tab its top edge meets: kFirst is the hex tab.
    join_ = join;
    // Hex lines are as wide as they are; texts wrap at the view's edge.
    edit_->setLineWrapMode(join == TabJoin::kFirst ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    QString shown = text;
    // Texts built here end their lines with CR LF; the editor is given plain LF line ends.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    edit_->setPlainText(shown);
    update();
  }
  TabJoin Join() const { return join_; }

 protected:
  // Paints only the border, because the editor child covers the inside.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    PaintSkinEditBorder(p, rect(), join_);
  }

 private:
  QPlainTextEdit* edit_;  // child
  TabJoin join_ = TabJoin::kSecond;
};

// ---- CPreviewChildDlg ---------------------------------------------------------------------------

CPreviewChildDlg::CPreviewChildDlg(FoundFileStore* store, QWidget* parent)
    : CSkinChildDialog(FindDialogTemplate(kPreviewPaneTemplate)->dialog, parent), store_(store) {
  NameDialogWindow(this, kPreviewPaneTemplate);
  const DialogLayoutTemplate& layout = *FindDialogTemplate(kPreviewPaneTemplate);
  // The text view lies under the picture view; both under the buttons of the template.
  textView_ = new CPreviewTextView(this, 1114);
  picture_ = new CPicWnd(this);
  SetControlId(picture_, 1046);
  slider_ = new QSlider(Qt::Horizontal, this);
  SetControlId(slider_, 1131);
  slider_->setTickPosition(QSlider::NoTicks);
  // The range 0 to 100 is a percentage of the duration, which is the scale OnPositionTimer writes
  // in.
  slider_->setRange(0, 100);
  slider_->hide();
  {
    // A white background is filled behind the slider.
    QPalette palette = slider_->palette();
    palette.setColor(QPalette::Window, Qt::white);
    slider_->setPalette(palette);
    slider_->setAutoFillBackground(true);
  }
  CreateTemplateControls(this, layout);
  // The casts assume the template creates these ids as these control types.
  hexTab_ = static_cast<CSkinButton*>(FindControl(this, 1012));
  secondTab_ = static_cast<CSkinButton*>(FindControl(this, 1013));
  closeButton_ = static_cast<CSkinButton*>(FindControl(this, 1116));
  recoverButton_ = static_cast<CSkinButton*>(FindControl(this, 1117));
  openButton_ = static_cast<CSkinButton*>(FindControl(this, 1118));
  reference_ = static_cast<CTransparentStatic*>(FindControl(this, 1119));
  playButton_ = static_cast<CSkinButton*>(FindControl(this, 1132));
  hint_ = static_cast<CTransparentStatic*>(FindControl(this, 1133));
  hint_->SetStaticStyle(SS_CENTER);

  for (CSkinButton* tab : {hexTab_, secondTab_}) {
    // Both tabs share the same images, and the text is black.
    tab->SetImages(250, 251, 249, 250, 250);
    tab->SetTextColour(0);
    tab->update();
  }
  reference_->SetText(Lang(u"ClickRightRecoverButton"));
  reference_->SetTextColour(kHintTextRef);
  SetPlayImage(kPlayImage);
  playButton_->setText(QString());
  openButton_->show();
  openButton_->setEnabled(true);
  // Every pane button sends its own id to OnCommand.
  for (int id : {1012, 1013, 1116, 1117, 1118, 1132}) {
    auto* button = static_cast<QAbstractButton*>(FindControl(this, id));
    connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
  }
  // actionTriggered fires only for user moves, not for the timer's setValue, so polling never
  // seeks. For a duration of 200 and a slider position of 25, the seek goes to 50.
  connect(slider_, &QAbstractSlider::actionTriggered, this, [this](int) {
    if (video_ == nullptr || !video_->HasPlayer() || slider_->maximum() <= 0) return;
    video_->Seek(static_cast<double>(video_->Duration()) * slider_->sliderPosition() / slider_->maximum());
  });

  if (const PreviewVideoFactory& factory = GetPreviewVideoFactory()) {
    // The QPointer makes a notification arriving after the pane is gone do nothing.
    QPointer<CPreviewChildDlg> self(this);
    video_ = factory(this, [self](int code, QString text) {
      if (self) self->OnPlayerNotify(code, text);
    });
    // The video widget stays hidden until a file is opened.
    if (video_ != nullptr) video_->Widget()->hide();
  }
  // Keeps the play button and the hint above the video widget.
  playButton_->raise();
  hint_->raise();
  SetPaneTexts();
  // Set only once every child exists, because LayoutPreviewPane dereferences all of them and
  // returns early until this is true.
  laidOut_ = true;
  LayoutPreviewPane();
  hint_->hide();
  // -1 ensures the first polled position counts as a change.
  lastPosition_ = -1.0;
  positionTimer_.setInterval(kPositionTimerMs);
  connect(&positionTimer_, &QTimer::timeout, this, &CPreviewChildDlg::OnPositionTimer);
  // Runs for the pane's whole life; OnPositionTimer returns early while no player is open.
  positionTimer_.start();
}

CPreviewChildDlg::~CPreviewChildDlg() {
  // Stopped first so that no poll can touch the video window after its player is released.
  positionTimer_.stop();
  if (video_ != nullptr) video_->ReleasePlayer();
  video_.reset();
}


// The item recorded here is what recover and open act on, and what OnPreviewData matches packets
// against.
void CPreviewChildDlg::SetShownItem(uint32_t itemIndex, uint32_t itemId) {
  shownIndex_ = itemIndex;
  shownId_ = itemId;
}

void CPreviewChildDlg::SetPaneTexts() {
  hexTab_->setText(Lang(u"BrowseHex"));
  secondTab_->setText(Lang(u"BrowseImg"));
  closeButton_->setText(Lang(u"Close"));
  recoverButton_->setText(Lang(u"Recover"));
  openButton_->setText(Lang(u"Open"));
  reference_->setWindowTitle(Lang(u"PreviewForRefer"));
}

void CPreviewChildDlg::SetPlayImage(unsigned id) {
  playImage_ = id;
  // The same image for every button state, so the button's look is only the chosen id.
  playButton_->SetImages(id, id, id, id, id);
  playButton_->update();
}

// The content kind is checked as a file type id.
bool CPreviewChildDlg::IsPictureKind() const { return IsPictureType(static_cast<uint32_t>(contentKind_)); }

bool CPreviewChildDlg::IsPlayableContent() const {
  // Without a video window, or with no request (itemId 0), nothing is playable.
  if (video_ == nullptr || requestCopy_.itemId == 0) return false;
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 1);
  const uint32_t type = requestCopy_.record.typeId;
  // A type id outside the type table counts as not playable.
  if (type >= types.size()) return false;
  return types[type].category == kCategoryAudio || types[type].category == kCategoryVideo;
}

void CPreviewChildDlg::BuildInfoPrefix(const FileRecord& record, std::u16string_view name) {
  // Each kept fact becomes "key: value" plus CR LF. Facts with an empty value are left out.
  infoPrefix_.clear();
  for (const PreviewInfoLine& line : PreviewInfoLines(record, name))
    if (!line.value.isEmpty()) infoPrefix_ += Lang(line.key) + QStringLiteral(": ") + line.value + QStringLiteral("\r\n");
}

void CPreviewChildDlg::SetPreviewData(const PreviewRequest* request, PacketPtr packet) {
  // Cleared before the null check, so a null packet empties the data but keeps the previous kind
  // and picture state.
  data_.clear();
  text_.clear();
  if (packet == nullptr) return;
  const int oldKind = contentKind_;
  if (request != nullptr) {
    requestCopy_ = *request;
    // The empty-file answer goes out with its request but is a text, whatever the file's type.
    contentKind_ = request->size == 0 ? packet->Kind() : static_cast<int>(request->type);
  } else {
    contentKind_ = packet->Kind();
  }
  // Both lengths are checked against the block by the packet.
  if (const uint32_t length = packet->DataLength()) data_.assign(packet->Data(), packet->Data() + length);
  text_ = packet->Text();
  // Cuts the text at its first zero character.
  if (const size_t end = text_.find(u'\0'); end != std::u16string::npos) text_.resize(end);
  // The drawn picture is taken out before the packet is freed on the next line.
  const std::unique_ptr<DrawnPicture> drawn = packet->TakeDrawnPicture();
  packet.reset();
  drawnByWorker_ = drawn != nullptr;
  drawnPicture_ = drawn != nullptr ? QtImageOf(drawn->image) : QImage();
  // With no drawn picture the status reads as failed, and the time limit is zero.
  drawnStatus_ = drawn != nullptr ? drawn->status : kImageFailed;
  drawnDamaged_ = drawn != nullptr && drawn->image.damaged;
  drawnTimeLimit_ = drawn != nullptr ? drawn->timeLimit : std::chrono::milliseconds(0);
  // A file without data shows no hex dump of the file before it.
  hexText_ = QString::fromLatin1(BuildHexText(data_.data(), static_cast<uint32_t>(data_.size())));
  // The pane is laid out again only when the kind changes.
  if (contentKind_ != oldKind) LayoutPreviewPane();
  ShowPreviewContent();
}

void CPreviewChildDlg::ShowPreviewContent() {
  if (IsPictureKind()) {
    // A worker-drawn picture is shown as it is; otherwise the picture view decodes the data with
    // the request's type.
    if (drawnByWorker_)
      picture_->SetPicture(drawnPicture_, drawnDamaged_);
    else
      picture_->LoadPicture(data_.data(), static_cast<uint32_t>(data_.size()), static_cast<uint8_t>(requestCopy_.type));
    // A picture neither decoder draws says so above the facts, never a blank pane; one that took
    // too long to draw says that, with the time it was given; one drawn in part from damaged data
    // says that what could not be read is filled.
    QString why;
    if (picture_->Picture().isNull()) {
      // Rounds the limit up to whole seconds: 1500 ms gives 2, 1000 gives 1.
      const auto seconds = static_cast<uint32_t>((drawnTimeLimit_.count() + 999) / 1000);
      why = drawnByWorker_ && drawnStatus_ == kImageTooSlow
                ? Q(FormatText(GetLangText(u"PictureTooComplex"), {seconds}))
                : Lang(u"PictureNotDecoded");
      why += QStringLiteral("\r\n");
    } else if (picture_->PictureDamaged()) {
      why = Lang(u"PictureDamaged") + QStringLiteral("\r\n");
    }
    picture_->SetMessageText(why + Lang(u"ClickBelowRecoverButton") + QStringLiteral("\r\n") + infoPrefix_);
  } else {
    // The text view always starts with the file's facts.
    viewText_ = infoPrefix_;
    if (IsTextPreviewType(static_cast<uint32_t>(contentKind_))) {
      viewText_ += Lang(u"ClickBelowRecoverButton") + QStringLiteral("\r\n\r\n") + Q(text_);
    } else {
      // A file the player may still play is not called unpreviewable before the player has
      // answered; its refusal shows in the hint.
      if (IsPlayableContent())
        viewText_ += Lang(u"ClickBelowRecoverButton");
      else if (GetBaseCfg(u"Brand") != u"Dremlock")
        viewText_ += Lang(u"MustClickRecoverButton");
      viewText_ += QStringLiteral("\r\n");
      // Content that is not a text preview is shown as text from here on, so IsPictureKind and the
      // second tab treat it that way.
      contentKind_ = kPacketText;
    }
    // Keeps whichever tab the view is currently joined to.
    textView_->SetText(viewText_, textView_->Join());
  }
  // Each new content starts with nothing playing.
  playState_ = 0;
  // IsWin7OrLater always returns true, so the play controls and the video are always hidden here.
  if (IsWin7OrLater()) {
    playButton_->hide();
    slider_->hide();
    if (video_ != nullptr) video_->Widget()->hide();
  }
  hint_->hide();
  if (IsPictureKind()) {
    picture_->show();
    secondTab_->setText(Lang(u"BrowseImg"));
    secondTab_->show();
  } else {
    secondTab_->setText(Lang(u"BrowseText"));
    secondTab_->show();
    SetTextViewText(viewText_, TabJoin::kSecond);
    textView_->show();
    picture_->hide();
  }
  // Audio and video files get the play button over the content.
  if (IsPlayableContent()) {
    SetPlayImage(kPlayImage);
    playButton_->show();
    playButton_->raise();
  }
  // RepaintTabsAndViews shows the text view again, so it is hidden once more for pictures.
  RepaintTabsAndViews();
  if (IsPictureKind()) textView_->hide();
}

void CPreviewChildDlg::RepaintTabsAndViews() {
  hexTab_->update();
  secondTab_->update();
  picture_->update();
  // Hiding and then showing the text view forces it to redraw, and leaves it shown.
  textView_->hide();
  textView_->show();
}

void CPreviewChildDlg::SetTextViewText(const QString& text, TabJoin join) { textView_->SetText(text, join); }

void CPreviewChildDlg::LayoutPreviewPane() {
  // Does nothing until the constructor has created every child.
  if (!laidOut_) return;
  const PreviewPaneLayout l = LayoutPreviewPaneRects(width(), height());
  hexTab_->setGeometry(l.hexTab);
  secondTab_->setGeometry(l.secondTab);
  picture_->setGeometry(l.content);
  textView_->setGeometry(l.content);
  // Converts QRect's inclusive edges to exclusive ones. For W = 600 and H = 400 the video gets (3,
  // 31) to (597, 319).
  if (video_ != nullptr) video_->MoveTo(l.video.left(), l.video.top(), l.video.right() + 1, l.video.bottom() + 1);
  playButton_->setGeometry(l.play);
  slider_->setGeometry(l.slider);
  hint_->setGeometry(l.hint);
  reference_->setGeometry(l.reference);
  openButton_->setGeometry(l.open);
  recoverButton_->setGeometry(l.recover);
  closeButton_->setGeometry(l.close);
  // Redraws the skin so the frame matches the new size.
  InvalidateSkin();
}

void CPreviewChildDlg::OnSkinSize(int, int) { LayoutPreviewPane(); }

void CPreviewChildDlg::OnDrawSkin(QPainter& painter) {
  // Fills the pane, then draws the content frame in the edit border colour.
  painter.fillRect(rect(), ColorFromRef(kPaneBrushRef));
  const PreviewPaneLayout l = LayoutPreviewPaneRects(width(), height());
  painter.setPen(ColorFromRef(kEditBorderRef));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(l.contentFrame);
  painter.setPen(Qt::white);
  // Paints over the frame's top edge under the second tab (x 120 to 219), so that tab opens into
  // the content.
  painter.drawLine(121, 28, 218, 28);
}

void CPreviewChildDlg::OnCommand(int id) {
  switch (id) {
    case 1012:
      // The hex tab shows the unwrapped dump joined to the first tab and hides the picture.
      SetTextViewText(hexText_, TabJoin::kFirst);
      picture_->hide();
      RepaintTabsAndViews();
      break;
    case 1013:
      // Text kinds get their text back; pictures are shown again unless the video is visible,
      // which the picture must not cover.
      if (IsTextPreviewType(static_cast<uint32_t>(contentKind_))) {
        SetTextViewText(viewText_, TabJoin::kSecond);
      } else if (IsPictureKind()) {
        if (video_ != nullptr && video_->Widget()->isVisible()) return;
        picture_->show();
      }
      RepaintTabsAndViews();
      break;
    case 1116:
      StopVideoAndReset();
      // Hides the top-level window rather than destroying it, so the same window is reused for the
      // next preview.
      window()->hide();
      break;
    case 1117:
      // Recovers the item on show through the view hooks; it does nothing without a store.
      if (store_ != nullptr) TheViewHooks().saveCurrFile(*store_, shownIndex_, shownId_, window());
      break;
    case 1118:
      // A failure is told by the open itself, in one message.
      if (store_ != nullptr) TheViewHooks().quickOpenFile(*store_, shownIndex_, shownId_, window());
      break;
    case 1132: {
      // Set on every click, but the hint is shown only if playing is refused.
      hint_->SetText(Lang(u"PreparePreview"));
      if (video_ == nullptr) break;
      // 0 opens the file and plays it, 1 pauses (state 2), and 2 plays again.
      if (playState_ == 0) {
        QString reason;
        std::unique_ptr<PreviewMedia> media = ResolveMedia(reason);
        if (media == nullptr) {
          RefusePlay(reason);
          break;
        }
        if (!video_->OpenMedia(std::move(media))) {
          const QString why = video_->FailureText();
          // Uses the video window's own reason when it gives one, else a generic text.
          RefusePlay(why.isEmpty() ? Lang(u"PlayerUnavailable") : why);
          break;
        }
        picture_->hide();
        textView_->hide();
        hint_->hide();
        slider_->setValue(0);
        slider_->show();
        video_->Widget()->show();
        // Resets the last position so the first poll after opening updates the slider.
        lastPosition_ = -1.0;
        playState_ = 1;
      } else if (playState_ == 1) {
        playState_ = 2;
        video_->Pause();
      } else {
        double position = -1.0;
        // A file paused at or past its end starts again from 0.
        if (video_->GetPosition(position) && video_->Duration() <= position) video_->Seek(0.0);
        playState_ = 1;
        video_->Play();
      }
      // The button shows pause while the file plays, and play otherwise.
      SetPlayImage(playState_ == 1 ? kPauseImage : kPlayImage);
      break;
    }
    default:
      break;
  }
}

std::unique_ptr<PreviewMedia> CPreviewChildDlg::ResolveMedia(QString& reason) const {
  // Preset so that every null return carries a reason.
  reason = Lang(u"PlayNoData");
  if (store_ == nullptr) return nullptr;
  auto media = std::make_unique<PreviewMedia>();
  // The read lock is held until the function returns, across both checks and the copy.
  StoreReadLock lock(store_->StoreLock);
  // The store may have been rebuilt since the preview was asked for, and a rescan reuses ids.
  if (store_->generation.load() != requestCopy_.generation) return nullptr;
  // The record must still exist, keep the same location and size, and not be empty.
  const FileRecord* r = ResolveNode(*store_, requestCopy_.itemIndex, requestCopy_.itemId);
  if (r == nullptr || r->location != requestCopy_.record.location || r->size != requestCopy_.record.size ||
      r->size == 0)
    return nullptr;
  // The runs are on the device the preview was asked for on (the current volume changes while
  // a scan parses the partitions it found).
  if (!MediaSourceFromRecord(*store_, requestCopy_.itemIndex, requestCopy_.itemId, *r, requestCopy_.device, *media))
    return nullptr;
  return media;
}

void CPreviewChildDlg::RefusePlay(const QString& reason) {
  // Nothing was opened: the content stays, the reason shows in the hint.
  playState_ = 0;
  SetPlayImage(kPlayImage);
  slider_->hide();
  hint_->SetText(reason);
  hint_->show();
  hint_->raise();
  update();
}

void CPreviewChildDlg::OnPositionTimer() {
  // Nothing is polled while no player is open.
  if (video_ == nullptr || !video_->HasPlayer()) return;
  double position = -1.0;
  const int duration = video_->Duration();
  // Skips an unknown position, a duration under 1 (the division below needs it), and a position
  // that has not moved, as while paused.
  if (!video_->GetPosition(position) || duration < 1 || position == lastPosition_) return;
  lastPosition_ = position;
  // For example, position 30 of a 120 duration gives 25. The slider moves only while playing.
  if (playState_ == 1) slider_->setValue(static_cast<int>(std::trunc(position * 100 / duration)));
  // At the end the file is rewound and paused in state 2, so the next click plays it from the
  // start.
  if (duration <= lastPosition_) {
    video_->Seek(0.0);
    slider_->setValue(0);
    playState_ = 2;
    SetPlayImage(kPlayImage);
    video_->Pause();
    hint_->SetText(Lang(u"PlayEnd"));
  }
}

void CPreviewChildDlg::OnPlayerNotify(int code, const QString& text) {
  // Only error notifications are handled; clicks are ignored here.
  if (code != kPlayerNotifyError) return;
  playState_ = 0;
  SetPlayImage(kPlayImage);
  InvalidateSkin();
  if (video_ != nullptr) {
    // The failed player is released and its widget hidden, and the hint shows the player's text.
    video_->ReleasePlayer();
    video_->Widget()->hide();
  }
  hint_->SetText(text);
  hint_->show();
  hint_->raise();
}

void CPreviewChildDlg::StopPlayback() {
  // A player is released only if one was opened.
  if (playState_ != 0) {
    if (video_ != nullptr) video_->ReleasePlayer();
    playState_ = 0;
  }
  playButton_->hide();
  slider_->hide();
  InvalidateSkin();
}

void CPreviewChildDlg::StopVideoAndReset() {
  // Never returns early here, because IsWin7OrLater always returns true.
  if (!IsWin7OrLater()) return;
  StopPlayback();
  slider_->hide();
  slider_->setValue(0);
  playState_ = 0;
  SetPlayImage(kPlayImage);
}

// ---- CPreviewDlg --------------------------------------------------------------------------------

CPreviewDlg::CPreviewDlg(FoundFileStore& store, PreviewService& service)
    : CSkinDialogEx(FindDialogTemplate(kPreviewTemplate)->dialog), store_(store), service_(service) {
  NameDialogWindow(this, kPreviewTemplate);
  CreateTemplateControls(this, *FindDialogTemplate(kPreviewTemplate));
  labelFont_ = CreateUiFont(QStringLiteral("MenuNom"));
  // Labels 1115 to 1119 go to labels_[0] to labels_[4]; label 0 carries the centred loading text.
  for (int i = 0; i < 5; ++i) {
    labels_[i] = static_cast<CTransparentStatic*>(FindControl(this, 1115 + i));
    labels_[i]->SetLabelFont(labelFont_);
    labels_[i]->SetEndEllipsis(true);
  }
  labels_[0]->SetStaticStyle(SS_CENTER);
  LoadAppIcon();
  SetTitle(Lang(u"Preview"));
  if (CBmpButton* menu = CaptionButton(kCaptionMenuId)) menu->show();
  SetResizable(true);
  // No narrower than its own size: the reference line needs that for its two lines.
  SetMinTrackSize(QSize(610, 400));
  LayoutCaptionButtons();
  pane_ = new CPreviewChildDlg(&store_, this);
  // The first geometry before the window-size layout below replaces it.
  pane_->setGeometry(0, 60, 600, 400);
  pane_->show();
  labels_[0]->SetText(Lang(u"PreparePreview"));
  // The strip of animation frames, drawn 48 pixels at a time in OnDrawSkin.
  strip_.LoadFromResource(279);
  laidOut_ = true;
  LayoutPreviewDlg();

  loadingTimer_.setObjectName(QStringLiteral("loadingTimer"));
  loadingTimer_.setParent(this);
  loadingTimer_.setInterval(kLoadingTimerMs);
  // Each tick repaints, and the repaint advances the animation by one frame.
  connect(&loadingTimer_, &QTimer::timeout, this, [this] { InvalidateSkin(); });
  showTimer_.setSingleShot(true);
  // A precise timer keeps the minimum loading time from being cut short.
  showTimer_.setTimerType(Qt::PreciseTimer);
  connect(&showTimer_, &QTimer::timeout, this, &CPreviewDlg::ShowPendingPacket);

  if (UiBridge* bridge = CurrentUiBridge()) {
    // Only WM_PREVIEW_DATA is handled; any other message is answered 0.
    target_ = bridge->RegisterTarget([this](uint32_t msg, uint64_t wParam, int64_t lParam) -> int64_t {
      return msg == WM_PREVIEW_DATA ? OnPreviewData(wParam, lParam) : 0;
    });
    // Published atomically so the preview worker finds its receiver.
    service_.previewWindow.store(target_);
  }
}

CPreviewDlg::~CPreviewDlg() {
  // No packet reaches the window from here on; a sender waiting for it is answered 0.
  if (target_ != 0) {
    UiTargetId expected = target_;
    // Withdraws the receiver only if it is still this window's own target.
    service_.previewWindow.compare_exchange_strong(expected, 0);
    if (UiBridge* bridge = CurrentUiBridge()) bridge->UnregisterTarget(target_);
  }
  showTimer_.stop();
  loadingTimer_.stop();
}

void CPreviewDlg::LayoutPreviewDlg() {
  if (!laidOut_) return;
  const int W = width(), H = height();
  // The pane fills the window below its 55-pixel top, with 5-pixel edges. The fact labels sit 24
  // pixels apart, from y 190 to 262.
  pane_->setGeometry(5, 55, W - 10, H - 60);
  labels_[0]->setGeometry(20, 160, W - 40, 20);
  for (int k = 0; k < 4; ++k) labels_[k + 1]->setGeometry(20, 190 + 24 * k, W - 40, 20);
}

void CPreviewDlg::OnSkinSize(int, int) { LayoutPreviewDlg(); }

void CPreviewDlg::OnDrawSkin(QPainter& painter) {
  const int W = width(), H = height();
  // The content area is white while the loading view is up.
  if (!hasData_) painter.fillRect(QRect(3, 38, W - 6, H - 41), Qt::white);
  PreviewAnimation& a = ThePreviewAnimation();
  // Each paint advances the frame, wrapping after 31 back to 0.
  a.counter = (a.counter + 1) % kAnimationFrames;
  // Fixed at the first draw. For W = 610, x = (610 - 48) / 2 = 281.
  if (a.x < 0) a.x = std::max(0, (W - kAnimationFrameSize) / 2);
  if (!strip_.IsEmpty())
    painter.drawImage(QPoint(a.x, kAnimationY), strip_.Image(),
                      QRect(a.counter * kAnimationFrameSize, 0, kAnimationFrameSize, kAnimationFrameSize));
}

void CPreviewDlg::closeEvent(QCloseEvent* event) {
  // QDialog's close goes through reject (OnCancel), which stops what plays.
  CSkinDialogEx::closeEvent(event);
}

void CPreviewDlg::OnCancel() {
  // Stops playback and drops any packet still waiting before the base class hides the window.
  pane_->StopVideoAndReset();
  DropPendingPacket();
  CSkinDialogEx::OnCancel();
}

void CPreviewDlg::SetFileInfo(const FileRecord& record, std::u16string_view name) {
  // Enters the loading state: white area, animation running, pane hidden.
  hasData_ = false;
  InvalidateSkin();
  loadingTimer_.start();
  pane_->hide();
  // Labels 1116, 1118, 1119, 1117 in the order of the lines; an unknown time leaves its label empty.
  const std::array<PreviewInfoLine, 4> lines = PreviewInfoLines(record, name);
  const int labelOf[4] = {1, 3, 4, 2};
  for (int i = 0; i < 4; ++i)
    labels_[labelOf[i]]->SetText(lines[i].value.isEmpty() ? QString() : Lang(lines[i].key) + QStringLiteral(": ") + lines[i].value);
  // The pane gets the same facts as a text prefix for its views.
  pane_->BuildInfoPrefix(record, name);
}

int CPreviewDlg::ShowFilePreview(uint32_t itemIndex, uint32_t itemId) {
  PreviewRequest request;
  if (!FillPreviewRequest(store_, itemIndex, itemId, kRequestFullPreview, request)) {
    // The item has no usable record, so only a message is shown and 0 is returned.
    ShowViewMessage(u"RightClickToPreview");
    return 0;
  }
  std::u16string name;
  {
    StoreReadLock lock(store_.StoreLock);
    // The name is read under the read lock; it stays empty if the item is gone.
    if (const FileRecord* r = ResolveNode(store_, itemIndex, itemId)) name = std::u16string(RecordName(*r));
  }
  const FileRecord record = request.record;
  // Stops playback of the previous file when the window is already showing one.
  if (isVisible()) pane_->StopPlayback();
  CenterOnMainWindow(this, 0, 0);
  SetFileInfo(record, name);
  showNormal();
  raise();
  pane_->SetShownItem(itemIndex, itemId);
  // Whatever was asked for before is no longer on show.
  DropPendingPacket();
  // For example, serial 4 becomes 5, and any packet still coming for 4 is dropped on arrival.
  request.serial = ++serial_;
  // Restarts the clock that OnPreviewData measures the loading time with.
  sinceShown_.start();
  QueuePreviewRequest(service_, std::move(request));
  return 1;
}

int64_t CPreviewDlg::OnPreviewData(uint64_t wParam, int64_t lParam) {
  // The packet is owned from here on, so every early return frees it.
  PacketPtr packet(reinterpret_cast<PreviewPacket*>(wParam));
  const auto* request = reinterpret_cast<const PreviewRequest*>(lParam);
  if (packet == nullptr) return 1;
  // Only the answer to the request on show is shown; every other packet is freed here.
  if (request == nullptr || !isVisible() || request->serial != serial_ || request->itemIndex != pane_->ShownIndex() ||
      request->itemId != pane_->ShownId())
    return 1;
  // A newer matching packet replaces a kept one, which frees the older packet.
  pendingPacket_ = std::move(packet);
  pendingRequest_ = *request;
  // If the clock never started, the full minimum counts as already waited.
  const qint64 waited = sinceShown_.isValid() ? sinceShown_.elapsed() : minimumLoading_.count();
  // For example, with a minimum of 1000 ms and 300 ms waited, the packet shows after 700 ms; with
  // 1500 ms waited it shows at once.
  showTimer_.start(static_cast<int>(std::max<qint64>(0, minimumLoading_.count() - waited)));
  return 1;
}

void CPreviewDlg::ShowPendingPacket() {
  if (pendingPacket_ == nullptr) return;
  // Moved out first, so the packet is freed when either check below returns early.
  PacketPtr packet = std::move(pendingPacket_);
  if (!isVisible() || pendingRequest_.serial != serial_) return;  // freed unshown
  loadingTimer_.stop();
  hasData_ = true;
  InvalidateSkin();
  pane_->show();
  pane_->SetPreviewData(&pendingRequest_, std::move(packet));
}

void CPreviewDlg::DropPendingPacket() {
  showTimer_.stop();
  pendingPacket_.reset();
}

bool DecodeKitPicture(const uint8_t* data, uint32_t size, uint8_t typeId, QImage& image, bool& damaged) {
  // Pictures decoded in a child process are left to the preview worker, so this returns false for
  // them.
  if (DecodesInChildProcess(typeId, data, size)) return false;
  DecodedImage decoded;
  if (!DecodeImage(data, size, TypeToImageFormat(typeId), ImageLimits(), decoded).ok()) return false;
  image = QtImageOf(decoded);
  damaged = decoded.damaged;
  // Succeeds only if the decoded picture converts to a non-null image.
  return !image.isNull();
}

CPreviewDlg* CreatePreviewDialog(FoundFileStore& store, PreviewService& service) {
  auto* dialog = new CPreviewDlg(store, service);
  dialog->hide();
  // The hook holds the raw dialog pointer, so it must be replaced before the dialog is deleted.
  TheViewHooks().showFilePreview = [dialog](uint32_t a, uint32_t n) { dialog->ShowFilePreview(a, n); };
  return dialog;
}

void DestroyPreviewDialog(CPreviewDlg* dialog) {
  if (dialog == nullptr) return;
  // A no-op hook replaces the old one before the delete, so no later preview call reaches a
  // deleted window.
  TheViewHooks().showFilePreview = [](uint32_t, uint32_t) {};
  delete dialog;
}
