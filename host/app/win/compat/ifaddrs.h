// Windows build: the machine's unicast addresses in the getifaddrs form, read with
// GetAdaptersAddresses (ifaddrs_win.cpp). Only ifa_next, ifa_name, ifa_flags (IFF_UP,
// IFF_LOOPBACK) and ifa_addr are filled.
#pragma once
#include <net/if.h>

struct ifaddrs {
  struct ifaddrs* ifa_next;
  char* ifa_name;
  unsigned int ifa_flags;
  struct sockaddr* ifa_addr;
  struct sockaddr* ifa_netmask;
  void* ifa_data;
};

int getifaddrs(struct ifaddrs** list);
void freeifaddrs(struct ifaddrs* list);
