#include "Base/Progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Base/AppFacts.h"
#include "support/Waits.h"

namespace {

// Empties the mailbox and leaves no dialog behind.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgressDialogMaker(nullptr);
    ProgressBlock drained;
    TakeProgressBlock(drained);
    ParseStatsBlock = ProgressBlock{};
  }
  void TearDown() override { SetProgressDialogMaker(nullptr); }
};

ProgressBlock UnitsBlock(uint32_t kind, uint32_t done, uint32_t total) {
  ProgressBlock block;
  block.kind = kind;
  block.units.done = done;
  block.units.total = total;
  return block;
}

TEST_F(ProgressTest, FullSlotDropsPostsAndTakeEmptiesOnlyTheKind) {
  PostProgressBlock(UnitsBlock(kProgressSaveScanData, 1, 10));
  PostProgressBlock(UnitsBlock(kProgressSaveScanData, 2, 10));  // slot full: dropped

  ProgressBlock taken;
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.kind, kProgressSaveScanData);
  EXPECT_EQ(taken.units.done, 1u);
  EXPECT_FALSE(TakeProgressBlock(taken));

  // After the take the next post gets through.
  PostProgressBlock(UnitsBlock(kProgressSaveScanData, 3, 10));
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.units.done, 3u);
}

TEST_F(ProgressTest, PostCopiesTheWholeBlock) {
  ProgressBlock texts;
  texts.kind = kProgressTexts;
  SetProgressText(texts.texts.text3, u"tail text");
  PostProgressBlock(texts);
  ProgressBlock taken;
  ASSERT_TRUE(TakeProgressBlock(taken));

  // A smaller payload posted later must not leave the earlier text behind.
  PostProgressBlock(UnitsBlock(kProgressSortViews, 5, 6));
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.kind, kProgressSortViews);
  EXPECT_EQ(taken.texts.text3[0], u'\0');
}

TEST_F(ProgressTest, SetProgressTextsCutsLongTextsAndKeepsTheNul) {
  struct Case {
    size_t length1, length2, length3;
  };
  const Case cases[] = {{0, 0, 0}, {63, 127, 127}, {64, 128, 128}, {300, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length1 << "/" << c.length2 << "/" << c.length3);
    const std::u16string t1(c.length1, u'a'), t2(c.length2, u'b'), t3(c.length3, u'c');
    SetProgressTexts(t1, t2, t3);
    ProgressBlock taken;
    ASSERT_TRUE(TakeProgressBlock(taken));
    EXPECT_EQ(taken.kind, kProgressTexts);
    EXPECT_EQ(std::u16string(taken.texts.text1), t1.substr(0, 63));
    EXPECT_EQ(std::u16string(taken.texts.text2), t2.substr(0, 127));
    EXPECT_EQ(std::u16string(taken.texts.text3), t3.substr(0, 127));
    EXPECT_EQ(taken.texts.text1[63], u'\0');
    EXPECT_EQ(taken.texts.text3[127], u'\0');
  }

  // A recovery name longer than its field is cut the same way.
  ProgressBlock recover;
  recover.kind = kProgressRecover;
  SetProgressText(recover.recover.currentName, std::u16string(400, u'n'));
  EXPECT_EQ(std::u16string(recover.recover.currentName), std::u16string(259, u'n'));
}

TEST_F(ProgressTest, SetProgressTextsIntoAFullSlotPostsNothing) {
  PostProgressBlock(UnitsBlock(kProgressReadScanData, 7, 9));
  SetProgressTexts(u"Title", u"Line", u"");
  ProgressBlock taken;
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.kind, kProgressReadScanData);
  EXPECT_FALSE(TakeProgressBlock(taken));
}

TEST_F(ProgressTest, CountFoundItemCountsByKindBits) {
  struct Case {
    uint16_t flags;
    uint32_t ParseProgress::*counter;
  };
  // Bits 3-4 are the kind; the other bits (check state, preview status...) must not matter.
  const Case cases[] = {
      {0x0000, &ParseProgress::deletedFilesFound},
      {0x0008, &ParseProgress::filesFound},
      {0x0010, &ParseProgress::deletedDirsFound},
      {0x0018, &ParseProgress::dirsFound},
      {0x0010 | 0x0001 | 0x0006 | 0x0180, &ParseProgress::deletedDirsFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ParseStatsBlock = ProgressBlock{};
    ParseStatsBlock.kind = kProgressParse;
    CountFoundItem(c.flags);
    ParseProgress expected{};
    expected.*c.counter = 1;
    ProgressBlock taken;
    ASSERT_TRUE(TakeProgressBlock(taken));
    EXPECT_EQ(taken.kind, kProgressParse);
    EXPECT_EQ(taken.parse.filesFound, expected.filesFound);
    EXPECT_EQ(taken.parse.dirsFound, expected.dirsFound);
    EXPECT_EQ(taken.parse.deletedFilesFound, expected.deletedFilesFound);
    EXPECT_EQ(taken.parse.deletedDirsFound, expected.deletedDirsFound);
  }

  // While the slot is full the counts go on and the next post carries them all.
  ParseStatsBlock = ProgressBlock{};
  ParseStatsBlock.kind = kProgressParse;
  CountFoundItem(0x0008);
  CountFoundItem(0x0008);
  CountFoundItem(0x0018);
  ProgressBlock taken;
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.parse.filesFound, 1u);
  CountFoundItem(0x0000);
  ASSERT_TRUE(TakeProgressBlock(taken));
  EXPECT_EQ(taken.parse.filesFound, 2u);
  EXPECT_EQ(taken.parse.dirsFound, 1u);
  EXPECT_EQ(taken.parse.deletedFilesFound, 1u);
}

// Every field of a poster's block derives from one number, so a block mixed from two posts, or
// one with a stale tail, shows up.
ProgressBlock SeededBlock(uint32_t poster, uint32_t seq) {
  ProgressBlock block;
  if (seq % 2 == 0) {
    block.kind = kProgressDeepScan;
    DeepScanProgress& d = block.deepScan;
    d.totalSectors = (uint64_t{poster} << 32) | seq;
    d.scannedSectors = d.totalSectors ^ 0xFFFF;
    uint32_t v = seq + poster;
    for (uint32_t DeepScanProgress::*count :
         {&DeepScanProgress::filesFound, &DeepScanProgress::ebrFound, &DeepScanProgress::ntfsBootFound,
          &DeepScanProgress::fatBootFound, &DeepScanProgress::exfatBootFound, &DeepScanProgress::ntfsRecordsFound,
          &DeepScanProgress::fatDirBlocksFound, &DeepScanProgress::ntfsIndexBlocksFound,
          &DeepScanProgress::exfatDirBlocksFound}) {
      d.*count = v++;
    }
  } else {
    block.kind = kProgressTexts;
    std::u16string text = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + poster)) + u"#";
    for (uint32_t v = seq; v; v /= 10) text.push_back(static_cast<char16_t>(u'0' + v % 10));
    SetProgressText(block.texts.text1, text);
    SetProgressText(block.texts.text2, text + text);
    SetProgressText(block.texts.text3, std::u16string(127, static_cast<char16_t>(u'a' + seq % 26)));
  }
  return block;
}

bool IsConsistent(const ProgressBlock& block) {
  for (uint32_t poster = 0; poster < 4; ++poster) {
    if (block.kind == kProgressDeepScan) {
      uint32_t seq = static_cast<uint32_t>(block.deepScan.totalSectors);
      uint32_t from = static_cast<uint32_t>(block.deepScan.totalSectors >> 32);
      if (from != poster) continue;
      ProgressBlock expected = SeededBlock(poster, seq);
      return std::memcmp(&expected, &block, sizeof block) == 0;
    }
    if (block.kind == kProgressTexts && block.texts.text1[1] == u'0' + poster) {
      uint32_t seq = 0, scale = 1;
      for (const char16_t* p = block.texts.text1 + 3; *p; ++p, scale *= 10) seq += (*p - u'0') * scale;
      ProgressBlock expected = SeededBlock(poster, seq);
      return std::memcmp(&expected, &block, sizeof block) == 0;
    }
  }
  return false;
}

TEST_F(ProgressTest, ConcurrentPostersAndATakerSeeOnlyWholeBlocks) {
  constexpr uint32_t kPosters = 4;
  constexpr uint32_t kPosts = 10000;
  std::atomic<uint32_t> running{kPosters};
  std::vector<std::thread> posters;
  for (uint32_t p = 0; p < kPosters; ++p) {
    posters.emplace_back([p, &running] {
      for (uint32_t seq = 1; seq <= kPosts; ++seq) PostProgressBlock(SeededBlock(p, seq));
      running.fetch_sub(1);
    });
  }
  uint32_t taken = 0, broken = 0;
  ProgressBlock block;
  for (;;) {
    bool more = running.load() > 0;
    if (TakeProgressBlock(block)) {
      ++taken;
      if (!IsConsistent(block)) ++broken;
    }
    if (!more) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : posters) t.join();
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(broken, 0u);
}

// ---- The job pattern behind the progress dialog ----

TEST_F(ProgressTest, WorkerThatFinishesEndsTheDialogWithTrue) {
  std::shared_ptr<JobState> job = MakeJobState();
  EXPECT_EQ(job->load(), kJobRunning);
  PostProgressBlock(UnitsBlock(kProgressSortViews, 1, 2));
  ASSERT_TRUE(CreateProgressDlg(job, nullptr));
  ProgressBlock taken;
  EXPECT_FALSE(TakeProgressBlock(taken)) << "a new dialog starts with an empty mailbox";

  std::thread worker([job] {
    PostProgressBlock(UnitsBlock(kProgressSortViews, 2, 2));
    job->store(kJobFinished);
  });
  EXPECT_TRUE(RunProgressDlg());
  worker.join();

  // The dialog took the worker's last snapshot before it closed.
  EXPECT_FALSE(TakeProgressBlock(taken));
  // The dialog is gone: a new job may start, and running without one answers false.
  EXPECT_FALSE(RunProgressDlg());
  EXPECT_FALSE(PressProgressStop());
}

TEST_F(ProgressTest, StopEndsTheDialogWithFalseAndTheWorkerKeepsItsWord) {
  std::shared_ptr<JobState> job = MakeJobState();
  ASSERT_TRUE(CreateProgressDlg(job, nullptr));

  std::atomic<bool> starterDone{false};
  std::thread worker([job, &starterDone] {
    while (job->load() != kJobStopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still winding down after the dialog closed and the starter let go of the word.
    while (!starterDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    job->store(kJobStopped);
    EXPECT_EQ(job.use_count(), 1);
  });
  std::thread stopButton([] { EXPECT_TRUE(PressProgressStop()); });

  EXPECT_FALSE(RunProgressDlg());
  stopButton.join();
  job.reset();
  starterDone.store(true);
  worker.join();
}

// RunProgressJob's dialog waits for its worker: one that heeds Stop late still has the dialog (and
// so the job's stamp) while it winds down, and the job returns only after it ended.
TEST_F(ProgressTest, AJobsDialogStaysUntilItsStoppedWorkerHasEnded) {
  std::atomic<bool> dialogWhileWindingDown{false}, workerEnded{false};
  std::thread stopButton([] {
    WaitUntil([] { return ActiveProgressJobStamp() != 0; });
    EXPECT_TRUE(PressProgressStop());
  });
  const bool finished = RunProgressJob(MakeJobState(), nullptr, [&](JobState& job) {
    WaitUntil([&] { return job.load() == kJobStopped; });
    // Longer than the dialog's close delay and a few of its polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * (kProgressCloseDelayMs + 2 * kProgressPollMs)));
    dialogWhileWindingDown = ActiveProgressJobStamp() != 0;
    workerEnded = true;
  });
  stopButton.join();
  EXPECT_FALSE(finished);
  EXPECT_TRUE(workerEnded);
  EXPECT_TRUE(dialogWhileWindingDown);
  EXPECT_EQ(ActiveProgressJobStamp(), 0u);
}

// The program's quit ends every event loop, the job dialog's too, while the job's worker may be
// stuck in a read of a device that went away: the job returns at once, and the quit's join takes
// the worker once it has ended.
std::unique_ptr<ProgressDialog> MakeDialogTheQuitCloses(std::shared_ptr<JobState>, void*) {
  struct ClosedByTheQuit : ProgressDialog {
    void RunModal() override { WaitUntil([] { return IsAppExiting(); }); }
  };
  return std::make_unique<ClosedByTheQuit>();
}

TEST_F(ProgressTest, AJobWhoseDialogTheQuitClosedLeavesItsWorkerToTheQuit) {
  SetProgressDialogMaker(MakeDialogTheQuitCloses);
  std::atomic<bool> letGo{false}, ended{false};
  std::thread quit([] {
    WaitUntil([] { return ActiveProgressJobStamp() != 0; });
    PressProgressStop();
    SetAppExiting();
  });
  const bool finished = RunProgressJob(MakeJobState(), nullptr, [&](JobState&) {
    WaitUntil([&] { return letGo.load(); });
    ended = true;
  });
  quit.join();
  EXPECT_FALSE(finished);
  EXPECT_FALSE(ended.load()) << "the job waited for its stuck worker";
  EXPECT_EQ(ActiveProgressJobStamp(), 0u);
  letGo = true;
  EXPECT_TRUE(JoinProgressJobWorkers(kHangBoundMs));
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(JoinProgressJobWorkers(0)) << "nothing is left";
  ClearAppExitingForTest();
}

TEST_F(ProgressTest, StopAfterTheWorkerFinishedKeepsTheResult) {
  std::shared_ptr<JobState> job = MakeJobState();
  ASSERT_TRUE(CreateProgressDlg(job, nullptr));
  job->store(kJobFinished);
  EXPECT_TRUE(PressProgressStop());
  EXPECT_EQ(job->load(), kJobFinished);
  EXPECT_TRUE(RunProgressDlg());
}

TEST_F(ProgressTest, OneDialogAtATime) {
  std::shared_ptr<JobState> first = MakeJobState();
  ASSERT_TRUE(CreateProgressDlg(first, nullptr));

  PostProgressBlock(UnitsBlock(kProgressSaveScanData, 4, 8));
  std::shared_ptr<JobState> second = MakeJobState();
  EXPECT_FALSE(CreateProgressDlg(second, nullptr));
  ProgressBlock taken;
  ASSERT_TRUE(TakeProgressBlock(taken)) << "a refused dialog leaves the mailbox alone";
  EXPECT_EQ(taken.kind, kProgressSaveScanData);
  EXPECT_EQ(taken.units.done, 4u);

  first->store(kJobStopped);
  EXPECT_FALSE(RunProgressDlg());
  EXPECT_TRUE(CreateProgressDlg(second, nullptr));
  second->store(kJobFinished);
  EXPECT_TRUE(RunProgressDlg());
}

// The UI's maker is used when installed; one that cannot make its dialog refuses the job.
struct RecordedDialog : ProgressDialog {
  static inline void* lastParent = nullptr;
  static inline int runs = 0;
  std::shared_ptr<JobState> job;
  void RunModal() override {
    ++runs;
    job->store(kJobFinished);
  }
};

std::unique_ptr<ProgressDialog> MakeRecordedDialog(std::shared_ptr<JobState> job, void* parent) {
  RecordedDialog::lastParent = parent;
  auto dialog = std::make_unique<RecordedDialog>();
  dialog->job = std::move(job);
  return dialog;
}

std::unique_ptr<ProgressDialog> MakeNoDialog(std::shared_ptr<JobState>, void*) { return nullptr; }

TEST_F(ProgressTest, DialogMakerSeam) {
  int parent = 0;
  RecordedDialog::runs = 0;
  SetProgressDialogMaker(MakeRecordedDialog);
  ASSERT_TRUE(CreateProgressDlg(MakeJobState(), &parent));
  EXPECT_EQ(RecordedDialog::lastParent, &parent);
  EXPECT_TRUE(RunProgressDlg());
  EXPECT_EQ(RecordedDialog::runs, 1);

  SetProgressDialogMaker(MakeNoDialog);
  EXPECT_FALSE(CreateProgressDlg(MakeJobState(), nullptr));
  EXPECT_FALSE(RunProgressDlg());
}

// A paused scan's handler and a recovery share the mailbox: each display takes only the blocks
// of its own job and drops the others, so neither sees the other's kinds.
TEST_F(ProgressTest, EachDisplayTakesOnlyItsOwnJobsBlocks) {
  auto job = MakeJobState();
  ASSERT_TRUE(CreateProgressDlg(job, nullptr));
  const uint32_t stamp = ActiveProgressJobStamp();
  EXPECT_NE(stamp, 0u);

  std::thread scanHandler([] { PostProgressBlock(UnitsBlock(kProgressSortViews, 5, 9)); });
  scanHandler.join();
  ProgressBlock taken;
  EXPECT_FALSE(TakeProgressBlockOf(stamp, taken));  // the scan's block: dropped
  EXPECT_FALSE(TakeProgressBlock(taken));           // and gone

  std::thread recovery([stamp] {
    ProgressJobScope scope(stamp);
    PostProgressBlock(UnitsBlock(kProgressReadScanData, 1, 2));
  });
  recovery.join();
  ASSERT_TRUE(TakeProgressBlockOf(stamp, taken));
  EXPECT_EQ(taken.kind, kProgressReadScanData);
  EXPECT_EQ(taken.spare, stamp);

  // The scan pane (job 0) drops what a job posted.
  std::thread late([stamp] {
    ProgressJobScope scope(stamp);
    PostProgressBlock(UnitsBlock(kProgressReadScanData, 2, 2));
  });
  late.join();
  EXPECT_FALSE(TakeProgressBlockOf(0, taken));

  job->store(kJobFinished);
  EXPECT_TRUE(RunProgressDlg());
  EXPECT_EQ(ActiveProgressJobStamp(), 0u);
  // The next job gets a new stamp.
  ASSERT_TRUE(CreateProgressDlg(MakeJobState(), nullptr));
  EXPECT_NE(ActiveProgressJobStamp(), stamp);
  PressProgressStop();
  RunProgressDlg();
}

}  // namespace
