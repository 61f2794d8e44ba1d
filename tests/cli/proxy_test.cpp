// https_proxy, no_proxy and a proxy that refuses, through a real tinyproxy:
// the command leaves the environment's proxy settings to libcurl.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/tinyproxy_server.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Publishes one 200000-byte executable as 1.0.0 into store; the update tests install it into game.
struct Scene {
    TempDir dir{"kiv-cli-proxy"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path game = dir / "game";

    Scene() {
        write_file(src / "bin/game", pattern_bytes(200000, 3));
        fs::permissions(src / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
        publish(src, store, "1.0.0", {"--chunk-size", "64K"});
    }

    // The update with only `env` for proxy settings, whatever the test's own are.
    RunResult update(const NginxServer& nginx, std::vector<std::string> env) const {
        // The other spellings are set to empty, so proxy settings from the test's own environment
        // do not reach the command and only what the caller passes in env applies.
        for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"})
            env.push_back(std::string(name) + "=");
        return run({KIVPATCH_BIN, "update", "--dir", game.string(), "--base", nginx.base_url(), "--ca-file",
                    nginx.ca_file().string(), "--platform", "linux", "--quiet"},
                   env);
    }
};

TEST(UpdateProxy, GoesThroughTheProxyUnlessNoProxyNamesTheHost) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    TinyProxy proxy;
    // An HTTPS request through a proxy opens with a CONNECT to the server's host and port; that
    // line in the proxy's log shows the proxy carried the update.
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(nginx.port());

    RunResult result = scene.update(nginx, {"https_proxy=" + proxy.url(), "no_proxy=example.com"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    EXPECT_NE(proxy.log().find(tunnel), std::string::npos) << proxy.log();
    // The content server still receives the requests, now through the tunnel.
    EXPECT_GE(nginx.requests().size(), 2u);

    // Removing the install makes the second update fetch everything again, so it must make
    // requests the proxy would log.
    fs::remove_all(scene.game);
    const std::string before = proxy.log();
    result = scene.update(nginx, {"https_proxy=" + proxy.url(), "no_proxy=localhost,127.0.0.1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // An unchanged log means no request went to the proxy.
    EXPECT_EQ(proxy.log(), before) << "no_proxy named the host, yet the request went through the proxy";
}

// The player must learn that the proxy, not the content server, said no.
TEST(UpdateProxy, RefusingOrAbsentProxyIsNamedInTheError) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    TinyProxy refusing(false);

    // An empty no_proxy exempts no host, so every request must go to the proxy.
    RunResult result = scene.update(nginx, {"https_proxy=" + refusing.url(), "no_proxy="});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("the proxy " + refusing.url() + " refused the connection (it answered 403)"),
              std::string::npos)
        << result.err;

    // The test starts no proxy on this port, so connecting fails instead of being answered.
    const std::string absent = "http://127.0.0.1:" + std::to_string(free_port());
    result = scene.update(nginx, {"https_proxy=" + absent, "no_proxy="});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("cannot reach the proxy " + absent + ": "), std::string::npos) << result.err;
    // Neither failure got as far as the content server.
    EXPECT_TRUE(nginx.requests().empty());
}

}  // namespace
}  // namespace kiv::testing
