// `kivpatch gc`: the chunk objects no kept release needs, found and (only
// when asked) removed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "command.hpp"
#include "kivpatch/kivpatch.hpp"
#include "kivpatch/store.hpp"
#include "options.hpp"
#include "releases.hpp"
#include "store.hpp"
#include "units.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view help = R"(Usage: kivpatch gc --store STORE [--keep N] [--delete]

Finds the chunk objects of STORE that no kept release references and
prints how many there are and the bytes they would free. Nothing is
removed without --delete. The current latest release of every platform is
always kept, whatever --keep says.

  --store STORE        the chunk store
  --keep N             keep only the N newest releases of each platform (by
                       version) besides the latest; the older kept copies
                       are removed with the objects only they reference
  --delete             remove them (default: only say what would go)
  -q, --quiet          print nothing on success
  -h, --help           show this help
)";

enum Id { opt_store, opt_keep, opt_delete };
constexpr OptionSpec specs[] = {
    {"store", true, opt_store}, {"keep", true, opt_keep}, {"delete", false, opt_delete}, quiet_spec};

// What a collection would remove.
struct Garbage {
    std::vector<fs::path> releases;  // kept copies past --keep
    std::vector<fs::path> objects;
    std::uint64_t object_bytes = 0;
    std::uint64_t all_objects = 0;
};

void reference(const Manifest& manifest, std::set<std::string>& referenced) {
    for (const auto& file : manifest.files)
        for (const auto& chunk : file.chunks) referenced.insert(chunk.hash);
}

bool is_object_name(std::string_view dir, std::string_view name) {
    return name.substr(0, 2) == dir && is_digest_text(name);
}

// Every object of the store; anything else under chunks/ (a temporary
// file of a publish under way, say) is not gc's to judge.
Status each_object(const fs::path& root, const std::function<void(const fs::path&, std::uint64_t)>& use) {
    const fs::path chunks = root / "chunks";
    std::error_code ec;
    fs::directory_iterator dirs(chunks, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    for (const fs::directory_iterator end; !ec && dirs != end; dirs.increment(ec)) {
        if (!dirs->is_directory(ec) || ec) continue;
        const std::string prefix = dirs->path().filename().string();
        fs::directory_iterator objects(dirs->path(), ec);
        for (; !ec && objects != end; objects.increment(ec)) {
            std::error_code stat_ec;
            if (!is_object_name(prefix, objects->path().filename().string()) ||
                objects->symlink_status(stat_ec).type() != fs::file_type::regular)
                continue;
            const auto size = objects->file_size(stat_ec);
            use(objects->path(), stat_ec ? 0 : size);
        }
        if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", dirs->path().string())));
    }
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", chunks.string())));
    return {};
}

Result<Garbage> collect(const fs::path& root, std::optional<std::uint64_t> keep) {
    Garbage garbage;
    std::set<std::string> referenced;
    auto platforms = store_platforms(root);
    if (!platforms) return fail(std::move(platforms).error());
    for (const auto& platform : *platforms) {
        auto latest = read_store_manifest(root, store::manifest_path(platform));
        if (!latest && !fs::exists(root / store::releases_dir(platform))) {
            // Not a platform of releases (a launcher's own update document
            // beside them, say): it references no chunk.
            std::fprintf(stderr, "kivpatch: skipping %s: %s\n", (root / platform).c_str(),
                         latest.error().chain_form().c_str());
            continue;
        }
        if (!latest) return fail(std::move(latest).error());
        if (*latest) reference(**latest, referenced);

        auto versions = kept_versions(root, platform);
        if (!versions) return fail(std::move(versions).error());
        std::sort(versions->begin(), versions->end(), [](const auto& a, const auto& b) { return older_version(b, a); });
        std::uint64_t kept = 0;
        for (const auto& version : *versions) {
            const std::string path = store::release_path(platform, version);
            const bool is_latest = *latest && (*latest)->version == version;
            if (keep && kept >= *keep && !is_latest) {
                garbage.releases.push_back(root / path);
                continue;
            }
            if (!is_latest) ++kept;
            // Unreadable means unknown: better to keep every object than to
            // guess which ones it needs.
            auto manifest = read_store_manifest(root, path);
            if (!manifest) return fail(std::move(manifest).error());
            if (*manifest) reference(**manifest, referenced);
        }
    }
    auto walked = each_object(root, [&](const fs::path& path, std::uint64_t size) {
        ++garbage.all_objects;
        if (referenced.contains(path.filename().string())) return;
        garbage.objects.push_back(path);
        garbage.object_bytes += size;
    });
    if (!walked) return fail(std::move(walked).error());
    return garbage;
}

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(Error::last_system().context(fmt::format("removing {}", path.string())));
    return {};
}

// Kept copies first: a kept release never names an object already gone.
Status remove_garbage(const Garbage& garbage) {
    for (const auto& path : garbage.releases) {
        if (auto removed = remove_file(path.string() + std::string(kivpatch::store::signature_suffix)); !removed) return removed;
        if (auto removed = remove_file(path); !removed) return removed;
    }
    for (const auto& path : garbage.objects)
        if (auto removed = remove_file(path); !removed) return removed;
    return {};
}

std::string describe(const Garbage& g, const fs::path& root) {
    std::string releases;
    for (const auto& path : g.releases) {
        releases += releases.empty() ? " (" : ", ";
        releases += path.lexically_relative(root).generic_string();
    }
    if (!releases.empty()) releases += ")";
    return fmt::format("{} of {} chunk objects, {} ({} bytes), and {} kept {}{}", g.objects.size(), g.all_objects,
                       human_bytes(static_cast<double>(g.object_bytes)), g.object_bytes, g.releases.size(),
                       g.releases.size() == 1 ? "release" : "releases", releases);
}

}  // namespace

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
            auto n = parse_integer("--keep", value);
            if (!n || *n < 0)
                return exit_usage(Error::msg(fmt::format("--keep needs a count of releases, not '{}'", value)));
            keep = static_cast<std::uint64_t>(*n);
        }
    }
    if (root.empty()) return exit_usage(Error::msg("gc needs --store STORE"));
    const bool act = has_option(*parsed, opt_delete);

    // Looking needs only what a publish allows; removing needs the store alone.
    auto lock = lock_store(root, act ? StoreUse::alone : StoreUse::shared);
    if (!lock) return exit_failure(lock.error());
    auto garbage = collect(root, keep);
    if (!garbage) return exit_failure(garbage.error());
    if (act) {
        if (auto removed = remove_garbage(*garbage); !removed) return exit_failure(removed.error());
    }
    if (!has_option(*parsed, common_quiet)) {
        if (act)
            std::printf("removed %s\n", describe(*garbage, root).c_str());
        else
            std::printf("would remove %s; run with --delete to remove them\n", describe(*garbage, root).c_str());
    }
    return 0;
}

}  // namespace kivpatch::cli
