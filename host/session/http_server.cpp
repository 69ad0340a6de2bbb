#include "session/http_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "app/textutil.h"
#include "session/peers.h"

namespace norvale {

struct signalServer::impl {
  peerGroup& g;
  std::string listen;
  httplib::Server svr;
  int boundPort = -1;
  std::atomic<bool> stopped{false};
  impl(peerGroup& g, std::string l) : g(g), listen(std::move(l)) {}
};

namespace {
std::string remoteOf(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos)
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}
void reply(httplib::Response& res, const httpResponse& r) {
  res.status = r.status;
  res.set_content(r.body, "application/json");
}
}  // namespace

signalServer::signalServer(peerGroup& g, std::string listen) : d_(std::make_unique<impl>(g, std::move(listen))) {
  auto& svr = d_->svr;
  // Offers wait for ICE gathering (up to 10 s), so several must be served at once.
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_keep_alive_max_count(16);
  // Address reuse only: with port sharing a second host on the same port would bind
  // silently and take half of the offers.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  peerGroup* grp = &g;
  svr.Post(offerPath, [grp](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    httpRequest r;
    r.method = "POST";
    r.remoteAddr = remoteOf(req);
    bool capped = false;
    bool ok = reader([&](const char* data, size_t len) {
      size_t room = maxOfferBytes - r.body.size();
      r.body.append(data, std::min(len, room));
      if (len > room) {
        // Bytes past the limit are not read.
        capped = true;
        return false;
      }
      return true;
    });
    r.readFailed = !ok && !capped;
    reply(res, grp->handleOffer(r));
    // The unread rest of the body must not be taken for the next request.
    if (!ok) res.set_header("Connection", "close");
  });
  auto notAllowed = [grp](const httplib::Request& req, httplib::Response& res) {
    httpRequest r;
    r.method = req.method;
    r.remoteAddr = remoteOf(req);
    reply(res, grp->handleOffer(r));
  };
  svr.Get(offerPath, notAllowed);
  svr.Put(offerPath, notAllowed);
  svr.Delete(offerPath, notAllowed);
  svr.Options(offerPath, notAllowed);
  svr.Patch(offerPath, notAllowed);
}

signalServer::~signalServer() = default;

void signalServer::route(const std::string& path, std::function<std::string()> handler) {
  auto h = [handler = std::move(handler)](const httplib::Request&, httplib::Response& res) {
    res.set_content(handler(), "text/plain; charset=utf-8");
  };
  auto& svr = d_->svr;
  svr.Get(path, h);
  svr.Post(path, h);
  svr.Put(path, h);
  svr.Delete(path, h);
  svr.Options(path, h);
  svr.Patch(path, h);
}

std::string signalServer::bind() {
  std::string host, port;
  if (!splitHostPort(d_->listen, host, port)) return "listen tcp " + d_->listen + ": address " + d_->listen + ": missing port in address";
  char* end = nullptr;
  long p = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
  if (!port.empty() && (*end != '\0' || p < 0 || p > 65535)) return "listen tcp " + d_->listen + ": unknown port";
  if (host.empty()) host = "0.0.0.0";
  errno = 0;
  int bound = p == 0 ? d_->svr.bind_to_any_port(host.c_str()) : (d_->svr.bind_to_port(host.c_str(), static_cast<int>(p)) ? static_cast<int>(p) : -1);
  if (bound < 0) {
    int e = errno;
    return "listen tcp " + d_->listen + ": bind: " + (e ? strerror(e) : "cannot listen on this address");
  }
  d_->boundPort = bound;
  return "";
}

int signalServer::port() const { return d_->boundPort; }

std::string signalServer::serve() {
  bool ok = d_->svr.listen_after_bind();
  if (d_->stopped.load()) return "";
  return ok ? "" : "server stopped unexpectedly";
}

void signalServer::shutdown(std::chrono::milliseconds deadline) {
  d_->stopped = true;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([this, done] {
    d_->svr.stop();
    done->set_value();
  }).detach();
  fut.wait_for(deadline);
}

}  // namespace norvale
