// Test doubles for the desktop units: a log capture, a recording input sink, fake pointer,
// clipboard, probe and display bounds.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"
#include "desktop/announcers.h"
#include "desktop/clipboard.h"
#include "desktop/display_map.h"
#include "desktop/input.h"
#include "log_capture.h"

namespace norvale::testing {

// Records every batch; can be made to block until released.
class recordingSink : public inputSink {
 public:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<inputBatch> batches;
    bool blocked = false;
    int ticks = 0;
    size_t accept = SIZE_MAX;  // records accepted per batch
  };
  explicit recordingSink(std::shared_ptr<state> s) : s_(std::move(s)) {}
  void tick() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->ticks++;
  }
  size_t send(const inputBatch& b, std::string& err) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->blocked; });
    s_->batches.push_back(b);
    s_->cv.notify_all();
    if (b.size() > s_->accept) {
      err = "refused";
      return s_->accept;
    }
    return b.size();
  }

 private:
  std::shared_ptr<state> s_;
};

class fakeBounds : public displayBounds {
 public:
  bool virtualScreen(screenRect& r) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!virtValid) return false;
    r = virt;
    return true;
  }
  std::vector<mon> monitors() override {
    std::lock_guard<std::mutex> lk(mu);
    calls++;
    return mons;
  }
  std::mutex mu;
  bool virtValid = true;
  screenRect virt;
  std::vector<mon> mons;
  int calls = 0;
};

class fakePointer : public pointerSource {
 public:
  bool cursorPosition(double& px, double& py) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!ok) return false;
    px = x;
    py = y;
    return true;
  }
  std::string cursorShape() override {
    std::lock_guard<std::mutex> lk(mu);
    return shape;
  }
  void set(double nx, double ny, std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    x = nx;
    y = ny;
    shape = std::move(s);
  }
  std::mutex mu;
  bool ok = true;
  double x = 0.5, y = 0.25;
  std::string shape = "arrow";
};

class fakeClipboard : public clipboardAccess {
 public:
  bool readClipboard(std::string& t) override {
    std::lock_guard<std::mutex> lk(mu);
    reads++;
    t = text;
    return readOK;
  }
  bool writeClipboard(const std::string& t) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!writeOK) return false;
    text = t;
    return true;
  }
  std::mutex mu;
  std::string text;
  bool readOK = true, writeOK = true;
  int reads = 0;
};

class fakeProbe : public displayProbe {
 public:
  bool listDisplays(const std::string& program, std::string& out, std::string& err) override {
    std::lock_guard<std::mutex> lk(mu);
    calls++;
    lastProgram = program;
    out = output;
    err = error;
    return error.empty();
  }
  std::mutex mu;
  std::string output, error, lastProgram;
  int calls = 0;
};

// Collects delivered messages.
class outlet {
 public:
  bool deliver(const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    msgs_.push_back({kind, text});
    return ok;
  }
  std::vector<std::pair<std::string, std::string>> msgs() {
    std::lock_guard<std::mutex> lk(mu_);
    return msgs_;
  }
  std::vector<std::string> of(const std::string& kind) {
    std::vector<std::string> out;
    for (auto& [k, t] : msgs())
      if (k == kind) out.push_back(t);
    return out;
  }
  bool ok = true;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> msgs_;
};

}  // namespace norvale::testing
