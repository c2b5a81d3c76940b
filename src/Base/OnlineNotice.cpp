/*
 * Fetches the online notice page over HTTP or HTTPS with libcurl and turns it into settings, links
 * and at most one pending update notice. CheckOnlineNotice gets the page through HttpGetWithRetry,
 * HttpGetText and RunTransfer, then ProcessNoticePage parses it, builds the links and picks an
 * update value. g_stopMutex guards the stop word, the running multi handle and the retry delay, so
 * StopOnlineNotice can end a transfer or a wait from another thread. g_noticeMutex guards the
 * pending notice and links, handed out as copies.
 */
#include "Base/OnlineNotice.h"

#include <curl/curl.h>

#include <climits>
#include <condition_variable>
#include <mutex>

#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/Paths.h"
#include "Base/StringHelpers.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"

namespace {

// The time-outs of one request: the connection, and a stall of the transfer in either direction.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kStallSeconds = 30;
// How long one wait for socket activity lasts before the stop word is looked at again (a stop
// also wakes the wait at once).
constexpr int kPollMs = 1000;

// Values a page may not change: they name folders, the lock file, the product variant and the
// notice address itself.
constexpr std::u16string_view kProtectedKeys[] = {u"Company:", u"LocalName:", u"SaveDir:",
                                                  u"SingleRunStr:", u"Key:", u"WebParam:"};

std::mutex g_noticeMutex;  // the pending notice and the link table
PendingNoticeValue g_pending;
std::vector<NoticeLink> g_links;

std::mutex g_stopMutex;  // the stop word, the running fetch's handle and the pauses
std::condition_variable g_stopChanged;
bool g_stopped = false;
CURLM* g_activeMulti = nullptr;
std::chrono::milliseconds g_retryDelay{1000};

std::once_flag g_curlInit;

struct Body {
  std::string bytes;
  // Set when the body would pass kNoticeMaxBytes, so the caller can tell that case from other
  // write errors.
  bool tooLarge = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t bytes = size * count;
  // Written as a subtraction so that size plus length cannot overflow; bytes.size() never exceeds
  // the maximum, so the subtraction cannot wrap.
  if (bytes > kNoticeMaxBytes - body->bytes.size()) {
    body->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, bytes);
  return bytes;
}

bool IsProtectedKey(std::u16string_view key) {
  for (std::u16string_view p : kProtectedKeys)
    if (key == p) return true;
  return false;
}

// Runs the transfer on a multi handle so that StopOnlineNotice can wake it.
CURLcode RunTransfer(CURL* easy) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  {
    std::lock_guard lock(g_stopMutex);
    // The handle is published only if no stop came first; a stop after this point finds the handle
    // and wakes the poll, so no stop falls in between.
    if (g_stopped) {
      curl_multi_cleanup(multi);
      return CURLE_ABORTED_BY_CALLBACK;
    }
    g_activeMulti = multi;
  }
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    // All finished messages are drained before leaving, and the stop word is checked before each
    // wait of up to kPollMs.
    if (done || running == 0) break;
    {
      std::lock_guard lock(g_stopMutex);
      if (g_stopped) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  {
    std::lock_guard lock(g_stopMutex);
    // The handle is withdrawn under the lock before it is freed, so StopOnlineNotice never wakes a
    // freed handle.
    g_activeMulti = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

uint32_t HttpGetText(const std::u16string& url, std::u16string& text) {
  text.clear();
  if (!HasSchemePrefix(url, u"http://") && !HasSchemePrefix(url, u"https://")) return kNoticeBadAddress;
  if (IsOnlineNoticeStopped()) return kNoticeStopped;
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return CURLE_FAILED_INIT;
  const std::string address = Utf16ToUtf8(url);
  Body body;
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, the protocol lists keep libcurl to http and https, and the TLS
  // peer and host name are verified; NOSIGNAL keeps libcurl from using signals for its time-outs.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kNoticeMaxBytes));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode result = RunTransfer(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  // Size is checked first, so a body cut off by WriteBody reports kNoticeTooLarge rather than
  // libcurl's write error.
  if (body.tooLarge || result == CURLE_FILESIZE_EXCEEDED) return kNoticeTooLarge;
  if (result == CURLE_ABORTED_BY_CALLBACK && IsOnlineNoticeStopped()) return kNoticeStopped;
  if (result != CURLE_OK) return static_cast<uint32_t>(result);
  // A non-200 reply returns 0 with an empty text, which HttpGetWithRetry treats as a failed
  // attempt and retries.
  if (status != 200) return 0;
  text = Utf8ToUtf16(body.bytes);
  // Only a byte-order mark is dropped; a page without one keeps its first character.
  if (!text.empty() && text.front() == u'\uFEFF') text.erase(0, 1);
  return 0;
}

bool HttpGetWithRetry(const std::u16string& url, std::u16string& text) {
  for (uint32_t attempt = 1; attempt <= kNoticeAttempts; ++attempt) {
    const uint32_t error = HttpGetText(url, text);
    // Success is judged by a non-empty text alone; the error only decides whether another attempt
    // is worth making.
    if (!text.empty()) return true;
    if (error == kNoticeBadAddress || error == kNoticeStopped) return false;
    // No wait follows the last attempt, so N attempts make N-1 waits.
    if (attempt == kNoticeAttempts) break;
    std::unique_lock lock(g_stopMutex);
    // The predicate makes a stop end the wait at once, and a stop raised before the wait began is
    // seen too.
    g_stopChanged.wait_for(lock, g_retryDelay, [] { return g_stopped; });
    if (g_stopped) return false;
  }
  return false;
}

void CheckOnlineNotice() {
  const std::u16string url = GetSoftCfg(u"WebParam");
  if (url.empty()) return;
  std::u16string page;
  if (!HttpGetWithRetry(url, page) || page.empty()) return;
  ProcessNoticePage(page, GetBaseCfg(u"Version"));
}

void ParseNoticePage(std::u16string_view page, std::u16string_view version, LineVector* taken) {
  LineVector paragraphs;
  SplitNoticeParagraphs(page, paragraphs);
  std::vector<std::u16string> keys;
  BuildKnownCfgKeys(keys);
  // Protected keys are taken out before matching, so a page line for them is never offered to
  // MatchCfgLine.
  std::erase_if(keys, [](const std::u16string& key) { return IsProtectedKey(key); });
  for (const std::u16string& paragraph : paragraphs) {
    for (const std::u16string& key : keys) {
      if (MatchCfgLine(paragraph, version, key)) {
        if (taken != nullptr) taken->push_back(paragraph);
        // The first key that matches ends the search, so each paragraph is added to taken at most
        // once.
        break;
      }
    }
  }
}

void BuildNoticeLinks() {
  std::vector<NoticeLink> links;
  for (int i = 1; i <= 5; ++i) {
    // The values link1: to link5: are read in order; empty ones are skipped, so later links close
    // up the gap.
    const std::u16string value = GetSoftCfg(u"link" + Utf8ToUtf16(std::to_string(i)) + u":");
    if (value.empty()) continue;
    NoticeLink link;
    SplitWildcard(value, link.caption, link.address);
    links.push_back(std::move(link));
  }
  // The links are built outside the lock and then appended to those already held; only
  // ResetOnlineNotice empties the table.
  std::lock_guard lock(g_noticeMutex);
  for (NoticeLink& link : links) g_links.push_back(std::move(link));
}

bool ParseUpdateValue(std::u16string_view value, std::u16string& message, std::u16string& link) {
  const size_t star = value.find(u'*');
  // The value must hold a build number before a '*'; a value starting with '*' or without one is
  // refused.
  if (star == std::u16string_view::npos || star == 0) return false;
  // Leading blanks, an optional sign, then digits up to the first other character; the number
  // saturates instead of overflowing.
  size_t i = 0;
  while (i < star && (value[i] == u' ' || value[i] == u'\t')) ++i;
  bool negative = false;
  if (i < star && (value[i] == u'+' || value[i] == u'-')) negative = value[i++] == u'-';
  int64_t number = 0;
  for (; i < star && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    // Saturates at INT64_MAX once another digit could overflow; parsing stops at the first
    // non-digit, so "6200x*..." reads 6200.
    number = number > (INT64_MAX - 9) / 10 ? INT64_MAX : number * 10 + (value[i] - u'0');
  }
  if (negative) number = -number;
  // Only a newer build counts: 6123 passes against 6122, while 6122 and any negative or missing
  // number do not.
  if (number <= static_cast<int64_t>(kProgramBuildNumber)) return false;
  std::u16string text, address;
  SplitWildcard(value.substr(star + 1), text, address);
  if (text.empty() || address.empty()) return false;
  message = std::move(text);
  link = std::move(address);
  return true;
}

void ProcessNoticePage(std::u16string_view page, std::u16string_view version, LineVector* taken) {
  ParseNoticePage(page, version, taken);
  BuildNoticeLinks();
  std::u16string message, link;
  if (ParseUpdateValue(GetSoftCfg(u"MustUpdate"), message, link)) {
    SetPendingNotice(kNoticeMustUpdate, message, link);
  } else if (ParseUpdateValue(GetSoftCfg(u"NeedUpdate"), message, link)) {
    SetPendingNotice(kNoticeNeedUpdate, message, link);
  }
}

void SetPendingNotice(uint32_t priority, const std::u16string& message, const std::u16string& link) {
  std::lock_guard lock(g_noticeMutex);
  // An equal or lower priority never replaces the held notice, so of two with the same priority
  // the first one stays.
  if (priority <= g_pending.priority) return;
  g_pending = PendingNoticeValue{priority, message, link};
}

PendingNoticeValue GetPendingNotice() {
  std::lock_guard lock(g_noticeMutex);
  return g_pending;
}

void CopyNoticeLinks(std::vector<NoticeLink>& out) {
  std::lock_guard lock(g_noticeMutex);
  out = g_links;
}

void StopOnlineNotice() {
  std::lock_guard lock(g_stopMutex);
  g_stopped = true;
  if (g_activeMulti != nullptr) curl_multi_wakeup(g_activeMulti);
  g_stopChanged.notify_all();
}

bool IsOnlineNoticeStopped() {
  std::lock_guard lock(g_stopMutex);
  return g_stopped;
}

void SetNoticeRetryDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(g_stopMutex);
  g_retryDelay = delay;
}

void ResetOnlineNotice() {
  {
    std::lock_guard lock(g_stopMutex);
    g_stopped = false;
  }
  std::lock_guard lock(g_noticeMutex);
  g_pending = PendingNoticeValue{};
  g_links.clear();
}
