#pragma once

// The install tree as directory handles. Every path below the install
// directory is resolved from a held descriptor without following symbolic
// links, so a link planted inside the tree can never lead a write, a
// removal or a mode change outside it: where the engine needs a file or a
// directory, a link standing there is removed and replaced, never followed.
//
// System calls that change the tree are plain libc *at calls (openat,
// mkdirat, renameat, unlinkat, fchmod, fsync) on descriptors held here.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "kivpatch/error.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::install::detail {

// Whether to create the install directory itself when it is missing.
enum class RootCreate { no, yes };

// One directory of the install tree, held open. `path()` is for messages.
class TreeDir {
public:
    // Opens the install directory itself. Links at or above it are the
    // caller's choice and are followed; nothing below it is. With
    // RootCreate::yes, missing directories up to it are made first.
    // Fails with "opening {dir}" or "creating {dir}" over the system error.
    static Result<TreeDir> open_root(const std::filesystem::path& dir, RootCreate create);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path display(std::string_view rel) const { return path_ / rel; }

    // The existing directory `rel` ("a/b") below this one. A link or file
    // on the way fails (ELOOP/ENOTDIR). Fails with "opening {path}".
    Result<TreeDir> open_dir(std::string_view rel) const;

    // The directory `rel` below this one, made where missing (0777 less the
    // umask). A file or link standing where a directory must be is removed
    // first. Fails with "creating {path}" or "removing {path}".
    Result<TreeDir> make_dir(std::string_view rel) const;

    // Opens the existing entry `rel` with `flags` (no O_CREAT) without
    // following any link. Fails with the bare system error; callers name
    // the action.
    Result<util::Fd> open(std::string_view rel, int flags) const;

    // Opens or creates the file `name` directly in this directory. A link or
    // directory standing there is removed first, so the file opened is
    // always a regular file of this tree. Fails with "opening {path}" or
    // "removing {path}".
    Result<util::Fd> create_file(std::string_view name, int flags, mode_t mode = 0666) const;

    // Metadata of `rel` itself (a link is reported as a link), or nothing
    // when it cannot be reached without following a link.
    std::optional<struct stat> stat(std::string_view rel) const;

    // Removes `name` in this directory: a file or link is unlinked, a
    // directory removed with everything below it (links inside are
    // unlinked, never followed). A missing entry is no error. Fails with
    // "removing {path}".
    Status remove_all(std::string_view name) const;

    // Moves `name` of this directory to `to_name` in `to`, replacing a file
    // or link there (a directory there is removed first). Fails with the
    // bare system error of the rename; callers name the action.
    Status move(std::string_view name, const TreeDir& to, std::string_view to_name) const;

    // Flushes the directory's entries to stable storage. Fails with
    // "flushing {path}".
    Status sync() const;

private:
    TreeDir(util::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    util::Fd fd_;
    std::filesystem::path path_;
};

// "a/b/c" → {"a/b", "c"}; "c" → {"", "c"}.
std::pair<std::string_view, std::string_view> split_parent(std::string_view rel);

}  // namespace kivpatch::install::detail
