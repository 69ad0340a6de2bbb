// Windows build: the C runtime's unistd.h plus readlink, which finds no links (so code that
// names a descriptor's file through /proc takes its no-information path), and pipe2 over the
// runtime's binary pipes (O_CLOEXEC: not inherited).
#pragma once
#include_next <unistd.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <sys/types.h>
inline int pipe2(int fds[2], int flags) {
  return _pipe(fds, 65536, _O_BINARY | ((flags & O_CLOEXEC) ? _O_NOINHERIT : 0));
}
inline ssize_t readlink(const char*, char*, size_t) {
  errno = ENOENT;
  return -1;
}
