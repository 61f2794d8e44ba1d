#include "commands/check.hpp"

#include <utility>

#include "installer.hpp"
#include "kivpatch/check.hpp"
#include "reporter.hpp"

namespace kiv::app {

std::expected<Check, std::string> check(const AppHandle& app, const Settings& settings) {
    auto engine = installer(app, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto checked = kivpatch::install::check(*engine, settings.platform, reporter(app));
    if (!checked) return std::unexpected(checked.error().short_form());
    return std::move(*checked);
}

}  // namespace kiv::app
