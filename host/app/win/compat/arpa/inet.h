// Windows build: inet_pton and inet_ntop come from Winsock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
