#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "engine_scene.hpp"
#include "install/index_prefetch.hpp"
#include "kivpatch/hash.hpp"

namespace {

using namespace kiv::testing;
using kivpatch::Phase;

// A shared chunk in two files, a chunk repeated within a file, an
// all-zero chunk, an empty file and an executable.
Release game_release() {
    std::string shared = pattern_bytes(40000, 11);
    std::string repeated = pattern_bytes(30000, 12);
    return Release{.version = "1.0.0",
                   .files = {{.path = "bin/game", .content = shared + pattern_bytes(100000, 13), .exec = true,
                              .chunk_sizes = {40000, 60000, 40000}},
                             {.path = "data/world.pak", .content = repeated + shared + repeated + repeated,
                              .chunk_sizes = {30000, 40000, 30000, 30000}},
                             {.path = "data/zeros.bin", .content = std::string(50000, '\0') + "tail",
                              .chunk_sizes = {50000, 4}},
                             {.path = "logs/empty.log", .content = ""},
                             {.path = "readme.txt", .content = "Kiv Wardens\n"}}};
}

std::map<std::string, std::uint32_t> distinct_chunks(const kivpatch::Manifest& m) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& f : m.files) {
        for (const auto& c : f.chunks) out[c.hash] = c.packed;
    }
    return out;
}

const kivpatch::Chunk& zero_chunk(const kivpatch::Manifest& m) { return m.files[2].chunks[0]; }

TEST(InstallerApply, FreshInstallFetchesEachDistinctChunkOnce) {
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    scene.serve();
    auto installer = scene.installer();
    Reports reports;

    auto plan = installer.plan(latest, kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    reports.clear();
    auto applied = installer.apply(latest, *plan, reports.fn());
    ASSERT_TRUE(applied) << applied.error().chain_form();

    EXPECT_TRUE(holds(scene.game.path(), release));
    EXPECT_EQ(mode_of(scene.game / "bin/game"), 0755u);
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
    EXPECT_EQ(*installer.installed(), latest);

    // Shared and repeated chunks come once; the all-zero chunk is already
    // in place in the freshly sized staged file and never comes at all.
    auto chunks = distinct_chunks(latest);
    for (const auto& [d, packed] : chunks) EXPECT_EQ(scene.count_object(d), d == zero_chunk(latest).hash ? 0u : 1u) << d;
    EXPECT_EQ(scene.requests().size(), chunks.size() - 1);

    auto downloading = reports.of(Phase::downloading);
    EXPECT_EQ(downloading.size(), chunks.size() - 1);
    for (const auto& p : downloading) EXPECT_EQ(p.total, plan->download_bytes);
    EXPECT_EQ(reports.max_done(Phase::downloading), plan->download_bytes - zero_chunk(latest).packed);

    auto verifying = reports.of(Phase::verifying);
    EXPECT_EQ(verifying.size(), 5u);  // the empty file reports too
    EXPECT_EQ(reports.max_done(Phase::verifying), 140000u + 130000u + 50004u + 12u);
    for (const auto& p : verifying) EXPECT_EQ(p.total, 140000u + 130000u + 50004u + 12u);
}

// Data and then zeros to the chunk's end: the object's last bytes decode
// into a buffer's worth of zeros at once, filling it exactly.
TEST(InstallerApply, ChunksOfDataThenZerosInstall) {
    struct Case {
        std::size_t data;
        std::size_t chunk;
    };
    for (auto c : {Case{1000, 1u << 20}, Case{65536, 1u << 20}, Case{123457, 1u << 20}, Case{131072, 1u << 20},
                   Case{1080261, 1080261 + 3114043}}) {
        SCOPED_TRACE(fmt::format("{} bytes of data in a chunk of {}", c.data, c.chunk));
        Scene scene;
        Release release{.version = "1.0.0",
                        .launch = "data/padded.pak",
                        .files = {{.path = "data/padded.pak",
                                   .content = pattern_bytes(c.data, 5) + std::string(c.chunk - c.data, '\0')}},
                        .chunk_size = static_cast<std::uint32_t>(c.chunk)};
        auto latest = scene.publish(release);
        scene.serve();
        Reports reports;
        auto done = scene.update(scene.installer(), latest, kivpatch::Mode::quick, reports);
        ASSERT_TRUE(done) << done.error().chain_form();
        EXPECT_TRUE(holds(scene.game.path(), release));
    }
}

TEST(InstallerApply, NothingToDoGoesStraightToFinish) {
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    scene.install_directly(release);
    scene.serve();
    auto installer = scene.installer();
    std::filesystem::permissions(scene.game / "bin/game", std::filesystem::perms(0600));
    std::filesystem::remove(installer.record_path());
    write_file(installer.record_path(), "{}");  // unreadable record: full check, all files right

    Reports reports;
    auto plan = installer.plan(latest, kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    ASSERT_EQ(*plan, kivpatch::Plan{});
    reports.clear();
    ASSERT_TRUE(installer.apply(latest, *plan, reports.fn()));

    EXPECT_EQ(reports.size(), 0u);
    EXPECT_EQ(scene.requests().size(), 0u);
    EXPECT_EQ(mode_of(scene.game / "bin/game"), 0755u);
    EXPECT_EQ(*installer.installed(), latest);
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
}

// An update takes unchanged chunks from the installed files and downloads
// only the new ones; a local copy whose bytes changed since the record
// was written is downloaded instead.
TEST(InstallerApply, UpdateCopiesLocalChunksAndDownloadsTheRest) {
    Scene scene;
    auto v1 = game_release();
    scene.install_directly(v1);
    // Same length, other bytes: the record still claims the old chunks here.
    auto world = read_file(scene.game / "data/world.pak");
    world[0] ^= 0x5a;
    write_file(scene.game / "data/world.pak", world);

    auto v2 = game_release();
    v2.version = "1.1.0";
    v2.files[0].content.replace(40000, 60000, pattern_bytes(60000, 99));  // new middle chunk of bin/game
    std::string repeated = pattern_bytes(30000, 12);
    v2.files.push_back({.path = "data/copy.pak", .content = repeated + "!", .chunk_sizes = {30000, 1}});
    auto latest = scene.publish(v2);
    scene.serve();
    auto installer = scene.installer();

    Reports reports;
    ASSERT_TRUE(scene.update(installer, latest, kivpatch::Mode::quick, reports)) << "update failed";

    auto middle = latest.files[0].chunks[1].hash;
    auto changed_local = latest.files[5].chunks[0].hash;
    auto bang = latest.files[5].chunks[1].hash;
    EXPECT_EQ(scene.count_object(middle), 1u);
    EXPECT_EQ(scene.count_object(changed_local), 1u);
    EXPECT_EQ(scene.count_object(bang), 1u);
    // Besides the three objects, only the delta index of 1.0.0 (which this
    // store lacks) is asked for.
    EXPECT_EQ(scene.requests().size(), 4u);
    EXPECT_EQ(count_path(scene.requests(), "/linux/deltas/1.0.0.json"), 1u);
    EXPECT_EQ(read_file(scene.game / "bin/game"), v2.files[0].content);
    EXPECT_EQ(read_file(scene.game / "data/copy.pak"), v2.files[5].content);
    // The plan counted the changed local chunk as present; done never passes total.
    auto downloading = reports.of(Phase::downloading);
    EXPECT_EQ(downloading.size(), 3u);
    for (const auto& p : downloading) EXPECT_LE(p.done, p.total);
    EXPECT_EQ(reports.max_done(Phase::downloading), downloading.front().total);
}

// The delta index `update` asks for beside the manifest stands in for
// apply's own request only while the record still names the release it
// was asked for; one for another release is dropped and apply asks for the
// record's index itself.
TEST(InstallerApply, PrefetchedIndexServesOnlyTheRecordsRelease) {
    for (const std::string asked_for : {"1.0.0", "0.9.0"}) {
        SCOPED_TRACE(asked_for);
        Scene scene;
        auto v1 = game_release();
        scene.install_directly(v1);
        auto v2 = game_release();
        v2.version = "1.1.0";
        v2.files[0].content.replace(40000, 60000, pattern_bytes(60000, 99));
        auto latest = scene.publish(v2);
        scene.serve();
        auto installer = scene.installer();

        kivpatch::install::detail::IndexPrefetch prefetched(installer, "linux", asked_for);
        Reports reports;
        auto plan = installer.plan(latest, kivpatch::Mode::quick, reports.fn());
        ASSERT_TRUE(plan);
        auto applied = installer.apply(latest, *plan, reports.fn(), &prefetched);
        ASSERT_TRUE(applied) << applied.error().chain_form();
        EXPECT_EQ(read_file(scene.game / "bin/game"), v2.files[0].content);
        // Once in all: by the prefetch when it was for 1.0.0, else by apply.
        EXPECT_EQ(count_path(scene.requests(), "/linux/deltas/1.0.0.json"), 1u);
    }
}

// The first run dies on one chunk the server lacks; the next run, told
// only by the marker, checks every file, keeps what is staged and fetches
// just the missing chunk.
TEST(InstallerApply, InterruptedTransferResumesWithoutFetchingAgain) {
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    auto& server = scene.serve_faults();
    auto missing = latest.files[0].chunks[1].hash;
    server.rule(object_url_path(missing), R"([{"status":404}])");
    auto installer = scene.installer();

    Reports first;
    auto failed = scene.update(installer, latest, kivpatch::Mode::quick, first);
    ASSERT_FALSE(failed);
    auto url = installer.chunk_url(missing);
    EXPECT_EQ(failed.error().short_form(), "downloading " + url);
    EXPECT_NE(failed.error().chain_form().find("404"), std::string::npos) << failed.error().chain_form();
    EXPECT_EQ(server.count(object_url_path(missing)), 4u);
    EXPECT_TRUE(std::filesystem::exists(installer.marker_path()));
    EXPECT_FALSE(std::filesystem::exists(scene.game / "bin/game"));
    EXPECT_FALSE(installer.installed());
    auto after_first = scene.requests();

    server.clear_rules();
    Reports second;
    auto plan = installer.plan(latest, kivpatch::Mode::quick, second.fn());
    ASSERT_TRUE(plan);
    EXPECT_EQ(second.of(Phase::checking).size(), latest.files.size());
    auto applied = installer.apply(latest, *plan, second.fn());
    ASSERT_TRUE(applied) << applied.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), release));
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");

    // Nothing fetched whole the first time is fetched again, and only the
    // second run's downloads are reported as received; what the first run
    // staged counts as done in one report before them, so the phase ends
    // at its total.
    std::size_t fetched_now = 0;
    for (const auto& [d, packed] : distinct_chunks(latest)) {
        auto before = count_path(after_first, object_url_path(d));
        auto total = scene.count_object(d);
        if (d == missing) {
            EXPECT_EQ(total, 5u);
        } else {
            EXPECT_LE(total, 1u) << d;
        }
        if (total > before) ++fetched_now;
    }
    auto downloading = second.of(Phase::downloading);
    ASSERT_FALSE(downloading.empty());
    EXPECT_EQ(downloading.front().actual, 0u);
    EXPECT_GT(downloading.front().done, 0u);
    EXPECT_EQ(std::count_if(downloading.begin(), downloading.end(), [](const auto& p) { return p.actual > 0; }),
              static_cast<std::ptrdiff_t>(fetched_now));
    EXPECT_EQ(second.max_done(Phase::downloading), plan->download_bytes);
}

// A staged file an earlier run left at another length is cut to size; the
// chunk it already holds at the right offset is not fetched again.
TEST(InstallerApply, StagedFileOfAnotherLengthKeepsItsGoodChunks) {
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    scene.serve();
    auto installer = scene.installer();
    const auto& game = release.files[0].content;
    write_file(installer.staging_path() / "bin/game", std::string(40000, '\0') + game.substr(40000, 60000) +
                                                          pattern_bytes(200000, 77));
    write_file(installer.marker_path(), "");

    Reports reports;
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_EQ(read_file(scene.game / "bin/game"), game);
    EXPECT_EQ(scene.count_object(latest.files[0].chunks[1].hash), 0u);
    EXPECT_EQ(scene.count_object(latest.files[0].chunks[2].hash), 1u);
}

// The one test that waits the real back-off; every other retry uses a short unit.
TEST(InstallerRealBackOff, DamagedThreeTimesThenGoodWaitsTwoFourEightSeconds) {
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    auto& server = scene.serve_faults();
    auto target = latest.files[4].chunks[0].hash;
    server.rule(object_url_path(target), R"([{"damage":true},{"damage":true},{"damage":true},{}])");
    auto installer = scene.installer(std::chrono::seconds(1));  // the real back-off

    Reports reports;
    auto started = std::chrono::steady_clock::now();
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_GE(waited, std::chrono::seconds(14));
    EXPECT_EQ(server.count(object_url_path(target)), 4u);
    EXPECT_EQ(reports.of(Phase::downloading).size(), distinct_chunks(latest).size() - 1);
    EXPECT_TRUE(holds(scene.game.path(), release));
}

struct TransferFault {
    const char* name;
    const char* steps;
    bool succeeds;
    std::size_t requests;
};

void PrintTo(const TransferFault& c, std::ostream* out) { *out << c.name; }


class InstallerApplyFaults : public ::testing::TestWithParam<TransferFault> {};

TEST_P(InstallerApplyFaults, RetryUpToFourAttempts) {
    const auto& c = GetParam();
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    auto& server = scene.serve_faults();
    auto target = latest.files[0].chunks[2].hash;
    server.rule(object_url_path(target), c.steps);
    scene.low_speed_time = std::chrono::seconds(2);
    auto installer = scene.installer();

    Reports reports;
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    EXPECT_EQ(server.count(object_url_path(target)), c.requests);
    if (c.succeeds) {
        ASSERT_TRUE(done) << done.error().chain_form();
        EXPECT_TRUE(holds(scene.game.path(), release));
    } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().short_form(), "downloading " + installer.chunk_url(target));
        EXPECT_GE(done.error().messages().size(), 2u);
        EXPECT_FALSE(installer.installed());
        EXPECT_TRUE(std::filesystem::exists(installer.marker_path()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerApplyFaults,
    ::testing::Values(TransferFault{"NotFound", R"([{"status":404}])", false, 4},
                      TransferFault{"ServerErrorOnce", R"([{"status":500},{}])", true, 2},
                      TransferFault{"ResetTwice", R"([{"reset":true},{"reset":true},{}])", true, 3},
                      TransferFault{"TruncatedAlways", R"([{"truncate":100}])", false, 4},
                      TransferFault{"DamagedAlways", R"([{"damage":true}])", false, 4},
                      TransferFault{"StalledOnce", R"([{"stall_after":100},{}])", true, 2},
                      TransferFault{"StalledAlways", R"([{"stall_after":100}])", false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
    const char* name;
    const char* steps;
    bool succeeds;
    std::size_t requests;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class InstallerApplyRate : public ::testing::TestWithParam<RateCase> {};

// The chunk floor scaled down: 8000 B/s over half-second stretches. A
// server trickling at a quarter of that is dropped and retried well before
// the 2 s stall rule; one at 2.5 times the floor, the margin a 1 Mbit/s
// link shared by six downloads has over the real floor, gets its 40000
// bytes through in one attempt of about two seconds.
TEST_P(InstallerApplyRate, TrickleIsRetriedAndAnHonestLinkFinishes) {
    const auto& c = GetParam();
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    auto& server = scene.serve_faults();
    const auto& chunk = latest.files[0].chunks[2];
    ASSERT_GT(chunk.packed, 30000u);  // random bytes: the object is no smaller
    server.rule(object_url_path(chunk.hash), c.steps);
    scene.low_speed_time = std::chrono::seconds(2);
    auto options = scene.options();
    options.chunk_min_rate = 8000;
    options.chunk_rate_window = std::chrono::milliseconds(500);
    kivpatch::Installer installer(scene.game.path(), scene.base_url(), options);

    Reports reports;
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    EXPECT_EQ(server.count(object_url_path(chunk.hash)), c.requests);
    if (c.succeeds) {
        ASSERT_TRUE(done) << done.error().chain_form();
        EXPECT_TRUE(holds(scene.game.path(), release));
    } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().short_form(), "downloading " + installer.chunk_url(chunk.hash));
        EXPECT_NE(done.error().chain_form().find("below 8000 bytes per second"), std::string::npos)
            << done.error().chain_form();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerApplyRate,
    ::testing::Values(RateCase{"TrickledOnce", R"([{"rate":2000},{}])", true, 2},
                      RateCase{"TrickledAlways", R"([{"rate":2000}])", false, 4},
                      RateCase{"HonestSlowLink", R"([{"rate":20000}])", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The object on the server decides nothing: whatever does not decompress
// to exactly the chunk's bytes is damaged, and an object that would expand
// beyond the chunk's size is refused without growing the buffer.
TEST(InstallerApply, ObjectsThatDoNotMakeTheChunkAreDamaged) {
    struct Case {
        const char* name;
        std::string object;
        const char* message;  // null: the decompressor's own text
    };
    auto release = game_release();
    auto latest = describe(release);
    const auto& chunk = latest.files[4].chunks[0];
    std::string content = release.files[4].content;
    std::string damaged = fmt::format("chunk {} arrived damaged", chunk.hash);
    std::vector<Case> cases = {
        {"expands beyond its size", compress(content + std::string(1 << 20, 'x')), damaged.c_str()},
        {"other bytes of the same length", compress(std::string(content.size(), 'k')), damaged.c_str()},
        {"too short", compress(content.substr(1)), damaged.c_str()},
        {"not zstd", "plain text", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.publish(release);
        write_file(object_path(scene.store.path(), chunk.hash), c.object);
        scene.serve();
        auto installer = scene.installer();
        Reports reports;
        auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
        ASSERT_FALSE(done);
        ASSERT_EQ(done.error().messages().size(), 2u) << done.error().chain_form();
        EXPECT_EQ(done.error().messages()[0], "downloading " + installer.chunk_url(chunk.hash));
        if (c.message != nullptr) {
            EXPECT_EQ(done.error().messages()[1], c.message);
        }
        EXPECT_EQ(scene.count_object(chunk.hash), 4u);
    }
}

TEST(InstallerApply, ObjectOfSeveralFramesIsAccepted) {
    Scene scene;
    auto release = game_release();
    auto latest = scene.publish(release);
    auto& chunk = latest.files[0].chunks[1];
    std::string content = release.files[0].content.substr(40000, 60000);
    std::string object = compress(content.substr(0, 25000)) + compress(content.substr(25000));
    write_file(object_path(scene.store.path(), chunk.hash), object);
    // The manifest lists the object as it is; nothing past that is read.
    chunk.packed = static_cast<std::uint32_t>(object.size());
    scene.serve();
    Reports reports;
    auto done = scene.update(scene.installer(), latest, kivpatch::Mode::quick, reports);
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), release));
}

Release many_small_chunks(unsigned count) {
    Release release;
    release.chunk_size = 2000;
    release.launch = "data/many.pak";
    release.files = {{.path = "data/many.pak", .content = pattern_bytes(count * 2000, 21)}};
    return release;
}

// Requests do not wait for a worker: against a server that holds every
// answer a while, more of them are under way at once than there are
// workers (counted by the server), and still each chunk is asked once.
TEST(InstallerApply, MoreChunkRequestsInFlightThanWorkers) {
    Scene scene;
    auto release = many_small_chunks(40);
    auto latest = scene.publish(release);
    auto& server = scene.serve_faults();
    server.rule("*", R"([{"delay":0.3}])");
    Reports reports;
    auto done = scene.update(scene.installer(), latest, kivpatch::Mode::quick, reports);
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), release));

    EXPECT_GT(server.most_at_once(), kivpatch::install::transfer_workers);
    auto requests = server.requests();
    std::set<std::string> paths;
    for (const auto& r : requests) paths.insert(r.path);
    EXPECT_EQ(requests.size(), 40u);
    EXPECT_EQ(paths.size(), 40u) << "a chunk was asked for twice";
}

// What a manifest declares decides nothing about memory: chunks declared
// huge whose objects arrive small are damaged, and the process never held
// anything near the declared sizes (each worker reads, unpacks and hashes
// through fixed buffers).
TEST(InstallerApply, DeclaredChunkSizesDoNotDecideMemory) {
    struct Case {
        const char* name;
        std::uint32_t declared;
        unsigned chunks;
    };
    const Case cases[] = {{"six chunks of 128 MiB", 128u << 20, 6}, {"one chunk of 4 GiB - 1", 0xffffffffu, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        kivpatch::Manifest latest{.version = "1.0.0", .platform = "linux", .launch = "bomb.bin", .files = {}};
        kivpatch::FileEntry bomb{.path = "bomb.bin", .size = 0, .hash = kivpatch::hash_hex("bomb"), .exec = false,
                                 .chunks = {}};
        for (unsigned i = 0; i < c.chunks; ++i) {
            std::string small = fmt::format("small {}", i);
            std::string object = compress(small);
            std::string digest = kivpatch::hash_hex(fmt::format("declared {}", i));
            write_file(object_path(scene.store.path(), digest), object);
            bomb.chunks.push_back({.hash = digest, .size = c.declared, .packed = static_cast<std::uint32_t>(object.size())});
            bomb.size += c.declared;
        }
        latest.files.push_back(bomb);
        scene.serve();
        auto installer = scene.installer();
        Reports reports;
        auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().chain_form().find("arrived damaged"), std::string::npos) << done.error().chain_form();

        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        EXPECT_LT(usage.ru_maxrss, 384L << 10) << "peak KiB";  // far below what was declared
    }
}

}  // namespace
