/*
 * Reads the target options into a Target and builds the installer engine for it. read_target
 * starts from the host platform and lets each option overwrite its field, so a repeated option's
 * last value wins; then it checks operands, --dir, --base and the platform, in that order.
 * make_installer carries only the CA file into the engine's options.
 */
#include "target.hpp"

#include <fmt/format.h>

namespace kivpatch::cli {

Result<Target> read_target(std::string_view command, const ParsedArgs& parsed) {
    Target target;
    target.platform = host_platform();
    bool have_dir = false, have_base = false;
    for (const auto& [id, value] : parsed.options) {
        switch (id) {
        // An empty value counts as absent, so "--dir ''" fails below as a missing option.
        case target_dir: target.dir = value; have_dir = !value.empty(); break;
        case target_base: target.base = value; have_base = !value.empty(); break;
        case target_platform: target.platform = value; break;
        case target_ca_file: target.ca_file = value; break;
        default: break;
        }
    }
    if (!parsed.operands.empty())
        return fail_msg(fmt::format("{} takes no operand, but got '{}'", command, parsed.operands.front()));
    if (!have_dir) return fail_msg(fmt::format("{} needs --dir DIR", command));
    if (!have_base) return fail_msg(fmt::format("{} needs --base URL", command));
    // An empty --platform also lands here, because it overwrites the host default instead of being
    // skipped.
    if (target.platform.empty() || target.platform.find('/') != std::string::npos)
        return fail_msg(fmt::format("--platform must be a plain name, not '{}'", target.platform));
    return target;
}

Installer make_installer(const Target& target) {
    install::InstallerOptions options;
    options.agent.ca_file = target.ca_file;
    return Installer(target.dir, target.base, std::move(options));
}

}  // namespace kivpatch::cli
