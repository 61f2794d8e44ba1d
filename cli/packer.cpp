#include "packer.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include "cutter.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/util/first_error.hpp"
#include "kivpatch/util/pipeline.hpp"
#include "zstd_contexts.hpp"

namespace kivpatch::cli {
namespace {

// One codec per pool thread, reused for every chunk it packs or checks.
struct Codec : ZstdContexts {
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
Result<std::uint32_t> pack_object(const ChunkObjects& objects, std::string_view hash,
                                  std::span<const unsigned char> bytes, int level, Codec& codec, bool& fresh) {
    // An object already there is kept when it unpacks to this chunk. One
    // that does not (cut short by a crash before it reached the disk, say)
    // is written again rather than trusted for its name. Objects not there
    // when the store was listed need no look.
    if (objects.listed(hash)) {
        auto existing = objects.read(hash);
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

// One run of the pipeline: pieces cut in order, packed in parallel, and
// taken into the entries in order again.
class Packer {
public:
    Packer(const std::vector<SourceFile>& files, const ChunkObjects& objects, const PublishOptions& options)
        : files_(files), chunk_objects_(objects), options_(options), cutter_(files, options.chunker),
          hashing_(files.size()) {
        progress_.files = files.size();
        for (const auto& file : files) progress_.bytes += file.size;
        packed_.summary.files = files.size();
        packed_.files.resize(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            packed_.files[i].path = files[i].path;
            packed_.files[i].exec = files[i].exec;
        }
    }

    Result<Packed> run() {
        const auto live_tokens = std::max<std::size_t>(4, 4 * std::thread::hardware_concurrency());
        // Only running out of memory throws in here.
        try {
            util::PipelineOrder order;
            const auto filters =
                order.make_filter<void, Piece*>(tbb::filter_mode::serial_in_order,
                                                [this](tbb::flow_control& control) { return cut(control); }) &
                order.make_filter<Piece*, Piece*>(tbb::filter_mode::parallel,
                                                  [this](Piece* piece) { return pack(piece); }) &
                order.make_filter<Piece*, void>(tbb::filter_mode::serial_in_order,
                                                [this](Piece* piece) { take(std::unique_ptr<Piece>(piece)); });
            order.fork();
            tbb::parallel_pipeline(live_tokens, filters);
            order.joined();
        } catch (const std::exception& e) {
            return fail_msg(fmt::format("publishing {}: {}", options_.source.string(), e.what()));
        }
        if (auto error = first_error_.take()) return fail(std::move(*error));
        for (const auto& [hash, info] : objects_) {
            ++packed_.summary.distinct;
            packed_.summary.distinct_bytes += info.size;
            packed_.summary.distinct_packed += info.packed;
        }
        return std::move(packed_);
    }

private:
    // The first stage: the next piece, or null to stop.
    Piece* cut(tbb::flow_control& control) {
        if (first_error_.failed()) {
            control.stop();
            return nullptr;
        }
        auto piece = cutter_.next();
        if (!piece) first_error_.set(std::move(piece).error());
        if (!piece || !*piece) {
            control.stop();
            return nullptr;
        }
        return piece->release();
    }

    // The parallel stage: a run of small files read and packed, or one cut
    // of a large file packed.
    Piece* pack(Piece* piece) {
        if (first_error_.failed()) return piece;
        if (!piece->whole.empty()) {
            for (WholeFile& whole : piece->whole) {
                if (auto done = pack_whole(whole); !done) {
                    first_error_.set(std::move(done).error());
                    break;
                }
            }
            return piece;
        }
        if (!piece->has_chunk) return piece;
        piece->hash = hash_hex(std::as_bytes(std::span(piece->bytes)));
        auto packed = store_chunk(piece->hash, piece->bytes, piece->fresh);
        if (!packed) first_error_.set(std::move(packed).error());
        else piece->packed = *packed;
        return piece;
    }

    // Reads, cuts and packs one small file whole.
    Status pack_whole(WholeFile& whole) {
        const SourceFile& source = files_[whole.file];
        Codec& codec = codecs_.local();
        if (auto read = read_small_file(source.full, source.size, codec.file); !read)
            return fail(std::move(read).error().context(fmt::format("reading {}", source.full.string())));
        const std::span<const unsigned char> content(codec.file);
        whole.size = content.size();
        whole.hash = hash_hex(std::as_bytes(content));
        for (std::size_t at = 0; at < content.size();) {
            const std::size_t cut = next_cut(options_.chunker, content.subspan(at));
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
    }

    // The packed size of chunk `bytes` named `hash`, its object written
    // by whichever token meets the digest first.
    Result<std::uint32_t> store_chunk(const std::string& hash, std::span<const unsigned char> bytes, bool& fresh) {
        ObjectMap::accessor entry;
        // The accessor holds the entry while the first holder packs it, so
        // an equal chunk in flight waits for it.
        if (objects_.insert(entry, hash)) {
            entry->second.size = static_cast<std::uint32_t>(bytes.size());
            auto packed = pack_object(chunk_objects_, hash, bytes, options_.level, codecs_.local(), fresh);
            if (!packed) return packed;
            entry->second.packed = *packed;
        }
        return entry->second.packed;
    }

    // The last stage: the piece's chunks into their files' entries, in the
    // order of the files.
    void take(std::unique_ptr<Piece> piece) {
        if (first_error_.failed()) return;
        if (piece->whole.empty()) take_cut(*piece);
        for (WholeFile& whole : piece->whole) take_whole(whole);
        report();
    }

    void take_whole(WholeFile& whole) {
        FileEntry& entry = packed_.files[whole.file];
        PublishSummary& summary = packed_.summary;
        entry.chunks = std::move(whole.chunks);
        entry.size = whole.size;
        entry.hash = std::move(whole.hash);
        summary.bytes += whole.size;
        summary.chunks += entry.chunks.size();
        summary.new_objects += whole.new_objects;
        summary.new_packed += whole.new_packed;
        ++progress_.files_done;
    }

    void take_cut(const Piece& piece) {
        FileEntry& entry = packed_.files[piece.file];
        PublishSummary& summary = packed_.summary;
        if (piece.file != hashing_) {
            hashing_ = piece.file;
            file_hasher_.reset();
        }
        if (piece.has_chunk) {
            file_hasher_.update(std::as_bytes(std::span(piece.bytes)));
            entry.chunks.push_back({piece.hash, static_cast<std::uint32_t>(piece.bytes.size()), piece.packed});
            entry.size += piece.bytes.size();
            summary.bytes += piece.bytes.size();
            ++summary.chunks;
            if (piece.fresh) {
                ++summary.new_objects;
                summary.new_packed += piece.packed;
            }
        }
        if (piece.ends_file) {
            entry.hash = file_hasher_.hex();
            ++progress_.files_done;
        }
    }

    void report() {
        if (!options_.progress) return;
        progress_.bytes_done = packed_.summary.bytes;
        progress_.new_objects = packed_.summary.new_objects;
        options_.progress(progress_);
    }

    const std::vector<SourceFile>& files_;
    const ChunkObjects& chunk_objects_;
    const PublishOptions& options_;
    Cutter cutter_;
    util::FirstError first_error_;
    ObjectMap objects_;
    tbb::enumerable_thread_specific<Codec> codecs_;
    Hasher file_hasher_;
    std::size_t hashing_;  // the file `file_hasher_` is on
    PublishProgress progress_;
    Packed packed_;
};

}  // namespace

Result<Packed> pack_files(const std::vector<SourceFile>& files, const ChunkObjects& objects,
                          const PublishOptions& options) {
    return Packer(files, objects, options).run();
}

}  // namespace kivpatch::cli
