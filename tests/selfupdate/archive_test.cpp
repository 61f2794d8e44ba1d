// Unpacking and swapping in a verified archive: entries that would land
// outside the bundle are refused, and the old bundle survives any failure.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"
#include "self_update/bundle_swap.hpp"
#include "update_scene.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using T = ArchiveEntry::Type;

// One refused archive. `error` is a fragment that must appear somewhere in the error text, next to
// the fixed "unpacking the launcher release: " prefix.
struct ArchiveCase {
    const char* name;
    // Added after a good bundle's entries; "{outside}" stands for a path
    // beside the install directory that must never be created.
    std::vector<ArchiveEntry> extra;
    const char* error;
    // Serve exactly `extra`, without the good bundle.
    bool alone = false;
    // Serve these bytes instead of a tar.gz.
    std::optional<std::string> raw = std::nullopt;
};

// Makes test output show the case name rather than the struct's bytes.
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

class SelfUpdateArchive : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(SelfUpdateArchive, RefusesEntriesOutsideTheBundle) {
    const auto& c = GetParam();
    UpdateScene scene;
    // A path beside the install directory; it must not exist after the run, not even as a dangling
    // link.
    const fs::path outside = scene.dir / "outside";
    // With `alone`, the archive holds only `extra`; otherwise the good "new" bundle's entries come
    // first.
    auto entries = c.alone ? std::vector<ArchiveEntry>{} : bundle_entries("new");
    // `e` is a copy, so the parameter's entries keep their placeholders. Only the first
    // "{outside}" (9 characters) is replaced in the name and in the data, which holds a link's
    // target.
    for (auto e : c.extra) {
        for (auto* text : {&e.name, &e.data}) {
            if (auto at = text->find("{outside}"); at != std::string::npos) text->replace(at, 9, outside.string());
        }
        entries.push_back(e);
    }
    // A file one level above the bundle, for the hard-link case "../secret" to reach; it must come
    // through unchanged.
    write_file(scene.dir / "secret", "secret");
    // The release is signed with the scene's key as version 1.1.0, so the signature holds and any
    // failure must come from unpacking. `raw` replaces the packed tar.gz when set.
    auto release = scene.publish("release.tar.gz", c.raw.value_or(pack(entries)), scene.key, "version:1.1.0");
    // Doubled braces in the format string emit literal JSON braces.
    scene.serve_document(fmt::format(R"({{"version":"1.1.0","url":"{}","signature":"{}"}})", release.url,
                                     release.signature));

    auto answer = scene.run(scene.config());

    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("unpacking the launcher release: "), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    // After any refusal: the old executable is still in place, the install directory holds nothing
    // but the bundle, and no restart happened.
    EXPECT_EQ(scene.installed_executable(), executable_text("old"));
    EXPECT_EQ(scene.install_dir_listing(), "kiv-wardens");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_EQ(read_file(scene.dir / "secret"), "secret");
    EXPECT_EQ(scene.restarts(), 0u);
}

// Test names come from the case names, so each must be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateArchive,
    ::testing::Values(
        ArchiveCase{"ParentName", {{"../../outside", T::file, "x"}}, "lies outside kiv-wardens/"},
        ArchiveCase{"ParentInsideName", {{"kiv-wardens/../../outside", T::file, "x"}}, "lies outside kiv-wardens/"},
        ArchiveCase{"AbsoluteName", {{"{outside}", T::file, "x"}}, "lies outside kiv-wardens/"},
        ArchiveCase{"SecondTopLevelEntry", {{"extras/readme", T::file, "x"}}, "lies outside kiv-wardens/"},
        ArchiveCase{"DotEntry", {{"./kiv-wardens/x", T::file, "x"}}, "lies outside kiv-wardens/"},
        ArchiveCase{"EscapingLink", {{"kiv-wardens/out", T::symlink, "../../outside"}}, "links outside"},
        ArchiveCase{"AbsoluteLink", {{"kiv-wardens/out", T::symlink, "{outside}"}}, "links outside"},
        ArchiveCase{"LinkThenWriteThroughIt",
                    {{"kiv-wardens/out", T::symlink, "{outside}"}, {"kiv-wardens/out/file", T::file, "x"}},
                    "links outside"},
        // Each link stays inside when read alone; together they climb out.
        ArchiveCase{"LinkThroughLink",
                    {{"kiv-wardens/a/", T::dir, "", 0755},
                     {"kiv-wardens/a/b/", T::dir, "", 0755},
                     {"kiv-wardens/a/b/up", T::symlink, "../.."},
                     {"kiv-wardens/a/b/out", T::symlink, "up/../../.."}},
                    "leads outside the bundle"},
        // Within the bundle, but still never written through.
        ArchiveCase{"WriteThroughInnerLink",
                    {{"kiv-wardens/alias", T::symlink, "lib"}, {"kiv-wardens/alias/extra.so", T::file, "x"}},
                    "symlink"},
        ArchiveCase{"HardLinkOutside", {{"kiv-wardens/h", T::hardlink, "../secret"}}, "links outside"},
        ArchiveCase{"HardLinkAbsolute", {{"kiv-wardens/h", T::hardlink, "{outside}"}}, "links outside"},
        ArchiveCase{"BundleIsALink", {{"kiv-wardens", T::symlink, "{outside}"}}, "links outside", true},
        ArchiveCase{"BundleIsAFile", {{"kiv-wardens", T::file, "x"}}, "is not a directory", true},
        ArchiveCase{"NoExecutable", {{"kiv-wardens/", T::dir, "", 0755}, {"kiv-wardens/readme", T::file, "x"}},
                    "no executable kiv-wardens/kiv-wardens", true},
        // Signed as 1.1.0 but built as another version, it would fetch the
        // same release again on every start.
        ArchiveCase{"BuiltAsAnotherVersion",
                    {{"kiv-wardens/", T::dir, "", 0755},
                     {"kiv-wardens/kiv-wardens", T::file, "#!/bin/sh\n", 0755},
                     {"kiv-wardens/VERSION", T::file, "1.0.0\n"}},
                    "the archive's bundle is version \"1.0.0\" (its VERSION file), but it is signed as version 1.1.0",
                    true},
        ArchiveCase{"NoVersionFile",
                    {{"kiv-wardens/", T::dir, "", 0755}, {"kiv-wardens/kiv-wardens", T::file, "#!/bin/sh\n", 0755}},
                    "the archive's bundle has no VERSION file", true},
        ArchiveCase{"VersionIsADirectory",
                    {{"kiv-wardens/", T::dir, "", 0755},
                     {"kiv-wardens/kiv-wardens", T::file, "#!/bin/sh\n", 0755},
                     {"kiv-wardens/VERSION/", T::dir, "", 0755}},
                    "the archive's bundle has no VERSION file", true},
        ArchiveCase{"ExecutableNotExecutable",
                    {{"kiv-wardens/", T::dir, "", 0755}, {"kiv-wardens/kiv-wardens", T::file, "x", 0644}},
                    "no executable", true},
        ArchiveCase{"Empty", {}, "holds no kiv-wardens/ directory", true},
        ArchiveCase{"NotAnArchive", {}, "cannot be read", true, std::string("PK\x03\x04 a zip, not a tar.gz")}),
    [](const auto& info) { return std::string(info.param.name); });

// The new bundle path does not exist, so moving it in fails. The old bundle must be back under its
// own name, with nothing else left in the directory.
TEST(BundleSwap, PutsTheOldBundleBackWhenTheNewOneCannotMove) {
    TempDir dir("kiv-swap");
    write_file(dir / "kiv-wardens" / "kiv-wardens", "old");
    auto swapped = self_update::replace_bundle(dir / "kiv-wardens", dir / "missing");
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().chain_form().find("moving the new launcher to"), std::string::npos);
    EXPECT_EQ(read_file(dir / "kiv-wardens" / "kiv-wardens"), "old");
    EXPECT_EQ(list_dir(dir.path()), "kiv-wardens");
}

// Entries whose names resemble a moved-aside bundle must survive, so the swap deletes only the
// copy it set aside itself.
TEST(BundleSwap, RemovesOnlyTheBundleItMovedAside) {
    TempDir dir("kiv-swap");
    write_file(dir / "kiv-wardens" / "kiv-wardens", "old");
    // Whatever else lies beside the bundle, names alike included.
    write_file(dir / "kiv-wardens.old" / "notes", "mine");
    write_file(dir / ".kiv-wardens.old-keep" / "notes", "mine too");
    write_file(dir / "fresh" / "kiv-wardens", "new");
    ASSERT_TRUE(self_update::replace_bundle(dir / "kiv-wardens", dir / "fresh"));
    EXPECT_EQ(read_file(dir / "kiv-wardens" / "kiv-wardens"), "new");
    // "fresh" is gone because it was moved into place, and no set-aside copy remains.
    EXPECT_EQ(list_dir(dir.path()), ".kiv-wardens.old-keep kiv-wardens kiv-wardens.old");
    EXPECT_EQ(read_file(dir / "kiv-wardens.old" / "notes"), "mine");
}

// With no current bundle, the swap refuses and leaves "fresh" where it is, creating nothing.
TEST(BundleSwap, RefusesABundleThatIsNotADirectory) {
    TempDir dir("kiv-swap");
    write_file(dir / "fresh" / "kiv-wardens", "new");
    EXPECT_FALSE(self_update::replace_bundle(dir / "kiv-wardens", dir / "fresh"));
    EXPECT_EQ(list_dir(dir.path()), "fresh");
}

}  // namespace
}  // namespace kiv::testing
