// Windows build: poll over WSAPoll (sockets only; winsock2.h has pollfd and the POLL* flags).
#pragma once
#include <winsock2.h>
inline int poll(pollfd* fds, unsigned long n, int timeoutMs) { return WSAPoll(fds, n, timeoutMs); }
