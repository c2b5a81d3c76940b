/*
 * Counts live worker threads in one atomic and traces each start and end. Each trace carries the
 * thread's name, its system thread id and the count after the change.
 */
#include "Base/Threads.h"

#include <unistd.h>

#include <string>

#include "Base/TextConvert.h"
#include "Base/Trace.h"

std::atomic<int32_t> LiveThreadCount{0};

namespace {

void TraceThreadEvent(std::u16string_view threadName, const char* event, int32_t count) {
  std::u16string text(threadName);
  text += U16("     Thread " + std::to_string(gettid()) + " " + event +
              "! Thread num=" + std::to_string(count) + "  ");
  Trace(text);
}

}  // namespace

void ThreadBegin(std::u16string_view threadName) {
  // fetch_add returns the old value, so +1 gives the count with this thread included, even while
  // other threads start at the same moment.
  int32_t count = LiveThreadCount.fetch_add(1) + 1;
  TraceThreadEvent(threadName, "begin", count);
}

void ThreadEnd(std::u16string_view threadName) {
  int32_t count = LiveThreadCount.fetch_sub(1) - 1;
  TraceThreadEvent(threadName, "end", count);
}
