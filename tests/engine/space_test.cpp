#include <gtest/gtest.h>

#include <regex>

#include "engine_scene.hpp"
#include "kivtest/small_disk.hpp"

namespace {

using namespace kiv::testing;

constexpr std::uint64_t mib = 1024 * 1024;

struct SpaceCase {
    const char* name;
    std::uint64_t file_bytes;
    bool fits;
};

void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }

class InstallerDiskSpace : public ::testing::TestWithParam<SpaceCase> {};

// A real 24 MiB file system: what the release stages plus the margin
// either fits, or the update stops before anything is staged or fetched.
TEST_P(InstallerDiskSpace, RefusesBeforeStagingWhatCannotFit) {
    const auto& c = GetParam();
    SmallDisk disk(24 * mib);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    Scene scene;
    Release release{.version = "1.0.0",
                    .launch = "data/big.pak",
                    .files = {{.path = "data/big.pak", .content = pattern_bytes(c.file_bytes, 3)}},
                    .chunk_size = 1024 * 1024};
    auto latest = scene.publish(release);
    scene.serve();
    const auto dir = disk / "game";
    kivpatch::Installer installer(dir, scene.base_url(), scene.options());
    Reports reports;

    auto plan = installer.plan(latest, kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan) << plan.error().chain_form();
    const std::uint64_t free_before = disk.available();
    auto applied = installer.apply(latest, *plan, reports.fn());

    if (c.fits) {
        ASSERT_TRUE(applied) << applied.error().chain_form();
        EXPECT_TRUE(holds(dir, release));
        return;
    }
    ASSERT_FALSE(applied);
    const auto text = applied.error().chain_form();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("not enough disk space: need (\\d+) MiB more on (.*)"))) << text;
    EXPECT_EQ(m[2].str(), dir.string());
    // What it is short by, rounded up; the install directory itself may
    // have taken a page or two since `free_before`.
    const auto expected = (c.file_bytes + kivpatch::install::disk_margin - free_before + mib - 1) / mib;
    EXPECT_GE(std::stoull(m[1].str()), expected);
    EXPECT_LE(std::stoull(m[1].str()), expected + 1);
    EXPECT_FALSE(std::filesystem::exists(dir / ".kiv" / "staging"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".kiv" / "updating"));
    // The install directory was not there before: it is not there after.
    EXPECT_FALSE(std::filesystem::exists(dir));
    for (const auto& request : scene.requests()) EXPECT_FALSE(request.path.starts_with("/chunks/")) << request.target;
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerDiskSpace,
                         ::testing::Values(SpaceCase{"Fits", 4 * mib, true},
                                           SpaceCase{"FitsOnlyWithoutTheMargin", 12 * mib, false},
                                           SpaceCase{"LargerThanTheDisk", 40 * mib, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What an interrupted run already staged is not asked for twice: with the
// first 8 MiB staged on a 32 MiB disk, the other 4 and the margin fit,
// where the whole file and the margin would not.
TEST(InstallerDiskSpace, CountsWhatAnInterruptedRunStaged) {
    SmallDisk disk(32 * mib);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    Scene scene;
    const auto content = pattern_bytes(12 * mib, 5);
    Release release{
        .version = "1.0.0", .launch = "big.pak", .files = {{.path = "big.pak", .content = content}}, .chunk_size = 1024 * 1024};
    auto latest = scene.publish(release);
    scene.serve();
    const auto dir = disk / "game";
    write_file(dir / ".kiv" / "staging" / "big.pak", std::string_view(content).substr(0, 8 * mib));
    write_file(dir / ".kiv" / "updating", "");
    kivpatch::Installer installer(dir, scene.base_url(), scene.options());
    Reports reports;

    ASSERT_TRUE(scene.update(installer, latest, kivpatch::Mode::quick, reports)) << "the staged half was not counted";
    EXPECT_TRUE(holds(dir, release));
}

}  // namespace
