// What the Windows process layer adds to app/process.h: the command line it builds, and the
// number under which a child sees a handle it inherited.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norvale {

// The arguments as one command line that the C runtime's parser (and CommandLineToArgvW)
// splits back into the same arguments: each one quoted when it is empty or holds a space,
// tab or quote, with backslashes doubled only before a quote.
std::wstring windowsCommandLine(const std::vector<std::string>& argv);

// A child inherits a handle under the same value: spawnOptions::extraFd's descriptor reaches
// the child as this number (for the child's command line), not as descriptor 3.
uint64_t inheritedHandleValue(int fd);

// The descriptor of a handle a parent passed by number (its value on the command line);
// -1 when it is no usable handle. The descriptor owns the handle.
int adoptInheritedHandle(uint64_t value);

// The start-up attribute that passes exactly these (inheritable) handles to a child and no
// other, for STARTUPINFOEXW::lpAttributeList with EXTENDED_STARTUPINFO_PRESENT. It keeps the
// list it points to, so it must live until the process is created.
class handleListAttribute {
 public:
  explicit handleListAttribute(std::vector<HANDLE> handles);
  ~handleListAttribute();
  handleListAttribute(const handleListAttribute&) = delete;
  handleListAttribute& operator=(const handleListAttribute&) = delete;

  // nullptr when it could not be made; error() then says why.
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return ok_ ? raw() : nullptr; }
  const std::string& error() const { return err_; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST raw() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buf_;
  bool initialized_ = false, ok_ = false;
  std::string err_;
};

}  // namespace norvale
