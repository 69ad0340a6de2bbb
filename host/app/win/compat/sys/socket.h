// Windows build: the BSD socket calls come from Winsock. Sends never raise SIGPIPE there
// (MSG_NOSIGNAL is no flag), the shutdown directions have Winsock's names, and there is no
// per-call non-blocking flag: callers that pass MSG_DONTWAIT poll for readiness first.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
