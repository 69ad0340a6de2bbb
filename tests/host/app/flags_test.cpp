#include <gtest/gtest.h>

#include <functional>

#include "app/flags.h"
#include "app/log.h"
#include "app/options.h"

using namespace norvale;

TEST(Flags, DirectDefaults) {
  options o;
  flagSet fs("deskhost");
  registerDirectFlags(fs, o);
  ASSERT_EQ(fs.parse({}), "");
  EXPECT_EQ(o.listen, ":8771");
  EXPECT_EQ(o.capture, "ffmpeg");
  EXPECT_EQ(o.maxClients, 4);
  EXPECT_EQ(o.token, "");
  EXPECT_EQ(o.bitrate, "16M");
  EXPECT_DOUBLE_EQ(o.paceFactor, 3.0);
  EXPECT_EQ(o.turnPort, 3478);
  EXPECT_TRUE(o.inject && o.clipboard && o.pace && o.ltr && o.announceEncoder);
  EXPECT_FALSE(o.captureAudio || o.logInput);
  // The viewer page and HTTPS are asked for.
  EXPECT_FALSE(o.webClient);
  EXPECT_EQ(o.tlsCert, "");
  EXPECT_EQ(o.tlsKey, "");
}

TEST(Flags, ViewerAndTlsAreDirectFlagsOnly) {
  options o;
  flagSet direct("deskhost");
  registerDirectFlags(direct, o);
  ASSERT_EQ(direct.parse({"-web-client", "-tls-cert", "c.pem", "-tls-key", "k.pem"}), "");
  EXPECT_TRUE(o.webClient);
  EXPECT_EQ(o.tlsCert, "c.pem");
  EXPECT_EQ(o.tlsKey, "k.pem");
  for (const char* flag : {"-web-client", "-tls-cert=c.pem"}) {
    options b;
    flagSet broker("deskhost broker");
    registerBrokerFlags(broker, b);
    EXPECT_EQ(broker.parse({flag}).rfind("flag provided but not defined: ", 0), 0u) << flag;
  }
}

TEST(Flags, SyntaxTable) {
  struct {
    std::vector<std::string> args;
    std::string err;
    std::function<void(const options&, const flagSet&)> check;
  } cases[] = {
      {{"-fps", "60"}, "", [](auto& o, auto&) { EXPECT_EQ(o.fps, 60); }},
      {{"--fps=24"}, "", [](auto& o, auto&) { EXPECT_EQ(o.fps, 24); }},
      {{"-fps=0x10"}, "", [](auto& o, auto&) { EXPECT_EQ(o.fps, 16); }},
      {{"--inject=false", "-pace"},
       "",
       [](auto& o, auto&) {
         EXPECT_FALSE(o.inject);
         EXPECT_TRUE(o.pace);
       }},
      {{"-inject", "false"},
       "",
       [](auto& o, auto& fs) {
         EXPECT_TRUE(o.inject);  // a boolean takes no separate value: parsing stops at "false"
         EXPECT_EQ(fs.rest(), std::vector<std::string>{"false"});
       }},
      {{"-token="},
       "",
       [](auto& o, auto& fs) {
         EXPECT_EQ(o.token, "");
         EXPECT_TRUE(fs.wasSet("token"));
       }},
      {{"-listen", "127.0.0.1:1", "worker", "-fps", "5"},
       "",
       [](auto& o, auto& fs) {
         EXPECT_EQ(o.listen, "127.0.0.1:1");
         EXPECT_EQ(o.fps, 30);
         EXPECT_EQ(fs.rest().size(), 3u);
       }},
      {{"--", "-fps", "5"},
       "",
       [](auto& o, auto& fs) {
         EXPECT_EQ(o.fps, 30);
         EXPECT_EQ(fs.rest().size(), 2u);
       }},
      {{"-pace-factor", "1.5"}, "", [](auto& o, auto&) { EXPECT_DOUBLE_EQ(o.paceFactor, 1.5); }},
      {{"-cc", "GCC"}, "", [](auto& o, auto&) { EXPECT_EQ(o.ccFlag, "GCC"); }},
      {{"-bogus"}, "flag provided but not defined: -bogus", nullptr},
      {{"-fps"}, "flag needs an argument: -fps", nullptr},
      {{"-fps", "ten"}, "invalid value \"ten\" for flag -fps: parse error", nullptr},
      {{"-fps=99999999999"}, "invalid value \"99999999999\" for flag -fps: value out of range", nullptr},
      {{"-inject=maybe"}, "invalid boolean value \"maybe\" for -inject: parse error", nullptr},
      {{"---fps=1"}, "bad flag syntax: ---fps=1", nullptr},
      {{"-=x"}, "bad flag syntax: -=x", nullptr},
      {{"-h"}, "help", nullptr},
      {{"--help"}, "help", nullptr},
  };
  for (auto& c : cases) {
    options o;
    flagSet fs("deskhost");
    registerDirectFlags(fs, o);
    std::string err = fs.parse(c.args);
    EXPECT_EQ(err, c.err) << c.args[0];
    if (c.check && err.empty()) c.check(o, fs);
  }
}

TEST(Flags, UsageListsEveryFlagWithDefault) {
  options o;
  flagSet fs("deskhost");
  registerDirectFlags(fs, o);
  std::string u = fs.usage();
  EXPECT_EQ(u.rfind("Usage of deskhost:\n", 0), 0u);
  EXPECT_NE(u.find("  -fps int\n    \tcapture frame rate (default 30)\n"), std::string::npos);
  EXPECT_NE(u.find("  -listen string\n    \tHTTP signaling listen address (bind to the tailnet IP to restrict access) "
                   "(default \":8771\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -log-input\n    \tlog every received input event (very verbose)\n"), std::string::npos);
  EXPECT_NE(u.find("  -inject\n    \tinject received input events into the local desktop (X11: the XTEST extension) "
                   "(default true)\n"),
            std::string::npos);
  // The help speaks of this platform only.
  for (const char* other : {"Windows", ".exe", "macOS", "ScreenCaptureKit", "SendInput"})
    EXPECT_EQ(u.find(other), std::string::npos) << other;
  EXPECT_NE(u.find("  -pace-factor float\n"), std::string::npos);
  EXPECT_NE(u.find("  -token string\n    \tshared token required from clients (empty = no auth, test only)\n"),
            std::string::npos);
  for (const char* f :
       {"announce-encoder", "audio-cmd", "bitrate", "capture", "capture-audio", "capture-cmd", "cc", "clipboard",
        "ffmpeg", "ffmpeg-input", "max-clients", "max-width", "pace", "pace-max", "turn-port", "update-url", "ltr"})
    EXPECT_NE(u.find(std::string("  -") + f), std::string::npos) << f;
}

TEST(Flags, BrokerAndWorkerSets) {
  options b;
  flagSet bfs("broker");
  registerBrokerFlags(bfs, b);
  EXPECT_EQ(b.capture, "exec");
  EXPECT_EQ(bfs.parse({"-capture-audio"}), "flag provided but not defined: -capture-audio");
  std::string bu = bfs.usage();
  EXPECT_NE(bu.find("  -listen string\n    \tHTTP signaling listen address (default"), std::string::npos);
  EXPECT_NE(bu.find("\tpace outgoing video RTP packets (default true)"), std::string::npos);

  options w;
  workerExtra extra;
  flagSet wfs("worker");
  registerWorkerFlags(wfs, w, extra);
  ASSERT_EQ(wfs.parse({"-audio-out-handle", "1234", "-listen", "x"}), "");
  EXPECT_EQ(extra.audioOutHandle, 1234u);
  for (const char* f : {"-cc=gcc", "-turn-port=1", "-max-clients=2", "-update-url=x", "-capture-audio"})
    EXPECT_NE(wfs.parse({f}), "") << f;
  std::string wu = wfs.usage();
  EXPECT_NE(wu.find("  -token string\n    \t(ignored by worker)\n"), std::string::npos);
  EXPECT_NE(wu.find("\tLTR loss recovery in the encoder (default true)"), std::string::npos);
}

TEST(Flags, LogLevelInEveryHostMode) {
  logLevel saved = currentLogLevel();
  using reg = std::function<void(flagSet&, options&)>;
  workerExtra extra;
  struct {
    const char* mode;
    reg add;
  } modes[] = {
      {"deskhost", [](flagSet& fs, options& o) { registerDirectFlags(fs, o); }},
      {"broker", [](flagSet& fs, options& o) { registerBrokerFlags(fs, o); }},
      {"worker", [&](flagSet& fs, options& o) { registerWorkerFlags(fs, o, extra); }},
  };
  for (auto& m : modes) {
    SCOPED_TRACE(m.mode);
    options o;
    flagSet fs(m.mode);
    m.add(fs, o);
    EXPECT_NE(fs.usage().find("  -log-level string\n    \tlog detail: \"error\", \"warn\", \"info\" or \"debug\" "
                              "(diagnostics) (default \"info\")\n"),
              std::string::npos);
    // Registering leaves the process's level alone; reading the flag sets it.
    setLogLevel(logLevel::info);
    ASSERT_EQ(fs.parse({}), "");
    EXPECT_EQ(o.logLevel, "info");
    EXPECT_EQ(currentLogLevel(), logLevel::info);
    ASSERT_EQ(fs.parse({"--log-level=debug"}), "");
    EXPECT_EQ(o.logLevel, "debug");
    EXPECT_EQ(currentLogLevel(), logLevel::debug);
    ASSERT_EQ(fs.parse({"-log-level", "error"}), "");
    EXPECT_EQ(currentLogLevel(), logLevel::error);
    EXPECT_EQ(fs.parse({"--log-level=loud"}),
              "invalid value \"loud\" for flag -log-level: want error, warn, info or debug");
    EXPECT_EQ(currentLogLevel(), logLevel::error);
  }
  setLogLevel(saved);
}

TEST(Flags, ServiceSetupKeepsPersistedDefaults) {
  setupOptions cur;
  cur.token = "persisted";
  cur.fps = 60;
  cur.audio = false;
  cur.logLevel = "warn";
  setupOptions out;
  bool fw = false;
  ASSERT_EQ(parseSetupFlags({"-bitrate", "24M", "--firewall=false"}, cur, out, fw), "");
  EXPECT_EQ(out.logLevel, "warn");
  EXPECT_EQ(out.token, "persisted");
  EXPECT_EQ(out.fps, 60);
  EXPECT_EQ(out.bitrate, "24M");
  EXPECT_FALSE(out.audio);
  EXPECT_FALSE(fw);
  EXPECT_EQ(parseSetupFlags({"-nope"}, cur, out, fw), "flag provided but not defined: -nope");
  ASSERT_EQ(parseSetupFlags({"--log-level", "debug"}, cur, out, fw), "");
  EXPECT_EQ(out.logLevel, "debug");
  EXPECT_NE(parseSetupFlags({"--log-level", "loud"}, cur, out, fw), "");
}

TEST(Identity, UserAgentCarriesThePlatform) {
  EXPECT_EQ(updateUserAgent(), "norvale-host");
  EXPECT_EQ(hostUserAgent(), std::string("norvale-host/1.0.82 (") + platformKey + ")");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(hostUserAgent(), "norvale-host/1.0.82 (linux-amd64)");
#endif
}
