// The whole road: a release published with scripts/release-launcher is
// found, verified, installed over the bundle, and the launcher restarts.

#include <gtest/gtest.h>

#include "kivtest/child_process.hpp"
#include "kivtest/files.hpp"
#include "update_scene.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

void publish_with_script(UpdateScene& scene) {
    const fs::path built = scene.dir / "built" / "kiv-wardens";
    write_file(built / "kiv-wardens", executable_text("new"));
    fs::permissions(built / "kiv-wardens", fs::perms::owner_all, fs::perm_options::add);
    write_file(built / "lib" / "libkiv.so.1", "library new");
    fs::create_symlink("libkiv.so.1", built / "lib" / "libkiv.so");
    run_checked({KIV_RELEASE_SCRIPT, "--bundle", built.string(), "--version", "1.1.0", "--key",
                 scene.key.secret_file.string(), "--base-url", scene.url("/launcher"), "--out",
                 (scene.www / "launcher").string(), "--notes", "Faster \"start\""});
}

TEST(SelfUpdateInstall, ReplacesTheBundleAndRestarts) {
    UpdateScene scene;
    publish_with_script(scene);

    auto answer = scene.run(scene.config());

    ASSERT_TRUE(answer) << answer.error();
    auto log = scene.shell->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, Record::Kind::event);
    EXPECT_EQ(log[0].name, "progress");
    EXPECT_EQ(log[0].payload, R"({"phase":"launcher","done":0,"total":0})");
    EXPECT_EQ(log[1].kind, Record::Kind::restart);
    EXPECT_EQ(scene.installed_executable(), executable_text("new"));
    EXPECT_EQ(read_file(scene.bundle / "lib" / "libkiv.so"), "library new");
    EXPECT_EQ(fs::read_symlink(scene.bundle / "lib" / "libkiv.so"), "libkiv.so.1");
    EXPECT_EQ(scene.install_dir_listing(), "kiv-wardens");
    EXPECT_EQ(scene.nginx->count("/launcher/latest.json"), 1u);
    EXPECT_EQ(scene.nginx->count("/launcher/kiv-wardens-1.1.0-linux-x86_64.tar.gz"), 1u);

    // The restarted launcher runs 1.1.0 and finds nothing newer.
    auto restarted = scene.config();
    restarted.current_version = "1.1.0";
    EXPECT_TRUE(scene.run(restarted));
    EXPECT_EQ(scene.shell->log().size(), 2u);
}

TEST(SelfUpdateInstall, ReportsARestartThatFails) {
    UpdateScene scene;
    publish_with_script(scene);
    scene.shell->fail_restart("restarting the launcher: No such file or directory (os error 2)");

    auto answer = scene.run(scene.config());

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "restarting the launcher: No such file or directory (os error 2)");
    EXPECT_EQ(scene.installed_executable(), executable_text("new"));
}

}  // namespace
}  // namespace kiv::testing
