// Windows build: sockaddr_in, sockaddr_in6 and IN6_IS_ADDR_V4MAPPED come from Winsock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
