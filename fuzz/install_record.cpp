// libFuzzer target: the install record as the installer reads it, from a
// file through Manifest::load, and the writer's round trip: whatever the
// reader accepts, to_bytes writes back into an equal manifest whose bytes
// are written back unchanged.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kivpatch/manifest.hpp"

namespace {

// One record file for the whole run, in memory where the system has it.
// Never destroyed, so the clean-up at exit can still name it.
const std::filesystem::path& record_path() {
    static const auto* path = [] {
        std::string dir = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/kiv-fuzz-XXXXXX");
        if (!::mkdtemp(dir.data())) __builtin_trap();
        std::filesystem::create_directory(std::filesystem::path(dir) / ".kiv");
        return new std::filesystem::path(std::filesystem::path(dir) / ".kiv" / "installed.json");
    }();
    static const bool cleanup = std::atexit([] { std::filesystem::remove_all(path->parent_path().parent_path()); }) == 0;
    (void)cleanup;
    return *path;
}

void write_record(const std::uint8_t* data, std::size_t size) {
    int fd = ::open(record_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) __builtin_trap();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) __builtin_trap();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kivpatch::Manifest;
    write_record(data, size);
    auto record = Manifest::load(record_path());
    if (!record) {
        // The file is there and readable: only the parse can fail.
        if (record.error().short_form() != "parsing " + record_path().string()) __builtin_trap();
        return 0;
    }
    const std::string bytes = record->to_bytes();
    auto again = Manifest::parse(bytes);
    if (!again || *again != *record) __builtin_trap();
    if (again->to_bytes() != bytes) __builtin_trap();
    return 0;
}
