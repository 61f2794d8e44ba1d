#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/install.hpp"
#include "options.hpp"

namespace kivpatch::cli {

// The install directory and content server a check or update works on.
struct Target {
    std::filesystem::path dir;
    std::string base;
    std::string platform;
    std::optional<std::filesystem::path> ca_file;
};

// Option ids that `read_target` takes; commands number theirs after these.
enum TargetOption { target_dir = 1000, target_base, target_platform, target_ca_file };
inline constexpr OptionSpec target_specs[] = {
    {"dir", true, target_dir},
    {"base", true, target_base},
    {"platform", true, target_platform},
    {"ca-file", true, target_ca_file},
};

// The target from parsed options; other ids are left to the caller.
// Fails with "{command} needs --dir DIR" / "--base URL", or when operands
// are given.
Result<Target> read_target(std::string_view command, const ParsedArgs& parsed);

// The engine for `target`.
Installer make_installer(const Target& target);

// The help lines of the target options.
inline constexpr std::string_view target_help = R"(  --dir DIR            the install directory
  --base URL           the content server's base URL (https://host)
  --platform P         the platform whose release to install (default: {})
  --ca-file PATH       also trust the CA certificates in PATH
)";

}  // namespace kivpatch::cli
