// getifaddrs for the Windows build: every unicast address of every adapter, from
// GetAdaptersAddresses. One allocation per entry (entry, name and address together), freed
// by freeifaddrs.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <ifaddrs.h>

#include <cstdlib>
#include <cstring>
#include <vector>

int getifaddrs(struct ifaddrs** list) {
  *list = nullptr;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) {
    errno = EIO;
    return -1;
  }
  struct ifaddrs** tail = list;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      size_t saLen = static_cast<size_t>(u->Address.iSockaddrLength);
      if (!sa || saLen == 0) continue;
      size_t nameLen = a->AdapterName ? std::strlen(a->AdapterName) : 0;
      auto* e = static_cast<struct ifaddrs*>(std::calloc(1, sizeof(struct ifaddrs) + saLen + nameLen + 1));
      if (!e) {
        freeifaddrs(*list);
        *list = nullptr;
        errno = ENOMEM;
        return -1;
      }
      auto* addr = reinterpret_cast<unsigned char*>(e + 1);
      std::memcpy(addr, sa, saLen);
      e->ifa_addr = reinterpret_cast<sockaddr*>(addr);
      e->ifa_name = reinterpret_cast<char*>(addr + saLen);
      if (nameLen) std::memcpy(e->ifa_name, a->AdapterName, nameLen);
      if (a->OperStatus == IfOperStatusUp) e->ifa_flags |= IFF_UP;
      if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) e->ifa_flags |= IFF_LOOPBACK;
      *tail = e;
      tail = &e->ifa_next;
    }
  }
  return 0;
}

void freeifaddrs(struct ifaddrs* list) {
  while (list) {
    struct ifaddrs* next = list->ifa_next;
    std::free(list);
    list = next;
  }
}
