#pragma once

// The system calls the engine and the command need beyond plain POSIX,
// behind one small interface. Each platform's implementation lies in its
// own folder below kivpatch/src/os/, and CMake compiles exactly one; no
// other file names a platform's own calls or tests for a platform.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::os {

// The name of the platform this build runs on, as releases are published
// for it ("linux", "mac").
std::string_view platform_name();

// Opens `path` below the directory `dirfd` without following any link on
// the way or at its end, never leaving the directory (no "..", no absolute
// path). Fails with ELOOP for a link, ENOTDIR for a file on the way (or at
// the end, asked for with O_DIRECTORY), EINVAL for a path that would leave.
Result<util::Fd> open_beneath(int dirfd, std::string_view path, int flags, mode_t mode = 0);

// The stat of `path` below `dirfd`, reached as open_beneath reaches it,
// without opening it for reading (so a FIFO or an unreadable file is
// fine). Fails as open_beneath.
Result<struct stat> stat_beneath(int dirfd, std::string_view path);

// What a stat tells about an entry without following a link at it.
struct FileKind {
    enum class Type { regular, directory, link, other };
    Type type = Type::other;
    std::uint64_t size = 0;
};

// The type and size of `path` below `dirfd` (a NUL-terminated path), the
// link itself when it is one; asks the file system for nothing more.
// Fails with the system error.
Result<FileKind> kind_at(int dirfd, const char* path);

// Copies up to `length` bytes between two open files inside the kernel
// where it can, advancing both offsets. Returns how many bytes it copied:
// fewer than `length` (even 0) when the kernel cannot copy between these
// files, for the caller to copy the rest itself. Fails with the system
// error of a failed copy, or "the source ended early".
Result<std::uint64_t> copy_range(int from, std::uint64_t& from_offset, int to, std::uint64_t& to_offset,
                                 std::uint64_t length);

// Asks the kernel to start writing the file's dirty pages back now,
// without waiting, so that a later flush finds less to do. Best effort.
void start_write_back(int fd);

// Tells the kernel the file will be read from start to end. Best effort.
void expect_sequential(int fd);

// Writes everything the file has been given to stable storage, retrying
// when interrupted. Fails with the system error.
Status flush_file(int fd);

// Writes everything dirty on the file system holding `fd` to stable
// storage: one call for a whole tree of new files. Fails with the system
// error.
Status flush_file_system(int fd);

// Takes the advisory lock on the open file or directory `fd` without
// waiting: true when taken, false when another holder has it. The lock is
// released when every descriptor of that open file is closed.
enum class Lock { shared, exclusive };
Result<bool> try_lock(int fd, Lock lock);

// A new file with no name yet in the directory `dirfd`, to be named by
// `link_unnamed` once it is whole: a crash before then leaves nothing
// behind. Nothing when the file system cannot make one (the caller then
// writes a temporary name and renames it). Fails with the system error
// otherwise.
Result<std::optional<util::Fd>> open_unnamed(int dirfd, std::string_view dir, int flags);

// Gives the unnamed file `fd` the name `path` below `dirfd`. Fails with the
// system error; EEXIST when the name is taken.
Status link_unnamed(int fd, int dirfd, std::string_view path);

}  // namespace kivpatch::os
