#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "install/delta.hpp"
#include "install/fetcher.hpp"
#include "install/transfer.hpp"
#include "install/tree.hpp"
#include "install/unpack.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/os.hpp"
#include "kivpatch/util/file.hpp"
#include "kivpatch/util/first_error.hpp"

namespace kivpatch::install::detail {
namespace {

// What the workers share: read-only apart from the atomics.
struct Pass {
    const Installer& installer;
    const Staging& work;
    const ProgressFn& progress;
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<bool> stop{false};
    // Per staged file: chunk positions not yet filled. The worker that
    // fills the last one checks the whole file at once, while the others
    // still stage, and marks it in `proven`.
    std::vector<std::atomic<std::uint32_t>>& pending;
    std::vector<std::uint8_t>& proven;
};

struct DctxDeleter {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, DctxDeleter>;

// Chunks are read, decompressed, hashed and written through pieces of
// this size, whatever size the manifest declares for them.
constexpr std::size_t piece_size = 1 << 20;

// What one worker keeps for all of its jobs: fixed buffers.
struct Worker {
    Dctx dctx;
    std::unique_ptr<char[]> in;
    std::unique_ptr<char[]> out;
    DeltaScratch delta;
};

Result<std::unique_ptr<Worker>> make_worker() {
    try {
        auto worker = std::make_unique<Worker>(Worker{.dctx = Dctx(ZSTD_createDCtx()),
                                                      .in = std::make_unique_for_overwrite<char[]>(piece_size),
                                                      .out = std::make_unique_for_overwrite<char[]>(piece_size)});
        if (!worker->dctx) return fail_msg("cannot allocate a zstd decompression context");
        return worker;
    } catch (const std::bad_alloc&) {
        return fail(Error::system(ENOMEM).context("preparing a transfer worker"));
    }
}

std::string damaged(std::string_view digest) { return fmt::format("chunk {} arrived damaged", digest); }

// Reads `length` bytes of `fd` from `offset` through `buffer`, handing each
// piece to `use`; false when the file ends first, a read fails or `use`
// says stop.
template <class Use>
bool for_each_piece(int fd, std::uint64_t offset, std::uint64_t length, char* buffer, Use&& use) {
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece_size));
        auto n = util::read_some_at(fd, std::span(buffer, want), offset);
        if (!n || *n == 0) return false;
        if (!use(std::string_view(buffer, *n), offset)) return false;
        offset += *n;
        length -= *n;
    }
    return true;
}

std::optional<std::string> hash_range(int fd, std::uint64_t offset, std::uint64_t length, char* buffer) {
    Hasher digest;
    bool whole = for_each_piece(fd, offset, length, buffer, [&](std::string_view piece, std::uint64_t) {
        digest.update(piece);
        return true;
    });
    if (!whole) return std::nullopt;
    return digest.hex();
}

std::string staged_path(const Pass& pass, const Placement& target) {
    return pass.work.staging.display(pass.work.files[target.file]->path).string();
}

Result<util::Fd> open_staged(const Pass& pass, const Placement& target, int flags) {
    auto fd = pass.work.staging.open(pass.work.files[target.file]->path, flags);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("opening {}", staged_path(pass, target))));
    return fd;
}

Status write_staged(const Pass& pass, const Placement& target, int fd, std::string_view bytes, std::uint64_t at) {
    if (auto written = util::write_all_at(fd, bytes, at); !written) {
        return fail(std::move(written.error()).context(fmt::format("writing {}", staged_path(pass, target))));
    }
    return {};
}

// Copies `length` bytes between two open files: in the kernel where it can,
// through `buffer` where it cannot.
Status copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::uint64_t length,
                  char* buffer) {
    auto in_kernel = os::copy_range(from, from_offset, to, to_offset, length);
    if (!in_kernel) return fail(std::move(in_kernel.error()));
    length -= *in_kernel;
    Status copied;
    bool whole = for_each_piece(from, from_offset, length, buffer, [&](std::string_view piece, std::uint64_t at) {
        copied = util::write_all_at(to, piece, to_offset + (at - from_offset));
        return copied.has_value();
    });
    if (!copied) return copied;
    if (!whole) return fail_msg("the source ended early");
    return {};
}

// Fills every target but `source` (which holds the proven chunk) from it.
Status copy_to_others(const Pass& pass, Worker& w, const Job& job, std::size_t source, int source_fd) {
    for (std::size_t k = 0; k < job.placements.size(); ++k) {
        if (k == source) continue;
        const Placement& target = job.placements[k];
        auto fd = open_staged(pass, target, O_WRONLY);
        if (!fd) return fail(std::move(fd.error()));
        auto copied = copy_range(source_fd, job.placements[source].offset, fd->get(), target.offset, job.size, w.in.get());
        if (!copied) return fail(std::move(copied.error()).context(fmt::format("writing {}", staged_path(pass, target))));
    }
    return {};
}

// The target that already holds the chunk (an interrupted run wrote it),
// and whether every target does.
struct InPlace {
    std::optional<std::size_t> good;
    bool all = true;
};

// Whether the chunk is all zeros, as a freshly sized file reads. Zeros
// pack to almost nothing, so a chunk whose object is not tiny is not
// worth hashing zeros for: at worst it is then copied or fetched, and
// the staged file comes out the same.
bool all_zeros(const Job& job) {
    if (job.packed > job.size / 32 + 1024) return false;
    static constexpr std::array<char, 64 * 1024> zeros{};
    Hasher digest;
    for (std::uint64_t left = job.size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        digest.update(std::string_view(zeros.data(), n));
        left -= n;
    }
    return digest.hex() == job.digest;
}

InPlace in_place(const Pass& pass, Worker& w, const Job& job) {
    InPlace found;
    std::optional<bool> zeros;
    for (std::size_t k = 0; k < job.placements.size(); ++k) {
        bool there = false;
        if (pass.work.fresh[job.placements[k].file] != 0) {
            // Nothing to read: the range still holds the zeros it was sized with.
            if (!zeros) zeros = all_zeros(job);
            there = *zeros;
        } else {
            auto fd = open_staged(pass, job.placements[k], O_RDONLY);
            auto digest = fd ? hash_range(fd->get(), job.placements[k].offset, job.size, w.in.get()) : std::nullopt;
            there = digest && *digest == job.digest;
        }
        if (there) {
            if (!found.good) found.good = k;
        } else {
            found.all = false;
        }
        // One proven copy and one to fill settle it; the rest need not be read.
        if (found.good && !found.all) break;
    }
    return found;
}

// Streams the chunk from an installed file into the first target, hashing
// it on the way. False when there is no local copy or it no longer
// matches; the target is then written again by the download.
Result<bool> local_copy(const Pass& pass, Worker& w, const Job& job, int target_fd) {
    auto it = pass.work.local.find(std::string(job.digest));
    if (it == pass.work.local.end()) return false;
    const Spot& spot = it->second;
    auto fd = pass.work.root.open(spot.path.lexically_relative(pass.installer.dir()).string(), O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    const Placement& target = job.placements.front();
    Hasher digest;
    Status written;
    bool whole = for_each_piece(fd->get(), spot.offset, spot.size, w.in.get(), [&](std::string_view piece, std::uint64_t at) {
        digest.update(piece);
        written = write_staged(pass, target, target_fd, piece, target.offset + (at - spot.offset));
        return written.has_value();
    });
    if (!written) return fail(std::move(written.error()));
    return whole && spot.size == job.size && digest.hex() == job.digest;
}

// Another job failed, or the caller asked the update to stop.
bool stopping(const Pass& pass) {
    return pass.stop.load(std::memory_order_relaxed) || pass.installer.options().stop.stop_requested();
}

// Counts the bytes that travelled for a chunk (its object's, or its
// delta's in place of them) and says so.
void downloaded(Pass& pass, std::uint32_t bytes) {
    auto before = pass.downloaded.fetch_add(bytes, std::memory_order_relaxed);
    if (pass.progress) {
        pass.progress({.phase = Phase::downloading,
                       .done = std::min(before + bytes, pass.work.download_total),
                       .total = pass.work.download_total,
                       .actual = bytes});
    }
}

// Makes the chunk from a body that arrived for it, into its first
// position. False when the body does not make it; the fetcher has then
// been told. Fails only when our own disk does.
Result<bool> unpack(Pass& pass, Worker& w, Fetcher& fetcher, const Arrival& arrival, int target_fd) {
    const Job& job = pass.work.jobs[arrival.job];
    const Placement& target = job.placements.front();
    auto write = [&](std::string_view bytes, std::uint64_t at) {
        return write_staged(pass, target, target_fd, bytes, target.offset + at);
    };
    if (arrival.delta) {
        auto made = make_from_delta(*pass.work.deltas, w.delta, arrival.body, std::span(w.out.get(), piece_size), job, write);
        if (!made) return fail(std::move(made.error()));
        if (!*made) {
            fetcher.delta_missed(arrival);
            return false;
        }
        downloaded(pass, pass.work.deltas->offer(job)->size);
        return true;
    }
    Unpacker unpacker(w.dctx.get(), std::span(w.out.get(), piece_size), job.size, job.packed);
    // A failure of our own disk, which no retry can mend.
    auto made = unpack_whole(unpacker, arrival.body, write);
    if (!made) return fail(std::move(made.error()));
    if (!made->took && !unpacker.overran()) {
        fetcher.rejected(arrival, std::move(made->took.error()));
        return false;
    }
    if (!made->took || !unpacker.complete() || made->digest != job.digest) {
        fetcher.rejected(arrival, Error::msg(damaged(job.digest)));
        return false;
    }
    downloaded(pass, job.packed);
    return true;
}

// Whether `found` is a chunk an interrupted run wrote, as against one
// the plan took from the installed files or zeros a fresh file was
// sized with: its bytes are part of the plan's download total.
bool resumed(const Pass& pass, const Job& job, const InPlace& found) {
    return found.all && found.good && pass.work.fresh[job.placements[*found.good].file] == 0 &&
           !pass.work.local.contains(std::string(job.digest));
}

// Whether the chunk must travel, as far as the examination tells: none of
// its positions holds it and the installed files have no copy of it.
bool must_travel(const Pass& pass, const Job& job, const InPlace& found) {
    return !job.placements.empty() && !found.all && !found.good && !pass.work.local.contains(std::string(job.digest));
}

// Whether a delta is on offer for the chunk; its base is checked on a worker
// before the delta is asked for.
bool offered(const Pass& pass, const Job& job) {
    return pass.work.deltas != nullptr && pass.work.deltas->offer(job) != nullptr;
}

// Fills a job from what is on disk: one of its positions that holds the
// chunk already, or a copy in an installed file. False when that copy no
// longer matches and the chunk must travel after all.
Result<bool> fill_locally(Pass& pass, Worker& w, const Job& job, const InPlace& found) {
    if (job.placements.empty() || found.all) return true;
    std::size_t source = found.good.value_or(0);
    auto fd = open_staged(pass, job.placements[source], O_RDWR);
    if (!fd) return fail(std::move(fd.error()));
    if (!found.good) {
        auto copied = local_copy(pass, w, job, fd->get());
        if (!copied) return fail(std::move(copied.error()));
        if (!*copied) return false;
    }
    if (auto copied = copy_to_others(pass, w, job, source, fd->get()); !copied) return fail(std::move(copied.error()));
    return true;
}

// Checks a staged file whose every chunk is in place, on the worker that
// placed the last one, so checking overlaps staging. A file that does not
// check out is left unproven for the verification pass to name.
void prove(Pass& pass, Worker& w, std::size_t file) {
    const FileEntry& entry = *pass.work.files[file];
    auto fd = pass.work.staging.open(entry.path, O_RDONLY | O_NONBLOCK);
    if (!fd) return;
    os::expect_sequential(fd->get());
    Hasher digest;
    auto read = util::read_to_end(fd->get(), std::span(w.in.get(), piece_size), [&](std::string_view piece) { digest.update(piece); });
    if (!read || digest.hex() != entry.hash) return;
    pass.proven[file] = 1;
}

void placed(Pass& pass, Worker& w, const Job& job) {
    for (const auto& target : job.placements) {
        if (pass.pending[target.file].fetch_sub(1, std::memory_order_acq_rel) == 1) prove(pass, w, target.file);
    }
}

// Makes the chunk from a body that arrived and fills every position of
// its job with it. A body that does not make the chunk goes back to the
// fetcher, which asks again.
Status place(Pass& pass, Worker& w, Fetcher& fetcher, const Arrival& arrival) {
    const Job& job = pass.work.jobs[arrival.job];
    auto fd = open_staged(pass, job.placements.front(), O_RDWR);
    if (!fd) return fail(std::move(fd.error()));
    auto made = unpack(pass, w, fetcher, arrival, fd->get());
    if (!made) return fail(std::move(made.error()));
    if (!*made) return {};
    if (auto copied = copy_to_others(pass, w, job, 0, fd->get()); !copied) return copied;
    fetcher.placed(arrival);
    placed(pass, w, job);
    return {};
}

}  // namespace

// Six workers examine staging, then fill what the disk can; meanwhile the
// fetcher has every chunk that must travel requested, many at once, and
// the workers make each from its body as it arrives.
Status run_jobs(const Installer& installer, const Staging& work, const ProgressFn& progress,
                std::vector<std::uint8_t>& proven) {
    std::vector<std::atomic<std::uint32_t>> pending(work.files.size());
    for (std::size_t f = 0; f < work.files.size(); ++f)
        pending[f].store(static_cast<std::uint32_t>(work.files[f]->chunks.size()));
    proven.assign(work.files.size(), 0);
    Pass pass{.installer = installer, .work = work, .progress = progress, .pending = pending, .proven = proven};
    // A job's failure is the one to report; a worker that could not even
    // start only matters when no job failed.
    util::FirstError job_error;
    util::FirstError setup_error;
    Fetcher fetcher(installer, work, transfer_workers, pass.stop);
    // A player's Ctrl-C drops what is in flight at once.
    std::stop_callback on_stop(installer.options().stop, [&] { fetcher.stop(); });
    auto failed = [&](util::FirstError& kept, Error error) {
        kept.set(std::move(error));
        pass.stop.store(true, std::memory_order_relaxed);
        fetcher.stop();
    };

    // Staging is examined whole before the first download, so what an
    // interrupted run already wrote counts as downloaded from the first
    // report on: a resumed update does not start again from 0.
    std::vector<InPlace> found(work.jobs.size());
    std::atomic<std::size_t> next_examined{0};
    std::atomic<std::uint64_t> resumed_bytes{0};
    std::vector<std::size_t> travel;
    auto examined = [&]() noexcept {
        const std::uint64_t done = resumed_bytes.load(std::memory_order_relaxed);
        if (done > 0 && !stopping(pass)) {
            pass.downloaded.store(done, std::memory_order_relaxed);
            if (pass.progress) {
                pass.progress({.phase = Phase::downloading, .done = std::min(done, work.download_total),
                               .total = work.download_total, .actual = 0});
            }
        }
        try {
            for (std::size_t i = 0; i < work.jobs.size(); ++i)
                if (must_travel(pass, work.jobs[i], found[i]) && !offered(pass, work.jobs[i])) travel.push_back(i);
            fetcher.want(travel, Fetcher::Source::object);
        } catch (const std::bad_alloc&) {
            failed(setup_error, Error::system(ENOMEM).context("requesting chunks"));
        }
    };
    std::barrier all_examined(transfer_workers, examined);

    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        auto w = make_worker();
        if (!w) {
            failed(setup_error, std::move(w.error()));
            all_examined.arrive_and_drop();
            fetcher.done_wanting();
            return;
        }
        while (!stopping(pass)) {
            std::size_t i = next_examined.fetch_add(1, std::memory_order_relaxed);
            if (i >= pass.work.jobs.size()) break;
            found[i] = in_place(pass, **w, pass.work.jobs[i]);
            if (resumed(pass, pass.work.jobs[i], found[i]))
                resumed_bytes.fetch_add(pass.work.jobs[i].packed, std::memory_order_relaxed);
        }
        all_examined.arrive_and_wait();
        auto want = [&](std::size_t i, Fetcher::Source source) {
            try {
                fetcher.want(std::span(&i, 1), source);
            } catch (const std::bad_alloc&) {
                failed(job_error, Error::system(ENOMEM).context("requesting chunks"));
            }
        };
        auto place_arrival = [&](const Arrival& arrival) {
            if (Status done = place(pass, **w, fetcher, arrival); !done) failed(job_error, std::move(done.error()));
        };
        // What the disk holds, and the bases of deltas, between bodies that
        // arrived: the network is never kept waiting on a local copy.
        while (!stopping(pass)) {
            if (auto arrival = fetcher.arrived_already()) {
                place_arrival(*arrival);
                continue;
            }
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= pass.work.jobs.size()) break;
            const Job& job = pass.work.jobs[i];
            if (must_travel(pass, job, found[i])) {
                if (offered(pass, job))
                    want(i, delta_usable(*pass.work.deltas, job) ? Fetcher::Source::delta : Fetcher::Source::object);
                continue;
            }
            auto filled = fill_locally(pass, **w, job, found[i]);
            if (!filled) {
                failed(job_error, std::move(filled.error()));
            } else if (*filled) {
                placed(pass, **w, job);
            } else {
                want(i, Fetcher::Source::object);
            }
        }
        fetcher.done_wanting();
        while (auto arrival = fetcher.next()) place_arrival(*arrival);
    };

    std::vector<std::thread> threads;
    std::optional<Error> spawn_error;
    try {
        for (unsigned t = 0; t < transfer_workers; ++t) threads.emplace_back(worker);
    } catch (const std::system_error& e) {
        spawn_error = Error::from(e.code());
        pass.stop.store(true, std::memory_order_relaxed);
        fetcher.stop();
        // The threads that never started cannot arrive or stop wanting themselves.
        for (auto k = threads.size(); k < transfer_workers; ++k) {
            all_examined.arrive_and_drop();
            fetcher.done_wanting();
        }
    }
    for (auto& t : threads) t.join();
    if (spawn_error) return fail(std::move(*spawn_error));
    // What a stopped download failed with is no fault of the server's.
    if (installer.options().stop.stop_requested()) return fail_msg(std::string(interrupted_message));
    if (auto error = job_error.take()) return fail(std::move(*error));
    if (auto error = fetcher.failure()) return fail(std::move(*error));
    if (auto error = setup_error.take()) return fail(std::move(*error));
    return {};
}

}  // namespace kivpatch::install::detail
