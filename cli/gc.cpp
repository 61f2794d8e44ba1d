// `kivpatch gc`: the chunk objects no kept release needs, found and (only
// when asked) removed.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "command.hpp"
#include "kivpatch/delta_index.hpp"
#include "kivpatch/store.hpp"
#include "options.hpp"
#include "releases.hpp"
#include "store.hpp"
#include "units.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;
namespace {

// Printed as is by --help. The --keep and --delete wording here describes what collect_platform
// and remove_garbage do.
constexpr std::string_view help = R"(Usage: kivpatch gc --store STORE [--keep N] [--delete]

Finds the chunk objects of STORE that no kept release references, the
delta indexes whose earlier or later release is no longer kept and the
delta objects no remaining index names, and prints how many there are and
the bytes they would free. Nothing is removed without --delete. The current latest release of every platform is
always kept, whatever --keep says.

  --store STORE        the chunk store
  --keep N             keep only the N newest releases of each platform (by
                       version) besides the latest; the older kept copies
                       are removed with the objects only they reference
  --delete             remove them (default: only say what would go)
  -q, --quiet          print nothing on success
  -h, --help           show this help
)";

// Ids of this command's options. They go with quiet_spec, whose id parse_args reports as
// common_quiet.
enum Id { opt_store, opt_keep, opt_delete };
// Only --store and --keep take a value. A repeated option shows up once in ParsedArgs for each
// time it was given.
constexpr OptionSpec specs[] = {
    {"store", true, opt_store}, {"keep", true, opt_keep}, {"delete", false, opt_delete}, quiet_spec};

// A kept release past --keep.
struct KeptRelease {
    std::string platform;
    std::string version;
};

// What a collection would remove.
struct Garbage {
    // Kept copies older than the --keep newest of their platform, in the order collect_platform
    // met them (newest first).
    std::vector<KeptRelease> releases;
    std::vector<KeptRelease> indexes;  // delta indexes, by their earlier release
    std::vector<std::string> deltas;   // delta object digests
    // Sum of the sizes that each_delta reported for the digests in `deltas`.
    std::uint64_t delta_bytes = 0;
    std::vector<std::string> objects;  // digests
    std::uint64_t object_bytes = 0;
    // Every chunk object the store walk saw, referenced or not. It is the "of N" in describe's
    // line.
    std::uint64_t all_objects = 0;
};

// Adds the hash of every chunk of every file. The set drops duplicates, so chunks shared between
// releases are counted once.
void reference(const Manifest& manifest, std::set<std::string>& referenced) {
    for (const auto& file : manifest.files)
        for (const auto& chunk : file.chunks) referenced.insert(chunk.hash);
}

// Marks what `platform`'s latest release and the kept ones within `keep`
// reference; the older kept ones become garbage.
// Marks the delta objects of `platform`'s indexes whose two releases are
// both among `kept`; the other indexes become garbage.
Status collect_deltas(const Store& store, const std::string& platform, const std::set<std::string>& kept,
                      std::set<std::string>& referenced, Garbage& garbage) {
    auto versions = store.delta_index_versions(platform);
    if (!versions) return fail(std::move(versions).error());
    for (const auto& version : *versions) {
        auto bytes = store.delta_index(platform, version);
        if (!bytes) return fail(std::move(bytes).error());
        // A listed version that yields no bytes is skipped. It is neither marked nor put into
        // garbage.
        if (!*bytes) continue;
        // An index that does not parse serves no player: it goes, and
        // with it whatever only it might have named.
        auto index = DeltaIndex::parse(**bytes);
        // Both ends must be kept. With kept {1.2, 1.3}, the index keyed 1.1 with `to` 1.3 goes
        // because 1.1 is gone, while 1.2 to 1.3 stays and marks its delta objects.
        if (!index || !kept.contains(version) || !kept.contains(index->to)) {
            garbage.indexes.push_back({platform, version});
            continue;
        }
        // Fills the set of delta digests (collect's `deltas`), not the chunk set. Delta objects
        // and chunk objects are swept separately.
        for (const auto& entry : index->deltas) referenced.insert(entry.object);
    }
    return {};
}

Status collect_platform(const Store& store, const std::string& platform, std::optional<std::uint64_t> keep,
                        std::set<std::string>& referenced, std::set<std::string>& deltas, Garbage& garbage) {
    auto latest = store.latest(platform);
    // A failed latest lookup is tolerated only when the platform keeps no releases. It is then
    // skipped with a warning on stderr, and its objects are judged only by what the other
    // platforms reference.
    if (!latest && !store.keeps_releases(platform)) {
        // Not a platform of releases (a launcher's own update document
        // beside them, say): it references no chunk.
        std::fprintf(stderr, "kivpatch: skipping %s: %s\n", store.platform_dir(platform).c_str(),
                     latest.error().chain_form().c_str());
        return {};
    }
    if (!latest) return fail(std::move(latest).error());
    std::set<std::string> kept_versions;
    // There may be no latest at all. In that case only kept copies mark chunks, and is_latest
    // stays false for every version.
    if (*latest) {
        reference((*latest)->manifest, referenced);
        kept_versions.insert((*latest)->manifest.version);
    }

    auto versions = store.kept_versions(platform);
    if (!versions) return fail(std::move(versions).error());
    // Newest first, because the comparator asks whether b is older than a. This lets the first
    // --keep versions survive.
    std::sort(versions->begin(), versions->end(), [](const auto& a, const auto& b) { return older_version(b, a); });
    std::uint64_t kept = 0;
    for (const auto& version : *versions) {
        const bool is_latest = *latest && (*latest)->manifest.version == version;
        // The latest release is never counted against --keep. With keep 1 and versions 3, 2, 1
        // where 3 is latest: 3 is kept without counting, 2 is kept (kept becomes 1), and 1 goes.
        // Without --keep, every version is kept.
        if (keep && kept >= *keep && !is_latest) {
            garbage.releases.push_back({platform, version});
            continue;
        }
        if (!is_latest) ++kept;
        // Unreadable means unknown: better to keep every object than to
        // guess which ones it needs.
        auto manifest = store.kept(platform, version);
        if (!manifest) return fail(std::move(manifest).error());
        // A copy that comes back empty marks no chunk, but its version still counts as kept for
        // its delta indexes.
        if (*manifest) reference((*manifest)->manifest, referenced);
        kept_versions.insert(version);
    }
    return collect_deltas(store, platform, kept_versions, deltas, garbage);
}

// Marks across every platform before sweeping anything. A chunk that only one platform's release
// references must already be in `referenced` before the object walk judges it.
Result<Garbage> collect(const Store& store, std::optional<std::uint64_t> keep) {
    Garbage garbage;
    std::set<std::string> referenced;
    std::set<std::string> deltas;
    auto platforms = store.platforms();
    if (!platforms) return fail(std::move(platforms).error());
    // The first platform that fails ends the whole collection, and nothing is returned.
    for (const auto& platform : *platforms)
        if (auto marked = collect_platform(store, platform, keep, referenced, deltas, garbage); !marked)
            return fail(std::move(marked).error());
    auto walked = store.each_object([&](std::string_view digest, std::uint64_t size) {
        ++garbage.all_objects;
        // Unreferenced chunk objects are listed along with their size, for both the report and
        // remove_garbage.
        if (referenced.contains(std::string(digest))) return;
        garbage.objects.emplace_back(digest);
        garbage.object_bytes += size;
    });
    if (!walked) return fail(std::move(walked).error());
    // The walk over delta objects only keeps those that no surviving index named.
    auto deltas_walked = store.each_delta([&](std::string_view digest, std::uint64_t size) {
        if (deltas.contains(std::string(digest))) return;
        garbage.deltas.emplace_back(digest);
        garbage.delta_bytes += size;
    });
    if (!deltas_walked) return fail(std::move(deltas_walked).error());
    return garbage;
}

// Kept copies and indexes first: neither ever names an object already gone.
Status remove_garbage(const Store& store, const Garbage& garbage) {
    // The first removal that fails returns its error. What was removed before it stays removed,
    // and later kinds are not attempted.
    for (const auto& release : garbage.releases)
        if (auto removed = store.remove_kept(release.platform, release.version); !removed) return removed;
    for (const auto& index : garbage.indexes)
        if (auto removed = store.remove_delta_index(index.platform, index.version); !removed) return removed;
    for (const auto& digest : garbage.deltas)
        if (auto removed = store.remove_delta(digest); !removed) return removed;
    // Chunk objects go last, after the kept copies, indexes and deltas that could name them.
    for (const auto& digest : garbage.objects)
        if (auto removed = store.remove_object(digest); !removed) return removed;
    return {};
}

// Builds the one-line report. For example: "3 of 10 chunk objects, 1.2 MiB (…bytes), and 1 kept
// release (path)". The delta part appears only when some index or delta object is garbage.
std::string describe(const Garbage& g) {
    std::string releases;
    for (const auto& release : g.releases) {
        // Opens the list with " (" before the first path and separates the rest with ", ".
        releases += releases.empty() ? " (" : ", ";
        releases += store::release_path(release.platform, release.version);
    }
    if (!releases.empty()) releases += ")";
    std::string deltas;
    if (!g.indexes.empty() || !g.deltas.empty())
        deltas = fmt::format(", {} delta {} and {} delta objects, {} ({} bytes)", g.indexes.size(),
                             g.indexes.size() == 1 ? "index" : "indexes", g.deltas.size(),
                             human_bytes(static_cast<double>(g.delta_bytes)), g.delta_bytes);
    return fmt::format("{} of {} chunk objects, {} ({} bytes), and {} kept {}{}{}", g.objects.size(), g.all_objects,
                       human_bytes(static_cast<double>(g.object_bytes)), g.object_bytes, g.releases.size(),
                       g.releases.size() == 1 ? "release" : "releases", releases, deltas);
}

}  // namespace

// Returns 0 on success. exit_usage is used for command-line mistakes and exit_failure for store
// errors.
int run_gc(int argc, char** argv) {
    auto parsed = parse_args("gc", argc, argv, specs);
    if (!parsed) return exit_usage(parsed.error());
    if (parsed->help) {
        std::fputs(help.data(), stdout);
        return 0;
    }
    if (auto none = no_operands("gc", *parsed); !none) return exit_usage(none.error());
    fs::path root;
    std::optional<std::uint64_t> keep;
    for (const auto& [id, value] : parsed->options) {
        if (id == opt_store) root = value;
        if (id == opt_keep) {
            // When --keep is repeated, the last value wins. A negative count or a non-number is a
            // usage error, and 0 keeps only each platform's latest.
            auto n = parse_integer("--keep", value);
            if (!n || *n < 0)
                return exit_usage(Error::msg(fmt::format("--keep needs a count of releases, not '{}'", value)));
            keep = static_cast<std::uint64_t>(*n);
        }
    }
    if (root.empty()) return exit_usage(Error::msg("gc needs --store STORE"));
    // Without --delete, the store is only read and nothing is removed.
    const bool act = has_option(*parsed, opt_delete);

    // Looking needs only what a publish allows; removing needs the store alone.
    auto opened = Store::open(root, act ? StoreUse::alone : StoreUse::shared);
    if (!opened) return exit_failure(opened.error());
    // Collection runs in both modes, so the report lists the same things either way.
    auto garbage = collect(*opened, keep);
    if (!garbage) return exit_failure(garbage.error());
    if (act) {
        if (auto removed = remove_garbage(*opened, *garbage); !removed) return exit_failure(removed.error());
    }
    // The report comes only after every removal has succeeded. A failed removal exits without it.
    if (!has_option(*parsed, common_quiet)) {
        if (act)
            std::printf("removed %s\n", describe(*garbage).c_str());
        else
            std::printf("would remove %s; run with --delete to remove them\n", describe(*garbage).c_str());
    }
    return 0;
}

}  // namespace kivpatch::cli
