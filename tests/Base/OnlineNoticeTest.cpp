/*
 * Tests the online notice. A fetched page of <p>-wrapped configuration lines is parsed into update
 * notices and links, some configuration keys are shielded from the page, and a pending notice
 * keeps the highest priority. The HTTP fetch is limited by scheme, redirects, size, retries and
 * stop requests. A local NoticeServer supplies scripted answers and counts connections. The
 * fixture resets the shared configuration store and notice state, sets the retry pause to zero so
 * failing fetches end quickly, loads edition "Standard", and puts back a 1000 ms pause on
 * teardown.
 */
#include "Base/OnlineNotice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Base/ConfigStore.h"
#include "Base/TextConvert.h"
#include "support/NoticeServer.h"
#include "support/Waits.h"

namespace {

using namespace std::chrono_literals;

// The UTF-8 byte order mark, put in front of pages to check that the fetch strips it.
const std::string kBom = "\xEF\xBB\xBF";

// A loaded configuration of edition "Standard" made of the given lines.
class OnlineNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigStore();
    ResetOnlineNotice();
    SetNoticeRetryDelay(0ms);
    SetBaseCfgValue(u"Version", u"Standard");
    SetConfigLoaded(true);
  }
  void TearDown() override {
    ResetOnlineNotice();
    SetNoticeRetryDelay(1000ms);
    ResetConfigStore();
  }
  // Feeds a line through the same matcher used for configuration files, trying every known key for
  // edition "Standard". A line that no key accepts fails the test, so a mistyped fixture line
  // cannot pass unnoticed.
  static void Configure(const std::u16string& line) {
    std::vector<std::u16string> keys;
    BuildKnownCfgKeys(keys);
    for (const auto& key : keys)
      if (MatchCfgLine(line, u"Standard", key)) return;
    FAIL() << "not a configuration line";
  }
  // Returns a copy of the current links so checks read a snapshot.
  static std::vector<NoticeLink> Links() {
    std::vector<NoticeLink> links;
    CopyNoticeLinks(links);
    return links;
  }
};

TEST_F(OnlineNoticeTest, PagesGiveNoticesAndLinks) {
  struct Case {
    const char* name;
    std::string page;
    uint32_t priority;
    const char16_t* message;
  };
  // The "same build" case puts the running build at 6122, so only a larger build gives a notice,
  // and only with both a message and a link. MustUpdate gives priority 3 and NeedUpdate 2, and
  // when both appear the higher wins. The "Standard-" prefix and a plus sign are accepted, and
  // digits beyond range still count as newer. A minus sign gives nothing, as does another
  // edition's prefix.
  const Case cases[] = {
      {"must update", "<p>Default-MustUpdate:6123*Update now*http://h/u</p>", 3, u"Update now"},
      {"same build", "<p>Default-MustUpdate:6122*Update now*http://h/u</p>", 0, u""},
      {"no link", "<p>Default-NeedUpdate:7000*New version</p>", 0, u""},
      {"empty message", "<p>Default-NeedUpdate:7000**http://h/u</p>", 0, u""},
      {"need update", "<p>Standard-NeedUpdate:+7000*Offered*http://h/n</p>", 2, u"Offered"},
      {"both", "<p>Default-NeedUpdate:7000*Offered*http://h/n</p><p>Default-MustUpdate:7000*Required*http://h/m</p>",
       3, u"Required"},
      {"overflowing build", "<p>Default-MustUpdate:99999999999999999999999*Big*http://h/b</p>", 3, u"Big"},
      {"negative build", "<p>Default-MustUpdate:-99999999999999999999999*Neg*http://h/b</p>", 0, u""},
      {"other edition", "<p>DiskClone-MustUpdate:7000*Not ours*http://h/b</p>", 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh store and notice, because a pending notice keeps its highest
    // priority and would mask later cases.
    ResetConfigStore();
    SetBaseCfgValue(u"Version", u"Standard");
    SetConfigLoaded(true);
    ResetOnlineNotice();
    ProcessNoticePage(Utf8ToUtf16(c.page), u"Standard");
    const PendingNoticeValue notice = GetPendingNotice();
    EXPECT_EQ(notice.priority, c.priority);
    EXPECT_EQ(notice.message, c.message);
  }
}

TEST_F(OnlineNoticeTest, PageLinksReplacePackagedOnesAndProtectedKeysStay) {
  Configure(u"Default-Link1:Packaged*http://packaged/");
  Configure(u"Default-Link3:Plain text");
  Configure(u"Default-Company:Unearth");
  Configure(u"Standard-SaveDir:Recovered");
  const std::u16string page =
      u"<html><p>Default-Link1:From page*https://page/</p> junk <p>Default-Company:../elsewhere</p>"
      u"<p>Standard-SaveDir:/tmp</p><p>Default-WebParam:http://evil/</p><p>Default-Key:96</p>"
      u"<p>Default-QQ:123</p><p>not a line</p>";
  LineVector taken;
  // Only the Link1 and QQ lines are taken. The Company, SaveDir, WebParam and Key lines are
  // dropped and leave the packaged values unchanged. Text outside <p> tags and a <p> without a
  // key:value line are skipped.
  ParseNoticePage(page, u"Standard", &taken);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], u"Default-Link1:From page*https://page/");
  EXPECT_EQ(taken[1], u"Default-QQ:123");
  EXPECT_EQ(GetSoftCfg(u"Company"), u"Unearth");
  EXPECT_EQ(GetSoftCfg(u"SaveDir"), u"Recovered");
  EXPECT_EQ(GetSoftCfg(u"WebParam"), u"");
  EXPECT_EQ(GetSoftCfg(u"QQ"), u"123");
  // Links are numbered entries in order. The page's Link1 replaces the packaged one, and Link3 has
  // no '*', so all its text becomes the caption with an empty address.
  BuildNoticeLinks();
  const auto links = Links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].caption, u"From page");
  EXPECT_EQ(links[0].address, u"https://page/");
  EXPECT_EQ(links[1].caption, u"Plain text");
  EXPECT_EQ(links[1].address, u"");
}

TEST_F(OnlineNoticeTest, PendingNoticeKeepsTheHighestFirst) {
  SetPendingNotice(2, u"first", u"http://a/");
  // An equal priority does not replace the pending notice, so "first" stays.
  SetPendingNotice(2, u"second", u"http://b/");
  EXPECT_EQ(GetPendingNotice().message, u"first");
  SetPendingNotice(3, u"must", u"http://c/");
  // A lower priority after a higher one is ignored, and the link stays with the message it came
  // with.
  SetPendingNotice(2, u"later", u"http://d/");
  EXPECT_EQ(GetPendingNotice().priority, 3u);
  EXPECT_EQ(GetPendingNotice().link, u"http://c/");
}

TEST_F(OnlineNoticeTest, FetchKeepsTheFirstCharacterUnlessItIsAByteOrderMark) {
  NoticeServer server;
  for (const std::string& prefix : {std::string(), kBom}) {
    // Served once without and once with the mark, the text must be identical, so the leading '<'
    // survives. CRLF and the multi-byte UTF-8 ending also come through unchanged.
    server.SetAnswer({200, prefix + "<p>Default-QQ:42</p>\r\nline 2 \xE4\xB8\xAD", "", 0ms, false});
    std::u16string text;
    // A result of zero means success.
    EXPECT_EQ(HttpGetText(Utf8ToUtf16(server.Url()), text), 0u);
    EXPECT_EQ(text, u"<p>Default-QQ:42</p>\r\nline 2 中");
  }
}

TEST_F(OnlineNoticeTest, CheckAppliesAFetchedPage) {
  NoticeServer server({200, kBom + "<p>Default-MustUpdate:6200*Please update*https://h/get</p>"
                                   "<p>Default-Link2:Help*https://h/help</p>", "", 0ms, false});
  // WebParam points the check at the local server, and a successful fetch needs a single
  // connection.
  Configure(Utf8ToUtf16("Default-WebParam:" + server.Url()));
  CheckOnlineNotice();
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(GetPendingNotice().priority, 3u);
  EXPECT_EQ(GetPendingNotice().link, u"https://h/get");
  ASSERT_EQ(Links().size(), 1u);
  EXPECT_EQ(Links()[0].caption, u"Help");
}

TEST_F(OnlineNoticeTest, FailedFetchesChangeNothing) {
  struct Case {
    int status;
    std::string body;
  };
  // A 404, a 500 and an empty 200 body all count as failures, and each uses every attempt. The
  // packaged Link1 and MustUpdate lines then still yield no links and no notice, and nothing from
  // the page is stored.
  for (const Case& c : {Case{404, "<p>Default-QQ:1</p>"}, Case{500, "<p>Default-QQ:1</p>"}, Case{200, ""}}) {
    SCOPED_TRACE(c.status);
    NoticeServer server({c.status, c.body, "", 0ms, false});
    ResetOnlineNotice();
    Configure(u"Default-Link1:Packaged*http://packaged/");
    Configure(u"Default-MustUpdate:7000*Packaged*http://packaged/");
    Configure(Utf8ToUtf16("Default-WebParam:" + server.Url()));
    CheckOnlineNotice();
    EXPECT_EQ(server.Connections(), kNoticeAttempts);
    EXPECT_EQ(GetSoftCfg(u"QQ"), u"");
    EXPECT_TRUE(Links().empty());
    EXPECT_EQ(GetPendingNotice().priority, 0u);
  }
}

TEST_F(OnlineNoticeTest, NoRedirectsOtherSchemesOrOversizedPages) {
  NoticeServer target({200, "<p>Default-QQ:1</p>", "", 0ms, false});
  NoticeServer redirect({302, "moved", target.Url(), 0ms, false});
  std::u16string text;
  // The redirect is not followed: the result is zero with empty text, and the target is never
  // contacted.
  EXPECT_EQ(HttpGetText(Utf8ToUtf16(redirect.Url()), text), 0u);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(redirect.Connections(), 1u);
  EXPECT_EQ(target.Connections(), 0u);

  // Non-HTTP schemes and an empty address are rejected with kNoticeBadAddress and leave the text
  // empty. The retry wrapper reports failure for them as well.
  for (const char16_t* url : {u"ftp://127.0.0.1/notice.txt", u"file:///etc/passwd", u"", u"gopher://x/"}) {
    EXPECT_EQ(HttpGetText(url, text), kNoticeBadAddress);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(HttpGetWithRetry(url, text));
  }

  NoticeServer large({200, std::string(kNoticeMaxBytes + 1, 'x'), "", 0ms, false});
  // The limit is inclusive: one byte over gives kNoticeTooLarge with empty text, while exactly
  // kNoticeMaxBytes is accepted. Each 'x' is one UTF-16 unit, so the sizes match.
  EXPECT_EQ(HttpGetText(Utf8ToUtf16(large.Url()), text), kNoticeTooLarge);
  EXPECT_TRUE(text.empty());
  NoticeServer largest({200, std::string(kNoticeMaxBytes, 'x'), "", 0ms, false});
  EXPECT_EQ(HttpGetText(Utf8ToUtf16(largest.Url()), text), 0u);
  EXPECT_EQ(text.size(), kNoticeMaxBytes);
}

TEST_F(OnlineNoticeTest, StopEndsAFetchFromAMuteServerAtOnce) {
  NoticeServer mute({200, "", "", 0ms, true});
  std::u16string text;
  uint32_t result = 0;
  // The fetch runs on its own thread because it blocks on a server that never answers.
  std::thread fetch([&] { result = HttpGetText(Utf8ToUtf16(mute.Url()), text); });
  // Waiting for the connection makes the stop hit a fetch that is already in progress.
  EXPECT_TRUE(WaitUntil([&] { return mute.Connections() == 1; }));
  StopOnlineNotice();
  fetch.join();
  // Ended by the stop, not by the stall limit of a server that never answers.
  EXPECT_EQ(result, kNoticeStopped);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(mute.Connections(), 1u);
  // Once stopped, no new fetch starts.
  EXPECT_EQ(HttpGetText(Utf8ToUtf16(mute.Url()), text), kNoticeStopped);
}

TEST_F(OnlineNoticeTest, StopEndsThePauseBetweenAttempts) {
  // A pause that only its own end could finish would hold the test for an hour.
  SetNoticeRetryDelay(std::chrono::hours(1));
  NoticeServer server({404, "", "", 0ms, false});
  std::u16string text;
  // A 404 sends the retry loop into its hour-long pause after the first attempt.
  std::thread fetch([&] { HttpGetWithRetry(Utf8ToUtf16(server.Url()), text); });
  EXPECT_TRUE(WaitUntil([&] { return server.Connections() == 1; }));
  std::this_thread::sleep_for(200ms);  // most likely in the pause by now; a stop earlier ends it too
  StopOnlineNotice();
  fetch.join();
  // A single connection shows the stop ended the pause and no second attempt was made.
  EXPECT_EQ(server.Connections(), 1u);
}

}  // namespace
