/*
 * Publishes a small release, installs it from nginx, then publishes a second release whose
 * manifest one Tamper case rewrites before the update runs. Each case expects update to exit 1
 * with a parsing error that names the manifest URL and contains the case's reason. No further
 * /chunks/ request may reach nginx, and every entry under the game directory, `.kiv` included,
 * must be left as it was. Check then still reports 1.0.0 with online false and no update needed. A
 * second test shows that names which only resemble the engine folder install like ordinary files.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/http.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir`, `.kiv` included: a directory by its name, a
// regular file with the digest of its bytes.
std::vector<std::string> everything(const fs::path& dir) {
    // Directories end in "/" and files carry a tab and their digest, so a changed file, a new file
    // or a new folder all alter the snapshot.
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // generic_string always uses '/' separators, so the entries compare as plain strings.
        std::string relative = entry.path().lexically_relative(dir).generic_string();
        out.push_back(entry.is_regular_file() ? relative + "\t" + kivpatch::hash_hex(read_file(entry.path()))
                                              : relative + "/");
    }
    // recursive_directory_iterator gives no fixed order, so the snapshot is sorted before two of
    // them are compared.
    std::sort(out.begin(), out.end());
    return out;
}

// One temporary directory holds source, store and install; dir is declared first so the paths
// below are built from it.
struct Scene {
    TempDir dir{"kiv-cli-refused"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path game = dir / "game";

    // The flags that update and check share, pointing both at the same install directory and
    // server.
    std::vector<std::string> target(const NginxServer& nginx) const {
        return {"--dir", game.string(), "--base", nginx.base_url(), "--ca-file", nginx.ca_file().string(),
                "--platform", "linux"};
    }
    // The command name goes first and the shared flags follow, so both subcommands run against one
    // target.
    RunResult run_command(const char* command, const NginxServer& nginx) const {
        std::vector<std::string> args{command};
        for (auto& arg : target(nginx)) args.push_back(arg);
        return kivpatch(std::move(args));
    }
};

// What a publisher's tool would never write but a hostile or broken
// server can serve.
struct Tamper {
    // Used as the test's name and by PrintTo.
    const char* name;
    // Mutates the manifest loaded from the store before it is written back.
    void (*apply)(kivpatch::Manifest&);
    // A substring that the error on stderr must contain.
    const char* reason;
};

void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class RefusedManifest : public ::testing::TestWithParam<Tamper> {};

// The command must fail before touching anything, and before asking for a
// single chunk: an update that went ahead would overwrite the engine's own
// files, call that a success, and leave `check` asking for an update
// forever, or download everything only to find it could not finish.
TEST_P(RefusedManifest, UpdateFailsWhileParsingAndCheckReadsOffline) {
    Scene scene;
    write_file(scene.src / "bin/game", pattern_bytes(30000, 1));
    ::chmod((scene.src / "bin/game").c_str(), 0755);
    write_file(scene.src / "data/world.pak", pattern_bytes(200000, 2));
    publish(scene.src, scene.store, "1.0.0", {"--chunk-size", "64K"});
    NginxServer nginx({.root = scene.store});
    // The first install must succeed; its result is the state that the refused update may not
    // change.
    ASSERT_EQ(scene.run_command("update", nginx).exit_code, 0);
    const auto before = everything(scene.game);

    // New bytes for world.pak make 1.1.0 differ from the installed 1.0.0, so the update would need
    // chunks.
    write_file(scene.src / "data/world.pak", pattern_bytes(200000, 3));
    publish(scene.src, scene.store, "1.1.0", {"--chunk-size", "64K"});
    // The published latest manifest is loaded, tampered and written back in place, so the server
    // serves the broken one.
    kivpatch::Manifest tampered = load_manifest(scene.store / kivpatch::store::manifest_path("linux"));
    GetParam().apply(tampered);
    write_file(scene.store / kivpatch::store::manifest_path("linux"), tampered.to_bytes());

    // Counts the nginx log entries whose path starts with /chunks/.
    auto chunk_requests = [&] {
        auto log = nginx.requests();
        return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path.starts_with("/chunks/"); });
    };
    const auto chunks_before = chunk_requests();
    // A nonzero count after the first install proves that the counter sees chunk requests at all,
    // so an unchanged count below means something.
    ASSERT_GT(chunks_before, 0);

    const RunResult update = scene.run_command("update", nginx);
    EXPECT_EQ(update.exit_code, 1);
    // The count has not grown, so the refused update asked for no chunk.
    EXPECT_EQ(chunk_requests(), chunks_before);
    EXPECT_EQ(update.out, "");
    // The Installer is built only to get the exact manifest URL that the error message must start
    // with.
    const std::string url = kivpatch::Installer("/", nginx.base_url()).manifest_url("linux");
    EXPECT_TRUE(update.err.starts_with("kivpatch: parsing " + url + ": ")) << update.err;
    EXPECT_NE(update.err.find(GetParam().reason), std::string::npos) << update.err;
    EXPECT_EQ(everything(scene.game), before);

    // After the refusal, check still exits 0 and reads the untouched record, reporting offline
    // with no update needed, and writes nothing.
    const RunResult check = scene.run_command("check", nginx);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, "{\"installed\":\"1.0.0\",\"online\":false,\"needs_update\":false}\n");
    EXPECT_EQ(everything(scene.game), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedManifest,
    ::testing::Values(
        Tamper{"Record", [](kivpatch::Manifest& m) { m.files[1].path = ".kiv/installed.json"; },
               R"(path ".kiv/installed.json" is inside the engine's own directory ".kiv")"},
        Tamper{"Marker", [](kivpatch::Manifest& m) { m.files[0].path = ".kiv/updating"; }, R"(path ".kiv/updating")"},
        Tamper{"Staging", [](kivpatch::Manifest& m) { m.files[1].path = ".kiv/staging/data/world.pak"; },
               R"(path ".kiv/staging/data/world.pak")"},
        Tamper{"EngineDirItself", [](kivpatch::Manifest& m) { m.files[0].path = ".kiv"; }, R"(path ".kiv" is inside)"},
        Tamper{"SizeAboveChunks", [](kivpatch::Manifest& m) { m.files[1].size += 1; },
               R"("data/world.pak" has size 200001 but its chunk sizes add up to 200000)"},
        Tamper{"SizeBelowChunks", [](kivpatch::Manifest& m) { m.files[1].size -= 1; },
               R"("data/world.pak" has size 199999 but its chunk sizes add up to 200000)"},
        Tamper{"ChunkDropped", [](kivpatch::Manifest& m) { m.files[1].chunks.pop_back(); },
               R"("data/world.pak" has size 200000 but its chunk sizes add up to)"},
        Tamper{"LaunchIsTheRecord", [](kivpatch::Manifest& m) { m.launch = ".kiv/installed.json"; },
               R"(launch: path ".kiv/installed.json" is inside the engine's own directory ".kiv")"},
        Tamper{"LaunchNamesNoFile", [](kivpatch::Manifest& m) { m.launch = "bin/gmae"; },
               R"(launch: "bin/gmae" names no file of the release)"},
        Tamper{"FileDigestUpperCase",
               [](kivpatch::Manifest& m) {
                   // Only the case of the hex digits changes, and that alone must be refused as an
                   // invalid digest.
                   for (auto& c : m.files[1].hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               },
               R"(files[1].hash: invalid file digest)"},
        // The same entry twice: installed once, then found missing by the
        // second move halfway through the commit.
        Tamper{"SamePathTwice", [](kivpatch::Manifest& m) { m.files.push_back(m.files[1]); },
               R"(files[2].path: "data/world.pak" is listed twice, first as files[1])"},
        Tamper{"FileAndFolder",
               [](kivpatch::Manifest& m) {
                   // A copy of files[1] is placed under "bin/game", which files[0] already names
                   // as a file.
                   m.files.push_back(m.files[1]);
                   m.files.back().path = "bin/game/world.pak";
               },
               R"(files[2].path: "bin/game/world.pak" lies inside "bin/game", which files[0] makes a file)"},
        Tamper{"PackedAboveTheObjectLimit",
               [](kivpatch::Manifest& m) {
                   // One byte over http::body_limit; the expected 67108865 in the message means
                   // the limit is 67108864.
                   m.files[1].chunks[0].packed = static_cast<std::uint32_t>(kivpatch::http::body_limit) + 1;
               },
               R"(files[1].chunks[0].packed: 67108865 bytes is more than the largest chunk object)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the exact folder is the engine's: names that merely resemble it
// publish, install and verify like any other.
TEST(RefusedManifest, LookalikesOfTheEngineFolderAreOrdinaryFiles) {
    Scene scene;
    write_file(scene.src / "bin/game", pattern_bytes(3000, 1));
    ::chmod((scene.src / "bin/game").c_str(), 0755);
    // ".KIV", ".kivx" and "data/.kiv" each differ from the exact top-level ".kiv", so all are
    // published as ordinary files.
    write_file(scene.src / ".KIV/installed.json", "not the record\n");
    write_file(scene.src / ".kivx", "x\n");
    write_file(scene.src / "data/.kiv/updating", "nested\n");
    publish(scene.src, scene.store, "1.0.0");
    NginxServer nginx({.root = scene.store});

    const RunResult update = scene.run_command("update", nginx);
    ASSERT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(tree_digests(scene.game), tree_digests(scene.src));
    // The engine folder holds only the install record, so none of the lookalike files landed in
    // it.
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
    const RunResult check = scene.run_command("check", nginx);
    // Unlike the refused case, check is online here because the manifest parses.
    EXPECT_EQ(check.out, "{\"installed\":\"1.0.0\",\"online\":true,\"needs_update\":false}\n") << check.err;
}

}  // namespace
}  // namespace kiv::testing
