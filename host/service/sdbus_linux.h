// Small helpers over sd-bus shared by the systemd and logind clients.
#pragma once
#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace norvale {

// A system-bus connection whose calls give up after a few seconds.
struct sdBusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using sdBusPtr = std::unique_ptr<sd_bus, sdBusDeleter>;

// An sd-bus error and a message, freed when they go out of scope.
struct busError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~busError() { sd_bus_error_free(&e); }
};
struct busMessage {
  sd_bus_message* m = nullptr;
  ~busMessage() { sd_bus_message_unref(m); }
};

// nullptr and err when the bus cannot be reached.
sdBusPtr openSystemBus(std::string& err);
// "name: message" of an sd-bus error, or the errno text of r.
std::string busErrorText(const sd_bus_error* e, int r);

}  // namespace norvale
