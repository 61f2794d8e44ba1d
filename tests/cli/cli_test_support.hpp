#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kivpatch/manifest.hpp"
#include "kivtest/child_process.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {

// Runs the built kivpatch with `args`.
inline RunResult kivpatch(std::vector<std::string> args) {
    args.insert(args.begin(), KIVPATCH_BIN);
    return run(std::move(args));
}

// Publishes `src` into `store` as version `version` of platform "linux",
// with `extra` options; the test fails on a non-zero exit.
RunResult publish(const std::filesystem::path& src, const std::filesystem::path& store, const std::string& version,
                  std::vector<std::string> extra = {});

// The manifest at `path`; the test fails when it does not load.
kivpatch::Manifest load_manifest(const std::filesystem::path& path);

}  // namespace kiv::testing
