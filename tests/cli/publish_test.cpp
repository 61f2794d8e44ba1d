/*
 * Runs the publish command on temporary source trees and checks the store it writes: the manifest,
 * each zstd-compressed chunk object, and that nothing else is left behind. SourceTree gives a
 * fixed five-file tree; the publish, kivpatch, load_manifest and all_files helpers run the command
 * and read back its output. The tests cover reusing objects on republishing, refusing special
 * files and bad symbolic links, content-defined against fixed chunking, option errors with their
 * exit statuses, help output and progress lines. Each test builds its own TempDir, so no test sees
 * another's files.
 */
#include <sys/stat.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Decompresses one zstd frame whose header records its size; on failure a marker text is returned
// instead, so a bad object shows up as a mismatch in the comparisons that follow.
std::string unpack(const std::string& packed) {
    const auto size = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<not a zstd frame with a size>";
    // The buffer is sized from the header, so a frame holding more than it claims makes
    // ZSTD_decompress report an error rather than write past the end.
    std::string out(size, '\0');
    const auto got = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    // got is the count of bytes actually written; substr drops any unused tail.
    return ZSTD_isError(got) ? "<damaged>" : out.substr(0, got);
}

// Five files: bin/game, executable by its owner only; a 300000-byte level; twice.bin, whose two 16
// KiB halves are equal; an empty file; and a short text. The store sits beside src, not inside it.
struct SourceTree {
    TempDir dir{"kiv-cli-src"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";

    SourceTree() {
        write_file(src / "bin/game", pattern_bytes(70000, 1));
        ::chmod((src / "bin/game").c_str(), 0744);
        write_file(src / "data/levels/one.pak", pattern_bytes(300000, 2));
        // The same 16 KiB twice: fixed chunks of 16 KiB repeat one digest.
        write_file(src / "data/twice.bin", pattern_bytes(16384, 3) + pattern_bytes(16384, 3));
        write_file(src / "empty", "");
        write_file(src / "readme.txt", "Kiv Wardens\n");
    }
};

TEST(PublishStore, WritesObjectsAndManifestThatDescribeTheTree) {
    SourceTree tree;
    // Fixed 16 KiB chunks make the expected cuts exact, so twice.bin splits into its two equal
    // halves.
    const RunResult result = publish(tree.src, tree.store, "1.2.0", {"--chunking", "fixed", "--chunk-size", "16K"});
    EXPECT_NE(result.out.find("new objects  "), std::string::npos) << result.out;

    const kivpatch::Manifest manifest = load_manifest(tree.store / kivpatch::store::manifest_path("linux"));
    EXPECT_EQ(manifest.version, "1.2.0");
    EXPECT_EQ(manifest.platform, "linux");
    EXPECT_EQ(manifest.launch, "bin/game");
    std::vector<std::string> paths;
    for (const auto& file : manifest.files) paths.push_back(file.path);
    // Files are listed in sorted path order.
    EXPECT_EQ(paths, (std::vector<std::string>{"bin/game", "data/levels/one.pak", "data/twice.bin", "empty",
                                               "readme.txt"}));

    // The manifest and the release record, plus every chunk path added in the loop below, must be
    // exactly the files in the store.
    std::set<std::string> expected_objects{kivpatch::store::manifest_path("linux"),
                                           kivpatch::store::release_path("linux", "1.2.0")};
    for (const auto& file : manifest.files) {
        SCOPED_TRACE(file.path);
        const std::string content = read_file(tree.src / file.path);
        EXPECT_EQ(file.size, content.size());
        EXPECT_EQ(file.hash, kivpatch::hash_hex(content));
        // Only bin/game was given an execute bit.
        EXPECT_EQ(file.exec, file.path == "bin/game");
        std::string joined;
        for (const auto& chunk : file.chunks) {
            const std::string object = read_file(tree.store / kivpatch::store::chunk_path(chunk.hash));
            // packed records the compressed object's size; size records the unpacked chunk.
            EXPECT_EQ(chunk.packed, object.size());
            const std::string bytes = unpack(object);
            EXPECT_EQ(kivpatch::hash_hex(bytes), chunk.hash);
            EXPECT_EQ(chunk.size, bytes.size());
            EXPECT_LE(chunk.size, 16384u);
            joined += bytes;
            expected_objects.insert(kivpatch::store::chunk_path(chunk.hash));
        }
        EXPECT_EQ(joined, content);
    }
    // Index 3 is "empty", which has no chunks; index 2 is twice.bin, whose two chunks are
    // identical, so one object serves both.
    EXPECT_TRUE(manifest.files[3].chunks.empty());
    EXPECT_EQ(manifest.files[2].chunks.size(), 2u);
    EXPECT_EQ(manifest.files[2].chunks[0], manifest.files[2].chunks[1]);
    // No temporary files stay behind, and nothing but objects and the manifest.
    EXPECT_EQ(all_files(tree.store), expected_objects);
}

TEST(PublishStore, RepublishingWritesOnlyNewObjects) {
    SourceTree tree;
    publish(tree.src, tree.store, "1.0.0");
    const auto first = load_manifest(tree.store / kivpatch::store::manifest_path("linux"));
    struct stat before {};
    const auto kept = tree.store / kivpatch::store::chunk_path(first.files[0].chunks[0].hash);
    // The inode and the nanosecond modification time are compared after later publishes; equal
    // values show the object was neither replaced nor rewritten.
    ASSERT_EQ(::stat(kept.c_str(), &before), 0);

    const RunResult again = publish(tree.src, tree.store, "1.0.1");
    // The trailing space keeps a count such as 10 from matching "0".
    EXPECT_NE(again.out.find("new objects  0 "), std::string::npos) << again.out;
    EXPECT_EQ(load_manifest(tree.store / kivpatch::store::manifest_path("linux")).version, "1.0.1");

    write_file(tree.src / "readme.txt", "Kiv Wardens, second edition\n");
    const RunResult changed = publish(tree.src, tree.store, "1.1.0");
    // readme.txt is small enough to be one chunk, so changing it adds exactly one object.
    EXPECT_NE(changed.out.find("new objects  1 "), std::string::npos) << changed.out;

    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Leftovers of a crashed run and strays beside the objects change nothing.
    write_file(kept.parent_path() / ("." + kept.filename().string() + ".123.tmp"), "half");
    write_file(kept.parent_path() / "README", "not an object");
    // --force is needed because 1.1.0 is already published.
    const RunResult beside_strays = publish(tree.src, tree.store, "1.1.0", {"--force"});
    EXPECT_NE(beside_strays.out.find("new objects  0 "), std::string::npos) << beside_strays.out;

    // An object cut short (a crash before it reached the disk) is not
    // trusted for its name: the next publish writes it again.
    const std::string good = read_file(kept);
    // Halving the object keeps its name, so the next publish must look at its content, not just
    // its existence, and write the whole object again.
    write_file(kept, good.substr(0, good.size() / 2));
    const RunResult repaired = publish(tree.src, tree.store, "1.1.1");
    EXPECT_NE(repaired.out.find("new objects  1 "), std::string::npos) << repaired.out;
    EXPECT_EQ(read_file(kept), good);
}

TEST(PublishStore, RejectsWhatAManifestCannotCarry) {
    SourceTree tree;
    RunResult result;
    // A FIFO is neither a regular file nor a directory, so the whole publish is refused with
    // status 1.
    ASSERT_EQ(::mkfifo((tree.src / "pipe").c_str(), 0600), 0);
    result = kivpatch({"publish", tree.src.string(), "--store", tree.store.string(), "--version", "1.0.0", "--launch",
                       "bin/game"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("pipe is not a regular file or directory"), std::string::npos) << result.err;

    // The installer's own folder, whatever it holds.
    fs::remove(tree.src / "pipe");
    // Even a .kiv holding only "{}" is refused.
    write_file(tree.src / ".kiv/installed.json", "{}");
    result = kivpatch({"publish", tree.src.string(), "--store", tree.store.string(), "--version", "1.0.0", "--launch",
                       "bin/game"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(".kiv is the installer's own directory and cannot be published"), std::string::npos)
        << result.err;
    // Neither refusal left a manifest behind.
    EXPECT_FALSE(fs::exists(tree.store / kivpatch::store::manifest_path("linux")));
}

// Cut points follow content: an insertion moves only the chunks around it.
TEST(PublishChunking, InsertionChangesOnlyNearbyChunksWithCdc) {
    TempDir dir("kiv-cli-cdc");
    const std::string original = pattern_bytes(8 << 20, 4);
    // 8 MiB of pattern data with 26 bytes inserted at the 4 MiB mark.
    const std::string inserted = original.substr(0, 4 << 20) + "an insertion in the middle" + original.substr(4 << 20);

    // Writes content as the only file, publishes it into a store kept per chunking kind, and
    // returns that file's chunks.
    auto chunks_of = [&](const std::string& content, const std::string& chunking) {
        write_file(dir / "src/bin/game", content);
        ::chmod((dir / "src/bin/game").c_str(), 0755);
        // The same version with other content each time: --force.
        publish(dir / "src", dir / ("store-" + chunking), "1.0.0",
                {"--chunking", chunking, "--chunk-size", "64K", "--force"});
        return load_manifest(dir / ("store-" + chunking) / kivpatch::store::manifest_path("linux")).files[0].chunks;
    };

    const auto before = chunks_of(original, "cdc");
    const auto after = chunks_of(inserted, "cdc");
    std::set<std::string> old_digests;
    for (const auto& chunk : before) old_digests.insert(chunk.hash);
    std::size_t changed = 0;
    // Counts the chunks of the new content whose digest the old content lacked.
    for (const auto& chunk : after) changed += old_digests.count(chunk.hash) ? 0 : 1;
    EXPECT_GE(before.size(), 60u);  // about 8 MiB / 64 KiB
    EXPECT_GE(changed, 1u);
    // The insertion changes the chunk it falls in, and cuts settle again on the same content
    // within a chunk or two.
    EXPECT_LE(changed, 3u);
    EXPECT_LE(after.size(), before.size() + 2);

    // Sizes stay within a quarter and four times the average, the last excepted.
    for (std::size_t i = 0; i + 1 < before.size(); ++i) {
        // The 64K average gives bounds of 16 KiB and 256 KiB.
        EXPECT_GE(before[i].size, 16u * 1024);
        EXPECT_LE(before[i].size, 256u * 1024);
    }

    // Fixed cuts shift with the insertion: nearly every later chunk is new.
    const auto fixed_before = chunks_of(original, "fixed");
    const auto fixed_after = chunks_of(inserted, "fixed");
    std::set<std::string> fixed_old;
    for (const auto& chunk : fixed_before) fixed_old.insert(chunk.hash);
    std::size_t fixed_changed = 0;
    for (const auto& chunk : fixed_after) fixed_changed += fixed_old.count(chunk.hash) ? 0 : 1;
    // 8 MiB in 64 KiB chunks is 128 chunks; with the insertion there are 129, and every chunk from
    // the middle on is shifted, so at least 129 / 2 - 1 = 63 must be new.
    EXPECT_GE(fixed_changed, fixed_after.size() / 2 - 1);
}

// Small files are read whole, larger ones in blocks; both must cut the same
// content at the same points, or a file growing past the limit between
// releases would share nothing with its last version.
TEST(PublishChunking, FilesReadWholeAndInBlocksAreCutAlike) {
    TempDir dir("kiv-cli-whole");
    const std::string whole = pattern_bytes(1 << 20, 5);            // read whole
    const std::string streamed = whole + pattern_bytes(600000, 6);  // read in blocks
    // Like the other trees, this one has an executable bin/game to launch.
    write_file(dir / "src/bin/game", "#!/bin/sh\n");
    ::chmod((dir / "src/bin/game").c_str(), 0755);
    write_file(dir / "src/a-whole.bin", whole);
    write_file(dir / "src/b-streamed.bin", streamed);
    publish(dir / "src", dir / "store", "1.0.0", {"--chunk-size", "64K"});
    const auto manifest = load_manifest(dir / "store" / kivpatch::store::manifest_path("linux"));
    // Sorted, the files are a-whole.bin, b-streamed.bin and bin/game, since "-" sorts before "i".
    ASSERT_EQ(manifest.files.size(), 3u);

    for (const auto& file : manifest.files) {
        SCOPED_TRACE(file.path);
        const std::string content = read_file(dir / "src" / file.path);
        EXPECT_EQ(file.hash, kivpatch::hash_hex(content));
        std::string joined;
        for (const auto& chunk : file.chunks)
            joined += unpack(read_file(dir / "store" / kivpatch::store::chunk_path(chunk.hash)));
        EXPECT_EQ(joined, content);
    }
    const auto& a = manifest.files[0].chunks;
    const auto& b = manifest.files[1].chunks;
    // 1 MiB at a 64 KiB average should yield about 16 chunks; at least 8 are required for the
    // comparison to mean something.
    ASSERT_GE(a.size(), 8u);
    // Every cut inside the shared megabyte is the same; only the chunk that
    // reaches its end may differ.
    for (std::size_t i = 0; i + 1 < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "chunk " << i;
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;  // after "publish SRC"
    const char* message;
    // Exit status 1 is set for the cases where the tree, not the command line, is at fault.
    int status = 2;  // a usage error unless the tree itself is at fault
};

class PublishOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(PublishOptions, FailWithAClearMessage) {
    SourceTree tree;
    std::vector<std::string> args{"publish", tree.src.string()};
    for (const auto& arg : GetParam().args)
        args.push_back(arg == "STORE" ? tree.store.string() : arg == "INNER" ? (tree.src / "store").string() : arg);
    const RunResult result = kivpatch(args);
    EXPECT_EQ(result.exit_code, GetParam().status);
    // rfind from position 0 returning 0 checks that the message starts with the prefix.
    EXPECT_EQ(result.err.rfind("kivpatch: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // Nothing was written before the error: no chunks directory and no store inside the source.
    EXPECT_FALSE(fs::exists(tree.store / kivpatch::store::chunks_dir));
    EXPECT_FALSE(fs::exists(tree.src / "store"));
}

// The range messages are matched only up to "must be", so the bounds in the text are left
// unpinned; "./readme.txt" appears as "readme.txt" in its message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishOptions,
    ::testing::Values(
        OptionCase{"NoStore", {"--version", "1.0.0", "--launch", "bin/game"}, "publish needs --store STORE"},
        OptionCase{"NoVersion", {"--store", "STORE", "--launch", "bin/game"}, "publish needs --version V"},
        OptionCase{"NoLaunch", {"--store", "STORE", "--version", "1.0.0"}, "publish needs --launch PATH"},
        OptionCase{"BadChunking",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--chunking", "rabin"},
                   "--chunking must be 'cdc' or 'fixed', not 'rabin'"},
        OptionCase{"ZeroChunkSize",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--chunk-size", "0"},
                   "--chunk-size for cdc chunking (the average) must be"},
        OptionCase{"WordChunkSize",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--chunk-size", "big"},
                   "--chunk-size needs a number of bytes, not 'big'"},
        OptionCase{"LevelOutOfRange",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--level", "99"},
                   "--level must be"},
        OptionCase{"DeltaLevelOutOfRange",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--delta-level", "99"},
                   "--delta-level must be"},
        OptionCase{"DeltaLevelWithoutDeltas",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--delta-level", "19",
                    "--no-deltas"},
                   "--delta-level and --no-deltas contradict each other"},
        OptionCase{"LaunchNotPublished", {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/missing"},
                   "--launch bin/missing names no published file", 1},
        OptionCase{"LaunchNotExecutable", {"--store", "STORE", "--version", "1.0.0", "--launch", "./readme.txt"},
                   "--launch readme.txt is not executable", 1},
        OptionCase{"BlankVersion", {"--store", "STORE", "--version", "", "--launch", "bin/game"},
                   "--version must be a semantic version such as 1.4.0 or 2.0.0-rc.1, not ''"},
        OptionCase{"ShortVersion", {"--store", "STORE", "--version", "1.2", "--launch", "bin/game"},
                   "--version must be a semantic version"},
        OptionCase{"PrefixedVersion", {"--store", "STORE", "--version", "v1.2.0", "--launch", "bin/game"},
                   "--version must be a semantic version"},
        OptionCase{"LaunchOutside", {"--store", "STORE", "--version", "1.0.0", "--launch", "../game"},
                   "--launch must be a relative path inside SRC"},
        OptionCase{"BadPlatform",
                   {"--store", "STORE", "--version", "1.0.0", "--launch", "bin/game", "--platform", "a/b"},
                   "--platform must be a plain name"},
        OptionCase{"StoreInsideSource", {"--store", "INNER", "--version", "1.0.0", "--launch", "bin/game"},
                   "lies inside the source directory", 1},
        OptionCase{"UnknownOption", {"--store", "STORE", "--shiny"}, "unrecognized option '--shiny'"},
        OptionCase{"ValueMissing", {"--store"}, "option '--store' needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandHelp, PrintsUsageAndSucceeds) {
    // Each subcommand's --help prints its usage on standard output and exits 0.
    for (const char* command : {"publish", "promote", "gc", "check", "update", "verify"}) {
        const RunResult result = kivpatch({command, "--help"});
        EXPECT_EQ(result.exit_code, 0) << command;
        EXPECT_EQ(result.out.rfind(std::string("Usage: kivpatch ") + command, 0), 0u) << result.out;
    }
}


// A Linux build's library links: those that stay in the tree are published
// as the files they name; the rest are all named in one refusal.
TEST(PublishLinks, FollowsLinksInsideTheTreeAndNamesEveryOtherOne) {
    SourceTree tree;
    write_file(tree.src / "lib/libfoo.so.1.2", pattern_bytes(90000, 9));
    fs::create_symlink("libfoo.so.1.2", tree.src / "lib/libfoo.so.1");
    // A link to a link is followed down to the real file.
    fs::create_symlink("libfoo.so.1", tree.src / "lib/libfoo.so");  // a link to a link
    // lib/run is executable only through its target, bin/game.
    fs::create_symlink("../bin/game", tree.src / "lib/run");        // executable through the link
    // The launch path "./lib/run" is stored in the manifest as "lib/run".
    const RunResult result = publish(tree.src, tree.store, "1.0.0", {"--launch", "./lib/run"});
    EXPECT_NE(result.out.find("new objects  "), std::string::npos);

    const auto manifest = load_manifest(tree.store / kivpatch::store::manifest_path("linux"));
    EXPECT_EQ(manifest.launch, "lib/run");
    std::map<std::string, kivpatch::FileEntry> by_path;
    for (const auto& file : manifest.files) by_path[file.path] = file;
    ASSERT_TRUE(by_path.count("lib/libfoo.so") && by_path.count("lib/libfoo.so.1") && by_path.count("lib/run"));
    for (const char* link : {"lib/libfoo.so", "lib/libfoo.so.1"}) {
        EXPECT_EQ(by_path[link].hash, by_path["lib/libfoo.so.1.2"].hash) << link;
        EXPECT_EQ(by_path[link].chunks, by_path["lib/libfoo.so.1.2"].chunks) << link;
        // The links to the library carry the target's digest and chunks, and are not marked
        // executable.
        EXPECT_FALSE(by_path[link].exec) << link;
    }
    EXPECT_EQ(by_path["lib/run"].hash, by_path["bin/game"].hash);
    EXPECT_TRUE(by_path["lib/run"].exec);

    // The links cost no object of their own: publishing without them
    // writes the same set.
    const auto objects_with_links = all_files(tree.store / kivpatch::store::chunks_dir);
    TempDir plain("kiv-cli-nolinks");
    for (const char* link : {"lib/libfoo.so", "lib/libfoo.so.1", "lib/run"}) fs::remove(tree.src / link);
    publish(tree.src, plain / "store", "1.0.0");
    // Without the links the tree is the plain SourceTree, so these equal objects show the links
    // added none.
    EXPECT_EQ(all_files(plain / "store/chunks"), objects_with_links);
}

TEST(PublishLinks, RefusesLinksThatLeaveDangleLoopOrNameADirectory) {
    SourceTree tree;
    fs::create_symlink("/bin/sh", tree.src / "data/outside");
    fs::create_symlink("../../../elsewhere/x", tree.src / "data/levels/up");
    fs::create_symlink("missing.pak", tree.src / "data/dangling");
    fs::create_symlink("loop", tree.src / "loop");
    fs::create_symlink("levels", tree.src / "data/dir");
    const RunResult result = kivpatch({"publish", tree.src.string(), "--store", tree.store.string(), "--version",
                                       "1.0.0", "--platform", "linux", "--launch", "bin/game"});
    EXPECT_EQ(result.exit_code, 1);
    // All five links are named in one error, sorted by path, each with its reason.
    EXPECT_EQ(result.err, "kivpatch: 5 symbolic links in " + tree.src.string() +
                              " cannot be published:\n"
                              "  data/dangling -> missing.pak (dangles)\n"
                              "  data/dir -> levels (names a directory)\n"
                              "  data/levels/up -> ../../../elsewhere/x (leaves the source tree)\n"
                              "  data/outside -> /bin/sh (leaves the source tree)\n"
                              "  loop -> loop (loops)\n");
    // The refusal comes before the store directory is even created.
    EXPECT_FALSE(fs::exists(tree.store));

    // --no-follow refuses even a link that stays inside.
    for (const char* link : {"data/outside", "data/levels/up", "data/dangling", "loop", "data/dir"})
        fs::remove(tree.src / link);
    // This link stays inside the tree and would be followed without --no-follow.
    fs::create_symlink("one.pak", tree.src / "data/levels/link.pak");
    const RunResult strict = kivpatch({"publish", tree.src.string(), "--store", tree.store.string(), "--version",
                                       "1.0.0", "--platform", "linux", "--launch", "bin/game", "--no-follow"});
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_NE(strict.err.find("data/levels/link.pak -> one.pak (a symbolic link, and --no-follow was given)"),
              std::string::npos)
        << strict.err;
    EXPECT_FALSE(fs::exists(tree.store));
}

// Publishing shows how far it has come, on standard error, and ends with
// the same figures the summary gives.
TEST(PublishProgress, ReportsFilesBytesAndNewObjects) {
    SourceTree tree;
    const RunResult result = publish(tree.src, tree.store, "1.0.0", {"--chunking", "fixed", "--chunk-size", "16K"});
    EXPECT_NE(result.err.find("publishing "), std::string::npos) << result.err;
    // The last "publishing " line is the final state of the progress display.
    const auto last = result.err.substr(result.err.rfind("publishing "));
    EXPECT_NE(last.find("5 of 5 files"), std::string::npos) << last;
    EXPECT_NE(result.out.find("new objects  "), std::string::npos);
    const auto manifest = load_manifest(tree.store / kivpatch::store::manifest_path("linux"));
    std::set<std::string> distinct;
    for (const auto& file : manifest.files)
        for (const auto& chunk : file.chunks) distinct.insert(chunk.hash);
    // The store started empty, so every distinct chunk digest is a new object; twice.bin's
    // repeated chunk counts once.
    EXPECT_NE(last.find(std::to_string(distinct.size()) + " new objects"), std::string::npos) << last;

    // With --quiet, neither stream gets any output, not even the summary.
    const RunResult quiet = publish(tree.src, tree.store, "1.0.1", {"--quiet"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

}  // namespace
}  // namespace kiv::testing
