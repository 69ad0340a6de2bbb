// The update library against manifests signed with the tests' own key (the test build of
// the library trusts it) and a real HTTP server on 127.0.0.1 inside this process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/options.h"
#include "update/hostupdate.h"
#include "update/keys.h"
#include "update_signing.h"

using namespace norvale;
using namespace norvale::hostupdate;
namespace fs = std::filesystem;
using json = nlohmann::json;
using norvale::testing::base64;
using norvale::testing::freshSigner;
using norvale::testing::sha256Hex;
using norvale::testing::signB64;
using norvale::testing::signRaw;
using norvale::testing::trustedSigner;

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* goodSHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string manifestWith(const std::string& platform, const json& entry) {
  return json{{"schema", 1}, {"published", "2026-12-01"}, {"platforms", {{platform, entry}}}}.dump();
}

json entryJSON(const std::string& url, const std::string& sha = goodSHA, int64_t size = 1000,
               const std::string& version = "1.0.83") {
  return json{{"version", version}, {"url", url}, {"sha256", sha}, {"size", size}};
}

// An HTTP server on 127.0.0.1 with the routes `routes` installs, for the life of the object.
class testServer {
 public:
  explicit testServer(const std::function<void(httplib::Server&)>& routes) {
    routes(svr_);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() only reaches a server whose accept loop runs.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~testServer() {
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// A fresh empty directory, removed with everything in it at the end.
struct tempDir {
  tempDir() {
    std::string t = (fs::temp_directory_path() / "hostupdate-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tempDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path path;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- versions ----

TEST(Version, Parse) {
  using v = std::vector<uint64_t>;
  struct {
    const char* in;
    bool ok;
    v want;
  } cases[] = {
      {"1.0.82", true, {1, 0, 82}},
      {"2.0", true, {2, 0}},
      {" 1.2.3.4\n", true, {1, 2, 3, 4}},
      {"0.0", true, {0, 0}},
      {"9999999999999999999.1", true, {9999999999999999999ull, 1}},
      {"1", false, {}},
      {"1.0.82.7.1", false, {}},
      {"1.02", false, {}},
      {"v1.2", false, {}},
      {"1.2-beta", false, {}},
      {"1..2", false, {}},
      {"1.2.", false, {}},
      {".1.2", false, {}},
      {"+1.2", false, {}},
      {"1. 2", false, {}},
      {"99999999999999999999.1", false, {}},
      {"", false, {}},
      {"dev", false, {}},
  };
  for (const auto& c : cases) {
    v got{7};
    EXPECT_EQ(ParseVersion(c.in, got), c.ok) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(Version, IsNewer) {
  struct {
    const char* candidate;
    const char* current;
    bool want;
  } cases[] = {
      {"1.0.83", "1.0.82", true}, {"1.0.82", "1.0.9", true}, {"1.0.9", "1.0.82", false},  {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},    {"1.2.0.1", "1.2", true},  {"1.0.82", "1.0.82", false}, {"2.0", "1.99.99.99", true},
      {"1.0.82", "dev", false},   {"dev", "1.0.82", false},  {"1.0.83", "1.0.82 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer(c.candidate, c.current), c.want) << c.candidate << " vs " << c.current;
}

// ---- keys and Base64 ----

TEST(Keys, Base64Decoding) {
  struct {
    const char* in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},      {"Zg==", true, "f"},   {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg=", false, ""},  {"Z===", false, ""},   {"Zg", false, ""},    {"Zm=v", false, ""},
      {"Zm 9", false, ""}, {"Zm9v\n", false, ""}, {"Zm-_", false, ""},  {"====", false, ""},
  };
  for (const auto& c : cases) {
    std::string got = "x";
    EXPECT_EQ(decodeStdBase64(c.in, got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(Keys, OnlyThirtyTwoBytesAreAKey) {
  PublicKey k{};
  EXPECT_TRUE(parseKey("GTPWGMUR8U5FtYe9QwwFNigXGg42ginTFjUFM5hUsV8=", k));
  EXPECT_FALSE(parseKey(base64(std::string(31, 'a')), k));
  EXPECT_FALSE(parseKey(base64(std::string(33, 'a')), k));
  EXPECT_FALSE(parseKey("not a key", k));
  ASSERT_EQ(TrustedKeys().size(), 1u);
}

TEST(KeysDeathTest, BadTrustedKeyStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the HTTP tests leave threads of libcurl and the server
  EXPECT_EXIT(loadTrustedKeys({base64(std::string(32, 'k')), "c2hvcnQ="}), ::testing::ExitedWithCode(2),
              "hostupdate: bad trusted key c2hvcnQ=");
}

// ---- Verify ----

TEST(Verify, Signatures) {
  const std::string good = manifestWith(platformKey, entryJSON("setup.exe"));
  std::string tampered = good;
  tampered[tampered.find("1.0.83") + 4] = '4';
  const std::string unknownSig = base64(signRaw(good, freshSigner().get()));
  const std::string goodSig = signB64(good);
  struct {
    const char* name;
    std::string manifest;
    std::string sig;
    std::string wantErr;
  } cases[] = {
      {"signed", good, goodSig, ""},
      {"trailing line feed", good, goodSig + "\n", ""},
      {"white space around", good, " \t" + goodSig + "\r\n ", ""},
      {"unknown key", good, unknownSig, "manifest signature is not from a trusted key"},
      {"one byte changed", tampered, goodSig, "manifest signature is not from a trusted key"},
      {"signature of other bytes", good + " ", goodSig, "manifest signature is not from a trusted key"},
      {"not Base64", good, "%%%%" + goodSig.substr(4), "malformed manifest signature"},
      {"63 bytes", good, base64(signRaw(good, trustedSigner().get()).substr(0, 63)), "malformed manifest signature"},
      {"65 bytes", good, base64(signRaw(good, trustedSigner().get()) + "x"), "malformed manifest signature"},
      {"empty", good, "", "malformed manifest signature"},
      {"line feed inside", good, goodSig.substr(0, 40) + "\n" + goodSig.substr(40), "malformed manifest signature"},
  };
  for (const auto& c : cases) {
    Manifest m;
    EXPECT_EQ(Verify(c.manifest, c.sig, TrustedKeys(), m), c.wantErr) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_EQ(m.Schema, 1) << c.name;
      EXPECT_EQ(m.Platforms.at(platformKey).Version, "1.0.83") << c.name;
    }
  }
}

TEST(Verify, ContentIsReadOnlyAfterTheSignature) {
  struct {
    const char* name;
    std::string manifest;
    std::string wantPrefix;
  } cases[] = {
      {"not JSON", "{\"schema\":1,", "manifest: "},
      {"trailing garbage", "{\"schema\":1} x", "manifest: "},
      {"array", "[1]", "manifest: not a JSON object"},
      {"schema 2", R"({"schema":2,"platforms":{}})", "manifest schema 2 not supported"},
      {"no schema", R"({"platforms":{}})", "manifest schema 0 not supported"},
      {"schema as text", R"({"schema":"1"})", "manifest: schema is not an integer"},
      {"schema 1.0", R"({"schema":1.0})", "manifest: schema is not an integer"},
      {"size as text", R"({"schema":1,"platforms":{"x":{"size":"9"}}})",
       "manifest: platforms.x.size is not an integer"},
      {"note not text", R"({"schema":1,"platforms":{"x":{"notes":{"en":1}}}})",
       "manifest: platforms.x.notes.en is not a string"},
      {"nested too deep", R"({"schema":1,"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
       "manifest: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Manifest m;
    std::string err = Verify(c.manifest, signB64(c.manifest), TrustedKeys(), m);
    EXPECT_EQ(err.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << err;
    // The same bytes unsigned never get as far as the JSON.
    EXPECT_EQ(Verify(c.manifest, base64(signRaw(c.manifest, freshSigner().get())), TrustedKeys(), m),
              "manifest signature is not from a trusted key")
        << c.name;
  }
}

TEST(Verify, UnknownKeysAndNotesPassThrough) {
  std::string text = R"({"schema":1,"future":{"a":[1,2]},"platforms":{")" + std::string(platformKey) +
                     R"(":{"version":"1.0.83","url":"a.exe","sha256":")" + goodSHA +
                     R"(","size":5,"extra":true,"notes":{"en":"Faster <video>","de":"Schneller"}}}})";
  Manifest m;
  ASSERT_EQ(Verify(text, signB64(text), TrustedKeys(), m), "");
  std::map<std::string, std::string> want{{"en", "Faster <video>"}, {"de", "Schneller"}};
  EXPECT_EQ(m.Platforms.at(platformKey).Notes, want);
}

// ---- Resolve ----

TEST(Resolve, EntryRules) {
  const std::string base = "https://updates.example/host/update.json";
  const std::string k = platformKey;
  struct {
    const char* name;
    json entry;
    std::string wantErr;
    std::string wantURL;
  } cases[] = {
      {"bare file name", entryJSON("setup-1.0.83.exe"), "", "https://updates.example/host/setup-1.0.83.exe"},
      {"relative path", entryJSON("../dl/setup.exe"), "", "https://updates.example/dl/setup.exe"},
      {"absolute path", entryJSON("/files/setup.exe?sig=1"), "", "https://updates.example/files/setup.exe?sig=1"},
      {"other host over http", entryJSON("http://mirror.example/a/setup_2.exe"), "",
       "http://mirror.example/a/setup_2.exe"},
      {"upper-case sha256", entryJSON("setup.exe", upper(goodSHA)), "", "https://updates.example/host/setup.exe"},
      {"ftp", entryJSON("ftp://updates.example/setup.exe"),
       "manifest entry " + k + ": unsupported url \"ftp://updates.example/setup.exe\"", ""},
      {"leading dot", entryJSON(".setup.exe"),
       "manifest entry " + k + ": bad file name in \"https://updates.example/host/.setup.exe\"", ""},
      {"empty file name", entryJSON("dl/"),
       "manifest entry " + k + ": bad file name in \"https://updates.example/host/dl/\"", ""},
      {"encoded slash", entryJSON("a%2Fb.exe"),
       "manifest entry " + k + ": bad file name in \"https://updates.example/host/a%2Fb.exe\"", ""},
      {"space in name", entryJSON("set%20up.exe"),
       "manifest entry " + k + ": bad file name in \"https://updates.example/host/set%20up.exe\"", ""},
      {"bad version", entryJSON("setup.exe", goodSHA, 1000, "1.02"), "manifest entry " + k + ": bad version \"1.02\"",
       ""},
      {"short sha256", entryJSON("setup.exe", std::string(goodSHA).substr(1)),
       "manifest entry " + k + ": bad sha256 \"" + std::string(goodSHA).substr(1) + "\"", ""},
      {"sha256 not hex", entryJSON("setup.exe", "g" + std::string(goodSHA).substr(1)),
       "manifest entry " + k + ": bad sha256 \"g" + std::string(goodSHA).substr(1) + "\"", ""},
      {"size 0", entryJSON("setup.exe", goodSHA, 0), "manifest entry " + k + ": bad size 0", ""},
      {"size over 1 GiB", entryJSON("setup.exe", goodSHA, 1073741825), "manifest entry " + k + ": bad size 1073741825",
       ""},
      {"size 1 GiB", entryJSON("setup.exe", goodSHA, 1073741824), "", "https://updates.example/host/setup.exe"},
      {"no url", entryJSON(""), "manifest entry " + k + ": missing url", ""},
      {"version checked first", entryJSON("", "x", 0, "x"), "manifest entry " + k + ": bad version \"x\"", ""},
  };
  for (const auto& c : cases) {
    std::string text = manifestWith(k, c.entry);
    Manifest m;
    ASSERT_EQ(Verify(text, signB64(text), TrustedKeys(), m), "") << c.name;
    std::optional<Release> r;
    EXPECT_EQ(Resolve(base, m, k, r), c.wantErr) << c.name;
    if (!c.wantErr.empty()) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->PackageURL, c.wantURL) << c.name;
    EXPECT_EQ(r->SHA256, goodSHA) << c.name;
    EXPECT_EQ(r->URL, c.entry["url"].get<std::string>()) << c.name;
    EXPECT_EQ(r->Validate(), "") << c.name;
  }
}

TEST(Resolve, FileNameRule) {
  struct {
    std::string name;
    bool want;
  } cases[] = {
      {"NorvaleSetup-1.0.83.exe", true},
      {"a", true},
      {"9_x.run", true},
      {std::string(100000, 'a'), true},
      {"", false},
      {".a", false},
      {"-a", false},
      {"_a", false},
      {"..", false},
      {"a b", false},
      {"a%20b", false},
      {"a/b", false},
      {"setup+x.exe", false},
      {"\xc3\xa9.exe", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validFileName(c.name), c.want) << c.name.substr(0, 40);
}

TEST(Resolve, OtherPlatformOnlyIsNoRelease) {
  std::string text = manifestWith("windows-amd64", entryJSON("setup.exe"));
  Manifest m;
  ASSERT_EQ(Verify(text, signB64(text), TrustedKeys(), m), "");
  std::optional<Release> r = Release{};
  EXPECT_EQ(Resolve("https://updates.example/host/update.json", m, platformKey, r), "");
  EXPECT_FALSE(r);
}

TEST(Resolve, ManifestAddressErrorIsReturnedAsItIs) {
  std::string text = manifestWith(platformKey, entryJSON("setup.exe"));
  Manifest m;
  ASSERT_EQ(Verify(text, signB64(text), TrustedKeys(), m), "");
  std::optional<Release> r;
  std::string err = Resolve("update.json", m, platformKey, r);
  EXPECT_EQ(err.rfind("parse \"update.json\": ", 0), 0u) << err;
  EXPECT_FALSE(r);
}

// ---- Check over HTTP ----

namespace {
struct seenRequest {
  std::string path, userAgent, cacheControl;
};

// Serves /host/update.json and its .sig with the given statuses and bodies, and records
// every request.
struct manifestServer {
  manifestServer(int manifestStatus, std::string manifest, int sigStatus, std::string sig)
      : server([&, manifestStatus, manifest, sigStatus, sig](httplib::Server& s) {
          auto serve = [this](int status, std::string body) {
            return [this, status, body](const httplib::Request& req, httplib::Response& res) {
              {
                std::lock_guard<std::mutex> lk(mu);
                seen.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Cache-Control")});
              }
              res.status = status;
              res.set_content(body, "application/octet-stream");
            };
          };
          s.Get("/host/update.json", serve(manifestStatus, manifest));
          s.Get("/host/update.json.sig", serve(sigStatus, sig));
        }) {}
  std::mutex mu;
  std::vector<seenRequest> seen;
  testServer server;
};
}  // namespace

TEST(Check, OverHTTP) {
  const std::string good = manifestWith(platformKey, entryJSON("setup-1.0.83.exe"));
  // Exactly 1 MiB, signed: the limit is inclusive.
  std::string full = manifestWith(platformKey, entryJSON("setup-1.0.83.exe"));
  full.insert(full.size() - 1, std::string(1048576 - full.size(), ' '));
  const std::string over = full.substr(0, full.size() - 1) + "  }";
  const std::string other = manifestWith("windows-amd64", entryJSON("setup-1.0.83.exe"));
  struct {
    const char* name;
    int manifestStatus;
    std::string manifest;
    int sigStatus;
    std::string sig;
    std::string wantErr;  // "@" stands for the manifest's address
    bool wantRelease;
  } cases[] = {
      {"release", 200, good, 200, signB64(good) + "\n", "", true},
      {"exactly 1 MiB", 200, full, 200, signB64(full), "", true},
      {"over 1 MiB", 200, over, 200, signB64(over), "@: larger than 1048576 bytes", false},
      {"manifest 404", 404, good, 200, signB64(good), "@: HTTP 404", false},
      {"manifest 204", 204, "", 200, signB64(good), "@: HTTP 204", false},
      {"signature 500", 200, good, 500, signB64(good), "@.sig: HTTP 500", false},
      {"signature over 1024 bytes", 200, good, 200, signB64(good) + std::string(1000, ' '),
       "@.sig: larger than 1024 bytes", false},
      {"unsigned", 200, good, 200, base64(signRaw(good, freshSigner().get())),
       "manifest signature is not from a trusted key", false},
      {"other platform only", 200, other, 200, signB64(other), "", false},
  };
  for (const auto& c : cases) {
    manifestServer srv(c.manifestStatus, c.manifest, c.sigStatus, c.sig);
    const std::string url = srv.server.url("/host/update.json");
    std::string want = c.wantErr;
    if (!want.empty() && want[0] == '@') want = url + want.substr(1);
    std::optional<Release> r;
    EXPECT_EQ(Check(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), url, r), want) << c.name;
    EXPECT_EQ(r.has_value(), c.wantRelease) << c.name;
    if (r) {
      EXPECT_EQ(r->PackageURL, srv.server.url("/host/setup-1.0.83.exe")) << c.name;
    }
  }
}

TEST(Check, RequestHeaders) {
  const std::string good = manifestWith(platformKey, entryJSON("setup.exe"));
  manifestServer srv(200, good, 200, signB64(good));
  const std::string before = updateUserAgent();
  setUpdateUserAgent("norvale-host/9.8.7 (" + std::string(platformKey) + ")");
  std::optional<Release> r;
  EXPECT_EQ(
      Check(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), srv.server.url("/host/update.json"), r),
      "");
  setUpdateUserAgent(before);
  std::lock_guard<std::mutex> lk(srv.mu);
  ASSERT_EQ(srv.seen.size(), 2u);
  for (const auto& s : srv.seen) {
    EXPECT_EQ(s.userAgent, "norvale-host/9.8.7 (" + std::string(platformKey) + ")") << s.path;
    EXPECT_EQ(s.cacheControl, "no-cache") << s.path;
  }
  EXPECT_EQ(srv.seen[0].path, "/host/update.json");
  EXPECT_EQ(srv.seen[1].path, "/host/update.json.sig");
}

TEST(Check, UnreachableServer) {
  int port;
  {
    testServer gone([](httplib::Server&) {});
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/host/update.json";
  std::optional<Release> r;
  std::string err = Check(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), url, r);
  EXPECT_EQ(err.rfind(url + ": ", 0), 0u) << err;
  EXPECT_FALSE(r);
}

// ---- Download ----

namespace {
const std::string installer = [] {
  std::string s;
  for (int i = 0; i < 300000; i++) s += static_cast<char>('a' + i % 26);
  return s;
}();

Release releaseFor(const std::string& url, const std::string& content = installer) {
  return Release{{"1.0.83", "setup.exe", sha256Hex(content), static_cast<int64_t>(content.size()), {}}, url};
}

// Serves /dl/setup.exe with a fixed body and counts the requests.
struct installerServer {
  explicit installerServer(std::string body, int status = 200)
      : server([this, body, status](httplib::Server& s) {
          s.Get("/dl/setup.exe", [this, body, status](const httplib::Request&, httplib::Response& res) {
            requests++;
            res.status = status;
            res.set_content(body, "application/octet-stream");
          });
        }) {}
  std::atomic<int> requests{0};
  testServer server;
};
}  // namespace

TEST(Download, CompleteAndReused) {
  installerServer srv(installer);
  tempDir dir;
  const fs::path sub = dir.path / "updates" / "a";
  const Release r = releaseFor(srv.server.url("/dl/setup.exe"));
  std::string path;
  ASSERT_EQ(Download(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), r, sub.string(), path), "");
  EXPECT_EQ(path, (sub / "setup.exe").string());
  EXPECT_EQ(readFile(path), installer);
  EXPECT_TRUE(fileMatches(path, r.Size, r.SHA256));
  EXPECT_EQ(srv.requests.load(), 1);

  std::string again;
  ASSERT_EQ(Download(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), r, sub.string(), again), "");
  EXPECT_EQ(again, path);
  EXPECT_EQ(srv.requests.load(), 1);  // the complete file was reused
}

TEST(Download, IncompleteEarlierFileIsReplaced) {
  installerServer srv(installer);
  tempDir dir;
  std::ofstream(dir.path / "setup.exe", std::ios::binary) << installer.substr(0, 1000);
  const Release r = releaseFor(srv.server.url("/dl/setup.exe"));
  std::string path;
  ASSERT_EQ(Download(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), r, dir.path.string(), path), "");
  EXPECT_EQ(readFile(path), installer);
  EXPECT_EQ(srv.requests.load(), 1);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"setup.exe"});
}

TEST(Download, RejectedInstallersLeaveNothing) {
  const std::string sizeText = std::to_string(installer.size());
  const std::string altered = "X" + installer.substr(1);
  struct {
    const char* name;
    std::string served;
    int status;
    std::string wantErr;  // "@" stands for the installer's address
  } cases[] = {
      {"10 bytes more", installer + "0123456789", 200,
       "download: got " + std::to_string(installer.size() + 1) + " bytes, manifest says " + sizeText},
      {"shorter", installer.substr(10), 200,
       "download: got " + std::to_string(installer.size() - 10) + " bytes, manifest says " + sizeText},
      {"altered", altered, 200, "download: sha256 " + sha256Hex(altered) + " does not match the manifest"},
      {"not found", "gone", 404, "@: HTTP 404"},
  };
  for (const auto& c : cases) {
    installerServer srv(c.served, c.status);
    tempDir dir;
    const Release r = releaseFor(srv.server.url("/dl/setup.exe"));
    std::string want = c.wantErr;
    if (want[0] == '@') want = r.PackageURL + want.substr(1);
    std::string path = "unchanged";
    EXPECT_EQ(Download(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), r, dir.path.string(), path),
              want)
        << c.name;
    EXPECT_EQ(path, "") << c.name;
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << c.name;
  }
}

TEST(Download, ReleaseThatNamesNoSafeFileIsRefused) {
  installerServer srv(installer);
  tempDir dir;
  const std::string base = srv.server.url("/dl/");
  struct {
    const char* name;
    Release r;
  } cases[] = {
      {"dot-dot", releaseFor(base + "..")},
      {"hidden", releaseFor(base + ".download-x")},
      {"ftp", releaseFor("ftp://127.0.0.1/dl/setup.exe")},
      {"upper-case digest",
       [&] {
         Release r = releaseFor(base + "setup.exe");
         r.SHA256 = upper(r.SHA256);
         return r;
       }()},
      {"size 0",
       [&] {
         Release r = releaseFor(base + "setup.exe");
         r.Size = 0;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    std::string path;
    std::string err =
        Download(Context::withTimeout(std::chrono::seconds(30)), defaultClient(), c.r, dir.path.string(), path);
    EXPECT_EQ(err.rfind("bad release: ", 0), 0u) << c.name << ": " << err;
  }
  EXPECT_EQ(srv.requests.load(), 0);
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// A server that sends half the installer and then waits until the test ends: the download
// ends with the caller's cancel or deadline, and nothing is left behind.
TEST(Download, StalledServerEndsWithTheContext) {
  struct {
    const char* name;
    bool cancel;
    std::string wantSuffix;
  } cases[] = {
      {"cancel", true, "context canceled"},
      {"deadline", false, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool halfSent = false, release = false;
    auto server = std::make_unique<testServer>([&](httplib::Server& s) {
      s.Get("/dl/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(installer.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(installer.data(), installer.size() / 2);
                                     std::lock_guard<std::mutex> lk(mu);
                                     halfSent = true;
                                     cv.notify_all();
                                     return true;
                                   }
                                   std::unique_lock<std::mutex> lk(mu);
                                   cv.wait(lk, [&] { return release; });
                                   return false;
                                 });
      });
    });
    tempDir dir;
    const Release r = releaseFor(server->url("/dl/setup.exe"));
    std::stop_source stop;
    Context ctx = c.cancel ? Context{stop.get_token()} : Context::withTimeout(std::chrono::milliseconds(300));
    auto result = std::async(std::launch::async, [&] {
      std::string path;
      return Download(ctx, defaultClient(), r, dir.path.string(), path);
    });
    if (c.cancel) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return halfSent; });
      lk.unlock();
      stop.request_stop();
    }
    std::string err = result.get();
    EXPECT_TRUE(err.size() >= c.wantSuffix.size() && err.ends_with(c.wantSuffix)) << c.name << ": " << err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << c.name;
    {
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
    server.reset();
  }
}

TEST(FileMatches, Table) {
  tempDir dir;
  std::ofstream(dir.path / "f", std::ios::binary) << "hello";
  const std::string h = sha256Hex("hello");
  struct {
    const char* name;
    fs::path path;
    int64_t size;
    std::string sha;
    bool want;
  } cases[] = {
      {"match", dir.path / "f", 5, h, true},
      {"size differs", dir.path / "f", 6, h, false},
      {"digest differs", dir.path / "f", 5, sha256Hex("hellp"), false},
      {"upper-case digest", dir.path / "f", 5, upper(h), false},
      {"missing", dir.path / "g", 5, h, false},
      {"directory", dir.path, 5, h, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileMatches(c.path.string(), c.size, c.sha), c.want) << c.name;
}
