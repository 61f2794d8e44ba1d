#include <sys/stat.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "install/commit.hpp"
#include "install/session.hpp"
#include "install/tree.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/kivpatch.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::install {
namespace {

// One position a chunk fills: a staged file (by index) and a byte offset.
struct Target {
    std::size_t file = 0;
    std::uint64_t offset = 0;
};

// Every position of one distinct chunk; sizes from its first occurrence.
struct Job {
    std::string_view digest;
    std::uint32_t size = 0;
    std::uint32_t packed = 0;
    std::vector<Target> targets;
};

// What the workers share: read-only apart from the atomics.
struct Pass {
    const Installer& installer;
    const std::vector<std::filesystem::path>& staged;
    const std::vector<Job>& jobs;
    const ChunkIndex& local;
    const ProgressFn& progress;
    std::uint64_t download_total = 0;
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<bool> stop{false};
};

struct DctxDeleter {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, DctxDeleter>;

std::string damaged(std::string_view digest) { return fmt::format("chunk {} arrived damaged", digest); }

// Decompresses a whole object (one or more frames) into exactly `size`
// bytes of room: an object that would expand beyond the chunk is damaged,
// whatever its frames claim, so a small hostile object cannot make us
// allocate more than the manifest allows.
Result<std::string> decompress(ZSTD_DCtx* dctx, std::string_view object, const Job& job) {
    std::string out(job.size, '\0');
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), object.data(), object.size());
    if (ZSTD_isError(n)) {
        if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return fail_msg(damaged(job.digest));
        return fail_msg(ZSTD_getErrorName(n));
    }
    out.resize(n);
    return out;
}

// Sleeps for `span`, cut short when the pass has been stopped.
bool pause(const Pass& pass, std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    while (!pass.stop.load(std::memory_order_relaxed)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    return false;
}

bool in_place(const Pass& pass, const Job& job) {
    for (const auto& target : job.targets) {
        auto bytes = read_at(pass.staged[target.file], target.offset, job.size);
        if (!bytes || hash_hex(*bytes) != job.digest) return false;
    }
    return true;
}

std::optional<std::string> local_copy(const Pass& pass, const Job& job) {
    auto it = pass.local.find(std::string(job.digest));
    if (it == pass.local.end()) return std::nullopt;
    const Spot& spot = it->second;
    auto bytes = read_at(spot.path, spot.offset, spot.size);
    if (!bytes || hash_hex(*bytes) != job.digest) return std::nullopt;
    return std::move(*bytes);
}

Result<std::string> download(Pass& pass, ZSTD_DCtx* dctx, const Job& job) {
    http::Request request;
    request.url = pass.installer.chunk_url(job.digest);
    std::optional<Error> last;
    for (unsigned attempt = 0; attempt < download_attempts; ++attempt) {
        if (attempt > 0 && !pause(pass, pass.installer.options().retry_unit * (1u << attempt))) break;
        auto response = pass.installer.agent().get(request);
        if (!response) {
            last = std::move(response.error().error);
            continue;
        }
        auto bytes = decompress(dctx, response->body, job);
        if (!bytes) {
            last = std::move(bytes.error());
            continue;
        }
        if (hash_hex(*bytes) != job.digest) {
            last = Error::msg(damaged(job.digest));
            continue;
        }
        auto before = pass.downloaded.fetch_add(job.packed, std::memory_order_relaxed);
        if (pass.progress) {
            pass.progress({.phase = Phase::downloading,
                           .done = std::min(before + job.packed, pass.download_total),
                           .total = pass.download_total});
        }
        return bytes;
    }
    return fail(std::move(*last).context(fmt::format("downloading {}", request.url)));
}

Status write_targets(const Pass& pass, const Job& job, std::string_view bytes) {
    for (const auto& target : job.targets) {
        // The staged file was sized before the pass; it must not be made anew.
        auto fd = util::open_file(pass.staged[target.file], O_WRONLY);
        if (!fd) return fail(std::move(fd.error()));
        if (auto written = util::write_all_at(fd->get(), bytes, target.offset); !written) return written;
    }
    return {};
}

Status run_job(Pass& pass, ZSTD_DCtx* dctx, const Job& job) {
    if (in_place(pass, job)) return {};
    auto bytes = local_copy(pass, job);
    if (!bytes) {
        auto fetched = download(pass, dctx, job);
        if (!fetched) return fail(std::move(fetched.error()));
        bytes = std::move(*fetched);
    }
    return write_targets(pass, job, *bytes);
}

// Runs every job on `transfer_workers` threads of our own: downloads block
// on the network, so the pool is sized for waiting, not for the cores.
// After the first failure no further job starts.
Status run_jobs(Pass& pass) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::optional<Error>> errors(pass.jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{none};

    auto worker = [&] {
        Dctx dctx(ZSTD_createDCtx());
        while (!pass.stop.load(std::memory_order_relaxed)) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= pass.jobs.size()) break;
            Status done = dctx ? run_job(pass, dctx.get(), pass.jobs[i])
                               : fail_msg("cannot allocate a zstd decompression context");
            if (!done) {
                errors[i] = std::move(done.error());
                std::size_t expected = none;
                first_failed.compare_exchange_strong(expected, i);
                pass.stop.store(true, std::memory_order_relaxed);
            }
        }
    };

    std::vector<std::thread> threads;
    std::optional<Error> spawn_error;
    try {
        for (unsigned t = 0; t < transfer_workers; ++t) threads.emplace_back(worker);
    } catch (const std::system_error& e) {
        pass.stop.store(true, std::memory_order_relaxed);
        spawn_error = Error::system(e.code().value());
    }
    for (auto& t : threads) t.join();
    if (spawn_error) return fail(std::move(*spawn_error));
    if (auto i = first_failed.load(); i != none) return fail(std::move(*errors[i]));
    return {};
}

// Creates or reopens a staged file without truncating it, so chunks an
// interrupted run wrote stay, and gives it the entry's length. Leftovers of
// an earlier release in the way (a staged file where this one needs a
// directory, a directory where it needs a file) and links are cleared by
// the tree. An executable gets its bits here, on our own file, so that
// nothing is ever chmodded through a link in the install directory.
Status size_staged(const detail::TreeDir& staging, const FileEntry& entry) {
    auto [parent, leaf] = detail::split_parent(entry.path);
    auto dir = staging.make_dir(parent);
    if (!dir) return fail(std::move(dir.error()));
    auto fd = dir->create_file(leaf, O_WRONLY);
    if (!fd) return fail(std::move(fd.error()));
    auto path = staging.display(entry.path);
    while (::ftruncate(fd->get(), static_cast<off_t>(entry.size)) != 0) {
        if (errno != EINTR) return fail(Error::last_system().context(fmt::format("sizing {}", path.string())));
    }
    if (entry.exec) {
        struct stat info {};
        if (::fstat(fd->get(), &info) != 0 || ::fchmod(fd->get(), (info.st_mode & 07777) | 0755) != 0) {
            return fail(Error::last_system().context(fmt::format("setting the mode of {}", path.string())));
        }
    }
    return {};
}

}  // namespace

Status Installer::apply(const Manifest& latest, const Plan& plan, const ProgressFn& progress) const {
    for (auto i : plan.fetch) {
        if (i >= latest.files.size()) {
            return fail_msg(fmt::format("the plan names file {} of a manifest with {} files", i, latest.files.size()));
        }
    }
    // Held until apply returns: staging, the moves and the record belong to
    // this update alone.
    auto session = detail::open_session(*this);
    if (!session) return fail(std::move(session.error()));
    if (plan.fetch.empty() && plan.remove.empty()) return detail::finish(*session, latest);

    auto staging = session->kiv.make_dir(staging_name);
    if (!staging) return fail(std::move(staging.error()));
    {
        // From here on an interruption leaves the marker, and the next
        // plan examines every file.
        auto marker = session->kiv.create_file(marker_name, O_WRONLY | O_TRUNC);
        if (!marker) return fail(std::move(marker.error()));
    }

    std::vector<std::filesystem::path> staged;
    staged.reserve(plan.fetch.size());
    std::vector<Job> jobs;
    std::unordered_map<std::string_view, std::size_t> job_of;
    for (auto i : plan.fetch) {
        const FileEntry& entry = latest.files[i];
        staged.push_back(staging_path() / entry.path);
        if (auto sized = size_staged(*staging, entry); !sized) return sized;
        std::uint64_t offset = 0;
        for (const auto& chunk : entry.chunks) {
            auto [it, fresh] = job_of.try_emplace(chunk.hash, jobs.size());
            if (fresh) jobs.push_back({.digest = chunk.hash, .size = chunk.size, .packed = chunk.packed, .targets = {}});
            jobs[it->second].targets.push_back({.file = staged.size() - 1, .offset = offset});
            offset += chunk.size;
        }
    }

    auto record = detail::read_record(session->root);
    ChunkIndex local = local_chunks(record ? &*record : nullptr);
    Pass pass{.installer = *this, .staged = staged, .jobs = jobs, .local = local, .progress = progress,
              .download_total = plan.download_bytes};
    if (auto filled = run_jobs(pass); !filled) return filled;

    return detail::commit(*session, *staging, latest, plan, progress);
}

}  // namespace kivpatch::install
