// The Windows process layer: command lines, pipes, handle lists, exit codes and kill.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "app/process.h"
#include "app/win/process_win.h"
#include "app/win/wide_text.h"
#include "win_test_util.h"

namespace norvale {
namespace {

using testing::besideMe;
using testing::lineSink;

std::string helper() { return besideMe("win_child_helper.exe"); }

std::string readAll(childProcess& c) {
  std::string out, err;
  uint8_t buf[4096];
  long n;
  while ((n = c.readStdout(buf, sizeof buf, err)) > 0) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

TEST(WinWideText, ConvertsBothWaysAndReplacesWhatIsNotText) {
  struct testCase {
    const char* name;
    std::string utf8;
    std::wstring utf16;
    std::string back;  // utf8FromWide(utf16)
  };
  const std::vector<testCase> cases = {
      {"ascii", "abc", L"abc", "abc"},
      {"two, three and four bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", L"\u00e9\u4e2d\xd83d\xde00",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"a stray continuation byte",
       "a\x80"
       "b",
       L"a\xfffd"
       L"b",
       "a\xef\xbf\xbd"
       "b"},
      {"an overlong form: one replacement a byte", "\xe0\x80\x80", L"\xfffd\xfffd\xfffd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"an encoded surrogate half", "\xed\xa0\x80", L"\xfffd\xfffd\xfffd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a sequence cut short", "\xf0\x9f\x98", L"\xfffd\xfffd\xfffd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wideFromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(utf8FromWide(c.utf16), c.back);
  }
  EXPECT_EQ(utf8FromWide(std::wstring(1, static_cast<wchar_t>(0xdc00))), "\xef\xbf\xbd");  // an unpaired low half
  EXPECT_EQ(winErrorText(ERROR_FILE_NOT_FOUND).find('\n'), std::string::npos);
  EXPECT_FALSE(winErrorText(ERROR_FILE_NOT_FOUND).empty());
  EXPECT_EQ(winErrorText(0x2fffffff), "error 805306367");
}

TEST(WinCommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "plain"},
      {"prog", "two words", ""},
      {"prog", "quote\"inside", "trailing\\", "dir\\with space\\"},
      {"prog", "back\\\\\"slashes", "tab\there"},
      {"prog", "ünïcødé", "😀"},
  };
  for (const auto& argv : cases) {
    std::wstring line = windowsCommandLine(argv);
    SCOPED_TRACE(argv[1]);
    EXPECT_EQ(testing::argvOfCommandLine(line), argv);
  }
}

TEST(WinChildProcess, PipesCarryBytesBothWaysAndArgumentsArriveWhole) {
  std::string err;
  auto c = childProcess::start({helper(), "echo"}, spawnOptions{}, err);
  ASSERT_TRUE(c) << err;
  std::string payload;
  for (int i = 0; i < 256; i++) payload += static_cast<char>(i);  // \r\n and \x1a pass unchanged
  payload += std::string(200000, 'x');                            // more than a pipe holds
  std::thread writer([&] {
    EXPECT_EQ(c->stdinWriter()->writeAll(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), "");
    c->stdinWriter()->close();
  });
  EXPECT_EQ(readAll(*c), payload);
  writer.join();
  EXPECT_EQ(c->wait(), "");

  auto a = childProcess::start({helper(), "args", "a b", "", "q\"x"}, spawnOptions{}, err);
  ASSERT_TRUE(a) << err;
  a->stdinWriter()->close();
  EXPECT_EQ(readAll(*a), "a b\n\nq\"x\n");
  EXPECT_EQ(a->wait(), "");
}

TEST(WinChildProcess, ExitStatusAndStandardErrorLines) {
  lineSink lines;
  spawnOptions o;
  o.stderrTo = lines.logger();
  std::string err;
  auto c = childProcess::start({helper(), "exit", "3"}, o, err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->wait(), "exit status 3");
  EXPECT_TRUE(c->exited());
  EXPECT_TRUE(lines.waitFor("bye", std::chrono::seconds(5)));
}

TEST(WinChildProcess, KillEndsAHangingChild) {
  std::string err;
  auto c = childProcess::start({helper(), "hang"}, spawnOptions{}, err);
  ASSERT_TRUE(c) << err;
  EXPECT_FALSE(c->exited());
  c->kill();
  EXPECT_EQ(c->wait(), "signal: killed");
  // finish: grace runs out, then a kill.
  auto d = childProcess::start({helper(), "hang"}, spawnOptions{}, err);
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(d->finish(std::chrono::milliseconds(100)), "signal: killed");
}

TEST(WinChildProcess, MissingProgramIsAnError) {
  std::string err;
  auto c = childProcess::start({besideMe("no-such-program.exe")}, spawnOptions{}, err);
  EXPECT_FALSE(c);
  EXPECT_NE(err.find("exec: "), std::string::npos) << err;
}

// Only the handles of the list reach the child: the extra handle does, another inheritable
// handle of the parent does not.
TEST(WinChildProcess, HandleListPassesTheExtraHandleOnly) {
  HANDLE r = nullptr, w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  HANDLE stray = nullptr, strayW = nullptr;
  ASSERT_TRUE(CreatePipe(&stray, &strayW, &sa, 0));  // inheritable, not in any list
  int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_BINARY);
  ASSERT_GE(wfd, 0);

  spawnOptions o;
  o.extraFd = wfd;
  std::string err;
  auto c = childProcess::start({helper(), "handle", std::to_string(inheritedHandleValue(wfd))}, o, err);
  ASSERT_TRUE(c) << err;
  c->stdinWriter()->close();
  EXPECT_EQ(c->wait(), "");
  _close(wfd);  // our write end: the child's copy is gone too, so the read ends
  std::string got;
  char buf[64];
  DWORD n = 0;
  while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(got, "handle ok");

  auto p =
      childProcess::start({helper(), "probe", std::to_string(reinterpret_cast<uintptr_t>(stray))}, spawnOptions{}, err);
  ASSERT_TRUE(p) << err;
  p->stdinWriter()->close();
  EXPECT_EQ(readAll(*p), "absent\n");
  EXPECT_EQ(p->wait(), "");
  CloseHandle(r);
  CloseHandle(stray);
  CloseHandle(strayW);
}

TEST(WinChildProcess, AdoptedHandleBecomesADescriptor) {
  HANDLE r = nullptr, w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  int fd = adoptInheritedHandle(reinterpret_cast<uintptr_t>(w));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeAllFd(fd, reinterpret_cast<const uint8_t*>("abc"), 3), "");
  _close(fd);
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  CloseHandle(r);
  EXPECT_EQ(adoptInheritedHandle(0), -1);
}

TEST(WinChildProcess, CloseCancelsABlockedWrite) {
  std::string err;
  auto c = childProcess::start({helper(), "hang"}, spawnOptions{}, err);  // never reads its input
  ASSERT_TRUE(c) << err;
  std::string big(1 << 20, 'y');
  std::string result = "unset";
  std::thread writer(
      [&] { result = c->stdinWriter()->writeAll(reinterpret_cast<const uint8_t*>(big.data()), big.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c->stdinWriter()->close();
  writer.join();
  EXPECT_EQ(result, "write |1: file already closed");
  c->kill();
  c->wait();
}

TEST(WinRunCollect, CollectsOutputAndEnforcesTheLimits) {
  std::string out, err;
  EXPECT_TRUE(runCollect({helper(), "args", "one"}, 1024, std::chrono::seconds(10), out, err)) << err;
  EXPECT_EQ(out, "one\n");
  EXPECT_FALSE(runCollect({helper(), "args", std::string(100, 'z')}, 10, std::chrono::seconds(10), out, err));
  EXPECT_NE(err.find("output longer than 10 bytes"), std::string::npos) << err;
  EXPECT_FALSE(runCollect({helper(), "hang"}, 1024, std::chrono::milliseconds(300), out, err));
  EXPECT_NE(err.find("no answer within"), std::string::npos) << err;
  EXPECT_FALSE(runCollect({helper(), "exit", "4"}, 1024, std::chrono::seconds(10), out, err));
  EXPECT_EQ(err, "exit status 4");
}

}  // namespace
}  // namespace norvale
