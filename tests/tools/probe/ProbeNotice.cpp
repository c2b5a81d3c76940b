// notice URL [--version V]: fetches the notice page like the start-up worker and prints the
// paragraphs it took, the pending notice and the link table.
#include <cstdio>

#include "Base/ConfigStore.h"
#include "Base/OnlineNotice.h"
#include "Base/TextConvert.h"
#include "Probe.h"

int ProbeNotice(const ProbeArgs& args) {
  if (args.empty()) return 2;
  std::string url = args[0];
  std::u16string version;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--version") version = Utf8ToUtf16(args[i + 1]);
    else return 2;
  }
  // The installation beside the probe when there is one; the page's values merge into it.
  std::u16string error;
  if (!InitSoftCfg(error)) SetConfigLoaded(true);
  if (version.empty()) version = GetBaseCfg(u"Version");

  std::u16string page;
  if (!HttpGetWithRetry(Utf8ToUtf16(url), page)) {
    std::printf("fetch failed\n");
    return 1;
  }
  LineVector taken;
  ProcessNoticePage(page, version, &taken);
  for (const auto& paragraph : taken) std::printf("taken: %s\n", Utf16ToUtf8(paragraph).c_str());
  const PendingNoticeValue notice = GetPendingNotice();
  std::printf("pending: %u\t%s\t%s\n", notice.priority, Utf16ToUtf8(notice.message).c_str(),
              Utf16ToUtf8(notice.link).c_str());
  std::vector<NoticeLink> links;
  CopyNoticeLinks(links);
  for (const NoticeLink& l : links)
    std::printf("link: %s\t%s\n", Utf16ToUtf8(l.caption).c_str(), Utf16ToUtf8(l.address).c_str());
  return 0;
}
