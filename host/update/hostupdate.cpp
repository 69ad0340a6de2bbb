#include "update/hostupdate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/options.h"
#include "app/textutil.h"

namespace norvale::hostupdate {

namespace {

using steadyClock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int maxJSONDepth = 64;

std::string errnoText(const char* op, const std::string& path, int e) {
  return sfmt("%s %s: %s", op, path.c_str(), std::strerror(e));
}

// ---- versions, digests, names ----

bool parsePart(std::string_view p, uint64_t& out) {
  if (p.empty() || p.size() > 19) return false;  // 19 digits always fit in 64 bits
  if (p.size() > 1 && p[0] == '0') return false;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// ---- SHA-256 ----

class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void update(const char* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  // Lower-case hex of the digest; "" when OpenSSL failed.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return "";
    return hexOf(md, len);
  }

 private:
  struct freeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, freeCtx> ctx_;
  bool ok_ = false;
};

// ---- URLs ----

struct urlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlFree>;

std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

// Parses an absolute address; "" or the parser's error.
std::string parseURL(const std::string& text, urlHandle& out) {
  out.reset(curl_url());
  if (!out) return "out of memory";
  CURLUcode rc = curl_url_set(out.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return sfmt("parse %s: %s", quoteStr(text).c_str(), curl_url_strerror(rc));
  return "";
}

// Resolves ref against base (reference resolution of RFC 3986, as libcurl's URL API does
// for a relative address set on a parsed one).
std::string resolveRef(CURLU* base, const std::string& ref, urlHandle& out) {
  out.reset(curl_url_dup(base));
  if (!out) return "out of memory";
  CURLUcode rc = curl_url_set(out.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return sfmt("parse %s: %s", quoteStr(ref).c_str(), curl_url_strerror(rc));
  return "";
}

// The last element of the address's path as written (still percent-encoded, so an
// encoded "/" or "%" never passes the file-name rule).
std::string lastPathElement(CURLU* u) {
  std::string p = urlPart(u, CURLUPART_PATH);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Scheme and file-name rules of an absolute installer address; reason or "".
std::string checkPackageURL(CURLU* u, std::string& name) {
  std::string scheme = urlPart(u, CURLUPART_SCHEME);
  std::string full = urlPart(u, CURLUPART_URL);
  if (scheme != "https" && scheme != "http") return sfmt("unsupported url %s", quoteStr(full).c_str());
  name = lastPathElement(u);
  if (!validFileName(name)) return sfmt("bad file name in %s", quoteStr(full).c_str());
  return "";
}

// ---- HTTP ----

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct getResult {
  long status = 0;         // 0: no response arrived
  bool badStatus = false;  // a response other than 200 arrived
  int64_t bytes = 0;       // body bytes handed on (at most limit + 1)
  bool overLimit = false;  // more than limit bytes arrived
  std::string sinkErr;     // the consumer's error
  std::string err;         // transfer or context error
};

struct getState {
  CURL* easy = nullptr;
  int64_t limit = 0;
  const std::function<std::string(const char*, size_t)>* onData = nullptr;
  getResult* res = nullptr;
  bool checkedStatus = false;
};

size_t onBody(char* p, size_t size, size_t nmemb, void* userdata) {
  auto* st = static_cast<getState*>(userdata);
  size_t n = size * nmemb;
  if (!st->checkedStatus) {
    st->checkedStatus = true;
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      st->res->badStatus = true;
      return 0;  // ends the transfer: the body of a refused response is never read
    }
  }
  // Hand on at most limit + 1 bytes: enough to tell that there were too many.
  int64_t room = st->limit + 1 - st->res->bytes;
  size_t take = static_cast<int64_t>(n) < room ? n : static_cast<size_t>(room);
  if (take > 0) {
    std::string e = (*st->onData)(p, take);
    if (!e.empty()) {
      st->res->sinkErr = e;
      return 0;
    }
    st->res->bytes += static_cast<int64_t>(take);
  }
  if (st->res->bytes > st->limit) {
    st->res->overLimit = true;
    return 0;
  }
  return n;
}

// One GET of url; the body goes to onData. The transfer stops at the first refused
// status, after limit + 1 body bytes, at a consumer error, and when ctx ends.
getResult httpGet(const Context& ctx, const Client& client, const std::string& url, int64_t limit,
                  const std::function<std::string(const char*, size_t)>& onData) {
  curlInitOnce();
  getResult res;
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"),
                                                             curl_slist_free_all);
  if (!easy || !multi || !headers) {
    res.err = "out of memory";
    return res;
  }
  getState st{easy.get(), limit, &onData, &res};
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string ua = updateUserAgent();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(client.maxRedirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  CURLcode done = CURLE_OK;
  bool finished = false;
  {
    // A stop request wakes the wait below at once.
    std::stop_callback wake(ctx.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (std::string c = ctx.err(); !c.empty()) {
        res.err = c;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        res.err = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      int waitMs = 1000;
      if (ctx.deadline != steadyClock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.deadline - steadyClock::now()).count();
        if (left < waitMs) waitMs = left < 0 ? 0 : static_cast<int>(left);
      }
      curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &res.status);
  if (res.status != 0 && res.status != 200) res.badStatus = true;
  if (res.err.empty() && !finished) res.err = "transfer ended without a result";
  if (res.err.empty() && done != CURLE_OK) res.err = errbuf[0] ? errbuf : curl_easy_strerror(done);
  curl_multi_remove_handle(m, e);
  return res;
}

// Fetches url into out, at most limit bytes.
std::string fetch(const Context& ctx, const Client& client, const std::string& url, int64_t limit, std::string& out) {
  out.clear();
  std::function<std::string(const char*, size_t)> sink = [&out](const char* p, size_t n) {
    out.append(p, n);
    return std::string();
  };
  getResult r = httpGet(ctx, client, url, limit, sink);
  if (r.badStatus) return sfmt("%s: HTTP %ld", url.c_str(), r.status);
  if (r.overLimit) return sfmt("%s: larger than %lld bytes", url.c_str(), static_cast<long long>(limit));
  if (!r.err.empty()) return sfmt("%s: %s", url.c_str(), r.err.c_str());
  return "";
}

// ---- manifest JSON ----

bool readInt(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Absent and null keys leave the field as it is; a value of another type is an error.
std::string decodeEntry(const std::string& key, const json& v, Entry& e) {
  std::string where = "platforms." + key;
  if (v.is_null()) return "";
  if (!v.is_object()) return where + " is not an object";
  for (auto it = v.begin(); it != v.end(); ++it) {
    const json& f = it.value();
    if (f.is_null()) continue;
    const std::string& k = it.key();
    if (k == "version" || k == "url" || k == "sha256") {
      if (!f.is_string()) return where + "." + k + " is not a string";
      (k == "version" ? e.Version : k == "url" ? e.URL : e.SHA256) = f.get<std::string>();
    } else if (k == "size") {
      if (!readInt(f, e.Size)) return where + ".size is not an integer";
    } else if (k == "notes") {
      if (!f.is_object()) return where + ".notes is not an object";
      for (auto n = f.begin(); n != f.end(); ++n) {
        if (!n.value().is_string()) return where + ".notes." + n.key() + " is not a string";
        e.Notes[n.key()] = n.value().get<std::string>();
      }
    }
  }
  return "";
}

std::string decodeManifest(std::string_view text, Manifest& m) {
  bool tooDeep = false;
  json::parser_callback_t depthLimit = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > maxJSONDepth) tooDeep = true;
    return !tooDeep;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), depthLimit, true);
  } catch (const json::exception& ex) {
    return ex.what();
  }
  if (tooDeep) return sfmt("nested deeper than %d levels", maxJSONDepth);
  if (!doc.is_object()) return "not a JSON object";
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& f = it.value();
    if (f.is_null()) continue;
    if (it.key() == "schema") {
      if (!readInt(f, m.Schema)) return "schema is not an integer";
    } else if (it.key() == "published") {
      if (!f.is_string()) return "published is not a string";
      m.Published = f.get<std::string>();
    } else if (it.key() == "platforms") {
      if (!f.is_object()) return "platforms is not an object";
      for (auto p = f.begin(); p != f.end(); ++p) {
        Entry e;
        if (std::string err = decodeEntry(p.key(), p.value(), e); !err.empty()) return err;
        m.Platforms[p.key()] = std::move(e);
      }
    }
  }
  return "";
}

bool verifyEd25519(const PublicKey& key, std::string_view msg, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md) return false;
  // Ed25519 signs the message itself: no digest, no context.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// ---- files ----

std::string makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir", cur.string(), errno);
  }
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return errnoText("mkdir", dir.string(), errno);
  if (!S_ISDIR(sb.st_mode)) return errnoText("mkdir", dir.string(), ENOTDIR);
  return "";
}

std::string writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoText("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return "";
}

}  // namespace

// ---- exported ----

std::string Context::err() const {
  if (stop.stop_requested()) return "context canceled";
  if (deadline != steadyClock::time_point::max() && steadyClock::now() >= deadline) return "context deadline exceeded";
  return "";
}

const Client& defaultClient() {
  static const Client c;
  return c;
}

bool ParseVersion(std::string_view text, std::vector<uint64_t>& parts) {
  parts.clear();
  const std::string trimmed = trimSpace(text);
  std::string_view s = trimmed;
  std::vector<uint64_t> out;
  for (;;) {
    size_t dot = s.find('.');
    uint64_t v = 0;
    if (!parsePart(s.substr(0, dot), v)) return false;
    out.push_back(v);
    if (out.size() > 4) return false;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (out.size() < 2) return false;
  parts = std::move(out);
  return true;
}

bool IsNewer(std::string_view candidate, std::string_view current) {
  std::vector<uint64_t> a, b;
  if (!ParseVersion(candidate, a) || !ParseVersion(current, b)) return false;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// ^[A-Za-z0-9][A-Za-z0-9._-]*$, checked by hand: std::regex recurses per character and a
// long name from a manifest must not exhaust the stack.
bool validFileName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string Entry::Validate() const {
  std::vector<uint64_t> v;
  if (!ParseVersion(Version, v)) return sfmt("bad version %s", quoteStr(Version).c_str());
  if (!isHexDigest(SHA256)) return sfmt("bad sha256 %s", quoteStr(SHA256).c_str());
  if (Size < 1 || Size > maxInstallerBytes) return sfmt("bad size %lld", static_cast<long long>(Size));
  if (URL.empty()) return "missing url";
  return "";
}

std::string Release::Validate() const {
  if (std::string err = Entry::Validate(); !err.empty()) return err;
  if (SHA256 != lowerASCII(SHA256)) return sfmt("bad sha256 %s", quoteStr(SHA256).c_str());
  urlHandle u;
  if (std::string err = parseURL(PackageURL, u); !err.empty()) return "bad url: " + err;
  std::string name;
  return checkPackageURL(u.get(), name);
}

std::string Verify(std::string_view manifest, std::string_view signature, const std::vector<PublicKey>& keys,
                   Manifest& out) {
  std::string sig;
  if (!decodeStdBase64(trimSpace(signature), sig) || sig.size() != 64) return "malformed manifest signature";
  bool trusted = false;
  for (const auto& k : keys) {
    if (verifyEd25519(k, manifest, sig)) {
      trusted = true;
      break;
    }
  }
  if (!trusted) return "manifest signature is not from a trusted key";
  Manifest m;
  if (std::string err = decodeManifest(manifest, m); !err.empty()) return "manifest: " + err;
  if (m.Schema != 1) return sfmt("manifest schema %lld not supported", static_cast<long long>(m.Schema));
  out = std::move(m);
  return "";
}

std::string Resolve(const std::string& manifestURL, const Manifest& m, const std::string& platform,
                    std::optional<Release>& out) {
  out.reset();
  auto it = m.Platforms.find(platform);
  if (it == m.Platforms.end()) return "";
  const Entry& e = it->second;
  const char* key = platform.c_str();
  if (std::string err = e.Validate(); !err.empty()) return sfmt("manifest entry %s: %s", key, err.c_str());
  urlHandle base, ref;
  if (std::string err = parseURL(manifestURL, base); !err.empty()) return err;
  if (std::string err = resolveRef(base.get(), e.URL, ref); !err.empty())
    return sfmt("manifest entry %s: bad url: %s", key, err.c_str());
  std::string name;
  if (std::string err = checkPackageURL(ref.get(), name); !err.empty())
    return sfmt("manifest entry %s: %s", key, err.c_str());
  out = Release{e, urlPart(ref.get(), CURLUPART_URL)};
  out->SHA256 = lowerASCII(e.SHA256);
  return "";
}

std::string Check(const Context& ctx, const Client& client, const std::string& manifestURL,
                  std::optional<Release>& out) {
  out.reset();
  std::string manifest, signature;
  if (std::string err = fetch(ctx, client, manifestURL, maxManifestBytes, manifest); !err.empty()) return err;
  if (std::string err = fetch(ctx, client, manifestURL + ".sig", maxSignatureBytes, signature); !err.empty())
    return err;
  Manifest m;
  if (std::string err = Verify(manifest, signature, TrustedKeys(), m); !err.empty()) return err;
  return Resolve(manifestURL, m, platformKey, out);
}

bool fileMatches(const std::string& path, int64_t size, const std::string& sha256hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat sb {};
  bool ok = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == size;
  if (ok) {
    sha256 h;
    char buf[65536];
    int64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      h.update(buf, static_cast<size_t>(n));
      total += n;
    }
    ok = ok && total == size && h.hex() == sha256hex;
  }
  ::close(fd);
  return ok;
}

std::string Download(const Context& ctx, const Client& client, const Release& r, const std::string& dir,
                     std::string& path) {
  path.clear();
  // A release that did not come through Resolve must still not name a file outside dir.
  if (std::string err = r.Validate(); !err.empty()) return "bad release: " + err;
  urlHandle u;
  parseURL(r.PackageURL, u);
  const std::filesystem::path target = std::filesystem::path(dir) / lastPathElement(u.get());
  if (fileMatches(target.string(), r.Size, r.SHA256)) {
    path = target.string();
    return "";
  }
  if (std::string err = makeDirs(dir); !err.empty()) return err;

  std::string tmp = (std::filesystem::path(dir) / ".download-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errnoText("create", tmp, errno);
  bool keep = false;
  struct cleanup {
    int& fd;
    const std::string& tmp;
    bool& keep;
    ~cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(tmp.c_str());
    }
  } guard{fd, tmp, keep};

  sha256 h;
  std::function<std::string(const char*, size_t)> sink = [&](const char* p, size_t n) {
    h.update(p, n);
    return writeAll(fd, p, n, tmp);
  };
  getResult g = httpGet(ctx, client, r.PackageURL, r.Size, sink);
  if (g.badStatus) return sfmt("%s: HTTP %ld", r.PackageURL.c_str(), g.status);
  if (g.status == 0 && g.sinkErr.empty() && !g.err.empty()) return sfmt("%s: %s", r.PackageURL.c_str(), g.err.c_str());
  if (!g.sinkErr.empty()) return "download: " + g.sinkErr;
  if (!g.overLimit && !g.err.empty()) return "download: " + g.err;
  if (g.bytes != r.Size)
    return sfmt("download: got %lld bytes, manifest says %lld", static_cast<long long>(g.bytes),
                static_cast<long long>(r.Size));
  std::string digest = h.hex();
  if (digest != r.SHA256) return sfmt("download: sha256 %s does not match the manifest", digest.c_str());

  // On disk before it gets its final name, so a crash never leaves a short file there.
  if (::fsync(fd) != 0) return errnoText("sync", tmp, errno);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return errnoText("close", tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errnoText("rename", tmp, errno);
  keep = true;
  path = target.string();
  return "";
}

}  // namespace norvale::hostupdate
