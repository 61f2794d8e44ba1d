// The install tree under hostile or unlucky conditions: links planted in
// it, a lost record, a second updater, and the file system refusing.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "engine_scene.hpp"
#include "kivpatch/hash.hpp"
#include "kivtest/small_disk.hpp"

namespace {

using namespace kiv::testing;
namespace fs = std::filesystem;

Release v1_release() {
    return Release{.version = "1.0.0",
                   .files = {{.path = "bin/game", .content = pattern_bytes(90000, 1), .exec = true},
                             {.path = "bin/helper", .content = "#!/bin/sh\necho help\n", .exec = true},
                             {.path = "data/a.pak", .content = pattern_bytes(70000, 2)},
                             {.path = "keep/k.txt", .content = "kept"},
                             {.path = "old/gone.txt", .content = "gone"}}};
}

// Changes bin/game and data/a.pak, adds new/x.txt, drops old/gone.txt.
Release v2_release() {
    auto r = v1_release();
    r.version = "2.0.0";
    r.files[0].content = pattern_bytes(90000, 3);
    r.files[2].content = pattern_bytes(70000, 4);
    r.files[4] = {.path = "new/x.txt", .content = "new in 2"};
    return r;
}

// No link at `rel` or at any directory on the way to it.
bool reached_without_links(const fs::path& dir, const std::string& rel) {
    fs::path at = dir;
    for (const auto& part : fs::path(rel)) {
        at /= part;
        if (fs::is_symlink(at)) return false;
    }
    return true;
}

void link_to(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::remove_all(link);
    fs::create_symlink(target, link);
}

struct LinkCase {
    std::string name;
    // Plants links in `game` (v1 installed) pointing into `outside`.
    std::function<void(const fs::path& game, const fs::path& outside)> plant;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class InstallerLinks : public ::testing::TestWithParam<std::tuple<LinkCase, kivpatch::Mode>> {};

// Whatever links stand in the install tree, an update or a repair writes,
// removes and chmods nothing outside it, and ends with the release's real
// files in place.
TEST_P(InstallerLinks, NothingOutsideChangesAndTheReleaseLandsInPlace) {
    const auto& [c, mode] = GetParam();
    Scene scene;
    TempDir outside("kiv-outside");
    scene.install_directly(v1_release());
    auto v2 = v2_release();
    auto latest = scene.publish(v2);
    scene.serve();
    auto installer = scene.installer();

    // Bait outside: copies of what the links stand for.
    write_file(outside / "old/gone.txt", "gone");
    write_file(outside / "keep/k.txt", "kept");
    write_file(outside / "data/a.pak", read_file(scene.game / "data/a.pak"));
    fs::create_directories(outside / "new");
    fs::create_directories(outside / "staging");
    write_file(outside / "victim.txt", "must stay");
    write_file(outside / "helper", read_file(scene.game / "bin/helper"));
    ::chmod((outside / "helper").c_str(), 0644);
    write_file(outside / "record.json", read_file(installer.record_path()));
    fs::copy(installer.kiv_path(), outside / "kiv", fs::copy_options::recursive);
    c.plant(scene.game.path(), outside.path());
    auto before = snapshot(outside.path());

    Reports reports;
    auto done = scene.update(installer, latest, mode, reports);
    ASSERT_TRUE(done) << done.error().chain_form();

    EXPECT_EQ(snapshot(outside.path()), before);
    EXPECT_TRUE(holds(scene.game.path(), v2));
    for (const auto& f : v2.files) EXPECT_TRUE(reached_without_links(scene.game.path(), f.path)) << f.path;
    EXPECT_EQ(mode_of(scene.game / "bin/helper"), 0755u);
    EXPECT_FALSE(fs::is_symlink(installer.kiv_path()));
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
    EXPECT_FALSE(fs::is_symlink(installer.record_path()));
    EXPECT_EQ(*installer.installed(), latest);
}

const LinkCase link_cases[] = {
    {"DroppedFileUnderLinkedDirectory", [](auto& g, auto& o) { link_to(o / "old", g / "old"); }},
    {"DroppedFileIsLink", [](auto& g, auto& o) { link_to(o / "old/gone.txt", g / "old/gone.txt"); }},
    {"ChangedFileUnderLinkedDirectory", [](auto& g, auto& o) { link_to(o / "data", g / "data"); }},
    {"ChangedFileIsLink", [](auto& g, auto& o) { link_to(o / "data/a.pak", g / "data/a.pak"); }},
    {"NewFileThroughLinkedDirectory", [](auto& g, auto& o) { link_to(o / "new", g / "new"); }},
    // Same bytes as the release's: only a link-following check would call it current.
    {"UnchangedExecutableIsLink", [](auto& g, auto& o) { link_to(o / "helper", g / "bin/helper"); }},
    {"UnchangedFileUnderLinkedDirectory", [](auto& g, auto& o) { link_to(o / "keep", g / "keep"); }},
    {"MarkerIsLink", [](auto& g, auto& o) { link_to(o / "victim.txt", g / ".kiv/updating"); }},
    {"StagingIsLink", [](auto& g, auto& o) { link_to(o / "staging", g / ".kiv/staging"); }},
    {"StagedFileIsLink",
     [](auto& g, auto& o) {
         link_to(o / "data/a.pak", g / ".kiv/staging/data/a.pak");
         write_file(g / ".kiv/updating", "");
     }},
    {"RecordIsLink", [](auto& g, auto& o) { link_to(o / "record.json", g / ".kiv/installed.json"); }},
    {"RecordAsideIsLink", [](auto& g, auto& o) { link_to(o / "victim.txt", g / ".kiv/installed.json.new"); }},
    {"KivIsLink", [](auto& g, auto& o) { link_to(o / "kiv", g / ".kiv"); }},
};

INSTANTIATE_TEST_SUITE_P(Planted, InstallerLinks, ::testing::Combine(::testing::ValuesIn(link_cases),
                                                            ::testing::Values(kivpatch::Mode::quick, kivpatch::Mode::full)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == kivpatch::Mode::full ? "Repair" : "Update");
                         });

// A release that turns a file into a directory or back, on an install
// whose record is lost (missing, or empty as a cut write leaves it).
struct LostRecordCase {
    std::string name;
    bool record_missing;  // else empty
    bool to_directory;    // else directory → file
    kivpatch::Mode mode;
};

void PrintTo(const LostRecordCase& c, std::ostream* out) { *out << c.name; }

class InstallerLostRecord : public ::testing::TestWithParam<LostRecordCase> {};

TEST_P(InstallerLostRecord, FileAndDirectorySwapStillInstalls) {
    const auto& c = GetParam();
    Release as_file{.version = "A",
                    .launch = "keep.txt",
                    .files = {{.path = "maps/old", .content = "a file"}, {.path = "keep.txt", .content = "k"}}};
    Release as_dir{.version = "B",
                   .launch = "keep.txt",
                   .files = {{.path = "maps/old/x.pak", .content = pattern_bytes(5000, 5)},
                             {.path = "maps/old/sub/y", .content = "deeper"},
                             {.path = "keep.txt", .content = "k"}}};
    const Release& from = c.to_directory ? as_file : as_dir;
    const Release& to = c.to_directory ? as_dir : as_file;
    Scene scene;
    auto latest = scene.publish(to);
    scene.serve();
    auto installer = scene.installer();
    scene.install_directly(from);
    if (c.record_missing) {
        fs::remove(installer.record_path());
    } else {
        fs::resize_file(installer.record_path(), 0);
    }

    Reports reports;
    auto done = scene.update(installer, latest, c.mode, reports);
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), to));
    if (!c.to_directory) {
        EXPECT_TRUE(fs::is_regular_file(scene.game / "maps/old"));
    }
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
    EXPECT_EQ(*installer.installed(), latest);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerLostRecord,
                         ::testing::Values(LostRecordCase{"MissingFileToDir", true, true, kivpatch::Mode::quick},
                                           LostRecordCase{"MissingFileToDirRepair", true, true, kivpatch::Mode::full},
                                           LostRecordCase{"MissingDirToFile", true, false, kivpatch::Mode::quick},
                                           LostRecordCase{"MissingDirToFileRepair", true, false, kivpatch::Mode::full},
                                           LostRecordCase{"EmptyFileToDir", false, true, kivpatch::Mode::quick},
                                           LostRecordCase{"EmptyFileToDirRepair", false, true, kivpatch::Mode::full},
                                           LostRecordCase{"EmptyDirToFile", false, false, kivpatch::Mode::quick},
                                           LostRecordCase{"EmptyDirToFileRepair", false, false, kivpatch::Mode::full}),
                         [](const auto& info) { return info.param.name; });

// While one update runs, a second on the same directory fails at once and
// leaves ".kiv" as it found it; planning, which only reads, still works.
TEST(InstallerLock, SecondUpdaterIsRefusedAtOnce) {
    Scene scene;
    scene.install_directly(v1_release());
    auto latest = scene.publish(v2_release());
    scene.serve();
    auto first = scene.installer();
    auto second = scene.installer();
    auto plan = first.plan(latest, kivpatch::Mode::quick, nullptr);
    ASSERT_TRUE(plan);

    std::mutex mutex;
    std::optional<kivpatch::Result<kivpatch::Applied>> refused;
    std::optional<kivpatch::Result<kivpatch::Plan>> planned;
    std::string kiv_before, kiv_after;
    auto during_first = [&](const kivpatch::Progress&) {
        std::lock_guard lock(mutex);
        if (refused) return;
        kiv_before = list_dir(first.kiv_path());
        refused = second.apply(latest, *plan, nullptr);
        planned = second.plan(latest, kivpatch::Mode::quick, nullptr);
        kiv_after = list_dir(first.kiv_path());
    };
    auto done = first.apply(latest, *plan, during_first);
    ASSERT_TRUE(done) << done.error().chain_form();

    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().chain_form(), "another update of " + scene.game.path().string() + " is running");
    EXPECT_EQ(kiv_after, kiv_before);
    EXPECT_EQ(kiv_before, "installed.json staging updating");
    ASSERT_TRUE(planned.has_value() && planned->has_value());
    EXPECT_FALSE((*planned)->fetch.empty());
    EXPECT_TRUE(holds(scene.game.path(), v2_release()));
    EXPECT_EQ(list_dir(first.kiv_path()), "installed.json");
    // The lock goes with the update that held it.
    EXPECT_TRUE(second.apply(latest, kivpatch::Plan{}, nullptr));
}

// The fixtures below need root's powers (mounts, the immutable flag); a
// machine that refuses them skips with the reason.

// Sets the immutable flag on paths and clears it again when done.
class Immutable {
public:
    bool set(const fs::path& path) {
        if (!flag(path, true)) return false;
        paths_.push_back(path);
        return true;
    }
    ~Immutable() {
        for (const auto& p : paths_) flag(p, false);
    }

private:
    static bool flag(const fs::path& path, bool on) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    std::vector<fs::path> paths_;
};

struct RefusalCase {
    std::string name;
    // Prepares the refusal; returns an empty text, or why the case must skip.
    std::function<std::string(Scene&, Immutable&, std::unique_ptr<SmallDisk>&)> prepare;
    // Texts the chain must hold, in order, with `{game}` for the install directory.
    std::vector<std::string> chain;
    std::optional<int> code;
    bool hint;  // "(is the game still open?)"
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class InstallerRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Each system error names what the engine was doing and where, and the
// "game still open" hint comes only where a file is held or protected.
TEST_P(InstallerRefusals, ErrorNamesTheActionAndThePath) {
    const auto& c = GetParam();
    Scene scene;
    Immutable immutable;
    std::unique_ptr<SmallDisk> disk;
    auto v2 = v2_release();
    v2.files.push_back({.path = "zz/sub/deep.pak", .content = pattern_bytes(300000, 9)});
    auto latest = scene.publish(v2);
    scene.serve();
    auto installer = scene.installer();
    if (auto skip = c.prepare(scene, immutable, disk); !skip.empty()) GTEST_SKIP() << skip;

    Reports reports;
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    ASSERT_FALSE(done);
    auto chain = done.error().chain_form();
    std::size_t from = 0;
    for (auto text : c.chain) {
        for (auto at = text.find("{game}"); at != std::string::npos; at = text.find("{game}"))
            text.replace(at, 6, scene.game.path().string());
        auto found = chain.find(text, from);
        ASSERT_NE(found, std::string::npos) << "no \"" << text << "\" in: " << chain;
        from = found + text.size();
    }
    EXPECT_EQ(done.error().os_code(), c.code) << chain;
    EXPECT_EQ(chain.find("(is the game still open?)") != std::string::npos, c.hint) << chain;
}

std::string mount_small(Scene& scene, std::unique_ptr<SmallDisk>& disk, std::uint64_t bytes) {
    disk = std::make_unique<SmallDisk>(bytes, scene.game.path());
    return disk->mounted() ? "" : disk->why_not();
}

const RefusalCase refusal_cases[] = {
    {"ProtectedFile",
     [](Scene& s, Immutable& im, auto&) {
         s.install_directly(v1_release());
         return im.set(s.game / "bin/game") ? "" : std::string("no immutable flag on this file system");
     },
     {"replacing bin/game (is the game still open?)", "Operation not permitted"},
     EPERM,
     true},
    {"ProtectedDirectory",
     [](Scene& s, Immutable& im, auto&) {
         s.install_directly(v1_release());
         std::filesystem::create_directories(s.game / "zz");
         return im.set(s.game / "zz") ? "" : std::string("no immutable flag on this file system");
     },
     {"creating {game}/zz/sub", "Operation not permitted"},
     EPERM,
     false},
    {"ReadOnlyFileSystem",
     [](Scene& s, Immutable&, std::unique_ptr<SmallDisk>& t) {
         if (auto skip = mount_small(s, t, 4 << 20); !skip.empty()) return skip;
         s.install_directly(v1_release());
         return t->make_read_only() ? "" : std::string("cannot remount read-only");
     },
     {"creating {game}/.kiv/staging", "Read-only file system"},
     EROFS,
     false},
    // Found before anything is staged, so no system error is met.
    {"FullFileSystem", [](Scene& s, Immutable&, std::unique_ptr<SmallDisk>& t) { return mount_small(s, t, 64 << 10); },
     {"not enough disk space: need ", " MiB more on {game}"},
     std::nullopt,
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallerRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return info.param.name; });

// A record that cannot be written (a full disk) leaves the old one whole
// and readable, and nothing of the attempt behind.
TEST(InstallerRecordWrite, FullDiskKeepsTheOldRecord) {
    Scene scene;
    SmallDisk disk(64 << 10, scene.game.path());
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    Release small{.version = "1.0.0", .files = {{.path = "bin/game", .content = "run", .exec = true}}};
    scene.install_directly(small);
    auto installer = scene.installer();
    auto record_before = read_file(installer.record_path());
    {
        // Fill every free block.
        int fd = ::open((scene.game / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    auto next = describe(small);
    next.version = "1.0.1";

    auto done = installer.finish(next);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().os_code(), ENOSPC);
    EXPECT_EQ(done.error().messages().front(), "writing " + installer.record_path().string());
    EXPECT_EQ(read_file(installer.record_path()), record_before);
    EXPECT_EQ(installer.installed()->version, "1.0.0");
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
}

}  // namespace
