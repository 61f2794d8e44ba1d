// The whole road: a release published with scripts/release-launcher is
// found, verified, installed over the bundle, and the launcher restarts.

#include <gtest/gtest.h>

#include <stdexcept>

#include "kivtest/child_process.hpp"
#include "kivtest/files.hpp"
#include "update_scene.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A bundle as `cmake --install` lays it out, built as `version`.
fs::path build_bundle(const UpdateScene& scene, const std::string& version) {
    // Lays out the bundle directly under the scene, as the release script expects to read it, with
    // the "new" executable, library and symlink.
    const fs::path built = scene.dir / "built" / "kiv-wardens";
    write_file(built / "kiv-wardens", executable_text("new"));
    // The execute bit is added so the packed executable stays runnable once installed.
    fs::permissions(built / "kiv-wardens", fs::perms::owner_all, fs::perm_options::add);
    write_file(built / "lib" / "libkiv.so.1", "library new");
    fs::create_symlink("libkiv.so.1", built / "lib" / "libkiv.so");
    // The VERSION file is what the release script checks --version against.
    write_file(built / "VERSION", version + "\n");
    return built;
}

// Runs the real release script with the scene's secret key. It writes its outputs into the
// server's launcher directory with URLs based on the scene's own server, so the updater can fetch
// them.
RunResult release(const UpdateScene& scene, const fs::path& bundle, const std::string& version) {
    return run({KIV_RELEASE_SCRIPT, "--bundle", bundle.string(), "--version", version, "--key",
                scene.key.secret_file.string(), "--base-url", scene.url("/launcher"), "--out",
                (scene.www / "launcher").string(), "--notes", "Faster \"start\""});
}

// Throws instead of asserting so a failed release stops the test at once and shows the script's
// stderr.
void publish_with_script(UpdateScene& scene) {
    auto published = release(scene, build_bundle(scene, "1.1.0"), "1.1.0");
    if (published.exit_code != 0) throw std::runtime_error("release-launcher failed: " + published.err);
}

TEST(SelfUpdateInstall, ReplacesTheBundleAndRestarts) {
    UpdateScene scene;
    publish_with_script(scene);

    auto answer = scene.run(scene.config());

    ASSERT_TRUE(answer) << answer.error();
    auto log = scene.shell->log();
    // Exactly two records, in order: one progress event, then the restart request.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, Record::Kind::event);
    EXPECT_EQ(log[0].name, "progress");
    EXPECT_EQ(log[0].payload, R"({"phase":"launcher","done":0,"total":0})");
    EXPECT_EQ(log[1].kind, Record::Kind::restart);
    EXPECT_EQ(scene.installed_executable(), executable_text("new"));
    EXPECT_EQ(read_file(scene.bundle / "lib" / "libkiv.so"), "library new");
    // The symlink survives installation as a link, not as a copied file.
    EXPECT_EQ(fs::read_symlink(scene.bundle / "lib" / "libkiv.so"), "libkiv.so.1");
    EXPECT_EQ(scene.install_dir_listing(), "kiv-wardens");
    // The document and the archive are each fetched once, so nothing is downloaded twice.
    EXPECT_EQ(scene.nginx->count("/launcher/latest.json"), 1u);
    EXPECT_EQ(scene.nginx->count("/launcher/kiv-wardens-1.1.0-linux-x86_64.tar.gz"), 1u);

    // The restarted launcher runs 1.1.0 and finds nothing newer.
    auto restarted = scene.config();
    // Runs again as the newly installed version against the same published release.
    restarted.current_version = "1.1.0";
    EXPECT_TRUE(scene.run(restarted));
    // The log is still two records long: the second run sent no event and asked for no restart.
    EXPECT_EQ(scene.shell->log().size(), 2u);
}

TEST(SelfUpdateInstall, ReportsARestartThatFails) {
    UpdateScene scene;
    publish_with_script(scene);
    // The shell reports this error when the restart is asked for.
    scene.shell->fail_restart("restarting the launcher: No such file or directory (os error 2)");

    auto answer = scene.run(scene.config());

    // The restart error is the answer, but the new bundle is already in place by then.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "restarting the launcher: No such file or directory (os error 2)");
    EXPECT_EQ(scene.installed_executable(), executable_text("new"));
}

// A bundle built as another version would report that version once
// installed and fetch the same release again on every start.
TEST(ReleaseScript, RefusesAVersionOtherThanTheBundles) {
    UpdateScene scene;
    auto bundle = build_bundle(scene, "1.0.0");
    // The listing taken before the refusals must still hold after both of them.
    const auto before = list_dir(scene.www / "launcher");

    auto other = release(scene, bundle, "1.1.0");
    // A mismatch between --version and the bundle's VERSION file exits with status 1.
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find("--version 1.1.0 differs from the bundle's own version 1.0.0"), std::string::npos)
        << other.err;

    // Without VERSION the script refuses even when --version would match.
    fs::remove(bundle / "VERSION");
    auto unversioned = release(scene, bundle, "1.0.0");
    EXPECT_EQ(unversioned.exit_code, 1);
    EXPECT_NE(unversioned.err.find("has no VERSION file"), std::string::npos) << unversioned.err;
    EXPECT_EQ(list_dir(scene.www / "launcher"), before) << "wrote a release all the same";
}

}  // namespace
}  // namespace kiv::testing
