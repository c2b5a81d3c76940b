// The online notice: once per start the start-up worker fetches a small page from the edition's
// "WebParam" address. Its paragraphs ("<p>...</p>") are edition configuration lines that are
// merged into the configuration for this run; "MustUpdate" and "NeedUpdate" announce an update,
// which waits as the pending notice until the main window shows it; the "Link1" to "Link5" values
// become the notice link table.
//
// The page comes from outside, so its reach is limited: only http and https, no redirects,
// verified TLS, at most kNoticeMaxBytes, and it cannot change the values that name folders or
// the product variant ("Company", "LocalName", "SaveDir", "SingleRunStr", "Key", "WebParam").
// StopOnlineNotice ends a fetch and the pauses between attempts at once (program exit).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Base/TextLines.h"

constexpr size_t kNoticeMaxBytes = 64 * 1024;
constexpr uint32_t kNoticeAttempts = 5;
constexpr uint32_t kNoticeMustUpdate = 3;
constexpr uint32_t kNoticeNeedUpdate = 2;
// Error result of HttpGetText when the address is not an http or https address, and when the
// page was larger than kNoticeMaxBytes (curl's own codes stay below these).
constexpr uint32_t kNoticeBadAddress = 1000;
constexpr uint32_t kNoticeTooLarge = 1001;
constexpr uint32_t kNoticeStopped = 1002;

struct NoticeLink {
  std::u16string caption;
  std::u16string address;  // empty: the caption is plain text
};

struct PendingNoticeValue {
  uint32_t priority = 0;  // 0 none, 2 update offered, 3 update required
  std::u16string message;
  std::u16string link;
};

// The whole check (start-up worker): fetch "WebParam" and process the page when one came.
void CheckOnlineNotice();

// One GET. 0 when the request ran (the text is the body of a 200 answer, decoded as UTF-8 with a
// leading byte-order mark dropped; empty for any other status), else curl's error code or one of
// the kNotice* codes above with an empty text.
uint32_t HttpGetText(const std::u16string& url, std::u16string& text);
// Up to kNoticeAttempts GETs, a pause between them; true as soon as a text is not empty.
bool HttpGetWithRetry(const std::u16string& url, std::u16string& text);

// ParseNoticePage, BuildNoticeLinks, then the update values; `taken` as for ParseNoticePage.
void ProcessNoticePage(std::u16string_view page, std::u16string_view version, LineVector* taken = nullptr);
// Merges every paragraph that is a line of a key the page may set; `taken` (may be null) gets
// those paragraphs in page order.
void ParseNoticePage(std::u16string_view page, std::u16string_view version, LineVector* taken = nullptr);
// Appends a pair to the link table for each non-empty "Link1" to "Link5" value.
void BuildNoticeLinks();
// "<build>*<message>*<address>": true when the build number is above this program's build and
// both the message and the address are not empty.
bool ParseUpdateValue(std::u16string_view value, std::u16string& message, std::u16string& link);
// Keeps the notice only when its priority is above the pending one (an equal one keeps the first).
void SetPendingNotice(uint32_t priority, const std::u16string& message, const std::u16string& link);
PendingNoticeValue GetPendingNotice();
void CopyNoticeLinks(std::vector<NoticeLink>& out);

// Program exit: a running fetch ends within moments, pauses end, later fetches do not start.
void StopOnlineNotice();
bool IsOnlineNoticeStopped();

// ---- Seams for tests ----
// The pause between attempts (1000 ms unless changed).
void SetNoticeRetryDelay(std::chrono::milliseconds delay);
// Clears the stop, the pending notice and the link table.
void ResetOnlineNotice();
