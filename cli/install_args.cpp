/*
 * Reads the options that a check or update shares into an InstallArgs and turns those arguments
 * into an Installer. read_install_args goes through the parsed options in the order they were
 * given and checks each one as it arrives: a --base must carry a scheme, and a --pubkey file is
 * read and parsed at once. It then checks that no operands were given and that --dir and --base
 * were set. make_installer relies on that: it treats the first base as the server and the
 * remaining bases as mirrors.
 */
#include "install_args.hpp"

#include <fmt/format.h>

#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {

namespace {

// A secret key file is recognised by "secret key" in its first line, which gives a clearer message
// than the parser's error.
Result<minisign::PublicKey> read_public_key(const std::filesystem::path& path) {
    auto text = util::read_whole_file(path);
    if (!text) return fail(std::move(text).error().context(fmt::format("reading {}", path.string())));
    // The secret key's first line says what it is; the public one is
    // minisign's .pub file made beside it.
    if (const auto first = text->substr(0, text->find('\n')); first.find("secret key") != std::string::npos)
        return fail_msg(fmt::format("{} is a minisign secret key; --pubkey takes the public key (the .pub file "
                                    "minisign made beside it)",
                                    path.string()));
    // Any other parse failure is wrapped in "reading {path}", as a failed read is.
    auto key = minisign::parse_public_key_text(*text);
    if (!key) return fail(std::move(key).error().context(fmt::format("reading {}", path.string())));
    return *key;
}

// A base without a scheme would be taken as a host name by some clients
// and refused with a puzzling error by others: name the likely fix.
Status check_base(std::string_view base) {
    if (base.empty() || base.starts_with("https://") || base.starts_with("http://")) return {};
    if (base.find("://") != std::string_view::npos)
        return fail_msg(fmt::format("--base must be an https:// or http:// URL, not '{}'", base));
    return fail_msg(fmt::format("--base must be an https:// or http:// URL, not '{}' (did you mean https://{}?)",
                                base, base));
}

}  // namespace

Result<InstallArgs> read_install_args(std::string_view command, const ParsedArgs& parsed) {
    InstallArgs args;
    args.platform = host_platform();
    // These flags record whether --dir and --base were given a value, because the fields alone
    // cannot tell. An empty --dir clears have_dir again.
    bool have_dir = false, have_base = false;
    for (const auto& [id, value] : parsed.options) {
        switch (id) {
        case install_dir: args.dir = value; have_dir = !value.empty(); break;
        case install_base: {
            if (value.empty()) break;
            if (auto url = check_base(value); !url) return fail(std::move(url.error()));
            // Each non-empty --base is appended in the order given. The first one becomes the
            // server and the rest become mirrors.
            args.bases.push_back(value);
            have_base = true;
            break;
        }
        // When --platform is repeated, the last value wins. It defaults to the host's platform and
        // is checked after the loop.
        case install_platform: args.platform = value; break;
        case install_ca_file: args.ca_file = value; break;
        case install_pubkey: {
            // The key file is read while options are still being parsed, so a bad --pubkey fails
            // before the --dir and --base checks.
            auto key = read_public_key(value);
            if (!key) return fail(std::move(key).error());
            args.content_key = *key;
            break;
        }
        case install_limit_rate: {
            auto rate = http::parse_rate(value);
            if (!rate) return fail(std::move(rate).error().context("--limit-rate"));
            args.max_rate = *rate;
            break;
        }
        default: break;
        }
    }
    // Operand, --dir and --base errors come only after every option has passed its own checks.
    if (auto none = no_operands(command, parsed); !none) return fail(std::move(none.error()));
    if (!have_dir) return fail_msg(fmt::format("{} needs --dir DIR", command));
    if (!have_base) return fail_msg(fmt::format("{} needs --base URL", command));
    // The platform must be non-empty and contain no '/'.
    if (args.platform.empty() || args.platform.find('/') != std::string::npos)
        return fail_msg(fmt::format("--platform must be a plain name, not '{}'", args.platform));
    return args;
}

Installer make_installer(const InstallArgs& args, std::stop_token stop) {
    install::InstallerOptions options;
    options.stop = std::move(stop);
    options.agent.ca_file = args.ca_file;
    options.content_key = args.content_key;
    options.agent.user_agent = fmt::format("kivpatch/{}", KIV_VERSION);
    options.agent.max_rate = args.max_rate;
    // Everything after the first base goes to the mirrors, and bases.front() becomes the server.
    // The read_install_args check that a --base was given keeps front() valid.
    options.mirrors.assign(args.bases.begin() + 1, args.bases.end());
    return Installer(args.dir, args.bases.front(), std::move(options));
}

}  // namespace kivpatch::cli
