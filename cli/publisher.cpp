#include "publisher.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include "kivpatch/kivpatch.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/release_stamp.hpp"
#include "kivpatch/store.hpp"
#include "kivpatch/util/file.hpp"
#include "kivpatch/util/first_error.hpp"
#include "chunk_objects.hpp"
#include "signer.hpp"
#include "source_tree.hpp"
#include "store.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t read_block = 4u << 20;
// Files up to this size are read whole by the parallel stage, many to a
// token: per file, the cost is then the open, one read and the object,
// spread over both cores, rather than a trip through the pipeline.
constexpr std::uint64_t whole_file_limit = 1u << 20;
// A run of small files is cut off by bytes, so a token holds about as much
// work whatever the files' sizes.
constexpr std::uint64_t run_bytes = 1u << 20;
constexpr std::size_t run_files = 1024;

// A small file read and published whole in the parallel stage.
struct WholeFile {
    std::size_t file = 0;
    std::vector<Chunk> chunks;
    std::uint64_t size = 0;
    std::string hash;
    std::uint64_t new_objects = 0;
    std::uint64_t new_packed = 0;
};

// One token of the pipeline: either one cut of a large file or a run of
// small files. A large file of length 0 still sends one piece, without a
// chunk, so every file is closed.
struct Piece {
    std::size_t file = 0;
    std::vector<unsigned char> bytes;
    bool has_chunk = true;
    bool ends_file = false;
    std::string hash;
    std::uint32_t packed = 0;
    bool fresh = false;
    std::vector<WholeFile> whole;  // when not empty, the piece is this run
};

// Reads the large files one after another and cuts them; the cut points of
// a file depend on all its earlier bytes, so this stage is sequential.
// Small files only pass through it as runs, read by the parallel stage.
class Cutter {
public:
    Cutter(const std::vector<SourceFile>& files, const ChunkerParams& params)
        : files_(files), params_(params), window_(params.max + read_block) {}

    // The next piece, or nothing at the end or on failure.
    Result<std::unique_ptr<Piece>> next() {
        if (!fd_) {
            if (next_file_ == files_.size()) return nullptr;
            if (files_[next_file_].size <= whole_file_limit) return small_run();
            if (auto opened = open_file(next_file_++); !opened) return fail(std::move(opened).error());
        }
        if (auto filled = fill(); !filled) return fail(std::move(filled).error());

        auto piece = std::make_unique<Piece>();
        piece->file = current_;
        const std::span<const unsigned char> available(window_.data() + begin_, end_ - begin_);
        if (available.empty()) {
            piece->has_chunk = false;
        } else {
            const std::size_t cut = next_cut(params_, available);
            piece->bytes.assign(available.begin(), available.begin() + static_cast<std::ptrdiff_t>(cut));
            begin_ += cut;
        }
        // `fill` keeps more than `max` bytes ahead until the end of the
        // file, so an empty window after a cut means the file is done.
        if (eof_ && begin_ == end_) {
            piece->ends_file = true;
            close_file();
        }
        return piece;
    }

    std::string current_path() const { return files_[current_].full.string(); }

private:
    std::unique_ptr<Piece> small_run() {
        auto piece = std::make_unique<Piece>();
        std::uint64_t bytes = 0;
        while (next_file_ < files_.size() && files_[next_file_].size <= whole_file_limit && bytes < run_bytes &&
               piece->whole.size() < run_files) {
            bytes += files_[next_file_].size;
            piece->whole.push_back({.file = next_file_++});
        }
        return piece;
    }

    Status open_file(std::size_t index) {
        current_ = index;
        auto fd = util::open_file(files_[index].full, O_RDONLY | O_NOFOLLOW);
        if (!fd) return fail(std::move(fd.error()).context(fmt::format("reading {}", current_path())));
        fd_ = std::move(*fd);
        begin_ = end_ = 0;
        eof_ = false;
        return {};
    }

    void close_file() { fd_.reset(); }

    Status fill() {
        while (!eof_ && end_ - begin_ <= params_.max) {
            if (window_.size() - end_ < read_block) {
                std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            const std::span<char> free(reinterpret_cast<char*>(window_.data()) + end_, window_.size() - end_);
            auto got = util::read_some(fd_.get(), free);
            if (!got) return fail(std::move(got.error()).context(fmt::format("reading {}", current_path())));
            if (*got == 0) eof_ = true;
            end_ += *got;
        }
        return {};
    }

    const std::vector<SourceFile>& files_;
    const ChunkerParams& params_;
    std::vector<unsigned char> window_;
    std::size_t next_file_ = 0;
    std::size_t current_ = 0;
    util::Fd fd_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// One codec per pool thread, reused for every chunk it packs or checks.
struct Codec {
    Codec() : compress(ZSTD_createCCtx()), decompress(ZSTD_createDCtx()) {}
    ~Codec() {
        ZSTD_freeCCtx(compress);
        ZSTD_freeDCtx(decompress);
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ZSTD_CCtx* compress;
    ZSTD_DCtx* decompress;
    std::vector<char> out;
    std::vector<unsigned char> file;  // a small file read whole
};

// What this run knows of one digest's object.
struct ObjectInfo {
    std::uint32_t size = 0;
    std::uint32_t packed = 0;
};

using ObjectMap = tbb::concurrent_hash_map<std::string, ObjectInfo>;

// Whether `object` unpacks to exactly `bytes`.
bool holds(Codec& codec, std::string_view object, std::span<const unsigned char> bytes) {
    if (!codec.decompress) return false;
    codec.out.resize(bytes.size() + 1);  // room for one byte too many
    const std::size_t got =
        ZSTD_decompressDCtx(codec.decompress, codec.out.data(), codec.out.size(), object.data(), object.size());
    return !ZSTD_isError(got) && got == bytes.size() && std::memcmp(codec.out.data(), bytes.data(), got) == 0;
}

// The packed size of the object of chunk `bytes`, written unless a sound
// one is there; `fresh` tells which.
Result<std::uint32_t> pack_object(const ChunkObjects& objects, const fs::path& store, std::string_view hash,
                                  std::span<const unsigned char> bytes, int level, Codec& codec, bool& fresh) {
    // An object already there is kept when it unpacks to this chunk. One
    // that does not (cut short by a crash before it reached the disk, say)
    // is written again rather than trusted for its name. Objects not there
    // when the store was listed need no look.
    if (objects.listed(hash)) {
        auto existing = read_existing(object_path(store, hash));
        if (!existing) return fail(std::move(existing).error());
        if (*existing && (*existing)->size() <= UINT32_MAX && holds(codec, **existing, bytes))
            return static_cast<std::uint32_t>((*existing)->size());
    }

    if (!codec.compress) return fail_msg("the compressor could not be created");
    codec.out.resize(ZSTD_compressBound(bytes.size()));
    ZSTD_CCtx_setParameter(codec.compress, ZSTD_c_compressionLevel, level);
    const std::size_t packed =
        ZSTD_compress2(codec.compress, codec.out.data(), codec.out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(packed))
        return fail(Error::msg(ZSTD_getErrorName(packed)).context(fmt::format("compressing chunk {}", hash)));
    if (auto written = objects.write(hash, std::string_view(codec.out.data(), packed)); !written)
        return fail(std::move(written).error());
    fresh = true;
    return static_cast<std::uint32_t>(packed);
}

// Reads the file at `path` whole into `into`, to its end whatever its
// listed size. Fails with the system error.
Status read_small_file(const fs::path& path, std::uint64_t listed, std::vector<unsigned char>& into) {
    auto fd = util::open_file(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return fail(std::move(fd).error());
    // One byte over the listed size, so a file that did not grow is read
    // in one go and then meets its end.
    std::size_t end = 0;
    into.resize(static_cast<std::size_t>(listed) + 1);
    for (;;) {
        if (end == into.size()) into.resize(into.size() * 2);
        auto got = util::read_some(fd->get(), std::span(reinterpret_cast<char*>(into.data()) + end, into.size() - end));
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        end += *got;
    }
    into.resize(end);
    return {};
}

// Whether `inner` is `outer` or lies below it, after resolving both.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    const fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    const auto end_b = std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first;
    return end_b == b.end() || (std::next(end_b) == b.end() && end_b->empty());
}

// The signature text of `bytes`, the manifest about to be written to
// `path`, stamped with its platform, version, the time now and, with
// `expires_days`, the time that many days on. minisign signs a file, so
// the bytes wait beside the manifest under a name no reader asks for.
Result<std::string> sign_manifest(const fs::path& key, const Manifest& manifest, std::string_view bytes,
                                  const fs::path& path, std::optional<std::uint32_t> expires_days) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    ReleaseStamp stamp{.platform = manifest.platform,
                       .version = manifest.version,
                       .published = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0))};
    if (expires_days) stamp.expires = stamp.published + std::uint64_t{*expires_days} * 86400;
    auto comment = manifest::release_comment(stamp);
    if (!comment) return fail(std::move(comment).error());
    const fs::path pending = path.parent_path() / fmt::format(".{}.{}.signing", path.filename().string(), ::getpid());
    struct RemovePending {
        const fs::path& path;
        ~RemovePending() { (void)::unlink(path.c_str()); }
    } remove_pending{pending};
    if (auto written = util::write_whole(pending, bytes, util::Durability::none); !written)
        return fail(std::move(written).error());
    auto text = sign_file(key, pending, *comment);
    if (!text) return fail(std::move(text).error().context(fmt::format("signing {}", path.string())));
    return text;
}

}  // namespace

Result<PublishSummary> publish_release(const PublishOptions& options) {
    // Otherwise the store's own objects would be published as game files.
    if (lies_within(options.store, options.source))
        return fail_msg(fmt::format("the store {} lies inside the source directory {}", options.store.string(),
                                    options.source.string()));
    auto listed = list_source(options.source, options.links);
    if (!listed) return fail(std::move(listed).error());
    const std::vector<SourceFile>& files = *listed;
    const auto launch = std::find_if(files.begin(), files.end(), [&](const SourceFile& f) { return f.path == options.launch; });
    if (launch == files.end()) return fail_msg(fmt::format("--launch {} names no published file", options.launch));
    // The launcher would install it and then fail to start it.
    if (!launch->exec)
        return fail_msg(fmt::format("--launch {} is not executable (give it an execute bit in {})", options.launch,
                                    options.source.string()));

    if (auto made = util::make_dirs(options.store); !made)
        return fail(std::move(made.error()).context(fmt::format("creating {}", options.store.string())));
    auto lock = lock_store(options.store, StoreUse::shared);
    if (!lock) return fail(std::move(lock).error());
    const std::string latest_path = store::manifest_path(options.platform);
    const std::string kept_path = store::release_path(options.platform, options.version);
    auto current = read_store_manifest(options.store, latest_path);
    if (!current) return fail(std::move(current).error());
    // Refused before any object is written: an older version is known now.
    if (*current)
        if (auto ok = may_replace(**current, options.version, nullptr, options.force); !ok) return fail(std::move(ok).error());

    auto objects_there = ChunkObjects::open(options.store);
    if (!objects_there) return fail(std::move(objects_there).error());
    const ChunkObjects& chunk_objects = *objects_there;

    PublishProgress progress{.files = files.size()};
    for (const auto& file : files) progress.bytes += file.size;

    Manifest manifest;
    manifest.version = options.version;
    manifest.platform = options.platform;
    manifest.launch = options.launch;
    manifest.files.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        manifest.files[i].path = files[i].path;
        manifest.files[i].exec = files[i].exec;
    }

    PublishSummary summary;
    summary.files = files.size();
    util::FirstError first_error;
    ObjectMap objects;
    tbb::enumerable_thread_specific<Codec> codecs;
    Cutter cutter(files, options.chunker);
    Hasher file_hasher;
    std::size_t hashing = files.size();  // the file `file_hasher` is on

    // The packed size of chunk `bytes` named `hash`, its object written
    // by whichever token meets the digest first.
    const auto store_chunk = [&](const std::string& hash, std::span<const unsigned char> bytes,
                                 bool& fresh) -> Result<std::uint32_t> {
        ObjectMap::accessor entry;
        // The accessor holds the entry while the first holder packs it, so
        // an equal chunk in flight waits for it.
        if (objects.insert(entry, hash)) {
            entry->second.size = static_cast<std::uint32_t>(bytes.size());
            auto packed = pack_object(chunk_objects, options.store, hash, bytes, options.level, codecs.local(), fresh);
            if (!packed) return packed;
            entry->second.packed = *packed;
        }
        return entry->second.packed;
    };
    // Reads, cuts and publishes one small file whole.
    const auto publish_whole = [&](WholeFile& whole) -> Status {
        const SourceFile& source = files[whole.file];
        Codec& codec = codecs.local();
        if (auto read = read_small_file(source.full, source.size, codec.file); !read)
            return fail(std::move(read).error().context(fmt::format("reading {}", source.full.string())));
        const std::span<const unsigned char> content(codec.file);
        whole.size = content.size();
        whole.hash = hash_hex(std::as_bytes(content));
        for (std::size_t at = 0; at < content.size();) {
            const std::size_t cut = next_cut(options.chunker, content.subspan(at));
            const auto bytes = content.subspan(at, cut);
            std::string hash = hash_hex(std::as_bytes(bytes));
            bool fresh = false;
            auto packed = store_chunk(hash, bytes, fresh);
            if (!packed) return fail(std::move(packed).error());
            if (fresh) {
                ++whole.new_objects;
                whole.new_packed += *packed;
            }
            whole.chunks.push_back({std::move(hash), static_cast<std::uint32_t>(cut), *packed});
            at += cut;
        }
        return {};
    };

    const auto live_tokens = std::max<std::size_t>(4, 4 * std::thread::hardware_concurrency());
    // Only running out of memory throws in here.
    try {
    tbb::parallel_pipeline(
        live_tokens,
        tbb::make_filter<void, Piece*>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& control) -> Piece* {
                if (first_error.failed()) {
                    control.stop();
                    return nullptr;
                }
                auto piece = cutter.next();
                if (!piece) first_error.set(std::move(piece).error());
                if (!piece || !*piece) {
                    control.stop();
                    return nullptr;
                }
                return piece->release();
            }) &
            tbb::make_filter<Piece*, Piece*>(
                tbb::filter_mode::parallel,
                [&](Piece* piece) -> Piece* {
                    if (first_error.failed()) return piece;
                    if (!piece->whole.empty()) {
                        for (WholeFile& whole : piece->whole) {
                            auto done = publish_whole(whole);
                            if (!done) {
                                first_error.set(std::move(done).error());
                                break;
                            }
                        }
                        return piece;
                    }
                    if (!piece->has_chunk) return piece;
                    piece->hash = hash_hex(std::as_bytes(std::span(piece->bytes)));
                    auto packed = store_chunk(piece->hash, piece->bytes, piece->fresh);
                    if (!packed) first_error.set(std::move(packed).error());
                    else piece->packed = *packed;
                    return piece;
                }) &
            tbb::make_filter<Piece*, void>(
                tbb::filter_mode::serial_in_order, [&](Piece* raw) {
                    std::unique_ptr<Piece> piece(raw);
                    if (first_error.failed()) return;
                    for (WholeFile& whole : piece->whole) {
                        FileEntry& entry = manifest.files[whole.file];
                        entry.chunks = std::move(whole.chunks);
                        entry.size = whole.size;
                        entry.hash = std::move(whole.hash);
                        summary.bytes += whole.size;
                        summary.chunks += entry.chunks.size();
                        summary.new_objects += whole.new_objects;
                        summary.new_packed += whole.new_packed;
                        ++progress.files_done;
                    }
                    if (!piece->whole.empty()) {
                        if (options.progress) {
                            progress.bytes_done = summary.bytes;
                            progress.new_objects = summary.new_objects;
                            options.progress(progress);
                        }
                        return;
                    }
                    FileEntry& entry = manifest.files[piece->file];
                    if (piece->file != hashing) {
                        hashing = piece->file;
                        file_hasher.reset();
                    }
                    if (piece->has_chunk) {
                        file_hasher.update(std::as_bytes(std::span(piece->bytes)));
                        entry.chunks.push_back({piece->hash, static_cast<std::uint32_t>(piece->bytes.size()),
                                                piece->packed});
                        entry.size += piece->bytes.size();
                        summary.bytes += piece->bytes.size();
                        ++summary.chunks;
                        if (piece->fresh) {
                            ++summary.new_objects;
                            summary.new_packed += piece->packed;
                        }
                    }
                    if (piece->ends_file) {
                        entry.hash = file_hasher.hex();
                        ++progress.files_done;
                    }
                    if (options.progress) {
                        progress.bytes_done = summary.bytes;
                        progress.new_objects = summary.new_objects;
                        options.progress(progress);
                    }
                }));
    } catch (const std::exception& e) {
        return fail_msg(fmt::format("publishing {}: {}", options.source.string(), e.what()));
    }

    if (auto error = first_error.take()) return fail(std::move(*error));
    for (const auto& [hash, info] : objects) {
        ++summary.distinct;
        summary.distinct_bytes += info.size;
        summary.distinct_packed += info.packed;
    }

    // The objects must be on disk before a manifest can point at them.
    if (summary.new_objects > 0)
        if (auto synced = sync_file_system(options.store); !synced) return fail(std::move(synced).error());
    for (const std::string& path : {latest_path, kept_path}) {
        auto existing = read_store_manifest(options.store, path);
        if (!existing) return fail(std::move(existing).error());
        if (*existing && (*existing)->version == options.version)
            if (auto ok = may_replace(**existing, options.version, &manifest, options.force); !ok)
                return fail(std::move(ok).error());
    }

    // The kept copy first: once latest.json names a release, promote and gc
    // can always find it among the kept ones. Each copy's signature goes
    // just before it.
    const std::string bytes = manifest.to_bytes();
    summary.manifest = options.store / latest_path;
    std::optional<std::string> signature;
    if (options.sign_key) {
        auto text = sign_manifest(*options.sign_key, manifest, bytes, summary.manifest, options.expires_days);
        if (!text) return fail(std::move(text).error());
        signature = std::move(*text);
    }
    for (const fs::path& copy : {options.store / kept_path, summary.manifest}) {
        const fs::path signature_file = copy.string() + std::string(store::signature_suffix);
        if (signature)
            if (auto written = util::write_whole(signature_file, *signature, util::Durability::flushed); !written)
                return fail(std::move(written).error());
        if (auto written = util::write_whole(copy, bytes, util::Durability::flushed); !written)
            return fail(std::move(written).error());
        if (!signature && ::unlink(signature_file.c_str()) != 0 && errno != ENOENT)
            return fail(Error::last_system().context(fmt::format("removing {}", signature_file.string())));
    }
    return summary;
}

}  // namespace kivpatch::cli
