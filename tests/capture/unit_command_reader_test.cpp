// Standard input of norvale-capture: lines cut from arbitrary reads, their
// length bound, the acknowledgement list bound, and the reader thread's end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "command_reader.h"
#include "control.h"

using namespace norvale::capture;

namespace {

std::vector<std::string> g_diags;
void collectDiag(std::string_view line) { g_diags.emplace_back(line); }

std::vector<std::uint32_t> acksOf(ControlState& s) {
  std::vector<std::uint32_t> out;
  s.takeAcks(out);
  return out;
}

TEST(CommandStream, LinesFromArbitraryReads) {
  const std::string longLine(CommandStream::kMaxLine + 100, 'x');
  // A 4 KiB cut that would fall inside a two-byte character moves before it.
  const std::string longUtf8 = std::string(CommandStream::kMaxLine - 1, 'y') + "\xC3\xA9" + "zz";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool ended;  // the input ends after the reads
    bool fed;    // what the last feed returned
    std::uint32_t bitrate;
    bool idr;
    std::vector<std::uint32_t> acks;
    std::vector<std::string> diags;
  };
  const std::vector<Case> cases = {
      {"line split across reads", {"bitr", "ate 8", "M\r\nltr-a", "ck 7\n"}, false, true, 8000000, false, {7}, {}},
      {"one read, many lines", {"idr\nltr-ack 1\nltr-ack 2\n"}, false, true, 0, true, {1, 2}, {}},
      {"last line without line feed counts at the end", {"ltr-ack 3\nid", "r"}, true, true, 0, true, {3}, {}},
      {"last line without line feed waits while input lasts", {"idr"}, false, true, 0, false, {}, {}},
      {"invalid UTF-8 ends the input",
       {"ltr-ack 4\n\xFF"
        "idr\nidr\n"},
       false,
       false,
       0,
       false,
       {4},
       {}},
      {"invalid UTF-8 split across reads", {"caf\xC3", "(\n", "idr\n"}, false, false, 0, false, {}, {}},
      {"valid UTF-8 split across reads",
       {"caf\xC3", "\xA9\n", "idr\n"},
       false,
       true,
       0,
       true,
       {},
       {"norvale-capture: unknown command caf\xC3\xA9\n"}},
      {"over-long line is cut and its rest dropped",
       {longLine.substr(0, 3000), longLine.substr(3000), "idr\n"},
       false,
       true,
       0,
       false,
       {},
       {"norvale-capture: unknown command " + longLine.substr(0, CommandStream::kMaxLine) + "\n"}},
      {"rest of an over-long line ends at its line feed",
       {longLine, "\nidr\n"},
       false,
       true,
       0,
       true,
       {},
       {"norvale-capture: unknown command " + longLine.substr(0, CommandStream::kMaxLine) + "\n"}},
      {"over-long line with its line feed in one read",
       {longLine + "\nidr\n"},
       false,
       true,
       0,
       true,
       {},
       {"norvale-capture: unknown command " + longLine.substr(0, CommandStream::kMaxLine) + "\n"}},
      {"cut keeps whole characters",
       {longUtf8 + "\n"},
       false,
       true,
       0,
       false,
       {},
       {"norvale-capture: unknown command " + longUtf8.substr(0, CommandStream::kMaxLine - 1) + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_diags.clear();
    ControlState state;
    CommandStream stream(state, collectDiag);
    bool fed = true;
    for (const auto& r : c.reads)
      if (fed) fed = stream.feed(r);
    if (c.ended) stream.finish();
    EXPECT_EQ(fed, c.fed);
    EXPECT_EQ(state.pendingBitrate.load(), c.bitrate);
    EXPECT_EQ(state.idrRequested.load(), c.idr);
    EXPECT_EQ(acksOf(state), c.acks);
    EXPECT_EQ(g_diags, c.diags);
  }
}

TEST(ControlState, PendingAcknowledgementsAreBounded) {
  ControlState state;
  const std::uint32_t n = ControlState::kMaxPendingAcks * 10;
  for (std::uint32_t id = 1; id <= n; ++id) state.appendAck(id);
  auto acks = acksOf(state);
  ASSERT_EQ(acks.size(), ControlState::kMaxPendingAcks);
  EXPECT_EQ(acks.front(), n - ControlState::kMaxPendingAcks + 1) << "the oldest are dropped";
  EXPECT_EQ(acks.back(), n);
  EXPECT_TRUE(acksOf(state).empty());
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(CommandReader, ReadsUntilTheInputEnds) {
  Pipe in;
  ControlState state;
  CommandReader reader(in.fds[0], state);
  reader.start();
  in.write("bitrate 2M\n" + std::string(CommandStream::kMaxLine + 10, 'q') + "\nltr-ack 9\nidr");
  in.closeWrite();
  while (!state.stopRequested.load()) std::this_thread::yield();  // the thread has seen the end
  reader.stop();
  EXPECT_TRUE(state.stopRequested.load());
  EXPECT_EQ(state.pendingBitrate.load(), 2000000u);
  EXPECT_EQ(acksOf(state), std::vector<std::uint32_t>{9});
  EXPECT_TRUE(state.idrRequested.load());
}

// stop() ends a thread blocked on an input that never speaks, with or without
// its wake-up pipe; that is no end of input, so no stop request is raised.
TEST(CommandReader, StopWakesABlockedReader) {
  for (bool withoutWakePipe : {false, true}) {
    SCOPED_TRACE(withoutWakePipe ? "no wake-up pipe" : "wake-up pipe");
    Pipe in;
    ControlState state;
    CommandReader reader(in.fds[0], state);
    if (withoutWakePipe) {
      // The lowest free descriptor number as the limit: start() cannot make its pipe.
      rlimit old{};
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
      int probe = ::dup(0);
      ASSERT_GE(probe, 0);
      ::close(probe);
      rlimit tight = old;
      tight.rlim_cur = static_cast<rlim_t>(probe);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
      reader.start();
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    } else {
      reader.start();
    }
    reader.stop();
    reader.stop();  // idempotent
    EXPECT_FALSE(state.stopRequested.load());
  }
}

}  // namespace
