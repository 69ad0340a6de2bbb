// An Xvfb of the test's own on a free display number, ended when the object goes (and, as
// the child dies with its parent, also when the test process dies), plus shell helpers.
#pragma once
#include <string>
#include <sys/types.h>

namespace norvale::testing {

class xvfb {
 public:
  // Picks a free display number itself; number >= 0 asks for that one.
  explicit xvfb(const std::string& geometry = "1280x800x24", int number = -1);
  ~xvfb();
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;
  bool ok() const { return number_ >= 0; }
  int number() const { return number_; }
  pid_t pid() const { return pid_; }
  std::string display() const { return ":" + std::to_string(number_); }
  void stop();

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

// Runs a shell command with DISPLAY set; returns its exit code, output in *out.
int runOn(const std::string& display, const std::string& command, std::string* out = nullptr);

}  // namespace norvale::testing
