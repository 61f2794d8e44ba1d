/*
 * Writes a progress Step as compact JSON by hand, quoting the phase and printing its counters as
 * bare numbers, and emits it as the page's progress event.
 */
#include "records.hpp"

#include <iterator>

#include <fmt/format.h>

#include "kivpatch/json.hpp"

namespace kiv::app {

std::string to_json(const Step& step) {
    std::string out = R"({"phase":)";
    kivpatch::append_json_string(out, step.phase);
    fmt::format_to(std::back_inserter(out), R"(,"done":{},"total":{}}})", step.done, step.total);
    return out;
}

void send_progress(const AppHandle& app, const Step& step) { (void)app.emit("progress", to_json(step)); }

}  // namespace kiv::app
