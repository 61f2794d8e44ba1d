#include "publisher.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivpatch/manifest.hpp"
#include "kivpatch/release_stamp.hpp"
#include "packer.hpp"
#include "source_tree.hpp"
#include "spelling.hpp"
#include "store.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

// Whether `inner` is `outer` or lies below it, after resolving both.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    const fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    const auto end_b = std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first;
    return end_b == b.end() || (std::next(end_b) == b.end() && end_b->empty());
}

// The files of the source tree, once they are known to make a release
// the launcher can start.
Result<std::vector<SourceFile>> list_release(const PublishOptions& options) {
    // Otherwise the store's own objects would be published as game files.
    if (lies_within(options.store, options.source))
        return fail_msg(fmt::format("the store {} lies inside the source directory {}", options.store.string(),
                                    options.source.string()));
    auto files = list_source(options.source, options.links);
    if (!files) return fail(std::move(files).error());
    const auto launch =
        std::find_if(files->begin(), files->end(), [&](const SourceFile& f) { return f.path == options.launch; });
    if (launch == files->end()) {
        std::vector<std::string> paths;
        paths.reserve(files->size());
        for (const auto& file : *files) paths.push_back(file.path);
        const auto meant = closest_name(options.launch, paths);
        return fail_msg(fmt::format("--launch {} names no published file{}", options.launch,
                                    meant ? fmt::format(" (did you mean {}?)", *meant) : ""));
    }
    // The launcher would install it and then fail to start it.
    if (!launch->exec)
        return fail_msg(fmt::format("--launch {} is not executable (give it an execute bit in {})", options.launch,
                                    options.source.string()));
    return files;
}

// Refuses, before any object is written, a version older than the latest.
Status check_latest(const Store& store, const PublishOptions& options) {
    auto current = store.latest(options.platform);
    if (!current) return fail(std::move(current).error());
    if (!*current) return {};
    return may_replace((*current)->manifest, options.version, nullptr, options.force);
}

// The signature of `bytes`, the new manifest, stamped with its platform,
// version, the time now and, with `expires_days`, the time that many days on.
Result<std::string> sign_release(const Store& store, const fs::path& key, const Manifest& manifest,
                                 std::string_view bytes, std::optional<std::uint32_t> expires_days) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    ReleaseStamp stamp{.platform = manifest.platform,
                       .version = manifest.version,
                       .published = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0))};
    if (expires_days) stamp.expires = stamp.published + std::uint64_t{*expires_days} * 86400;
    auto comment = manifest::release_comment(stamp);
    if (!comment) return fail(std::move(comment).error());
    return store.sign_latest(manifest.platform, bytes, key, *comment);
}

// Makes `manifest` the latest release once its objects are on disk: the
// kept copy first, so that once latest.json names a release, promote and
// gc can always find it among the kept ones.
Status write_release(const Store& store, const Manifest& manifest, const PublishOptions& options,
                     bool new_objects) {
    if (new_objects)
        if (auto synced = store.sync(); !synced) return synced;
    // The content is known now: the same version again must be the same.
    for (auto stored : {store.latest(manifest.platform), store.kept(manifest.platform, manifest.version)}) {
        if (!stored) return fail(std::move(stored).error());
        if (*stored && (*stored)->manifest.version == manifest.version)
            if (auto ok = may_replace((*stored)->manifest, manifest.version, &manifest, options.force); !ok) return ok;
    }

    const std::string bytes = manifest.to_bytes();
    std::optional<std::string> signature;
    if (options.sign_key) {
        auto text = sign_release(store, *options.sign_key, manifest, bytes, options.expires_days);
        if (!text) return fail(std::move(text).error());
        signature = std::move(*text);
    }
    if (auto written = store.write_kept(manifest.platform, manifest.version, bytes, signature); !written)
        return written;
    return store.write_latest(manifest.platform, bytes, signature);
}

// The releases whose players get deltas: the latest one (unless it is this
// version again) and every --delta-from, each once.
Result<std::vector<Manifest>> delta_sources(const Store& store, const PublishOptions& options) {
    std::vector<Manifest> sources;
    if (!options.deltas) return sources;
    auto latest = store.latest(options.platform);
    if (!latest) return fail(std::move(latest).error());
    if (*latest && (*latest)->manifest.version != options.version) sources.push_back(std::move((*latest)->manifest));
    for (const auto& version : options.delta_from) {
        if (version == options.version ||
            std::any_of(sources.begin(), sources.end(), [&](const Manifest& m) { return m.version == version; }))
            continue;
        auto kept = store.kept(options.platform, version);
        if (!kept) return fail(std::move(kept).error());
        if (!*kept)
            return fail_msg(fmt::format("--delta-from {}: {} keeps no such release", version, options.platform));
        sources.push_back(std::move((*kept)->manifest));
    }
    return sources;
}

}  // namespace

Result<PublishSummary> publish_release(const PublishOptions& options) {
    auto files = list_release(options);
    if (!files) return fail(std::move(files).error());
    auto store = Store::create(options.store);
    if (!store) return fail(std::move(store).error());
    if (auto ok = check_latest(*store, options); !ok) return fail(std::move(ok).error());

    // Read before this release replaces the latest.
    auto sources = delta_sources(*store, options);
    if (!sources) return fail(std::move(sources).error());

    auto objects = store->objects();
    if (!objects) return fail(std::move(objects).error());
    auto packed = pack_files(*files, *objects, options);
    if (!packed) return fail(std::move(packed).error());

    Manifest manifest{.version = options.version,
                      .platform = options.platform,
                      .launch = options.launch,
                      .files = std::move(packed->files)};
    PublishSummary summary = packed->summary;
    for (const Manifest& from : *sources) {
        auto counts = make_deltas(*store, from, manifest, options.delta_level);
        if (!counts) return fail(std::move(counts).error());
        summary.deltas.made += counts->made;
        summary.deltas.bytes += counts->bytes;
        summary.deltas.packed += counts->packed;
    }
    if (auto written = write_release(*store, manifest, options, packed->summary.new_objects > 0); !written)
        return fail(std::move(written).error());
    summary.manifest = store->latest_file(options.platform);
    return summary;
}

}  // namespace kivpatch::cli
