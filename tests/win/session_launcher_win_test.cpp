// The worker launch of the Windows service: its command line, the environment block built
// for a token, the handle list, the token retries and the console-session choice, and a
// launch with this process's own token that runs a stand-in worker over its three pipes.
// Wine does not enforce tokens or sessions: which session and user the worker ends up in
// needs a Windows machine.
#include <windows.h>

#include <shellapi.h>
#include <userenv.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/win/wide_text.h"
#include "service/win/session_launcher_win.h"
#include "win_test_util.h"

namespace norvale {
namespace {

using testing::besideMe;
using testing::readFile;

// A primary token of this process, as the launch gets one of winlogon.exe.
std::string ownToken(DWORD, HANDLE& token) {
  HANDLE mine = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &mine)) return lastErrorText("OpenProcessToken");
  BOOL ok = DuplicateTokenEx(mine, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &token);
  CloseHandle(mine);
  return ok ? "" : lastErrorText("DuplicateTokenEx");
}

std::string tempDir(const std::string& name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::filesystem::path p =
      std::filesystem::path(tmp) / ("norvale-" + name + "-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(p);
  return utf8FromWide(p.wstring());
}

TEST(WinWorkerLaunch, CommandLineStartsWithTheQuotedProgramAndEndsWithTheAudioHandle) {
  struct testCase {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
  };
  const std::vector<testCase> cases = {
      {"plain", "C:\\deskhost.exe", {"--fps", "30"}},
      {"spaces in the path", "C:\\Program Files\\Norvale\\deskhost.exe", {"--listen", ":8771"}},
      {"empty and quoted arguments", "C:\\x\\deskhost.exe", {"", "say \"hi\"", "trail\\"}},
      {"no arguments", "C:\\Program Files\\deskhost.exe", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring line = workerCommandLine(c.exe, c.args, 1234);
    if (c.exe.find(' ') != std::string::npos) {
      EXPECT_EQ(line.rfind(L"\"" + wideFromUtf8(c.exe) + L"\" worker", 0), 0u);
    }
    std::vector<std::string> want{c.exe, "worker"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.push_back("--audio-out-handle");
    want.push_back("1234");
    EXPECT_EQ(testing::argvOfCommandLine(line), want);
  }
}

TEST(WinWorkerLaunch, EnvironmentBlockIsTheTokensOwnNotThisProcesss) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"NORVALE_ONLY_IN_THE_SERVICE", L"1"));
  HANDLE token = nullptr;
  ASSERT_EQ(ownToken(0, token), "");
  void* block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE)) << winErrorText(GetLastError());
  std::vector<std::string> entries = environmentBlockEntries(static_cast<const wchar_t*>(block));
  DestroyEnvironmentBlock(block);
  CloseHandle(token);
  SetEnvironmentVariableW(L"NORVALE_ONLY_IN_THE_SERVICE", nullptr);
  ASSERT_FALSE(entries.empty());
  bool systemRoot = false;
  for (const auto& e : entries) {
    EXPECT_NE(e.find('='), std::string::npos) << e;
    EXPECT_NE(e.rfind("NORVALE_ONLY_IN_THE_SERVICE=", 0), 0u);
    if (e.size() > 11 && _strnicmp(e.c_str(), "SystemRoot=", 11) == 0) systemRoot = true;
  }
  EXPECT_TRUE(systemRoot);
  EXPECT_EQ(environmentBlockEntries(L"A=1\0B=two words\0"), (std::vector<std::string>{"A=1", "B=two words"}));
  EXPECT_TRUE(environmentBlockEntries(nullptr).empty());
}

TEST(WinWorkerLaunch, WorkerRunsOverItsPipesWithOnlyItsHandlesAndLogsToTheFile) {
  const std::string dir = tempDir("launch");
  const std::string log = dir + "\\logs\\agent.log";  // the folder is made by the launch
  // An inheritable handle of the service that the worker must not get.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE stray = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(stray, nullptr);
  HANDLE token = nullptr;
  ASSERT_EQ(ownToken(0, token), "");
  std::string err;
  auto w =
      launchWorkerWithToken(token, besideMe("win_child_helper.exe"),
                            {"two words", "--probe", std::to_string(reinterpret_cast<uintptr_t>(stray))}, log, err);
  CloseHandle(token);
  CloseHandle(stray);
  ASSERT_TRUE(w) << err;
  ASSERT_NE(w->audioOut(), nullptr);
  const std::string ping = "{\"t\":\"ping\"}";
  w->send(frameCtrl, std::vector<uint8_t>(ping.begin(), ping.end()));
  for (frameReader* r : {&w->out(), w->audioOut()}) {
    frameType t{};
    std::vector<uint8_t> payload;
    ASSERT_EQ(r->readFrame(t, payload, err), frameReader::result::frame) << err;
    EXPECT_EQ(t, frameCtrl);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "{\"t\":\"ping\"}");
  }
  w->close();  // BYE and the end of its input: the stand-in copies the BYE and ends
  frameType t{};
  std::vector<uint8_t> payload;
  frameReader::result r;
  while ((r = w->out().readFrame(t, payload, err)) == frameReader::result::frame) {}
  EXPECT_EQ(r, frameReader::result::end) << err;
  w->markDone();
  w.reset();  // joins the task that reaps the worker
  const std::string text = readFile(log);
  EXPECT_NE(text.find("probe absent"), std::string::npos) << text;
  EXPECT_NE(text.find("worker args two words|--probe|"), std::string::npos) << text;
  EXPECT_NE(text.find("|--audio-out-handle|"), std::string::npos) << text;
  // A second worker appends to the same log.
  token = nullptr;
  ASSERT_EQ(ownToken(0, token), "");
  auto second = launchWorkerWithToken(token, besideMe("win_child_helper.exe"), {"again"}, log, err);
  CloseHandle(token);
  ASSERT_TRUE(second) << err;
  second->close();
  while (second->out().readFrame(t, payload, err) == frameReader::result::frame) {}
  second->markDone();
  second.reset();
  const std::string both = readFile(log);
  EXPECT_EQ(both.rfind(text, 0), 0u);
  EXPECT_NE(both.find("worker args again|--audio-out-handle|"), std::string::npos) << both;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wideFromUtf8(dir)), ec);
}

TEST(WinWorkerLaunch, FailuresCloseWhatWasOpenedAndSayWhere) {
  const std::string dir = tempDir("fail");
  HANDLE token = nullptr;
  ASSERT_EQ(ownToken(0, token), "");
  std::string err;
  // Once first, so that what the system opens for good on a first use (run alone, this
  // test would see it as a leak) is open before the count.
  EXPECT_FALSE(launchWorkerWithToken(token, dir + "\\missing.exe", {}, dir + "\\agent.log", err));
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  EXPECT_FALSE(launchWorkerWithToken(token, dir + "\\missing.exe", {}, dir + "\\agent.log", err));
  EXPECT_EQ(err.rfind("CreateProcessAsUser worker: ", 0), 0u) << err;
  GetProcessHandleCount(GetCurrentProcess(), &after);
  EXPECT_EQ(after, before);
  CloseHandle(token);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wideFromUtf8(dir)), ec);
}

TEST(WinWorkerLaunch, TokenIsAskedForAgainUntilTheSessionHasOne) {
  const std::string dir = tempDir("token");
  int asked = 0;
  auto lateToken = [&](DWORD, HANDLE& token) -> std::string {
    if (++asked < 3) return "winlogon.exe not found in session 5";
    return ownToken(5, token);
  };
  std::string err;
  auto w = launchWorkerInSession(5, besideMe("win_child_helper.exe"), {}, dir + "\\agent.log", err, lateToken, 20,
                                 std::chrono::milliseconds(1));
  ASSERT_TRUE(w) << err;
  EXPECT_EQ(asked, 3);
  w->close();
  frameType t{};
  std::vector<uint8_t> payload;
  while (w->out().readFrame(t, payload, err) == frameReader::result::frame) {}
  w->markDone();
  w.reset();

  // No winlogon.exe in a session that does not exist, on Windows and under wine alike.
  EXPECT_FALSE(launchWorkerInSession(4242, besideMe("win_child_helper.exe"), {}, dir + "\\agent.log", err,
                                     sessionPrimaryToken, 2, std::chrono::milliseconds(1)));
  EXPECT_EQ(err, "session 4242 token: winlogon.exe not found in session 4242");

  // A token that is refused is not asked for again, and no later launch can do better.
  asked = 0;
  auto refused = [&](DWORD, HANDLE&) -> std::string {
    asked++;
    return "OpenProcess winlogon: Access is denied.";
  };
  EXPECT_FALSE(launchWorkerInSession(5, besideMe("win_child_helper.exe"), {}, dir + "\\agent.log", err, refused, 20,
                                     std::chrono::milliseconds(1)));
  EXPECT_EQ(asked, 1);
  sessionWorkerLauncher l(besideMe("win_child_helper.exe"), {}, dir + "\\agent.log", nullptr);
  EXPECT_FALSE(l.mayWorkLater(err)) << err;
  EXPECT_TRUE(l.mayWorkLater("session 4242 token: winlogon.exe not found in session 4242"));
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wideFromUtf8(dir)), ec);
}

TEST(WinWorkerLaunch, LauncherUsesTheConsoleSessionForZeroAndWaitsWhenThereIsNone) {
  const std::string dir = tempDir("console");
  std::vector<std::string> notes;
  sessionWorkerLauncher l(besideMe("win_child_helper.exe"), {"--fps", "30"}, dir + "\\agent.log",
                          [&](const std::string& s) { notes.push_back(s); });
  DWORD console = noConsoleSession;
  std::vector<DWORD> asked;
  l.activeSession = [&] { return console; };
  l.tokens = [&](DWORD s, HANDLE& token) {
    asked.push_back(s);
    return ownToken(s, token);
  };
  std::string err;
  EXPECT_FALSE(l.launch(0, err));
  EXPECT_EQ(err, "no active console session");
  EXPECT_TRUE(l.mayWorkLater(err));
  EXPECT_TRUE(asked.empty());

  console = 7;
  for (uint32_t target : {0u, noConsoleSession, 9u}) {
    SCOPED_TRACE(target);
    err.clear();
    auto w = l.launch(target, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->session(), target == 9 ? "9" : "7");
    w->close();
    frameType t{};
    std::vector<uint8_t> payload;
    while (w->out().readFrame(t, payload, err) == frameReader::result::frame) {}
    w->markDone();
  }
  EXPECT_EQ(asked, (std::vector<DWORD>{7, 7, 9}));
  EXPECT_EQ(notes, (std::vector<std::string>{"launching worker in session 7", "launching worker in session 7",
                                             "launching worker in session 9"}));
  EXPECT_FALSE(l.mayWorkLater("CreateProcessAsUser worker: access denied"));
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wideFromUtf8(dir)), ec);
}

}  // namespace
}  // namespace norvale
