#pragma once

// The two records that cross to the page, in their compact JSON form.

#include <cstdint>
#include <string>

#include "kivpatch/check.hpp"
#include "shell.hpp"

namespace kiv::app {

// The result of `check`, the engine's own record; its JSON writer is
// the engine's too, so the kivpatch command prints the same bytes.
using kivpatch::install::Check;
using kivpatch::install::to_json;

// The payload of a `progress` event.
struct Step {
    std::string phase;  // "checking", "downloading", "verifying" or "launcher"
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    friend bool operator==(const Step&, const Step&) = default;
};

// Compact JSON, every key present and in field order. Cannot fail.
std::string to_json(const Step& step);

// Emits `step` as the event `progress`. A failure to emit is ignored: the
// work that reports goes on either way.
void send_progress(const AppHandle& app, const Step& step);

}  // namespace kiv::app
