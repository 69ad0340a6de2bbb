// The Windows clipboard: Unicode text both ways, the sequence number, the change listener.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/process.h"
#include "desktop/clipboard.h"
#include "desktop/win/clipboard_win.h"
#include "win_test_util.h"

namespace norvale {
namespace {

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WinClipboard, TextRoundTripsAndTheSequenceNumberMoves) {
  winClipboard cb;
  const std::string cases[] = {"plain", "",
                               "gr\xC3\xBC\xC3\x9F"
                               "e \xE2\x82\xAC",
                               "emoji \xF0\x9F\x98\x80!", "two\r\nlines"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    uint64_t before = cb.changeCount();
    ASSERT_TRUE(cb.write(text));
    EXPECT_NE(cb.changeCount(), before);
    std::string got = "unset";
    ASSERT_TRUE(cb.read(got));
    EXPECT_EQ(got, text);
  }
}

TEST(WinClipboard, NoTextOnTheClipboardReadsAsEmpty) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(SetClipboardData(RegisterClipboardFormatW(L"NorvaleTestPicture"), mem), nullptr);
  CloseClipboard();
  winClipboard cb;
  std::string got = "unset";
  EXPECT_TRUE(cb.read(got));
  EXPECT_EQ(got, "");
}

// Another program holding the clipboard longer than the five attempts: both calls fail.
TEST(WinClipboard, HeldOpenByAnotherProgramTheCallsFail) {
  if (testing::underWine()) GTEST_SKIP() << "wine lets a second program open the clipboard";
  std::string err;
  auto holder = childProcess::start({testing::besideMe("win_child_helper.exe"), "clip"}, spawnOptions{}, err);
  ASSERT_TRUE(holder) << err;
  uint8_t buf[16];
  ASSERT_EQ(holder->readStdout(buf, sizeof buf, err), 5);  // "open\n"
  winClipboard cb;
  std::string got;
  EXPECT_FALSE(cb.read(got));
  EXPECT_FALSE(cb.write("x"));
  holder->stdinWriter()->close();
  EXPECT_EQ(holder->wait(), "");
  EXPECT_TRUE(cb.write("x"));
}

TEST(WinClipboard, CacheSkipsTheReadWhileTheSequenceNumberStays) {
  auto src = std::make_shared<winClipboard>();
  cachedClipboard cache(src);
  ASSERT_TRUE(cache.writeClipboard("first"));
  std::string got;
  ASSERT_TRUE(cache.readClipboard(got));
  EXPECT_EQ(got, "first");
  ASSERT_TRUE(src->write("second"));
  ASSERT_TRUE(cache.readClipboard(got));
  EXPECT_EQ(got, "second");
}

TEST(WinClipboardListener, EachWriteIsNotified) {
  std::atomic<int> calls{0};
  winClipboardListener l([&] { calls++; });
  std::string err;
  ASSERT_TRUE(l.start(err)) << err;
  winClipboard cb;
  ASSERT_TRUE(cb.write("one"));
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return calls.load() >= 1; }));
  int seen = calls;
  ASSERT_TRUE(cb.write("two"));
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return calls.load() > seen; }));
  EXPECT_EQ(l.changes(), static_cast<uint64_t>(calls.load()));
  l.close();
  l.close();  // idempotent
  int after = calls;
  ASSERT_TRUE(cb.write("three"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), after);
}

TEST(WinClipboardListener, CloseWithoutStartAndStartAfterClose) {
  winClipboardListener a([] {});
  a.close();
  std::string err;
  EXPECT_FALSE(a.start(err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace norvale
