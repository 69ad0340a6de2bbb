// The browser viewer page, compiled into the program (host/session/web).
#pragma once
#include <vector>

#include "session/http_server.h"

namespace norvale {

// The page loads its script and style from this host only, opens no other connection than
// to this host, and cannot be framed.
inline constexpr const char* webClientPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// "/" (the page), "/viewer.js" and "/viewer.css".
const std::vector<staticFile>& webClientFiles();

}  // namespace norvale
