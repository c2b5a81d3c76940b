/*
 * Hosts the player in a Qt OpenGL widget, which keeps one plug-in and factory for its life and
 * makes a fresh player for each OpenMedia. When the player has a render core, an mpv render
 * context is bound to the widget's GL context before the media opens. Without a valid context yet,
 * the source waits in pending_ until initializeGL. Player wakeups come back queued to DrainPlayer,
 * whose events start playback or become PlayerNotify signals. The render context is always freed
 * before the player is released.
 */
#include "Player/VideoWndUI.h"

#include <mpv/render_gl.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "Base/LanguageTable.h"
#include "Player/MpvLibrary.h"
#include "Player/PlaybackError.h"
#include "Player/PlayerPlugin.h"

namespace {

// The cached answer of PlaybackAvailable, shared by every window: 0 means no, 1 means yes.
int g_playbackAvailable = -1;  // -1: not asked yet (UI thread only)

void* GetGlProcAddress(void*, const char* name) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

QString LangText(const char16_t* key) { return QString::fromStdU16String(GetLangText(key)); }

}  // namespace

CVideoWndUI::CVideoWndUI(QWidget* parent) : QOpenGLWidget(parent) {
  setWindowTitle(QStringLiteral("WndMediaDisplay"));
  if (parent) {
    const QRect client = parent->rect();
    // An 800x600 client rect at the origin gives a window at (0, 34) sized 800x530; heights under
    // 70 clamp to 0.
    setGeometry(client.left(), client.top() + 34, client.width(), std::max(0, client.height() - 70));
  }
  plugin_ = CreatePlayerKernelPlugin();
  // The factory is asked with no host, so the library's start gets null. A service that is no
  // PlayerFactory leaves factory_ null, and CreatePlayer then fails.
  if (plugin_) factory_ = dynamic_cast<PlayerFactory*>(plugin_->CreateService(u"PlayerFactory", nullptr));
}

CVideoWndUI::~CVideoWndUI() {
  ReleasePlayer();
  // QOpenGLWidget's destructor ends the context: by then this is no CVideoWndUI any more, and the
  // render context is already freed.
  disconnect(contextGone_);
  delete factory_;
  if (plugin_) plugin_->Release();
}

void CVideoWndUI::ShowVideo(bool show) { setVisible(show); }

void CVideoWndUI::ShowVideoWindow(bool show) { ShowVideo(show); }

void CVideoWndUI::MoveTo(int left, int top, int right, int bottom) {
  setGeometry(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

bool CVideoWndUI::PlaybackAvailable() {
  if (g_playbackAvailable < 0) {
    // Set to no before probing, so a failed probe is cached and never tried again.
    g_playbackAvailable = 0;
    // The offscreen and minimal platforms give widgets no OpenGL surface.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
      // A throwaway context made current on an offscreen surface shows that OpenGL works; both are
      // destroyed on return.
      QOpenGLContext context;
      QOffscreenSurface surface;
      surface.create();
      if (context.create() && context.makeCurrent(&surface)) {
        g_playbackAvailable = 1;
        context.doneCurrent();
      }
    }
  }
  return g_playbackAvailable == 1;
}

bool CVideoWndUI::DrawsVideo() const { return PlaybackAvailable(); }

int CVideoWndUI::CreatePlayer() {
  if (!factory_) return 0;
  PlayerKernel* player = factory_->Get();
  if (!player) return 0;
  player->SetVideoWindow(this);
  if (!player->Initialize()) {
    player->Release();
    return 0;
  }
  player_ = player;
  return 1;
}

void CVideoWndUI::ReleasePlayer() {
  // A media waiting for initializeGL is dropped even when there is no player.
  pending_.reset();
  if (!player_) return;
  PlayerKernel* player = player_;
  // player_ is cleared first, so anything reached while the old player stops and is released sees
  // no player.
  player_ = nullptr;
  try {
    player->Stop();
    // The render context goes before its core ends.
    FreeRenderContext();
    player->Release();
  } catch (...) {
  }
}

bool CVideoWndUI::OpenMedia(MediaSource source) {
  openFailure_.clear();
  ReleasePlayer();
  duration_ = -1;
  // Each failure releases the half-made player and stores the language text for OpenFailureText;
  // the default key covers failures after a player exists.
  const auto fail = [this](const char16_t* why = u"PlayerUnavailable") {
    ReleasePlayer();
    openFailure_ = LangText(why);
    return false;
  };
  // A null library table means libmpv itself could not be used, so the failure is reported as
  // PlayerLibraryMissing.
  if (!CreatePlayer()) return fail(LoadPlayerLibrary() ? u"PlayerUnavailable" : u"PlayerLibraryMissing");
  // Only a player with a render core needs OpenGL; one without it is opened at once.
  if (player_->RenderCore()) {
    if (!PlaybackAvailable()) return fail();
    if (!context() || !context()->isValid()) {
      // Opened once the window has its context (initializeGL).
      pending_.emplace(std::move(source));
      return true;
    }
    // The widget's context must be current while the render context is made, because
    // GetGlProcAddress looks functions up through the current context.
    makeCurrent();
    const bool made = MakeRenderContext();
    doneCurrent();
    if (!made) return fail();
  }
  if (!player_->Open(std::move(source))) return fail();
  return true;
}

bool CVideoWndUI::MakeRenderContext() {
  if (render_) return true;
  mpv_handle* core = player_ ? player_->RenderCore() : nullptr;
  // A core comes from the loaded libmpv.
  const MpvLibrary* mpv = core ? LoadMpvLibrary() : nullptr;
  if (!mpv) return false;
  mpv_opengl_init_params gl{GetGlProcAddress, nullptr};
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (mpv->mpv_render_context_create(&render_, core, params) < 0) {
    render_ = nullptr;
    return false;
  }
  // From libmpv's render thread: a frame is due; drawn from the event loop.
  mpv->mpv_render_context_set_update_callback(
      render_, [](void* self) {
        // Queued so that update runs on the widget's thread, not on the render thread that called
        // back.
        QMetaObject::invokeMethod(static_cast<CVideoWndUI*>(self), qOverload<>(&QWidget::update), Qt::QueuedConnection);
      },
      this);
  return true;
}

void CVideoWndUI::FreeRenderContext() {
  if (!render_) return;
  // Freeing may come from aboutToBeDestroyed or from ReleasePlayer; the GL context is made current
  // only while it is still valid.
  const bool current = context() && context()->isValid();
  if (current) makeCurrent();
  LoadMpvLibrary()->mpv_render_context_free(render_);
  render_ = nullptr;
  if (current) doneCurrent();
}

void CVideoWndUI::initializeGL() {
  // initializeGL runs again when the widget gets a new context, so the watch on the old one is
  // dropped first.
  disconnect(contextGone_);
  contextGone_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &CVideoWndUI::FreeRenderContext,
                         Qt::DirectConnection);
  if (!player_ || !player_->RenderCore()) return;
  if (!MakeRenderContext()) {
    // This runs after OpenMedia already returned true, so the failure reaches the pane as an error
    // notification.
    ReleasePlayer();
    PostNotify(kPlayerNotifyError, LangText(u"PlayerUnavailable"));
    return;
  }
  if (pending_) {
    MediaSource source = std::move(*pending_);
    pending_.reset();
    player_->Open(std::move(source));
  }
}

void CVideoWndUI::paintGL() {
  if (render_) {
    const qreal ratio = devicePixelRatioF();
    // Sizes are in device pixels: a 640x360 widget at ratio 1.5 renders into 960x540 of the
    // widget's framebuffer.
    mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * ratio),
                       static_cast<int>(height() * ratio), 0};
    int flipY = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
        {MPV_RENDER_PARAM_FLIP_Y, &flipY},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    LoadMpvLibrary()->mpv_render_context_render(render_, params);
    return;
  }
  QOpenGLFunctions* gl = context()->functions();
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
}

void CVideoWndUI::mousePressEvent(QMouseEvent* event) {
  // pressed_ pairs a release with a press inside this window; a release after a press elsewhere
  // sends nothing.
  if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) pressed_ = true;
  QOpenGLWidget::mousePressEvent(event);
}

void CVideoWndUI::mouseReleaseEvent(QMouseEvent* event) {
  if ((event->button() == Qt::LeftButton || event->button() == Qt::RightButton) && pressed_) {
    pressed_ = false;
    PostNotify(event->button() == Qt::LeftButton ? kPlayerNotifyLeftClick : kPlayerNotifyRightClick, QString());
  }
  QOpenGLWidget::mouseReleaseEvent(event);
}

void CVideoWndUI::PostPlayerWakeup() {
  // Any thread; a wakeup that arrives after the window is gone is dropped with it.
  QMetaObject::invokeMethod(this, [this] { DrainPlayer(); }, Qt::QueuedConnection);
}

void CVideoWndUI::DrainPlayer() {
  if (player_) player_->DrainEvents();
}

void CVideoWndUI::OnPlayerEvent(uint32_t message, uint64_t wParam, int64_t lParam) {
  switch (message) {
    case kPlayerEventLoaded:
      // A 0 means unknown and keeps -1; lengths above INT32_MAX ms, such as 3000000000, are capped
      // to 2147483647.
      if (wParam != 0) duration_ = static_cast<int>(std::min<uint64_t>(wParam, INT32_MAX));
      // A finished load also starts playback, since Open leaves the media paused.
      [[fallthrough]];
    case kPlayerEventReady:
      if (player_) player_->Play();
      break;
    case kPlayerEventError:
      // The pane gets its own copy of the text: a later error cannot change it.
      PostNotify(kPlayerNotifyError,
                 QString::fromStdU16String(BuildPlaybackErrorText(wParam, lParam, IsScanRunningForPlayback())));
      break;
    default:
      break;
  }
}

void CVideoWndUI::PostNotify(quint32 code, const QString& text) {
  // The text is copied into the queued call, so the caller's string may change or go away at once.
  QMetaObject::invokeMethod(this, [this, code, text] { emit PlayerNotify(code, text); }, Qt::QueuedConnection);
}
