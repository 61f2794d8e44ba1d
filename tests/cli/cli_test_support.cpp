#include "cli_test_support.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "kivpatch/kivpatch.hpp"
#include "kivtest/files.hpp"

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
    return manifest ? *manifest : kivpatch::Manifest{};
}

std::vector<std::string> tree_digests(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const auto relative = it->path().lexically_relative(dir).generic_string();
        if (relative == ".kiv") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out.push_back(relative + "\t" + kivpatch::hash_hex(read_file(it->path())));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kiv::testing
