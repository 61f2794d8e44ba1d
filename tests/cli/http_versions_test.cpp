// A fresh install from a server that speaks HTTP/1.1 alone and from one
// that offers HTTP/2 beside it: the same tree either way, every chunk
// asked for once, over the protocol the server settled on. Over HTTP/2
// every request is a stream of one connection; over HTTP/1.1 each
// connection carries one request at a time, so the chunks must ride on a
// bounded set of kept-alive connections, not one each.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/http.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_ca.hpp"
#include "kivtest/test_store.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    HttpVersions offered;
    const char* protocol;  // as nginx logs it
    std::size_t most_connections;
};

class InstallHttpVersions : public ::testing::TestWithParam<Case> {};

TEST_P(InstallHttpVersions, InstallsEveryChunkOnceOverTheServersProtocol) {
    const Case& c = GetParam();
    TempDir dir{"kiv-cli-http"};
    // 48 chunk objects of 64 KiB that zstd cannot shrink, and small files.
    std::string noise = pattern_bytes(48 * 64 * 1024, 11);
    write_file(dir / "src/bin/game", "#!/bin/sh\n");
    fs::permissions(dir / "src/bin/game", fs::perms::owner_exec, fs::perm_options::add);
    write_file(dir / "src/data/world.pak", noise);
    for (int i = 0; i < 12; ++i) write_file(dir / "src/data/notes" / std::to_string(i), pattern_bytes(3000 + i, i));
    publish(dir / "src", dir / "store", "1.0.0", {"--chunk-size", "64K"});
    NginxServer nginx({.root = dir / "store", .http = c.offered});

    const auto update = [&] {
        return kivpatch({"update", "--dir", (dir / "game").string(), "--base", nginx.base_url(), "--ca-file",
                         test_ca().ca_file.string(), "--platform", "linux", "--quiet"});
    };
    const RunResult result = update();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(dir / "game"), tree_digests(dir / "src"));

    std::map<std::string, int> chunk_requests;
    std::set<std::uint64_t> connections;
    const auto log = nginx.requests();
    for (const auto& r : log) {
        EXPECT_EQ(r.protocol, c.protocol) << r.target;
        if (!r.path.starts_with("/chunks/")) continue;
        EXPECT_EQ(r.status, 200) << r.target;
        ++chunk_requests[r.path];
        connections.insert(r.connection);
    }
    const auto manifest = load_manifest(dir / "store/linux/latest.json");
    std::set<std::string> objects;
    for (const auto& file : manifest.files)
        for (const auto& chunk : file.chunks) objects.insert(object_url_path(chunk.hash));
    EXPECT_EQ(chunk_requests.size(), objects.size());
    for (const auto& [path, n] : chunk_requests) EXPECT_EQ(n, 1) << path;
    EXPECT_LE(connections.size(), c.most_connections);

    // An update from a record asks for the delta index on a connection of
    // its own beside the manifest's; the chunks still share the bounded set.
    noise = pattern_bytes(noise.size(), 12);
    write_file(dir / "src/data/world.pak", noise);
    publish(dir / "src", dir / "store", "2.0.0", {"--chunk-size", "64K"});
    const RunResult second = update();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(tree_digests(dir / "game"), tree_digests(dir / "src"));
    const auto later = nginx.requests();
    std::set<std::uint64_t> later_connections;
    for (std::size_t i = log.size(); i < later.size(); ++i)
        if (later[i].path.starts_with("/chunks/")) later_connections.insert(later[i].connection);
    EXPECT_FALSE(later_connections.empty());
    EXPECT_LE(later_connections.size(), c.most_connections);
}

INSTANTIATE_TEST_SUITE_P(Servers, InstallHttpVersions,
                         ::testing::Values(Case{"Http11Only", HttpVersions::http1_1, "HTTP/1.1",
                                                std::size_t(kivpatch::http::max_host_connections)},
                                           Case{"Http2Offered", HttpVersions::http2_and_http1_1, "HTTP/2.0", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
