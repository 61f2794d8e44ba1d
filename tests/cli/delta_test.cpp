// Delta updates with the real command, real zstd and real nginx: what
// travels is counted from nginx's own log, and whatever goes wrong with a
// delta, the install comes out as the release.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/delta_index.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/http.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_store.hpp"
#include "units.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A pack file rebuilt: a few assets patched in place and one inserted, as
// a game's build does between releases.
std::string rebuilt(std::string pack, unsigned seed, std::size_t patches, std::size_t patch_size) {
    std::mt19937 gen(seed);
    for (std::size_t p = 0; p < patches; ++p) {
        const std::size_t at = (pack.size() / patches) * p + gen() % 4096;
        for (std::size_t k = 0; k < patch_size && at + k < pack.size(); ++k) pack[at + k] = static_cast<char>(gen());
    }
    pack.insert(pack.size() / 3, pattern_bytes(5000, seed + 100));
    return pack;
}

struct Scene {
    TempDir dir{"kiv-cli-delta"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path game = dir / "game";
    std::string pack = pattern_bytes(3 << 20, 7);

    void write_release(const std::string& pak, unsigned game_seed = 1) {
        write_file(src / "bin/game", pattern_bytes(30000, game_seed));
        ::chmod((src / "bin/game").c_str(), 0755);
        write_file(src / "data/world.pak", pak);
    }
    void publish_as(const std::string& version, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--chunk-size", "64K"});
        publish(src, store, version, std::move(extra));
    }
    RunResult update(const NginxServer& nginx) const {
        return kivpatch({"update", "--dir", game.string(), "--base", nginx.base_url(), "--ca-file",
                         nginx.ca_file().string(), "--platform", "linux"});
    }
    kivpatch::DeltaIndex index(const std::string& from) const {
        auto parsed = kivpatch::DeltaIndex::parse(read_file(store / kivpatch::store::delta_index_path("linux", from)));
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().chain_form());
        return parsed ? *parsed : kivpatch::DeltaIndex{};
    }
    // v1 installed from nginx, then v2 (a rebuilt pack) published.
    void installed_v1_then_v2(const NginxServer& nginx, std::vector<std::string> v2_extra = {}) {
        write_release(pack);
        publish_as("1.0.0");
        const RunResult first = update(nginx);
        ASSERT_EQ(first.exit_code, 0) << first.err;
        write_release(rebuilt(pack, 3, 6, 200));
        publish_as("2.0.0", std::move(v2_extra));
    }
};

// What nginx sent from log entry `from` on, by kind of object.
struct Sent {
    std::uint64_t chunk_bytes = 0, delta_bytes = 0;
    std::size_t chunks = 0, deltas = 0, delta_misses = 0, index_asks = 0;
    std::uint64_t bytes() const { return chunk_bytes + delta_bytes; }
};
Sent sent_since(const NginxServer& nginx, std::size_t from) {
    Sent s;
    const auto log = nginx.requests();
    for (std::size_t i = from; i < log.size(); ++i) {
        const auto& r = log[i];
        if (r.path.starts_with("/chunks/")) {
            ++s.chunks;
            s.chunk_bytes += r.bytes;
        } else if (r.path.starts_with("/deltas/")) {
            if (r.status == 200) ++s.deltas; else ++s.delta_misses;
            s.delta_bytes += r.bytes;
        } else if (r.path.starts_with("/linux/deltas/")) {
            ++s.index_asks;
        }
    }
    return s;
}

// Updates the scene's install from `nginx`: the command must succeed
// (printing `version` when one is given) and leave exactly the source
// tree. `sent` is what nginx sent for it, `ran` (when given) what the
// command printed. Run it under ASSERT_NO_FATAL_FAILURE.
void update_intact(const Scene& scene, const NginxServer& nginx, Sent& sent, std::string_view version = {},
                   RunResult* ran = nullptr) {
    const std::size_t logged = nginx.requests().size();
    const RunResult result = scene.update(nginx);
    if (ran != nullptr) *ran = result;
    ASSERT_EQ(result.exit_code, 0) << result.err;
    if (!version.empty()) {
        EXPECT_EQ(result.out, std::string(version) + "\n");
    }
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    sent = sent_since(nginx, logged);
}

// The packed bytes of v2's chunks that v1 lacks: what chunk reuse alone sends.
std::uint64_t new_chunk_bytes(const kivpatch::Manifest& v1, const kivpatch::Manifest& v2) {
    std::set<std::string> had, counted;
    for (const auto& f : v1.files)
        for (const auto& c : f.chunks) had.insert(c.hash);
    std::uint64_t total = 0;
    for (const auto& f : v2.files)
        for (const auto& c : f.chunks)
            if (!had.contains(c.hash) && counted.insert(c.hash).second) total += c.packed;
    return total;
}

TEST(DeltaPublish, MakesDeltasOnlyWhereTheyAreClearlySmaller) {
    Scene scene;
    scene.write_release(scene.pack);
    scene.publish_as("1.0.0");
    // The game binary is rewritten whole: its delta would be no smaller.
    scene.write_release(rebuilt(scene.pack, 3, 6, 200), 2);
    const RunResult result = publish(scene.src, scene.store, "2.0.0", {"--chunk-size", "64K"});
    const auto v1 = load_manifest(scene.store / kivpatch::store::release_path("linux", "1.0.0"));
    const auto v2 = load_manifest(scene.store / kivpatch::store::manifest_path("linux"));
    const auto index = scene.index("1.0.0");
    EXPECT_EQ(index.from, "1.0.0");
    EXPECT_EQ(index.to, "2.0.0");
    ASSERT_FALSE(index.deltas.empty());

    std::map<std::string, kivpatch::Chunk> chunks;
    std::set<std::string> game_chunks, v1_chunks;
    for (const auto& f : v2.files)
        for (const auto& c : f.chunks) {
            chunks[c.hash] = c;
            if (f.path == "bin/game") game_chunks.insert(c.hash);
        }
    for (const auto& f : v1.files)
        for (const auto& c : f.chunks) v1_chunks.insert(c.hash);
    std::uint64_t delta_bytes = 0;
    for (const auto& d : index.deltas) {
        ASSERT_TRUE(chunks.contains(d.chunk));
        EXPECT_FALSE(v1_chunks.contains(d.chunk)) << "a chunk the player has needs no delta";
        EXPECT_FALSE(game_chunks.contains(d.chunk)) << "a delta no smaller than its object was kept";
        EXPECT_LE(d.size * 5, chunks[d.chunk].packed * 4);
        EXPECT_LE(d.base_size(), kivpatch::delta_base_limit);
        for (const auto& b : d.base) EXPECT_TRUE(v1_chunks.contains(b.hash));
        const std::string object = read_file(scene.store / kivpatch::store::delta_path(d.object));
        EXPECT_EQ(object.size(), d.size);
        EXPECT_EQ(kivpatch::hash_hex(object), d.object);
        delta_bytes += d.size;
    }
    EXPECT_NE(result.out.find(fmt::format("deltas       {} (", index.deltas.size())), std::string::npos) << result.out;

    // --no-deltas makes none, and the summary says so.
    scene.write_release(rebuilt(scene.pack, 4, 6, 200));
    const RunResult plain = publish(scene.src, scene.store, "3.0.0", {"--chunk-size", "64K", "--no-deltas"});
    EXPECT_FALSE(fs::exists(scene.store / kivpatch::store::delta_index_path("linux", "2.0.0")));
    EXPECT_NE(plain.out.find("deltas       0 ("), std::string::npos) << plain.out;
}

// At the default level and at the slowest, whose frames a player decodes
// with the same bounded window.
TEST(DeltaUpdate, FewerBytesTravelAndTheInstallIsTheRelease) {
    for (const std::vector<std::string>& level : {std::vector<std::string>{}, {"--delta-level", "19"}}) {
        SCOPED_TRACE(level.empty() ? "default level" : "--delta-level 19");
        Scene scene;
        NginxServer nginx({.root = scene.store});
        scene.installed_v1_then_v2(nginx, level);
        const auto v1 = load_manifest(scene.store / kivpatch::store::release_path("linux", "1.0.0"));
        const auto v2 = load_manifest(scene.store / kivpatch::store::manifest_path("linux"));

        Sent sent;
        RunResult result;
        ASSERT_NO_FATAL_FAILURE(update_intact(scene, nginx, sent, "2.0.0", &result));
        EXPECT_EQ(sent.index_asks, 1u);
        EXPECT_EQ(sent.deltas, scene.index("1.0.0").deltas.size());
        EXPECT_EQ(sent.delta_misses, 0u);
        // Chunk reuse alone would send every new chunk's object.
        EXPECT_LT(sent.bytes() * 2, new_chunk_bytes(v1, v2)) << sent.bytes();
        // What the command says travelled is what nginx sent.
        EXPECT_NE(result.err.find(fmt::format("(downloaded {} in {} objects;",
                                              kivpatch::cli::human_bytes(static_cast<double>(sent.bytes())),
                                              sent.chunks + sent.deltas)),
                  std::string::npos)
            << result.err;
    }
}

// The index of the installed release travels beside the manifest, not
// after the plan: the server answers the manifest only once the index has
// been asked for, which an update asking for it after planning never
// lets happen. The prefetched answer is the one apply uses.
TEST(DeltaUpdate, IndexIsAskedForBesideTheManifest) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    scene.installed_v1_then_v2(nginx);
    FaultServer server(scene.store);
    server.rule("/linux/latest.json", R"([{"after": {"/linux/deltas/1.0.0.json": 1}, "after_seconds": 5}])");

    const RunResult result = kivpatch({"update", "--dir", scene.game.string(), "--base", server.base_url(),
                                       "--ca-file", server.ca_file().string(), "--platform", "linux"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    EXPECT_EQ(server.count("/linux/deltas/1.0.0.json"), 1u);
    std::size_t deltas = 0;
    for (const auto& r : server.requests()) deltas += r.path.starts_with("/deltas/") ? 1 : 0;
    EXPECT_EQ(deltas, scene.index("1.0.0").deltas.size());
}

// Bases follow content wherever it went: an asset patched and moved to a
// new path comes as deltas over its old file's chunks, and chunks drawn
// from more old chunks than a base may hold get bases filled to the limit,
// in the old file's order, which the player then uses.
TEST(DeltaPublish, BasesFollowContentAcrossFilesWithinTheLimit) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    constexpr std::size_t chunk = 128 << 10, piece = 1024;
    const std::vector<std::string> fixed{"--chunking", "fixed", "--chunk-size", "128K"};
    const std::string asset = pattern_bytes(1 << 20, 21);
    const std::string bank = pattern_bytes(16 << 20, 22);  // twice what a base may hold
    write_file(scene.src / "bin/game", pattern_bytes(30000, 1));
    ::chmod((scene.src / "bin/game").c_str(), 0755);
    write_file(scene.src / "data/asset.pak", asset);
    write_file(scene.src / "data/bank.pak", bank);
    publish(scene.src, scene.store, "1.0.0", fixed);
    ASSERT_EQ(scene.update(nginx).exit_code, 0);

    std::string moved = asset;
    for (std::size_t at = 1000; at < moved.size(); at += 200000) moved.replace(at, 100, pattern_bytes(100, 30));
    // Each new chunk takes a piece of every old chunk of the bank.
    std::string mixed;
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t j = 0; j < bank.size() / chunk; ++j) mixed += bank.substr(j * chunk + c * piece, piece);
    fs::remove(scene.src / "data/asset.pak");
    fs::remove(scene.src / "data/bank.pak");
    write_file(scene.src / "data/moved/asset.pak", moved);
    write_file(scene.src / "data/mixed.pak", mixed);
    publish(scene.src, scene.store, "2.0.0", fixed);

    const auto v1 = load_manifest(scene.store / kivpatch::store::release_path("linux", "1.0.0"));
    const auto v2 = load_manifest(scene.store / kivpatch::store::manifest_path("linux"));
    const auto chunks_of = [](const kivpatch::Manifest& m, const std::string& path) {
        std::vector<std::string> out;
        for (const auto& f : m.files)
            if (f.path == path)
                for (const auto& c : f.chunks) out.push_back(c.hash);
        return out;
    };
    const auto old_asset = chunks_of(v1, "data/asset.pak"), old_bank = chunks_of(v1, "data/bank.pak");
    const auto new_asset = chunks_of(v2, "data/moved/asset.pak"), new_mixed = chunks_of(v2, "data/mixed.pak");
    const auto in = [](const std::vector<std::string>& list, const std::string& hash) {
        return std::ranges::find(list, hash) - list.begin();
    };
    std::size_t moved_deltas = 0, mixed_deltas = 0;
    for (const auto& d : scene.index("1.0.0").deltas) {
        EXPECT_LE(d.base_size(), kivpatch::delta_base_limit);
        if (in(new_asset, d.chunk) < std::ssize(new_asset)) {
            ++moved_deltas;
            for (const auto& b : d.base) EXPECT_LT(in(old_asset, b.hash), std::ssize(old_asset));
        } else if (in(new_mixed, d.chunk) < std::ssize(new_mixed)) {
            ++mixed_deltas;
            EXPECT_GT(d.base_size() + chunk, kivpatch::delta_base_limit) << "the base was not filled";
            for (std::size_t k = 0; k < d.base.size(); ++k) {
                const auto at = in(old_bank, d.base[k].hash);
                EXPECT_LT(at, std::ssize(old_bank));
                if (k > 0) {
                    EXPECT_LT(in(old_bank, d.base[k - 1].hash), at) << "the base is out of the old file's order";
                }
            }
        }
    }
    // Each patch touched one chunk of the asset; the rest were kept.
    EXPECT_EQ(moved_deltas, 6u);
    EXPECT_EQ(mixed_deltas, new_mixed.size());

    Sent sent;
    ASSERT_NO_FATAL_FAILURE(update_intact(scene, nginx, sent));
    EXPECT_EQ(sent.deltas, moved_deltas + mixed_deltas);
    EXPECT_EQ(sent.delta_misses, 0u);
}

// Each fault costs the chunks it touches one fall back to their objects.
struct Fault {
    const char* name;
    std::function<void(Scene&)> apply;
    bool delta_objects_asked;  // whether the update still asks for any
};

class DeltaFallback : public ::testing::TestWithParam<Fault> {};

TEST_P(DeltaFallback, InstallsTheReleaseFromChunkObjects) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    scene.installed_v1_then_v2(nginx);
    const auto v1 = load_manifest(scene.store / kivpatch::store::release_path("linux", "1.0.0"));
    const auto v2 = load_manifest(scene.store / kivpatch::store::manifest_path("linux"));
    GetParam().apply(scene);

    Sent sent;
    ASSERT_NO_FATAL_FAILURE(update_intact(scene, nginx, sent));
    EXPECT_EQ(sent.deltas + sent.delta_misses > 0, GetParam().delta_objects_asked);
    // Every new chunk still arrived whole, once.
    std::set<std::string> had;
    for (const auto& f : v1.files)
        for (const auto& c : f.chunks) had.insert(c.hash);
    std::set<std::string> wanted;
    for (const auto& f : v2.files)
        for (const auto& c : f.chunks)
            if (!had.contains(c.hash)) wanted.insert(c.hash);
    EXPECT_GE(sent.chunks, wanted.size());
    EXPECT_GE(sent.chunk_bytes, new_chunk_bytes(v1, v2));
}

void each_delta_object(Scene& scene, const std::function<void(const fs::path&)>& use) {
    for (const auto& d : scene.index("1.0.0").deltas) use(scene.store / kivpatch::store::delta_path(d.object));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeltaFallback,
    ::testing::Values(
        Fault{"DamagedDeltas",
              [](Scene& s) {
                  each_delta_object(s, [](const fs::path& p) {
                      std::string bytes = read_file(p);
                      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
                      write_file(p, bytes);
                  });
              },
              true},
        Fault{"DeltasThatAreNotZstd",
              [](Scene& s) { each_delta_object(s, [](const fs::path& p) { write_file(p, "no zstd"); }); }, true},
        Fault{"MissingDeltaObjects", [](Scene& s) { fs::remove_all(s.store / kivpatch::store::deltas_dir); }, true},
        Fault{"MissingIndex",
              [](Scene& s) { fs::remove(s.store / kivpatch::store::delta_index_path("linux", "1.0.0")); }, false},
        Fault{"IndexThatIsNotJson",
              [](Scene& s) { write_file(s.store / kivpatch::store::delta_index_path("linux", "1.0.0"), "{\"del"); },
              false},
        Fault{"DeltasNoSmallerThanTheirObjects",
              [](Scene& s) {
                  // An index that claims more than the object costs is not followed.
                  auto index = s.index("1.0.0");
                  for (auto& d : index.deltas) d.size = 1u << 30;
                  write_file(s.store / kivpatch::store::delta_index_path("linux", "1.0.0"), index.to_bytes());
              },
              false},
        Fault{"BaseChangedLocally",
              [](Scene& s) {
                  // Same length, so the record still vouches for it; every
                  // base chunk read now fails its digest.
                  std::string pak = read_file(s.game / "data/world.pak");
                  for (std::size_t i = 0; i < pak.size(); i += 4096) pak[i] = static_cast<char>(pak[i] ^ 1);
                  write_file(s.game / "data/world.pak", pak);
              },
              false}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// One base chunk changed locally costs only the deltas whose base takes
// it: those fall back to their chunk objects without asking for the delta
// (the changed chunk is found out once, whichever delta reads it first),
// and every other delta still travels.
TEST(DeltaUpdate, AChangedBaseChunkCostsOnlyTheDeltasThatTakeIt) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    constexpr std::size_t chunk = 64 << 10, piece = 1024, group = 4;
    const std::vector<std::string> fixed{"--chunking", "fixed", "--chunk-size", "64K"};
    const std::string bank = pattern_bytes(2 * group * chunk, 22);
    write_file(scene.src / "bin/game", pattern_bytes(30000, 1));
    ::chmod((scene.src / "bin/game").c_str(), 0755);
    write_file(scene.src / "data/bank.pak", bank);
    publish(scene.src, scene.store, "1.0.0", fixed);
    ASSERT_EQ(scene.update(nginx).exit_code, 0);
    // Each new chunk interleaves pieces of the four old chunks of its
    // group, so the deltas of a group share one base.
    std::string mixed;
    for (std::size_t c = 0; c < 2 * group; ++c)
        for (std::size_t k = 0; k < chunk / piece; ++k)
            mixed += bank.substr(((c / group) * group + k % group) * chunk + ((c % group) * 16 + k / group) * piece, piece);
    write_file(scene.src / "data/bank.pak", mixed);
    publish(scene.src, scene.store, "2.0.0", fixed);
    const auto v1 = load_manifest(scene.store / kivpatch::store::release_path("linux", "1.0.0"));
    const auto index = scene.index("1.0.0");
    // The base chunk the most deltas take, short of all of them.
    std::map<std::string, std::size_t> takers;
    for (const auto& d : index.deltas) {
        std::set<std::string> parts;
        for (const auto& b : d.base) parts.insert(b.hash);
        for (const auto& h : parts) ++takers[h];
    }
    std::string changed;
    std::size_t taking = 0;
    for (const auto& [hash, n] : takers) {
        if (n < index.deltas.size() && n > taking) {
            changed = hash;
            taking = n;
        }
    }
    ASSERT_GE(taking, 2u) << "no base chunk is shared by some deltas but not all";
    bool flipped = false;
    for (const auto& f : v1.files) {
        std::uint64_t at = 0;
        for (const auto& c : f.chunks) {
            if (c.hash == changed && !flipped) {
                std::string bytes = read_file(scene.game / f.path);
                bytes[at + c.size / 2] = static_cast<char>(bytes[at + c.size / 2] ^ 1);
                write_file(scene.game / f.path, bytes);
                flipped = true;
            }
            at += c.size;
        }
    }
    ASSERT_TRUE(flipped);

    Sent sent;
    ASSERT_NO_FATAL_FAILURE(update_intact(scene, nginx, sent));
    EXPECT_EQ(sent.deltas, index.deltas.size() - taking);
    EXPECT_EQ(sent.delta_misses, 0u);
    EXPECT_GE(sent.chunks, taking);
}

// A player two releases behind, with no deltas from their release, updates
// by chunk objects alone.
TEST(DeltaUpdate, SkippedReleaseWithoutDeltasUpdatesByChunks) {
    Scene scene;
    NginxServer nginx({.root = scene.store});
    scene.installed_v1_then_v2(nginx, {"--no-deltas"});
    scene.write_release(rebuilt(scene.pack, 9, 6, 200));
    scene.publish_as("3.0.0");
    ASSERT_TRUE(fs::exists(scene.store / kivpatch::store::delta_index_path("linux", "2.0.0")));

    Sent sent;
    ASSERT_NO_FATAL_FAILURE(update_intact(scene, nginx, sent, "3.0.0"));
    EXPECT_EQ(sent.index_asks, 1u);
    EXPECT_EQ(sent.deltas + sent.delta_misses, 0u);
    EXPECT_GT(sent.chunks, 0u);
}

// Killed in the middle of its deltas and run again: the install comes out
// right, still from deltas, and what the first run wrote is not asked for
// again.
TEST(DeltaUpdate, InterruptedDeltaUpdateResumes) {
    Scene scene;
    NginxServer nginx({.root = scene.store, .limit_rate = 4000});
    scene.write_release(scene.pack);
    scene.publish_as("1.0.0", {"--chunking", "fixed"});
    NginxServer fast({.root = scene.store});
    ASSERT_EQ(scene.update(fast).exit_code, 0);
    // Every chunk patched: many deltas of some KiB each.
    scene.write_release(rebuilt(scene.pack, 5, 48, 3000));
    scene.publish_as("2.0.0", {"--chunking", "fixed"});
    const std::size_t deltas = scene.index("1.0.0").deltas.size();
    ASSERT_GE(deltas, 3u * kivpatch::http::max_host_connections);

    std::vector<std::string> args{KIVPATCH_BIN, "update", "--dir", scene.game.string(), "--base", nginx.base_url(),
                                  "--ca-file", nginx.ca_file().string(), "--platform", "linux"};
    auto done = [](const std::vector<LoggedRequest>& log) {
        return std::count_if(log.begin(), log.end(),
                             [](const LoggedRequest& r) { return r.path.starts_with("/deltas/") && r.status == 200; });
    };
    {
        ChildProcess first(args, {.stdout_path = scene.dir / "first.out", .stderr_path = scene.dir / "first.err"});
        bool ended = false;
        // Deltas travel on up to max_host_connections at once, each
        // trickled alike, so a whole round ends together: once two rounds
        // have, the first has long been written.
        nginx.wait_for_requests([&](const std::vector<LoggedRequest>& log) {
            ended = !first.running();
            return ended || done(log) >= 2 * kivpatch::http::max_host_connections;
        });
        ASSERT_FALSE(ended) << read_file(scene.dir / "first.err");
        first.signal(SIGKILL);
        first.wait();
    }
    ASSERT_TRUE(fs::exists(scene.game / ".kiv/updating"));
    const std::size_t logged = fast.requests().size();
    const RunResult second = scene.update(fast);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    const Sent resumed = sent_since(fast, logged);
    EXPECT_EQ(resumed.chunks, 0u) << "a delta fell back to its chunk object\n" << read_file(scene.dir / "first.err")
                                  << second.err;
    EXPECT_LT(resumed.deltas, deltas) << "the second run asked for every delta again\n"
                                      << read_file(scene.dir / "first.err") << second.err;
}

// gc keeps an index while both its releases are kept, and a delta object
// while a kept index names it.
TEST(DeltaGc, RemovesIndexesAndObjectsOfReleasesNoLongerKept) {
    Scene scene;
    scene.write_release(scene.pack);
    scene.publish_as("1.0.0");
    scene.write_release(rebuilt(scene.pack, 3, 6, 200));
    scene.publish_as("2.0.0");
    scene.write_release(rebuilt(scene.pack, 4, 6, 200));
    scene.publish_as("3.0.0");
    const auto objects_on_disk = [&] {
        std::set<std::string> names;
        if (fs::exists(scene.store / "deltas"))
            for (const auto& e : fs::recursive_directory_iterator(scene.store / "deltas"))
                if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    };
    const auto named_by = [&](const std::string& from) {
        std::set<std::string> names;
        for (const auto& d : scene.index(from).deltas) names.insert(d.object);
        return names;
    };
    const auto from_2 = named_by("2.0.0");
    ASSERT_FALSE(from_2.empty());
    ASSERT_FALSE(named_by("1.0.0").empty());

    RunResult kept = kivpatch({"gc", "--store", scene.store.string(), "--keep", "1", "--delete"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_NE(kept.out.find("1 delta index"), std::string::npos) << kept.out;
    EXPECT_FALSE(fs::exists(scene.store / kivpatch::store::delta_index_path("linux", "1.0.0")));
    EXPECT_EQ(objects_on_disk(), from_2);

    RunResult latest_only = kivpatch({"gc", "--store", scene.store.string(), "--keep", "0", "--delete"});
    ASSERT_EQ(latest_only.exit_code, 0) << latest_only.err;
    EXPECT_FALSE(fs::exists(scene.store / kivpatch::store::delta_index_path("linux", "2.0.0")));
    EXPECT_TRUE(objects_on_disk().empty());
    // The deltas' directories are no platform of the store's.
    EXPECT_EQ(latest_only.err, "");
}

}  // namespace
}  // namespace kiv::testing
