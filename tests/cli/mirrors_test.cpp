// Several --base servers: the manifest from the first that answers, and
// chunks moving to the next server when a request fails. Real nginx as
// the mirror; the fault server stands in for a primary that dies midway,
// which nginx cannot be made to do on cue.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/signing.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_ca.hpp"
#include "kivtest/test_store.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

struct Scene {
    TempDir dir{"kiv-cli-mirrors"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path game = dir / "game";

    // About 40 chunk objects of 64 KiB that zstd cannot shrink.
    Scene() {
        const std::string noise = pattern_bytes(40 * 64 * 1024, 7);
        write_file(src / "bin/game", "#!/bin/sh\n");
        fs::permissions(src / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
        write_file(src / "data/world.pak", noise);
    }

    std::set<std::string> objects() const {
        std::set<std::string> out;
        for (const auto& file : load_manifest(store / kivpatch::store::manifest_path("linux")).files)
            for (const auto& chunk : file.chunks) out.insert(object_url_path(chunk.hash));
        return out;
    }

    RunResult update(const std::vector<std::string>& bases, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"update", "--dir", game.string(), "--ca-file", test_ca().ca_file.string(),
                                      "--platform", "linux", "--quiet"};
        for (const auto& base : bases) args.insert(args.end(), {"--base", base});
        args.insert(args.end(), extra.begin(), extra.end());
        return kivpatch(std::move(args));
    }
};

std::string closed_base() { return "https://127.0.0.1:" + std::to_string(free_port()); }

// Requests per chunk object path, from a server's log.
std::map<std::string, int> chunk_requests(const std::vector<LoggedRequest>& log) {
    std::map<std::string, int> out;
    for (const auto& r : log)
        if (r.path.starts_with("/chunks/")) ++out[r.path];
    return out;
}

// The primary refuses connections from the start: the signed manifest, its
// signature and every chunk come from the mirror, each exactly once.
TEST(UpdateMirrors, PrimaryDownFromTheStartInstallsFromTheMirror) {
    Scene scene;
    const auto key = make_signing_key(scene.dir / "keys");
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K", "--sign", key.secret_file.string()});
    NginxServer mirror({.root = scene.store});

    const RunResult result = scene.update({closed_base(), mirror.base_url()}, {"--pubkey", key.public_file.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    const auto log = mirror.requests();
    EXPECT_EQ(count_path(log, "/linux/latest.json"), 1u);
    EXPECT_EQ(count_path(log, "/linux/latest.json.minisig"), 1u);
    const auto chunks = chunk_requests(log);
    EXPECT_EQ(chunks.size(), scene.objects().size());
    for (const auto& [path, n] : chunks) EXPECT_EQ(n, 1) << path;
}

// The signature rules hold for whichever server answered with the
// manifest: an unsigned one from the primary is refused, not traded for
// the mirror's signed one.
TEST(UpdateMirrors, RefusalOnThePrimaryIsNotPassedOver) {
    Scene scene;
    const auto key = make_signing_key(scene.dir / "keys");
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K", "--sign", key.secret_file.string()});
    publish(scene.src, scene.dir / "unsigned", "1.0.0", {"--chunk-size", "64K"});
    NginxServer primary({.root = scene.dir / "unsigned"});
    NginxServer mirror({.root = scene.store});

    const RunResult result = scene.update({primary.base_url(), mirror.base_url()}, {"--pubkey", key.public_file.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("verifying latest.json: latest.json has no signature (" + primary.base_url()),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(mirror.requests().empty());
    EXPECT_FALSE(fs::exists(scene.game / "data"));
}

// The primary serves the manifest and the first chunks at a pace that
// keeps several in flight, then dies: those in flight and every request
// after end in a reset. The update finishes from the mirror, which is
// asked for each chunk the primary did not deliver, once; the primary
// costs no more requests than there were requests in flight.
TEST(UpdateMirrors, PrimaryDyingMidwayCostsOnlyTheRequestsInFlight) {
    Scene scene;
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K"});
    FaultServer primary(scene.store);
    primary.rule("*", R"([{"rate": 400000}])");
    primary.die_after(12);
    NginxServer mirror({.root = scene.store});

    const RunResult result = scene.update({primary.base_url(), mirror.base_url()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));

    const auto objects = scene.objects();
    const auto from_mirror = chunk_requests(mirror.requests());
    for (const auto& [path, n] : from_mirror) EXPECT_EQ(n, 1) << path << " fetched again from the mirror";
    const auto at_primary = primary.requests();
    EXPECT_EQ(count_path(at_primary, "/linux/latest.json"), 1u);
    EXPECT_EQ(count_path(mirror.requests(), "/linux/latest.json"), 0u);
    // What the primary delivered whole is what the mirror was never asked.
    std::size_t delivered = 0;
    for (const auto& path : objects) delivered += from_mirror.contains(path) ? 0 : 1;
    EXPECT_GT(delivered, 0u);
    EXPECT_LT(delivered, objects.size());
    // Bytes fetched twice: chunks the primary had started to send.
    std::size_t refetched = 0, refused_at_arrival = 0;
    for (const auto& r : at_primary) {
        if (!r.path.starts_with("/chunks/")) continue;
        if (r.status == 200 && from_mirror.contains(r.path)) ++refetched;
        if (r.status == 0) ++refused_at_arrival;
    }
    // Requests already handed to the primary when it died are lost, no
    // more; libcurl sends a request that dies on a kept-alive connection
    // once more on a new one.
    EXPECT_LE(refetched + refused_at_arrival,
              kivpatch::install::chunks_in_flight + kivpatch::http::max_host_connections);
}

}  // namespace
}  // namespace kiv::testing
