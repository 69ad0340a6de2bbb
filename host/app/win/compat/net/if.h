// Windows build: interface flags as getifaddrs reports them (see ifaddrs.h).
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef IFF_UP
#define IFF_UP 0x1
#endif
#ifndef IFF_LOOPBACK
#define IFF_LOOPBACK 0x8
#endif
