#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/http.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/small_disk.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_store.hpp"
#include "units.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A published release, an install directory and nginx serving the store.
struct Scene {
    TempDir dir{"kiv-cli-install"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path game = dir / "game";

    void write_release(unsigned seed) {
        write_file(src / "bin/game", pattern_bytes(50000, seed));
        ::chmod((src / "bin/game").c_str(), 0755);
        write_file(src / "data/world.pak", pattern_bytes(700000, 7));
        write_file(src / "data/notes.txt", "the north gate\n");
        write_file(src / "empty", "");
    }

    std::vector<std::string> target(const NginxServer& nginx) const {
        return {"--dir", game.string(), "--base", nginx.base_url(), "--ca-file", nginx.ca_file().string(),
                "--platform", "linux"};
    }

    RunResult run_command(const char* command, const NginxServer& nginx, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{command};
        for (auto& arg : target(nginx)) args.push_back(arg);
        for (auto& arg : extra) args.push_back(arg);
        return kivpatch(std::move(args));
    }
};

std::map<std::string, std::uint32_t> packed_by_url_path(const kivpatch::Manifest& manifest) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& file : manifest.files)
        for (const auto& chunk : file.chunks)
            out[object_url_path(chunk.hash)] = chunk.packed;
    return out;
}

TEST(CheckRecord, ReportsInstalledOnlineAndNeedsUpdate) {
    Scene scene;
    scene.write_release(1);
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K"});
    const std::string closed = "https://127.0.0.1:" + std::to_string(free_port());
    auto check_offline = [&] {
        return kivpatch({"check", "--dir", scene.game.string(), "--base", closed, "--platform", "linux"});
    };

    RunResult result = check_offline();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"installed\":null,\"online\":false,\"needs_update\":false}\n");

    NginxServer nginx({.root = scene.store});
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"installed\":null,\"online\":true,\"needs_update\":true}\n");
    EXPECT_FALSE(fs::exists(scene.game)) << "check changed the install directory";

    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.out, "{\"installed\":\"1.0.0\",\"online\":true,\"needs_update\":false}\n") << result.err;

    // A damaged record over intact files: nothing to fetch, but the game
    // cannot be played until an update writes the record again.
    kiv::testing::write_file(scene.game / ".kiv/installed.json", "{\"version\":");
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.out, "{\"installed\":null,\"online\":true,\"needs_update\":true}\n") << result.err;
    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);

    scene.write_release(2);
    publish(scene.src, scene.store, "1.1.0", {"--chunk-size", "64K"});
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.out, "{\"installed\":\"1.0.0\",\"online\":true,\"needs_update\":true}\n") << result.err;

    result = check_offline();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "{\"installed\":\"1.0.0\",\"online\":false,\"needs_update\":false}\n");
}

TEST(UpdateInstall, InstallsByteExactAndFetchesOnlyWhatChanged) {
    Scene scene;
    scene.write_release(1);
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K"});
    NginxServer nginx({.root = scene.store});

    RunResult result = scene.run_command("update", nginx);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "1.0.0\n");
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
    struct stat st {};
    ASSERT_EQ(::stat((scene.game / "bin/game").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Not a terminal: plain lines, and each phase ends with one. A fresh
    // install has nothing to read, so it shows no checking at all.
    EXPECT_EQ(result.err.find("check"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("downloading "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("verifying "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("moving 4 files into place\nmoved 4 files into place in "), std::string::npos)
        << result.err;
    const auto v1_objects = packed_by_url_path(load_manifest(scene.store / kivpatch::store::manifest_path("linux")));
    std::uint64_t v1_bytes = 0;
    for (const auto& [path, packed] : v1_objects) v1_bytes += packed;
    EXPECT_TRUE(result.err.ends_with("installed 1.0.0 (downloaded " +
                                     kivpatch::cli::human_bytes(static_cast<double>(v1_bytes)) + " in " +
                                     std::to_string(v1_objects.size()) + " objects; 4 files)\n"))
        << result.err;

    // A second release changes one file: only its chunk objects travel.
    const std::size_t logged = nginx.requests().size();
    scene.write_release(2);
    publish(scene.src, scene.store, "2.0.0", {"--chunk-size", "64K"});
    const auto v2 = load_manifest(scene.store / kivpatch::store::manifest_path("linux"));
    result = scene.run_command("update", nginx);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "2.0.0\n");
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));

    std::set<std::string> expected;
    std::uint64_t expected_bytes = 0;
    for (const auto& chunk : v2.files[0].chunks)
        if (expected.insert(object_url_path(chunk.hash)).second) expected_bytes += chunk.packed;
    std::set<std::string> fetched;
    const auto log = nginx.requests();
    for (std::size_t i = logged; i < log.size(); ++i)
        if (log[i].path.starts_with("/chunks/")) fetched.insert(log[i].path);
    EXPECT_EQ(fetched, expected);
    // What the command says it did is what the server saw.
    EXPECT_TRUE(result.err.ends_with(fmt::format("updated 1.0.0 → 2.0.0 (downloaded {} in {} object{}; 1 file changed)\n",
                                                 kivpatch::cli::human_bytes(static_cast<double>(expected_bytes)),
                                                 expected.size(), expected.size() == 1 ? "" : "s")))
        << result.err;

    // Nothing to do: said so; the version alone on standard output, or
    // the record of what happened with --json; nothing at all with --quiet.
    result = scene.run_command("update", nginx);
    EXPECT_EQ(result.out, "2.0.0\n");
    EXPECT_EQ(result.err, "2.0.0 is already installed\n");
    result = scene.run_command("update", nginx, {"--json", "--quiet"});
    EXPECT_EQ(result.out, R"({"version":"2.0.0","changed":false,"files":0,"removed":0,"downloaded":0,"objects":0})"
                          "\n");
    EXPECT_EQ(result.err, "");

    // An unreachable server fails the update with the chain on stderr.
    result = kivpatch({"update", "--dir", scene.game.string(), "--base",
                       "https://127.0.0.1:" + std::to_string(free_port()), "--platform", "linux"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("kivpatch: fetching https://127.0.0.1:", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("/linux/latest.json: "), std::string::npos) << result.err;
}

// A file the release dropped that cannot be deleted (its folder is a
// read-only file system, which root cannot write either) fails the update
// naming it: the old record, which still lists it, stays, so `check` keeps
// asking for an update and the next one deletes it. What an update reports
// as removed is what it deleted.
TEST(UpdateRemoval, AFileThatCannotGoFailsTheUpdateAndIsRemovedByTheNext) {
    Scene scene;
    scene.write_release(1);
    write_file(scene.src / "dlc/old.pak", "an expansion the next release drops\n");
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K"});
    NginxServer nginx({.root = scene.store});
    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);

    fs::remove_all(scene.src / "dlc");
    fs::remove(scene.src / "data/notes.txt");
    scene.write_release(2);
    fs::remove(scene.src / "data/notes.txt");
    publish(scene.src, scene.store, "1.1.0", {"--chunk-size", "64K"});

    std::optional<SmallDisk> stuck(std::in_place, 1024 * 1024, scene.game / "dlc");
    if (!stuck->mounted()) GTEST_SKIP() << stuck->why_not();
    write_file(scene.game / "dlc/old.pak", "an expansion the next release drops\n");
    ASSERT_TRUE(stuck->make_read_only());

    RunResult result = scene.run_command("update", nginx, {"--json"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with("kivpatch: removing " + (scene.game / "dlc/old.pak").string() +
                                     ": Read-only file system (os error 30)\n"))
        << result.err;
    // The new files are in place and the other dropped file went; the record
    // is still the old one, and the marker says not to trust it.
    EXPECT_EQ(read_file(scene.game / "bin/game"), read_file(scene.src / "bin/game"));
    EXPECT_FALSE(fs::exists(scene.game / "data/notes.txt"));
    EXPECT_TRUE(fs::exists(scene.game / "dlc/old.pak"));
    EXPECT_EQ(load_manifest(scene.game / ".kiv/installed.json").version, "1.0.0");
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.out, "{\"installed\":\"1.0.0\",\"online\":true,\"needs_update\":true}\n") << result.err;

    // The folder writable again (the file the mount hid is still there):
    // only that file is left to delete, and it alone is counted.
    stuck.reset();
    ASSERT_TRUE(fs::exists(scene.game / "dlc/old.pak"));
    result = scene.run_command("update", nginx, {"--json"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, R"({"version":"1.1.0","changed":true,"files":0,"removed":1,"downloaded":0,"objects":0})"
                          "\n");
    EXPECT_FALSE(fs::exists(scene.game / "dlc/old.pak"));
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.out, "{\"installed\":\"1.1.0\",\"online\":true,\"needs_update\":false}\n") << result.err;
}

// `--timings` reports when each step ended and each phase's first and last
// report, in order; phases with nothing to do are left out.
TEST(UpdateTimings, ReportsStepsAndPhasesInOrder) {
    Scene scene;
    scene.write_release(1);
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K"});
    NginxServer nginx({.root = scene.store});

    auto timings = [](const std::string& err) {
        std::map<std::string, std::vector<double>> out;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string tag, name;
            if (!(words >> tag >> name) || tag != "timing") continue;
            for (double t; words >> t;) out[name].push_back(t);
        }
        return out;
    };

    RunResult result = scene.run_command("update", nginx, {"--timings"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto t = timings(result.err);
    ASSERT_EQ(t["manifest"].size(), 1u) << result.err;
    ASSERT_EQ(t["plan"].size(), 1u) << result.err;
    ASSERT_EQ(t["apply"].size(), 1u) << result.err;
    ASSERT_EQ(t["downloading"].size(), 2u) << result.err;
    ASSERT_EQ(t["verifying"].size(), 2u) << result.err;
    EXPECT_LE(t["manifest"][0], t["plan"][0]);
    EXPECT_LE(t["plan"][0], t["downloading"][0]);
    EXPECT_LE(t["downloading"][0], t["downloading"][1]);
    EXPECT_LE(t["verifying"][0], t["verifying"][1]);
    EXPECT_LE(t["downloading"][1], t["apply"][0]);
    EXPECT_LE(t["verifying"][1], t["apply"][0]);

    // Current already: no phase reports, only the steps; without the
    // option, no timing lines at all.
    result = scene.run_command("update", nginx, {"--timings", "--repair"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    t = timings(result.err);
    EXPECT_EQ(t.size(), 4u) << result.err;  // manifest, plan, checking, apply
    EXPECT_TRUE(t.contains("checking")) << result.err;
    result = scene.run_command("update", nginx);
    EXPECT_TRUE(timings(result.err).empty()) << result.err;
}

// Another updater holding the install (here: this test, by the same lock
// an update takes) makes `update` fail at once; `check` only reads and
// still answers.
TEST(UpdateLocked, SecondUpdaterFailsAtOnceAndCheckStillAnswers) {
    Scene scene;
    scene.write_release(1);
    publish(scene.src, scene.store, "1.0.0");
    NginxServer nginx({.root = scene.store});
    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);
    scene.write_release(2);
    publish(scene.src, scene.store, "2.0.0");

    int held = ::open((scene.game / ".kiv").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult result = scene.run_command("update", nginx);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.substr(result.err.rfind("kivpatch: ")),
              "kivpatch: another update of " + scene.game.string() + " is running\n");
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
    result = scene.run_command("check", nginx);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"installed\":\"1.0.0\",\"online\":true,\"needs_update\":true}\n");
    ::close(held);

    result = scene.run_command("update", nginx);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
}

TEST(VerifyInstall, ListsMissingAndDamagedFilesUntilARepair) {
    Scene scene;
    scene.write_release(1);
    publish(scene.src, scene.store, "1.0.0");
    NginxServer nginx({.root = scene.store});
    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);

    RunResult result = kivpatch({"verify", "--dir", scene.game.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("verifying ")) << result.err;

    std::string pak = read_file(scene.game / "data/world.pak");
    pak[350000] ^= 0x01;  // same length: only a digest tells
    write_file(scene.game / "data/world.pak", pak);
    fs::remove(scene.game / "data/notes.txt");
    result = kivpatch({"verify", "--dir", scene.game.string(), "--quiet"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "data/notes.txt\ndata/world.pak\n");
    EXPECT_EQ(result.err, "kivpatch: 2 of 4 files do not match the install record\n");
    result = kivpatch({"verify", "--dir", scene.game.string(), "--json", "--quiet"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, R"({"files":4,"mismatched":["data/notes.txt","data/world.pak"]})"
                          "\n");

    // A quick check trusts the record for the same-length file; a repair does not.
    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);
    EXPECT_EQ(kivpatch({"verify", "--dir", scene.game.string()}).out, "data/world.pak\n");
    result = scene.run_command("update", nginx, {"--repair"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "1.0.0\n");
    // The damaged chunk was planned as local, so the engine's capped
    // figure stays 0; what arrived is what the command reports.
    EXPECT_EQ(result.err.find("downloading 0 B"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("downloaded 0 B"), std::string::npos) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\nrepaired 1\\.0\\.0 \\(downloaded [0-9.]+ [KM]iB in [1-9][0-9]* objects?; 1 file changed\\)\n$")))
        << result.err;
    EXPECT_NE(result.err.find("moved 1 file into place in "), std::string::npos) << result.err;
    result = kivpatch({"verify", "--dir", scene.game.string()});
    EXPECT_EQ(result.exit_code, 0) << result.out;

    result = kivpatch({"verify", "--dir", (scene.dir / "nowhere").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "kivpatch: nothing installed in " + (scene.dir / "nowhere").string() + "\n");
    write_file(scene.game / ".kiv/installed.json", "{");
    result = kivpatch({"verify", "--dir", scene.game.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("kivpatch: parsing ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("installed.json"), std::string::npos) << result.err;
}

// The objects whose chunks stand written in the staging an interrupted
// update left.
std::set<std::string> staged_objects(const fs::path& game, const kivpatch::Manifest& manifest) {
    std::set<std::string> written;
    for (const auto& file : manifest.files) {
        std::uint64_t offset = 0;
        for (const auto& chunk : file.chunks) {
            auto bytes = kivpatch::install::read_at(game / ".kiv/staging" / file.path, offset, chunk.size);
            if (bytes && kivpatch::hash_hex(*bytes) == chunk.hash) written.insert(object_url_path(chunk.hash));
            offset += chunk.size;
        }
    }
    return written;
}

// A request on a fresh connection divides nginx's log: it numbers
// connections in the order it accepts them. Requests of a later run come
// on connections above the number returned.
std::uint64_t log_divider(const NginxServer& nginx) {
    kivpatch::http::Agent agent({.ca_file = nginx.ca_file()});
    EXPECT_TRUE(agent.get({.url = nginx.base_url() + "/divider", .fail_on_error_status = false}));
    std::uint64_t divider = 0;
    nginx.wait_for_requests([&](const std::vector<LoggedRequest>& log) {
        for (const auto& r : log)
            if (r.path == "/divider") divider = r.connection;
        return divider != 0;
    });
    EXPECT_GT(divider, 0u) << "nginx did not log the divider";
    return divider;
}

// A release big enough to interrupt: 48 chunk objects and more.
kivpatch::Manifest publish_large(const Scene& scene) {
    write_file(scene.src / "bin/game", pattern_bytes(40000, 1));
    ::chmod((scene.src / "bin/game").c_str(), 0755);
    write_file(scene.src / "data/world.pak", pattern_bytes(6 << 20, 2));
    publish(scene.src, scene.store, "1.0.0", {"--chunking", "fixed", "--chunk-size", "128K"});
    return load_manifest(scene.store / kivpatch::store::manifest_path("linux"));
}

// Whether `r` sent a chunk object whole.
bool sent_whole(const std::map<std::string, std::uint32_t>& packed, const LoggedRequest& r) {
    auto it = packed.find(r.path);
    return it != packed.end() && r.status == 200 && r.bytes == it->second;
}

// Starts `kivpatch update` against `nginx` and returns it once `count`
// chunk objects have left the server whole, the update still running; the
// test fails (and nothing is returned) when it ended first.
std::unique_ptr<ChildProcess> update_until_sent(const Scene& scene, const NginxServer& nginx,
                                                const std::map<std::string, std::uint32_t>& packed, long count) {
    auto complete = [&](const LoggedRequest& r) { return sent_whole(packed, r); };
    std::vector<std::string> args{KIVPATCH_BIN, "update"};
    for (auto& arg : scene.target(nginx)) args.push_back(arg);
    auto update = std::make_unique<ChildProcess>(
        args, SpawnOptions{.stdout_path = scene.dir / "first.out", .stderr_path = scene.dir / "first.err"});
    bool ended = false;
    const auto log = nginx.wait_for_requests(
        [&](const std::vector<LoggedRequest>& log) {
            ended = !update->running();
            return ended || std::count_if(log.begin(), log.end(), complete) >= count;
        },
        std::chrono::seconds(60));
    EXPECT_FALSE(ended) << read_file(scene.dir / "first.err");
    EXPECT_GE(std::count_if(log.begin(), log.end(), complete), count);
    if (ended) return nullptr;
    return update;
}

// An update killed in the middle of its transfer and run again keeps every
// chunk it had already written: those are never requested again. The only
// objects that may travel twice are the ones that had arrived whole but
// were still waiting in memory for a worker when the process died: no
// more than the requests the engine keeps under way.
TEST(UpdateInterrupted, ResumesWithoutDownloadingWrittenChunksAgain) {
    Scene scene;
    const auto manifest = publish_large(scene);
    const auto packed = packed_by_url_path(manifest);
    ASSERT_GE(packed.size(), 48u);
    NginxServer nginx({.root = scene.store, .limit_rate = 300000});
    {
        auto first = update_until_sent(scene, nginx, packed, 12);
        ASSERT_TRUE(first);
        first->signal(SIGKILL);
        first->wait();
    }
    ASSERT_TRUE(fs::exists(scene.game / ".kiv/updating"));

    // What the killed run left written in staging.
    const std::set<std::string> written = staged_objects(scene.game, manifest);
    const std::uint64_t divider = log_divider(nginx);
    ASSERT_GT(divider, 0u);

    const RunResult second = scene.run_command("update", nginx);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "1.0.0\n");
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");

    std::set<std::string> complete_first;
    std::map<std::string, int> asked_second;
    for (const auto& r : nginx.requests()) {
        if (!r.path.starts_with("/chunks/")) continue;
        if (r.connection < divider && sent_whole(packed, r)) complete_first.insert(r.path);
        if (r.connection > divider) ++asked_second[r.path];
    }
    EXPECT_LT(complete_first.size(), packed.size()) << "the first run was not interrupted";
    EXPECT_FALSE(written.empty());
    std::size_t received_unwritten = 0;
    for (const auto& path : complete_first) received_unwritten += written.count(path) ? 0 : 1;
    EXPECT_LE(received_unwritten, kivpatch::install::chunks_in_flight);
    for (const auto& path : written) {
        EXPECT_TRUE(complete_first.count(path)) << path << " was written without being downloaded";
        EXPECT_FALSE(asked_second.count(path)) << path << " was written, then downloaded again";
    }
    for (const auto& [path, times] : asked_second) EXPECT_EQ(times, 1) << path;
    // Together the two runs fetched every object whole.
    for (const auto& [path, size] : packed)
        EXPECT_TRUE(complete_first.count(path) || asked_second.count(path)) << path;
}

struct StopCase {
    const char* name;
    int signal;
    int status;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class UpdateStopped : public ::testing::TestWithParam<StopCase> {};

// Ctrl-C (or a service manager's SIGTERM) mid-transfer: the workers stop,
// the progress ends with a whole line, the user is told how to resume,
// and the shell gets 128 + the signal. The next run starts from what the
// first one staged, counts it as done from its first line, and fetches
// only what is missing.
TEST_P(UpdateStopped, SaysHowToResumeAndTheNextRunFetchesOnlyWhatIsMissing) {
    Scene scene;
    const auto manifest = publish_large(scene);
    const auto packed = packed_by_url_path(manifest);
    NginxServer nginx({.root = scene.store, .limit_rate = 300000});
    {
        auto first = update_until_sent(scene, nginx, packed, 8);
        ASSERT_TRUE(first);
        first->signal(GetParam().signal);
        const auto status = first->wait(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "still running after the signal";
        ASSERT_TRUE(WIFEXITED(*status)) << "died of signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    }
    const std::string err = read_file(scene.dir / "first.err");
    EXPECT_TRUE(err.ends_with("\nkivpatch: interrupted; run the same command again to resume\n")) << err;
    EXPECT_EQ(read_file(scene.dir / "first.out"), "");
    EXPECT_TRUE(fs::exists(scene.game / ".kiv/updating"));
    const std::set<std::string> written = staged_objects(scene.game, manifest);
    EXPECT_FALSE(written.empty());

    const RunResult checked = scene.run_command("check", nginx);
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.err.find("was interrupted"), std::string::npos) << checked.err;

    const std::uint64_t divider = log_divider(nginx);
    const RunResult second = scene.run_command("update", nginx);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
    std::set<std::string> asked_second;
    for (const auto& r : nginx.requests())
        if (r.connection > divider && r.path.starts_with("/chunks/")) asked_second.insert(r.path);
    for (const auto& path : written) EXPECT_FALSE(asked_second.count(path)) << path << " was staged, then fetched again";
    EXPECT_LT(asked_second.size(), packed.size());
    // The staged part is done from the first downloading line on.
    std::smatch first_line;
    ASSERT_TRUE(std::regex_search(second.err, first_line, std::regex("(^|\n)downloading +([0-9]+)% "))) << second.err;
    EXPECT_GT(std::stoi(first_line[2]), 0) << second.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, UpdateStopped,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, 130}, StopCase{"Terminated", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
