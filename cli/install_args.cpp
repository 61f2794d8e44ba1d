#include "install_args.hpp"

#include <fmt/format.h>

namespace kivpatch::cli {

Result<InstallArgs> read_install_args(std::string_view command, const ParsedArgs& parsed) {
    InstallArgs args;
    args.platform = host_platform();
    bool have_dir = false, have_base = false;
    for (const auto& [id, value] : parsed.options) {
        switch (id) {
        case install_dir: args.dir = value; have_dir = !value.empty(); break;
        case install_base: args.base = value; have_base = !value.empty(); break;
        case install_platform: args.platform = value; break;
        case install_ca_file: args.ca_file = value; break;
        default: break;
        }
    }
    if (!parsed.operands.empty())
        return fail_msg(fmt::format("{} takes no operand, but got '{}'", command, parsed.operands.front()));
    if (!have_dir) return fail_msg(fmt::format("{} needs --dir DIR", command));
    if (!have_base) return fail_msg(fmt::format("{} needs --base URL", command));
    if (args.platform.empty() || args.platform.find('/') != std::string::npos)
        return fail_msg(fmt::format("--platform must be a plain name, not '{}'", args.platform));
    return args;
}

Installer make_installer(const InstallArgs& args) {
    install::InstallerOptions options;
    options.agent.ca_file = args.ca_file;
    options.agent.user_agent = fmt::format("kivpatch/{}", KIV_VERSION);
    return Installer(args.dir, args.base, std::move(options));
}

}  // namespace kivpatch::cli
