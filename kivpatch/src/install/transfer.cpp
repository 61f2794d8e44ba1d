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
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "install/delta.hpp"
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

// What one worker keeps for all of its jobs: its own HTTP handle (and so
// its own kept-alive connection) and fixed buffers.
struct Worker {
    http::Session session;
    Dctx dctx;
    std::unique_ptr<char[]> in;
    std::unique_ptr<char[]> out;
};

Result<std::unique_ptr<Worker>> make_worker(const Installer& installer) {
    try {
        auto worker = std::make_unique<Worker>(Worker{.session = http::Session(installer.agent()),
                                                      .dctx = Dctx(ZSTD_createDCtx()),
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

// Sleeps for `span`, cut short when the pass has been stopped.
bool pause(const Pass& pass, std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    while (!stopping(pass)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    return false;
}

// Before attempt `attempt` (past the first, which failed on `mirror`):
// moves `mirror` on to the next server at once, and after a round of all
// of them pauses for the unit times 2, 4, 8… False when the pass stopped.
bool next_attempt(const Pass& pass, unsigned attempt, std::size_t& mirror) {
    if (pass.stop.load(std::memory_order_relaxed)) return false;
    mirror = pass.installer.mirror_failed(mirror);
    const auto servers = static_cast<unsigned>(pass.installer.bases().size());
    if (attempt % servers != 0) return true;
    return pause(pass, pass.installer.options().retry_unit * (1u << (attempt / servers)));
}

// Counts a delta's bytes, which travelled in place of its chunk object's,
// and says so as a download does.
void delta_downloaded(Pass& pass, std::uint32_t bytes) {
    auto before = pass.downloaded.fetch_add(bytes, std::memory_order_relaxed);
    if (pass.progress) {
        pass.progress({.phase = Phase::downloading,
                       .done = std::min(before + bytes, pass.work.download_total),
                       .total = pass.work.download_total,
                       .actual = bytes});
    }
}

// The chunk made from a delta when one is on offer; false sends the job
// on to its own object.
Result<bool> from_delta(Pass& pass, Worker& w, const Job& job, int target_fd) {
    if (pass.work.deltas == nullptr) return false;
    const Placement& target = job.placements.front();
    auto made = make_from_delta(*pass.work.deltas, w.session, std::span(w.out.get(), piece_size), job,
                                [&](std::string_view bytes, std::uint64_t at) {
                                    return write_staged(pass, target, target_fd, bytes, target.offset + at);
                                });
    if (!made) return fail(std::move(made.error()));
    if (!*made) return false;
    delta_downloaded(pass, **made);
    return true;
}

Status download(Pass& pass, Worker& w, const Job& job, int target_fd) {
    http::Request request;
    std::size_t mirror = pass.installer.preferred_mirror();
    // A trickle just above the stall rule would hold a worker for hours;
    // dropped, the next attempt may well reach a healthier server.
    request.rate_floor = {.min_rate = pass.installer.options().chunk_min_rate,
                          .window = pass.installer.options().chunk_rate_window};
    std::optional<Error> last;
    const auto attempts = download_attempts * static_cast<unsigned>(pass.installer.bases().size());
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && !next_attempt(pass, attempt, mirror)) break;
        request.url = pass.installer.chunk_url(job.digest, mirror);
        Unpacker unpacker(w.dctx.get(), std::span(w.out.get(), piece_size), job.size, job.packed);
        Hasher digest;
        const Placement& target = job.placements.front();
        // A failure of our own disk, which no retry can mend.
        std::optional<Error> local_failure;
        std::optional<Error> bad_body;
        auto emit = [&](std::string_view bytes, std::uint64_t at) -> Status {
            digest.update(bytes);
            auto ok = write_staged(pass, target, target_fd, bytes, target.offset + at);
            if (!ok) local_failure = ok.error();
            return ok;
        };
        http::BodySink sink = [&](std::string_view piece) {
            if (auto took = unpacker.take(piece, emit); !took) {
                if (!local_failure) bad_body = unpacker.overran() ? Error::msg(damaged(job.digest)) : std::move(took.error());
                return false;
            }
            return !stopping(pass);
        };
        auto response = w.session.get(request, sink);
        if (local_failure) return fail(std::move(*local_failure));
        if (!response) {
            last = bad_body ? std::move(*bad_body) : std::move(response.error().error);
            continue;
        }
        if (!unpacker.complete() || digest.hex() != job.digest) {
            last = Error::msg(damaged(job.digest));
            continue;
        }
        auto before = pass.downloaded.fetch_add(job.packed, std::memory_order_relaxed);
        if (pass.progress) {
            pass.progress({.phase = Phase::downloading,
                           .done = std::min(before + job.packed, pass.work.download_total),
                           .total = pass.work.download_total,
                           .actual = job.packed});
        }
        return {};
    }
    if (!last) last = Error::msg("stopped after another chunk failed");
    return fail(std::move(*last).context(fmt::format("downloading {}", request.url)));
}

// Whether `found` is a chunk an interrupted run wrote, as against one
// the plan took from the installed files or zeros a fresh file was
// sized with: its bytes are part of the plan's download total.
bool resumed(const Pass& pass, const Job& job, const InPlace& found) {
    return found.all && found.good && pass.work.fresh[job.placements[*found.good].file] == 0 &&
           !pass.work.local.contains(std::string(job.digest));
}

Status run_job(Pass& pass, Worker& w, const Job& job, const InPlace& found) {
    if (job.placements.empty()) return {};
    if (found.all) return {};
    std::size_t source = found.good.value_or(0);
    auto fd = open_staged(pass, job.placements[source], O_RDWR);
    if (!fd) return fail(std::move(fd.error()));
    if (!found.good) {
        auto copied = local_copy(pass, w, job, fd->get());
        if (!copied) return fail(std::move(copied.error()));
        if (!*copied) {
            auto made = from_delta(pass, w, job, fd->get());
            if (!made) return fail(std::move(made.error()));
            if (!*made) {
                if (auto fetched = download(pass, w, job, fd->get()); !fetched) return fetched;
            }
        }
    }
    return copy_to_others(pass, w, job, source, fd->get());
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

}  // namespace

// Downloads block on the network, so the pool is sized for waiting, not
// for the cores.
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
    std::atomic<std::size_t> next{0};

    // Staging is examined whole before the first download, so what an
    // interrupted run already wrote counts as downloaded from the first
    // report on: a resumed update does not start again from 0.
    std::vector<InPlace> found(work.jobs.size());
    std::atomic<std::size_t> next_examined{0};
    std::atomic<std::uint64_t> resumed_bytes{0};
    auto examined = [&]() noexcept {
        const std::uint64_t done = resumed_bytes.load(std::memory_order_relaxed);
        if (done == 0 || stopping(pass)) return;
        pass.downloaded.store(done, std::memory_order_relaxed);
        if (pass.progress) {
            pass.progress({.phase = Phase::downloading, .done = std::min(done, work.download_total),
                           .total = work.download_total, .actual = 0});
        }
    };
    std::barrier all_examined(transfer_workers, examined);

    auto worker = [&] {
        auto w = make_worker(pass.installer);
        if (!w) {
            setup_error.set(std::move(w.error()));
            pass.stop.store(true, std::memory_order_relaxed);
            all_examined.arrive_and_drop();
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
        while (!stopping(pass)) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= pass.work.jobs.size()) break;
            if (Status done = run_job(pass, **w, pass.work.jobs[i], found[i]); !done) {
                job_error.set(std::move(done.error()));
                pass.stop.store(true, std::memory_order_relaxed);
            } else {
                placed(pass, **w, pass.work.jobs[i]);
            }
        }
    };

    std::vector<std::thread> threads;
    std::optional<Error> spawn_error;
    try {
        for (unsigned t = 0; t < transfer_workers; ++t) threads.emplace_back(worker);
    } catch (const std::system_error& e) {
        pass.stop.store(true, std::memory_order_relaxed);
        spawn_error = Error::from(e.code());
        // The threads that never started cannot arrive themselves.
        for (auto k = threads.size(); k < transfer_workers; ++k) all_examined.arrive_and_drop();
    }
    for (auto& t : threads) t.join();
    if (spawn_error) return fail(std::move(*spawn_error));
    // What a stopped download failed with is no fault of the server's.
    if (installer.options().stop.stop_requested()) return fail_msg(std::string(interrupted_message));
    if (auto error = job_error.take()) return fail(std::move(*error));
    if (auto error = setup_error.take()) return fail(std::move(*error));
    return {};
}

}  // namespace kivpatch::install::detail
