#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/error.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/minisign.hpp"
#include "options.hpp"

namespace kivpatch::cli {

// What the options of a check or update name: the install directory, the
// content server and platform it is installed from, and an extra CA.
struct InstallArgs {
    std::filesystem::path dir;
    // The content server, then its mirrors in order of preference.
    std::vector<std::string> bases;
    std::string platform;
    std::optional<std::filesystem::path> ca_file;
    // The key the release's signature must be made with (--pubkey).
    std::optional<minisign::PublicKey> content_key;
    // Bytes per second for all requests together (--limit-rate); 0: no cap.
    std::uint64_t max_rate = 0;
};

// Option ids that `read_install_args` takes; commands number theirs after these.
enum InstallOption { install_dir = 1000, install_base, install_platform, install_ca_file, install_pubkey, install_limit_rate };
inline constexpr OptionSpec install_specs[] = {
    {"dir", true, install_dir},
    {"base", true, install_base},
    {"platform", true, install_platform},
    {"ca-file", true, install_ca_file},
    {"pubkey", true, install_pubkey},
    {"limit-rate", true, install_limit_rate},
};

// The install arguments from parsed options; other ids are left to the caller.
// Fails with "{command} needs --dir DIR" / "--base URL", on a --base
// without an http:// or https:// scheme (suggesting https://), or when
// operands are given, or when the --pubkey file cannot be read as a
// minisign public key ("reading {path}" over the reason; a secret key is
// named as such), or with "--limit-rate: '{text}' is not a transfer rate: …".
Result<InstallArgs> read_install_args(std::string_view command, const ParsedArgs& parsed);

// The engine for `args`; `stop`, when requested, stops its transfers.
Installer make_installer(const InstallArgs& args, std::stop_token stop = {});

// The help lines of the install options.
inline constexpr std::string_view install_help = R"(  --dir DIR            the install directory
  --base URL           the content server's base URL (https://host); given
                       again, a mirror to fall back on, in order of preference
  --platform P         the platform whose release to install (default: {})
  --ca-file PATH       also trust the CA certificates in PATH
  --pubkey FILE        accept only a release signed with this minisign
                       public key (latest.json.minisig beside latest.json)
  --limit-rate RATE    receive at most RATE bytes per second over all
                       connections together; K, M, G: powers of 1024 (500K, 8M)
)";

}  // namespace kivpatch::cli
