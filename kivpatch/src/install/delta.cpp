#include "install/delta.hpp"

#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "install/index_prefetch.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/store.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::install::detail {
namespace {

// Base chunks not yet checked are hashed through a buffer of this size
// before their delta is asked for; the base itself is read only to decode.
constexpr std::size_t check_piece = 1 << 20;

struct Opened {
    util::Fd fd;
    std::uint64_t offset = 0;
};

// The installed file that holds `part` where the local index puts it;
// nothing when the index has no chunk of that digest and size or the
// file does not open.
std::optional<Opened> open_part(const Deltas& deltas, const DeltaBase& part) {
    auto spot = deltas.local.find(part.hash);
    if (spot == deltas.local.end() || spot->second.size != part.size) return std::nullopt;
    auto fd = deltas.root.open(spot->second.path.lexically_relative(deltas.installer.dir()).string(),
                               O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    return Opened{.fd = std::move(*fd), .offset = spot->second.offset};
}

// Whether the installed files hold `part` with its digest, read through
// `buffer` a piece at a time.
bool part_checks_out(const Deltas& deltas, const DeltaBase& part, std::span<char> buffer) {
    auto opened = open_part(deltas, part);
    if (!opened) return false;
    Hasher digest;
    for (std::uint64_t done = 0; done < part.size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(part.size - done, buffer.size()));
        auto n = util::read_some_at(opened->fd.get(), buffer.first(want), opened->offset + done);
        if (!n || *n == 0) return false;
        digest.update(std::string_view(buffer.data(), *n));
        done += *n;
    }
    return digest.hex() == part.hash;
}

// Reads the base chunks' bytes in order into `base`, each from where the
// install record puts it and checked unless this apply has checked it
// already; false when one is not there as recorded. A chunk that changed
// after its check makes a chunk that fails its digest, and falls back alike.
bool read_base(const Deltas& deltas, const DeltaEntry& entry, std::span<char> base) {
    std::size_t filled = 0;
    for (const DeltaBase& part : entry.base) {
        const auto verdict = deltas.checked->verdict(part.hash);
        if (verdict && !*verdict) return false;
        auto opened = open_part(deltas, part);
        if (!opened) return false;
        std::span<char> into = base.subspan(filled, part.size);
        auto whole = util::read_all_at(opened->fd.get(), into, opened->offset);
        if (!whole || !*whole) return false;
        if (!verdict) {
            const bool good = hash_hex(std::string_view(into.data(), into.size())) == part.hash;
            deltas.checked->record(part.hash, good);
            if (!good) return false;
        }
        filled += part.size;
    }
    return true;
}

}  // namespace

std::optional<bool> CheckedBases::verdict(const std::string& digest) const {
    std::lock_guard lock(mutex_);
    auto it = verdicts_.find(digest);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
}

void CheckedBases::record(const std::string& digest, bool good) {
    std::lock_guard lock(mutex_);
    verdicts_.insert_or_assign(digest, good);
}

const DeltaEntry* Deltas::offer(const Job& job) const {
    auto it = by_chunk.find(std::string(job.digest));
    if (it == by_chunk.end() || it->second.size >= job.packed) return nullptr;
    return &it->second;
}

std::optional<Deltas> find_deltas(const Installer& installer, const TreeDir& root, const ChunkIndex& local,
                                  const std::vector<Job>& jobs, const Manifest& latest, const Manifest* record,
                                  IndexPrefetch* prefetched) {
    const auto needless = [&] {
        if (prefetched != nullptr) prefetched->drop();
        return std::nullopt;
    };
    if (record == nullptr) return needless();
    // An update the install holds every chunk of needs no index: one asked
    // for ahead is dropped, not waited for.
    if (std::all_of(jobs.begin(), jobs.end(), [&](const Job& job) { return local.contains(std::string(job.digest)); }))
        return needless();
    // The answer asked for ahead counts only for the release still installed.
    auto ahead = prefetched != nullptr ? prefetched->take(latest.platform, record->version) : std::nullopt;
    auto response = ahead ? std::move(*ahead)
                          : installer.agent().get(delta_index_request(installer, latest.platform, record->version));
    if (!response) return std::nullopt;
    auto index = DeltaIndex::parse(response->body);
    if (!index || index->platform != latest.platform || index->from != record->version) return std::nullopt;

    Deltas deltas{.installer = installer, .root = root, .local = local, .by_chunk = {}};
    for (DeltaEntry& entry : index->deltas) {
        if (entry.base.empty() || entry.base_size() > delta_base_limit) continue;
        bool all_here = true;
        for (const DeltaBase& part : entry.base) {
            auto spot = local.find(part.hash);
            all_here = all_here && spot != local.end() && spot->second.size == part.size;
        }
        if (all_here) deltas.by_chunk.try_emplace(entry.chunk, std::move(entry));
    }
    if (deltas.by_chunk.empty()) return std::nullopt;
    return deltas;
}

std::uint64_t download_total(std::uint64_t planned, const std::vector<Job>& jobs, const Deltas& deltas) {
    std::uint64_t saved = 0;
    for (const Job& job : jobs) {
        // A chunk the install already has travels not at all either way.
        if (deltas.local.contains(std::string(job.digest))) continue;
        if (const DeltaEntry* entry = deltas.offer(job)) saved += job.packed - entry->size;
    }
    return planned - std::min(saved, planned);
}

bool delta_usable(const Deltas& deltas, const Job& job) {
    const DeltaEntry* entry = deltas.offer(job);
    if (entry == nullptr) return false;
    std::string buffer;  // only once some base chunk needs checking
    for (const DeltaBase& part : entry->base) {
        if (auto verdict = deltas.checked->verdict(part.hash)) {
            if (!*verdict) return false;
            continue;
        }
        if (buffer.empty()) buffer.resize(check_piece);
        const bool good = part_checks_out(deltas, part, buffer);
        deltas.checked->record(part.hash, good);
        if (!good) return false;
    }
    return true;
}

std::optional<http::Request> delta_request(const Deltas& deltas, const Job& job) {
    const DeltaEntry* entry = deltas.offer(job);
    if (entry == nullptr) return std::nullopt;
    http::Request request;
    request.url = deltas.installer.url(store::delta_path(entry->object));
    request.limit = entry->size;
    return request;
}

Result<bool> make_from_delta(const Deltas& deltas, DeltaScratch& scratch, std::string_view object,
                             std::span<char> out, const Job& job, const Unpacker::Emit& write) {
    const DeltaEntry* entry = deltas.offer(job);
    if (entry == nullptr) return false;
    // Out of memory for either is only a reason to take the chunk object.
    if (!scratch.base) {
        try {
            scratch.base = std::make_unique_for_overwrite<char[]>(delta_base_limit);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    if (!scratch.dctx) scratch.dctx.reset(ZSTD_createDCtx());
    if (!scratch.dctx) return false;
    std::span<char> base(scratch.base.get(), entry->base_size());
    if (!read_base(deltas, *entry, base)) return false;
    // A frame that asks for more window than base and chunk need is refused.
    ZSTD_DCtx_setParameter(scratch.dctx.get(), ZSTD_d_windowLogMax,
                           static_cast<int>(delta_window_log(base.size(), job.size)));

    Unpacker unpacker(scratch.dctx.get(), out, job.size, entry->size, base);
    auto made = unpack_whole(unpacker, object, write);
    if (!made) return fail(std::move(made.error()));
    return made->took && unpacker.complete() && made->digest == job.digest;
}

}  // namespace kivpatch::install::detail
