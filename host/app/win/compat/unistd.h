// Windows build: the C runtime's unistd.h plus readlink, which finds no links (so code that
// names a descriptor's file through /proc takes its no-information path).
#pragma once
#include_next <unistd.h>
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
inline ssize_t readlink(const char*, char*, size_t) {
  errno = ENOENT;
  return -1;
}
