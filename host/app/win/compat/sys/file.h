// Windows build: flock over LockFileEx on the descriptor's file handle (whole-file, exclusive
// or shared, blocking unless LOCK_NB).
#pragma once
#include <errno.h>
#include <io.h>
#include <windows.h>
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
inline int flock(int fd, int op) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED ov = {};
  BOOL ok;
  if (op & LOCK_UN) {
    ok = UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  } else {
    DWORD flags = (op & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (op & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    ok = LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov);
  }
  if (!ok) {
    errno = (op & LOCK_NB) ? EWOULDBLOCK : EIO;
    return -1;
  }
  return 0;
}
