// The tree handle's own rules, with the kernel's openat2 and with the
// component-by-component walk that stands in where openat2 is missing.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "install/tree.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"

namespace {

using namespace kiv::testing;
using kivpatch::install::detail::RootCreate;
using kivpatch::install::detail::TreeDir;
namespace fs = std::filesystem;

// Makes openat2 answer ENOSYS in this process, as an old kernel or a
// sandbox does. There is no undoing it: call only in a child.
bool refuse_openat2() {
    // The filter loads the system call number; if it equals openat2 the call fails with ENOSYS,
    // and every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is the instruction count, four here.
    sock_fprog program{.len = sizeof filter / sizeof filter[0], .filter = filter};
    // The kernel accepts a filter from an unprivileged process only after no-new-privs is set, so
    // the second prctl runs only if the first succeeded.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every rule of the handle, as a list of failures (empty: all held).
std::string check_rules(const fs::path& game, const fs::path& outside) {
    // Each broken rule appends its text and "; ", so an empty string means every rule held.
    std::string failures;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) failures += std::string(what) + "; ";
    };
    // The game directory already exists, planted by plant, so the root is opened without creating
    // it.
    auto root = TreeDir::open_root(game, RootCreate::no);
    if (!root) return "root: " + root.error().chain_form();

    expect(root->open_dir("real/sub").has_value(), "a real directory opens");
    // "linked" is a symlink to the outside directory, so a path through it must stop with ELOOP
    // rather than reach outside/sub.
    auto through = root->open_dir("linked/sub");
    expect(!through && through.error().os_code() == ELOOP, "a linked directory on the way fails with ELOOP");
    auto last = root->open_dir("linked");
    expect(!last && last.error().os_code() == ELOOP, "a linked directory itself fails with ELOOP");
    auto file = root->open("linked/victim.txt", O_RDONLY);
    expect(!file, "a file under a linked directory does not open");
    auto leaf = root->open("real/link.txt", O_RDONLY);
    expect(!leaf && leaf.error().os_code() == ELOOP, "a link as the last component fails with ELOOP");
    // Two ".." steps would end above the root; the open must fail.
    auto climbing = root->open("real/../../escape", O_RDONLY);
    expect(!climbing, "\"..\" does not climb out");
    auto info = root->stat("real/link.txt");
    expect(info && S_ISLNK(info->st_mode), "stat reports the link itself");
    expect(!root->stat("linked/victim.txt"), "stat does not reach through a linked directory");

    // The read-only checks above must run before this point, because make_dir turns "linked" into
    // a real directory.
    auto made = root->make_dir("linked/new");
    expect(made.has_value(), "make_dir replaces a link on the way");
    expect(!fs::is_symlink(game / "linked") && fs::is_directory(game / "linked/new"), "the link became a directory");
    auto over_file = root->make_dir("plain.txt/inside");
    expect(over_file && fs::is_directory(game / "plain.txt/inside"), "make_dir replaces a file on the way");
    // create_file on link.txt must replace the link, so "mine" lands inside the tree and the
    // outside victim.txt still reads "outside" at the end.
    auto created = root->open_dir("real");
    if (created) {
        auto fd = created->create_file("link.txt", O_WRONLY | O_TRUNC);
        expect(fd && ::write(fd->get(), "mine", 4) == 4, "create_file replaces a link");
    }
    // real/sub/back links to the outside directory; removing the tree must delete the link, not
    // the outside sub directory checked below.
    expect(root->remove_all("real").has_value() && !fs::exists(game / "real"), "remove_all takes a tree with links");

    // The outside checks come last so that they cover every change made above.
    expect(read_file(outside / "victim.txt") == "outside" && fs::exists(outside / "sub"), "outside untouched");
    expect(!fs::exists(outside / "new"), "nothing created outside");
    return failures;
}

// Two links point at the outside directory and one at a file in it, placed as the last component,
// on the way and deeper down.
void plant(const fs::path& game, const fs::path& outside) {
    write_file(outside / "victim.txt", "outside");
    fs::create_directories(outside / "sub");
    fs::create_directories(game / "real/sub");
    write_file(game / "plain.txt", "a file");
    fs::create_symlink(outside, game / "linked");
    fs::create_symlink(outside / "victim.txt", game / "real/link.txt");
    fs::create_symlink(outside, game / "real/sub/back");
}

TEST(TreeDirRules, LinksAreNeverFollowedWithOpenat2) {
    TempDir game("kiv-tree"), outside("kiv-outside");
    plant(game.path(), outside.path());
    EXPECT_EQ(check_rules(game.path(), outside.path()), "");
}

// The walk must give the same answers. Run in a child: the filter stays
// for the life of the process.
TEST(TreeDirRules, LinksAreNeverFollowedWithoutOpenat2) {
    TempDir game("kiv-tree"), outside("kiv-outside");
    plant(game.path(), outside.path());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // If the filter cannot be installed, the checks are skipped and that reason becomes the
        // failure text.
        std::string failures = refuse_openat2() ? check_rules(game.path(), outside.path()) : "cannot install the filter";
        // With a null argument a present openat2 would fail with another error, so only ENOSYS
        // shows the filter is active.
        if (::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS) failures += "openat2 still there";
        (void)::write(pipe_fds[1], failures.data(), failures.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string failures;
    char buffer[4096];
    // read sees end of file only once the child exits, because the parent has already closed its
    // own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child always calls _exit(0), so any other status means it died before finishing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, "");
}

}  // namespace
