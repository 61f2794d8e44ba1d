#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/request_log.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// What nginx sent, from its log: each response's bytes spread evenly over
// its time, in 10 ms pieces, which blurs the pace by one response at most.
std::vector<SentPiece> spread(const std::vector<LoggedRequest>& log) {
    std::vector<SentPiece> pieces;
    for (const auto& r : log) {
        if (r.bytes == 0) continue;
        const auto n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(r.seconds / 0.01)));
        const double start = r.ended - r.seconds;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t bytes = r.bytes * (k + 1) / n - r.bytes * k / n;
            pieces.push_back({.at = start + r.seconds * static_cast<double>(k + 1) / static_cast<double>(n), .bytes = bytes});
        }
    }
    std::ranges::sort(pieces, {}, &SentPiece::at);
    return pieces;
}

enum class Server { fault_http1_1, nginx_http2 };

struct CapCase {
    const char* name;
    Server server;
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << c.name; }

class UpdateRateCap : public ::testing::TestWithParam<CapCase> {};

// The cap holds for the update as a whole: every request in flight, on
// every connection or stream, shares one budget. Measured where it
// matters, at the server: over HTTP/1.1 as the kernel took each piece of
// each body; over HTTP/2, where a paused stream still has its window at
// the server, from nginx's log of each response.
TEST_P(UpdateRateCap, HoldsAllRequestsTogetherToTheCap) {
    TempDir dir("kiv-cli-rate");
    write_file(dir / "src/bin/game", "#!/bin/sh\n");
    fs::permissions(dir / "src/bin/game", fs::perms::owner_exec, fs::perm_options::add);
    // Bytes zstd cannot shrink, so what travels is what the cap meters.
    write_file(dir / "src/data/north.pak", pattern_bytes(3 << 20, 1));
    write_file(dir / "src/data/south.pak", pattern_bytes(3 << 20, 2));
    publish(dir / "src", dir / "store", "1.0.0", {"--chunk-size", "64K"});
    std::optional<FaultServer> fault;
    std::optional<NginxServer> nginx;
    if (GetParam().server == Server::fault_http1_1) {
        fault.emplace(dir / "store");
    } else {
        nginx.emplace(NginxOptions{.root = dir / "store", .http = HttpVersions::http2_and_http1_1});
    }
    const std::string base = fault ? fault->base_url() : nginx->base_url();
    const std::string ca = fault ? fault->ca_file().string() : nginx->ca_file().string();

    // 6 MiB at 1.5 MiB/s: about four seconds.
    constexpr double cap = 1.5 * 1024 * 1024;
    const RunResult result = kivpatch({"update", "--dir", (dir / "game").string(), "--base", base, "--ca-file", ca,
                                       "--platform", "linux", "--limit-rate", "1536K", "--quiet"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(dir / "game"), tree_digests(dir / "src"));

    const SendRate sent = send_rate(fault ? fault->sent() : spread(nginx->requests()));
    EXPECT_GE(sent.bytes, 6u << 20);
    EXPECT_LE(sent.average, cap * 1.1) << fmt::format("{:.0f} B/s on average", sent.average);
#if !defined(__SANITIZE_THREAD__)
    // Keeping up with the cap is a matter of pace, which a ThreadSanitizer
    // build on a busy machine need not have; staying under it is not.
    EXPECT_GE(sent.average, cap * 0.9) << fmt::format("{:.0f} B/s on average", sent.average);
#endif
    EXPECT_LE(sent.busiest_second, cap * 1.5) << fmt::format("{:.0f} B in the busiest second", sent.busiest_second);
}

INSTANTIATE_TEST_SUITE_P(Servers, UpdateRateCap,
                         ::testing::Values(CapCase{"FaultServerHttp11", Server::fault_http1_1},
                                           CapCase{"NginxHttp2", Server::nginx_http2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
