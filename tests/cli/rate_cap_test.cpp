#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Bytes zstd cannot shrink, so what travels is what the cap meters.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// The cap holds for the update as a whole: six connections at once share
// one budget. Measured where it matters, at the server, as the kernel took
// each piece of each body.
TEST(UpdateRateCap, HoldsAllConnectionsTogetherToTheCap) {
    TempDir dir("kiv-cli-rate");
    write_file(dir / "src/bin/game", "#!/bin/sh\n");
    fs::permissions(dir / "src/bin/game", fs::perms::owner_exec, fs::perm_options::add);
    write_file(dir / "src/data/north.pak", noise(3 << 20, 1));
    write_file(dir / "src/data/south.pak", noise(3 << 20, 2));
    publish(dir / "src", dir / "store", "1.0.0", {"--chunk-size", "64K"});
    FaultServer server(dir / "store");

    // 6 MiB at 1.5 MiB/s: about four seconds.
    constexpr double cap = 1.5 * 1024 * 1024;
    const RunResult result = kivpatch({"update", "--dir", (dir / "game").string(), "--base", server.base_url(),
                                       "--ca-file", server.ca_file().string(), "--platform", "linux",
                                       "--limit-rate", "1536K", "--quiet"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(dir / "game"), tree_digests(dir / "src"));

    const SendRate sent = send_rate(server.sent());
    EXPECT_GE(sent.bytes, 6u << 20);
    EXPECT_NEAR(sent.average, cap, cap * 0.1) << fmt::format("{:.0f} B/s on average", sent.average);
    EXPECT_LE(sent.busiest_second, cap * 1.5) << fmt::format("{:.0f} B in the busiest second", sent.busiest_second);
}

}  // namespace
}  // namespace kiv::testing
