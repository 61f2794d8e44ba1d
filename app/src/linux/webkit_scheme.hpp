#pragma once

// The application's own origin: the embedded assets served from memory
// under a custom URI scheme.

#include <webkit2/webkit2.h>

#include "context.hpp"

namespace kiv::shell {

// Registers `context.scheme` on `web_context` as a secure, CORS-enabled
// scheme that answers every request from the embedded assets. `context`
// must outlive the web context.
void register_app_scheme(WebKitWebContext* web_context, const app::AppContext& context);

}  // namespace kiv::shell
