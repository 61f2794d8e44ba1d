// LD_PRELOAD shim for the crash campaign: counts the file-system calls that
// can change what is on disk and kills the process with SIGKILL just before
// the Nth one, so the call itself never happens.
//
//   KIV_CRASH_AT=N     raise SIGKILL before the Nth counted call (1-based)
//   KIV_CRASH_LOG=F    append "index name path" for every counted call to F
//
// Read-only opens and calls on pipes, sockets and terminals are not counted:
// a kill before them leaves the disk exactly as a kill before the next
// counted call would, so they would only repeat episodes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef SYS_openat2
// Lets the syscall wrapper below recognise openat2 when the system headers do not define it.
#define SYS_openat2 437
#endif

// Counts start at 1, so the default of -1 never matches. So does a value of 0, or a non-numeric
// KIV_CRASH_AT, which strtol reads as 0.
static long crash_at = -1;  // set once in the constructor, read-only after
// Stays -1 when no log is asked for or the open failed. Logging is then skipped.
static int log_fd = -1;
// Shared by every thread. The atomic add gives each counted call its own index.
static long counter;        // atomic builtins only

__attribute__((constructor)) static void inject_init(void) {
    const char* at = getenv("KIV_CRASH_AT");
    if (at && *at) crash_at = strtol(at, NULL, 10);
    const char* log = getenv("KIV_CRASH_LOG");
    // The log is opened through a raw syscall rather than open(), so opening it is not itself
    // counted. O_APPEND puts each line at the current end of the file.
    if (log && *log) log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Keeps one static pointer per wrapper, filled on first use. RTLD_NEXT finds the next definition
// of the name after this library, which is the one the wrapper forwards to.
#define REAL(name) \
    static __typeof__(name)* real_##name; \
    if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

// Only regular files and directories hold the install's state.
static int on_disk(int fd) {
    struct stat st;
    // Uses a raw fstat so this check is never counted. A failing fstat, such as on a closed
    // descriptor, counts as not on disk.
    if (syscall(SYS_fstat, fd, &st) != 0) return 0;
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// O_RDONLY is zero, so a read-only open has none of these bits and is not counted.
static int mutating_open(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// readlink does not add a terminator, so one is written after its result. A failure gives an empty
// string, and a long path is cut at size - 1.
static void fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// With no path, the descriptor's own path is used. An absolute path, or one relative to the
// working directory, is logged as given. Any other path is joined to its directory's path.
static void describe(int dirfd, const char* path, char* out, size_t size) {
    if (!path) {
        fd_path(dirfd, out, size);
    } else if (path[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(out, size, "%s", path);
    } else {
        char base[4000];
        fd_path(dirfd, base, sizeof base);
        snprintf(out, size, "%s/%s", base, path);
    }
}

// Counts one call; logs it when asked; kills the process at the chosen one.
static void count(const char* name, int dirfd, const char* path) {
    // The index is taken first, so calls are numbered the same way whether or not a log is kept.
    long n = __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST);
    if (log_fd >= 0) {
        char where[8192], line[8400];
        describe(dirfd, path, where, sizeof where);
        // The line for the Nth call is written before the kill. The log's last line then names the
        // call that never ran.
        int len = snprintf(line, sizeof line, "%ld %s %s\n", n, name, where);
        // snprintf returns the untruncated length, so the count is clamped to what the buffer
        // actually holds.
        if (len > (int)sizeof line - 1) len = (int)sizeof line - 1;
        // A raw write, so logging is never counted as a write of its own.
        syscall(SYS_write, log_fd, line, (size_t)len);
    }
    // Raised before the real call runs, so the Nth operation has no effect on disk.
    if (n == crash_at) raise(SIGKILL);
}

static void count_fd(const char* name, int fd) {
    if (on_disk(fd)) count(name, fd, NULL);
}

// The mode argument is present only with O_CREAT or O_TMPFILE. O_TMPFILE includes O_DIRECTORY, so
// all of its bits must match. Otherwise a plain O_DIRECTORY open would read an argument that was
// never passed.
static mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    // Counted before the real open, so a kill here means, for example, that O_TRUNC never
    // truncates the file.
    if (mutating_open(flags)) count("open", AT_FDCWD, path);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (mutating_open(flags)) count("open", AT_FDCWD, path);
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (mutating_open(flags)) count("openat", dirfd, path);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    REAL(openat64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (mutating_open(flags)) count("openat", dirfd, path);
    return real_openat64(dirfd, path, flags, mode);
}

// Always counted, because creat always opens for writing with O_CREAT and O_TRUNC.
int creat(const char* path, mode_t mode) {
    REAL(creat);
    count("creat", AT_FDCWD, path);
    return real_creat(path, mode);
}

int creat64(const char* path, mode_t mode) {
    REAL(creat64);
    count("creat", AT_FDCWD, path);
    return real_creat64(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen);
    // Any 'w', 'a' or '+' in the mode counts. So "r+" is counted, while "r" and "rb" are not.
    if (strpbrk(mode, "wa+")) count("fopen", AT_FDCWD, path);
    return real_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    REAL(fopen64);
    if (strpbrk(mode, "wa+")) count("fopen", AT_FDCWD, path);
    return real_fopen64(path, mode);
}

int rename(const char* from, const char* to) {
    REAL(rename);
    // The destination is the path logged, since that is the name whose contents change.
    count("rename", AT_FDCWD, to);
    return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    REAL(renameat);
    count("renameat", tofd, to);
    return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    REAL(renameat2);
    count("renameat2", tofd, to);
    return real_renameat2(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
    REAL(unlink);
    count("unlink", AT_FDCWD, path);
    return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat);
    count("unlinkat", dirfd, path);
    return real_unlinkat(dirfd, path, flags);
}

int remove(const char* path) {
    REAL(remove);
    count("remove", AT_FDCWD, path);
    return real_remove(path);
}

int rmdir(const char* path) {
    REAL(rmdir);
    count("rmdir", AT_FDCWD, path);
    return real_rmdir(path);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir);
    count("mkdir", AT_FDCWD, path);
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(mkdirat);
    count("mkdirat", dirfd, path);
    return real_mkdirat(dirfd, path, mode);
}

int chmod(const char* path, mode_t mode) {
    REAL(chmod);
    count("chmod", AT_FDCWD, path);
    return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    count_fd("fchmod", fd);
    return real_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    REAL(fchmodat);
    count("fchmodat", dirfd, path);
    return real_fchmodat(dirfd, path, mode, flags);
}

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write);
    // Only regular files and directories are counted, so writes to a terminal, pipe or socket pass
    // through unnumbered.
    count_fd("write", fd);
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    REAL(pwrite);
    count_fd("pwrite", fd);
    return real_pwrite(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
    REAL(pwrite64);
    count_fd("pwrite", fd);
    return real_pwrite64(fd, buf, n, offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count_, off_t offset) {
    REAL(pwritev);
    count_fd("pwritev", fd);
    return real_pwritev(fd, iov, count_, offset);
}

// Repeated chunks are copied between files in the kernel, without a write.
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned int flags) {
    REAL(copy_file_range);
    // Counted by the output descriptor, which is the one whose file changes.
    count_fd("copy_file_range", out);
    return real_copy_file_range(in, in_at, out, out_at, n, flags);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    count_fd("ftruncate", fd);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    REAL(ftruncate64);
    count_fd("ftruncate", fd);
    return real_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length) {
    REAL(truncate);
    count("truncate", AT_FDCWD, path);
    return real_truncate(path, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    REAL(fallocate);
    count_fd("fallocate", fd);
    return real_fallocate(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    REAL(posix_fallocate);
    count_fd("posix_fallocate", fd);
    return real_posix_fallocate(fd, offset, length);
}

int fsync(int fd) {
    REAL(fsync);
    // Flushes are counted like writes, so a kill can land between a write and its fsync.
    count_fd("fsync", fd);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    count_fd("fdatasync", fd);
    return real_fdatasync(fd);
}

int syncfs(int fd) {
    REAL(syncfs);
    count_fd("syncfs", fd);
    return real_syncfs(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t n, unsigned int flags) {
    REAL(sync_file_range);
    count_fd("sync_file_range", fd);
    return real_sync_file_range(fd, offset, n, flags);
}

int flock(int fd, int op) {
    REAL(flock);
    // Lock calls on on-disk descriptors are numbered too, and so can be the kill point.
    count_fd("flock", fd);
    return real_flock(fd, op);
}

int link(const char* from, const char* to) {
    REAL(link);
    count("link", AT_FDCWD, to);
    return real_link(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    REAL(linkat);
    count("linkat", tofd, to);
    return real_linkat(fromfd, from, tofd, to, flags);
}

int symlink(const char* target, const char* path) {
    REAL(symlink);
    count("symlink", AT_FDCWD, path);
    return real_symlink(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
    REAL(symlinkat);
    count("symlinkat", dirfd, path);
    return real_symlinkat(target, dirfd, path);
}

// openat2 has no glibc wrapper yet, so code reaches it through syscall();
// copy_file_range may come that way too.
long syscall(long number, ...) {
    REAL(syscall);
    va_list ap;
    va_start(ap, number);
    long a[6];
    // Always reads six argument words and forwards all six. The kernel uses only as many as the
    // call takes.
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2) {
        // struct open_how starts with the flags as a 64-bit value.
        const unsigned long long* how = (const unsigned long long*)a[2];
        // The third argument is the open_how pointer. Its first word holds the flags, tested just
        // as open's flags are.
        if (how && mutating_open((int)how[0])) count("openat2", (int)a[0], (const char*)a[1]);
    } else if (number == SYS_copy_file_range) {
        // For copy_file_range, the third argument is the output descriptor.
        count_fd("copy_file_range", (int)a[2]);
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
