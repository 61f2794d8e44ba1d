// Trees of shapes nobody tuned for, published with the real command and
// installed from a server that cuts every body into pieces of random sizes.
// The one property: the install holds exactly the source's bytes.
//
// The seed is printed; KIV_SEED=<n> replays one. A shape found to fail
// belongs in a fixed case of the tests beside this one.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// Sizes where chunks, read pieces and zstd blocks begin and end.
constexpr std::uint64_t edges[] = {64 * KiB, 128 * KiB, 256 * KiB, 1 * MiB, 2 * MiB, 4 * MiB};

unsigned seed_for_run() {
    if (const char* given = std::getenv("KIV_SEED"); given != nullptr) return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

std::string random_bytes(std::mt19937_64& rng, std::uint64_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// A size at a boundary, one short of it or one past it.
std::uint64_t edge_size(std::mt19937_64& rng) {
    std::uint64_t edge = edges[rng() % std::size(edges)];
    return edge - 1 + rng() % 3;
}

// Runs of random data and runs of zeros, each of random length; the
// zero runs reach well past any chunk.
std::string runs_of_zeros(std::mt19937_64& rng, std::uint64_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        std::uint64_t left = size - out.size();
        bool zeros = rng() % 2 == 0;
        std::uint64_t run = zeros ? rng() % (6 * MiB) : 1 + rng() % (256 * KiB);
        run = std::min(run, left);
        if (zeros) {
            out.append(run, '\0');
        } else {
            out += random_bytes(rng, run);
        }
    }
    return out;
}

// A file with holes: sized first, then a few islands of data written in.
void write_sparse(const fs::path& path, std::mt19937_64& rng, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (int island = 0; size > 0 && island < 4; ++island) {
        std::uint64_t at = rng() % size;
        std::string data = random_bytes(rng, std::min<std::uint64_t>(size - at, 1 + rng() % (64 * KiB)));
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
}

// A release of about 24 MiB at most: edge sizes, zero-padded files, sparse
// files, empty files, and one file repeated so chunks recur.
void write_tree(const fs::path& src, std::mt19937_64& rng) {
    write_file(src / "bin/game", "#!/bin/sh\n");
    fs::permissions(src / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
    std::uint64_t budget = 24 * MiB;
    for (int n = 0; budget > 0 && n < 12; ++n) {
        fs::path path = src / fmt::format("data/{}/f{}.bin", n % 3, n);
        std::uint64_t size = std::min(budget, rng() % 3 == 0 ? edge_size(rng) : rng() % (8 * MiB));
        budget -= size;
        switch (rng() % 4) {
            case 0: write_file(path, random_bytes(rng, size)); break;
            case 1: write_sparse(path, rng, size); break;
            default: write_file(path, runs_of_zeros(rng, size)); break;
        }
    }
    write_file(src / "data/empty", "");
    if (fs::exists(src / "data/0/f0.bin")) fs::copy_file(src / "data/0/f0.bin", src / "data/copy.bin");
}

// Changes a few files the way a patch does: some rewritten in place, a run
// of zeros inserted, one dropped, one added.
void patch_tree(const fs::path& src, std::mt19937_64& rng) {
    for (const auto& entry : fs::recursive_directory_iterator(src / "data")) {
        if (!entry.is_regular_file() || rng() % 3 != 0) continue;
        std::string bytes = read_file(entry.path());
        std::uint64_t at = bytes.empty() ? 0 : rng() % bytes.size();
        if (rng() % 2 == 0) {
            bytes.insert(at, std::string(rng() % (2 * MiB), '\0'));
        } else if (!bytes.empty()) {
            std::string patch = random_bytes(rng, std::min<std::uint64_t>(bytes.size() - at, 1 + rng() % (32 * KiB)));
            bytes.replace(at, patch.size(), patch);
        }
        write_file(entry.path(), bytes);
    }
    fs::remove(src / "data/copy.bin");
    write_file(src / "data/added.bin", runs_of_zeros(rng, edge_size(rng)));
}

class RandomTrees : public ::testing::TestWithParam<const char*> {};

TEST_P(RandomTrees, InstallAndUpdateHoldTheSourceBytes) {
    const unsigned seed = seed_for_run();
    std::cout << "seed " << seed << " (KIV_SEED=" << seed << " replays it)\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE(fmt::format("KIV_SEED={}", seed));
    std::mt19937_64 rng(seed);

    TempDir dir("kiv-random-trees");
    const fs::path src = dir / "src";
    const fs::path store = dir / "store";
    const fs::path game = dir / "game";
    std::vector<std::string> chunking{"--chunking", GetParam()};
    if (std::string(GetParam()) == "fixed") {
        // Fixed chunks at 1 MiB or a read piece's edge, where a chunk's
        // decoded bytes fill the buffer exactly.
        chunking.insert(chunking.end(), {"--chunk-size", rng() % 2 == 0 ? "1M" : "64K"});
    }

    FaultServer server(store);
    server.rule("*", fmt::format(R"([{{"pieces": [1, 70000], "seed": {}}}])", seed));
    auto update = [&] {
        return kivpatch({"update", "--dir", game.string(), "--base", server.base_url(), "--ca-file",
                         server.ca_file().string(), "--platform", "linux", "--quiet"});
    };

    write_tree(src, rng);
    publish(src, store, "1.0.0", chunking);
    ASSERT_FALSE(HasFailure());
    auto installed = update();
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(tree_digests(game), tree_digests(src));

    patch_tree(src, rng);
    publish(src, store, "2.0.0", chunking);
    ASSERT_FALSE(HasFailure());
    auto updated = update();
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_EQ(tree_digests(game), tree_digests(src));
}

INSTANTIATE_TEST_SUITE_P(Chunkings, RandomTrees, ::testing::Values("cdc", "fixed"));

}  // namespace
}  // namespace kiv::testing
