// Windows build: the C runtime's open flags, O_CLOEXEC as "not inherited", and an fcntl
// that knows no descriptor flags (it fails, so callers take their no-information path).
#pragma once
#include_next <fcntl.h>
#include <errno.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef F_GETFL
#define F_GETFL 3
#endif
#ifndef F_GETFD
#define F_GETFD 1
#endif
inline int fcntl(int, int, ...) {
  errno = EINVAL;
  return -1;
}
