/*
 * Shared helpers for the command-line tests. `publish` runs the built program's publish for
 * platform linux with launch path bin/game, and `load_manifest` reads a manifest; both report
 * failure with a non-fatal EXPECT.
 */
#include "cli_test_support.hpp"

#include <gtest/gtest.h>

namespace kiv::testing {

RunResult publish(const std::filesystem::path& src, const std::filesystem::path& store, const std::string& version,
                  std::vector<std::string> extra) {
    std::vector<std::string> args{"publish", src.string(), "--store", store.string(), "--version", version,
                                  "--platform", "linux", "--launch", "bin/game"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult result = kivpatch(std::move(args));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result;
}

kivpatch::Manifest load_manifest(const std::filesystem::path& path) {
    auto manifest = kivpatch::Manifest::load(path);
    EXPECT_TRUE(manifest) << manifest.error().chain_form();
    // A manifest that fails to load becomes an empty Manifest, so the calling test can carry on
    // past the recorded failure.
    return manifest ? *manifest : kivpatch::Manifest{};
}

}  // namespace kiv::testing
