// Which directory self-update may replace: only a bundle as the install
// lays it out. A real executable (the probe) is copied to each place and
// run there, so the bundle is found from /proc/self/exe as the launcher
// finds it.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "kivtest/child_process.hpp"
#include "kivtest/files.hpp"
#include "update_scene.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Every file and link under `dir` with its content or target.
std::map<std::string, std::string> tree(const fs::path& dir, const fs::path& skip = {}) {
    // Collects paths relative to `dir` into a sorted map, so two snapshots compare entry by entry.
    // Directory names get a trailing "/" to keep them apart from files of the same name, and they
    // map to "".
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // The skipped directory is neither listed nor entered, so a snapshot can leave out a
        // folder whose contents are expected to change.
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const auto name = it->path().lexically_relative(dir).string();
        // Tested before is_regular_file because that one follows the link: "notes-link" would
        // otherwise be stored as a copy of notes.txt rather than as "-> notes.txt".
        if (it->is_symlink()) {
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[name] = read_file(it->path());
        } else if (it->is_directory()) {
            out[name + "/"] = "";
        }
    }
    return out;
}

// One spot for the probe executable, and whether self-update is expected to accept it.
struct Placement {
    const char* name;
    // Where the executable is put, under the test's directory.
    const char* executable;
    // True only when the executable sits at <folder>/kiv-wardens inside a folder named
    // kiv-wardens, as the install lays it out.
    bool is_bundle;
};

void PrintTo(const Placement& c, std::ostream* os) { *os << c.name; }

class SelfUpdateBundle : public ::testing::TestWithParam<Placement> {};

// Every placement must answer null. Only the installed bundle gets replaced and restarted; the
// others must leave every file as it was and never contact the server.
TEST_P(SelfUpdateBundle, ReplacesOnlyAnInstalledBundle) {
    UpdateScene scene;
    auto archive = scene.publish("kiv-wardens-1.1.0.tar.gz", pack(bundle_entries("new")), scene.key, "version:1.1.0");
    scene.serve_document(
        R"({"version":"1.1.0","url":")" + archive.url + R"(","signature":")" + archive.signature + R"("})");

    const fs::path place = scene.dir / "place";
    const fs::path executable = place / GetParam().executable;
    const fs::path folder = executable.parent_path();
    fs::create_directories(folder);
    // The probe binary is copied, not linked, so the bundle is found from the copy's own location.
    fs::copy_file(KIV_BUNDLE_PROBE, executable);
    // Neighbours inside the executable's folder and beside it.
    write_file(folder / "notes.txt", "keep me");
    write_file(folder / "lib" / "libother.so", "another program's library");
    write_file(folder / "kiv-wardens.old" / "keep", "not an old bundle");
    write_file(folder.parent_path() / "neighbour" / "file", "beside the folder");
    fs::create_symlink("notes.txt", folder / "notes-link");
    // Snapshot of the whole placement before the run, including the neighbours, to compare against
    // afterwards.
    const auto before = tree(place);

    auto result = run({executable.string(), scene.url("/launcher/latest.json"), scene.key.pubkey,
                       scene.nginx->ca_file().string()});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("answer=null\n"), std::string::npos) << result.out;
    if (GetParam().is_bundle) {
        EXPECT_NE(result.out.find("restarts=1\n"), std::string::npos) << result.out << result.err;
        EXPECT_EQ(read_file(executable), executable_text("new"));
        EXPECT_EQ(read_file(folder / "lib" / "libkiv.so.1"), "library new");
        // notes.txt was inside the old folder, so its absence shows the folder was swapped as a
        // whole rather than merged with the new release.
        EXPECT_FALSE(fs::exists(folder / "notes.txt")) << "the old bundle was kept whole";
        // Outside the bundle nothing changed, and nothing was left behind.
        auto outside = before;
        // Entries of the replaced folder are dropped from `before`, including the folder's own
        // "install/kiv-wardens/" entry, since starts_with matches it too.
        std::erase_if(outside, [&](const auto& entry) { return entry.first.starts_with("install/kiv-wardens/"); });
        // Skipping the new folder leaves only what surrounds it. Any leftover temporary or backup
        // entry beside it, for example under "install/", would make the two maps differ.
        auto now = tree(place, folder);
        now.erase("install/kiv-wardens/");
        EXPECT_EQ(now, outside);
    } else {
        EXPECT_NE(result.out.find("restarts=0\n"), std::string::npos) << result.out;
        EXPECT_EQ(tree(place), before);
        // The path in the message is canonical, so it names the real location of the copy.
        EXPECT_EQ(result.err, "self-update is off: " + fs::canonical(executable).string() +
                                  " is not the executable of a kiv-wardens bundle directory\n");
        EXPECT_TRUE(scene.nginx->requests().empty()) << "asked the update server all the same";
    }
}

// Each case name becomes the test's suffix, for example
// SelfUpdateBundle.ReplacesOnlyAnInstalledBundle/InstalledBundle.
INSTANTIATE_TEST_SUITE_P(Placements, SelfUpdateBundle,
                         ::testing::Values(Placement{"CopiedBesideOtherFiles", "bin/kiv-wardens", false},
                                           Placement{"RenamedInsideABundleFolder", "kiv-wardens/launcher", false},
                                           Placement{"InstalledBundle", "install/kiv-wardens/kiv-wardens", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
