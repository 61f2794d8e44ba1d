#pragma once

// The transfer workers: they fill staged files chunk by chunk, from a copy
// already in staging, from an installed file, or from a body the content
// server sent.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "install/tree.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/progress.hpp"

namespace kivpatch::install::detail {

// One position a chunk fills: a staged file (by index) and a byte offset.
struct Placement {
    std::size_t file = 0;
    std::uint64_t offset = 0;
};

// Every position of one distinct chunk; sizes from its first occurrence.
struct Job {
    std::string_view digest;
    std::uint32_t size = 0;
    std::uint32_t packed = 0;
    std::vector<Placement> placements;
};

struct Deltas;

// What one transfer fills: staged files by their paths below `staging`,
// the jobs that fill them, and what is already on disk. Installed files
// are read below `root`; both are opened without following links.
struct Staging {
    const TreeDir& root;
    const TreeDir& staging;
    const std::vector<const FileEntry*>& files;
    // Per staged file: sized from empty, so it reads as zeros until a job
    // writes it.
    const std::vector<std::uint8_t>& fresh;
    const std::vector<Job>& jobs;
    const ChunkIndex& local;
    // The plan's download total, for "downloading" reports.
    std::uint64_t download_total = 0;
    // The deltas on offer for chunks that must travel, if any.
    const Deltas* deltas = nullptr;
};

// Runs every job on `transfer_workers` threads of our own, which stage,
// decode, digest and write, while the chunks that must travel are
// requested ahead of them, many at once (install/fetcher.hpp). After the
// first failure, or once the installer's stop is requested, no further
// job starts and the requests in flight are cancelled. Staging is
// examined first: chunks an interrupted run wrote are reported as
// downloaded (with no `actual` bytes) before any download. The worker that
// fills a file's last chunk checks the whole file at once, while the
// others still stage, and marks it in `proven` (one entry per staged
// file). Fails with the first job's error: the failing step and path over
// the system error, or "downloading {url}" over the last attempt's error,
// or "interrupted" after a stop.
Status run_jobs(const Installer& installer, const Staging& work, const ProgressFn& progress,
                std::vector<std::uint8_t>& proven);

}  // namespace kivpatch::install::detail
