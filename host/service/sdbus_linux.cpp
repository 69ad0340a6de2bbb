#include "service/sdbus_linux.h"

#include <cstring>

#include "app/textutil.h"

namespace norvale {

sdBusPtr openSystemBus(std::string& err) {
  sd_bus* b = nullptr;
  int r = sd_bus_open_system(&b);
  if (r < 0) {
    err = std::string("system bus: ") + strerror(-r);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(b, 4 * 1000 * 1000);
  return sdBusPtr(b);
}

std::string busErrorText(const sd_bus_error* e, int r) {
  // Some services end their messages with a line feed; a log line must not.
  if (e && sd_bus_error_is_set(e)) return trimSpace(e->message ? e->message : e->name);
  return strerror(r < 0 ? -r : r);
}

}  // namespace norvale
