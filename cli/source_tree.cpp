/*
 * Lists the regular files of a release's source directory for publishing. list_source checks and
 * resolves the root, then walk_dir recurses through real directories using lstat, checks each
 * entry's relative name, and hands symbolic links to take_link. take_link either adds a link as
 * the file it resolves to or records in the shared Walk why it cannot. A hard failure stops the
 * walk at once. Refused links are only collected, so list_source can name all of them in one error
 * before it sorts the files by path.
 */
#include "source_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kivpatch/install.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

// What a walk found and what it could not take.
struct Walk {
    // The root as the caller spelled it; every relative name is computed against this.
    fs::path root;
    // The canonical root; only resolved link targets are compared with it.
    fs::path resolved_root;
    Links links;
    std::vector<SourceFile> files;
    std::vector<std::string> refused_links;
};

// True only when `outer`'s path components are a proper prefix of `inner`'s. Because the
// comparison is per component, /a/b lies within /a, but /a itself and /ab do not.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    const auto rest = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return rest.first == outer.end() && rest.second != inner.end();
}

// A link followed to the regular file it names, or the reason it cannot be.
Status take_link(Walk& walk, const fs::path& full, std::string relative) {
    std::error_code ec;
    // The raw target text is used only in the refusal message; resolution goes through canonical
    // below.
    const fs::path target = fs::read_symlink(full, ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", full.string())));
    const auto refuse = [&](std::string_view why) {
        walk.refused_links.push_back(fmt::format("{} -> {} ({})", relative, target.string(), why));
        return Status{};
    };
    // Checked before any resolution, so under --no-follow even a dangling or looping link is given
    // this reason.
    if (walk.links == Links::refuse) return refuse("a symbolic link, and --no-follow was given");

    // canonical follows the whole chain of links, so a link to a link inside the tree lands on the
    // final file; ENOENT means some step of the chain is missing.
    const fs::path resolved = fs::canonical(full, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        // Named for where it points, whether or not anything is there.
        std::error_code weak_ec;
        // A relative target is joined to the link's own directory, while an absolute one replaces
        // it (path's operator/). Example: with root /r, the link /r/x -> /etc/gone leads to
        // /etc/gone, which is not within /r, so the link is reported as leaving the tree rather
        // than dangling.
        const fs::path leads_to = fs::weakly_canonical(full.parent_path() / target, weak_ec);
        return refuse(!weak_ec && !lies_within(leads_to, walk.resolved_root) ? "leaves the source tree" : "dangles");
    }
    if (ec == std::errc::too_many_symbolic_link_levels) return refuse("loops");
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", full.string())));
    // This tests the resolved path, so a target reached through ../ that comes back inside the
    // root is accepted.
    if (!lies_within(resolved, walk.resolved_root)) return refuse("leaves the source tree");

    const fs::file_status status = fs::status(resolved, ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", resolved.string())));
    if (fs::is_directory(status)) return refuse("names a directory");
    if (!fs::is_regular_file(status)) return refuse("names a special file");
    const auto size = fs::file_size(resolved, ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", resolved.string())));
    // The execute bit and the size come from the target, because status and file_size follow the
    // resolved path.
    const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    // `relative` keeps the link's own name, while `full` points at the target that will be read.
    walk.files.push_back({std::move(relative), resolved, exec, size});
    return {};
}

Status walk_dir(Walk& walk, const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    const fs::directory_iterator end;
    // Because increment takes an error code, an iteration error ends the loop instead of throwing;
    // it is reported after the loop.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& full = it->path();
        // Computed against the root as given rather than the resolved one, so names do not depend
        // on where the root's own links lead; generic_string gives "/" separators.
        std::string relative = full.lexically_relative(walk.root).generic_string();
        if (!is_utf8(relative))
            return fail_msg(fmt::format("{} has a name that is not UTF-8", full.string()));
        if (!manifest::is_safe_relative_path(relative))
            return fail_msg(fmt::format("{} has a name a manifest cannot carry", full.string()));
        // This compares the whole relative path, so only an entry directly under the root can
        // match.
        if (relative == install::kiv_dir)
            return fail_msg(fmt::format("{} is the installer's own directory and cannot be published", full.string()));

        // One lstat gives the type, the mode and the size of a file: a
        // release of many small files would pay for a second call on each.
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0)
            return fail(Error::last_system().context(fmt::format("reading {}", full.string())));
        // FIFOs, sockets and devices map to unknown and fail in the default case.
        const fs::file_type type = S_ISDIR(info.st_mode)   ? fs::file_type::directory
                                   : S_ISREG(info.st_mode) ? fs::file_type::regular
                                   : S_ISLNK(info.st_mode) ? fs::file_type::symlink
                                                           : fs::file_type::unknown;
        switch (type) {
        case fs::file_type::directory:
            // Recursion reaches only real directories, because lstat does not follow links; a link
            // to a directory goes to take_link and is refused, so a link cannot make the walk
            // loop.
            if (auto walked = walk_dir(walk, full); !walked) return walked;
            break;
        case fs::file_type::regular: {
            const bool exec = (info.st_mode & S_IXUSR) != 0;
            // The size is the one lstat saw at listing time.
            walk.files.push_back({std::move(relative), full, exec, static_cast<std::uint64_t>(info.st_size)});
            break;
        }
        case fs::file_type::symlink:
            if (auto taken = take_link(walk, full, std::move(relative)); !taken) return taken;
            break;
        default:
            return fail_msg(fmt::format("{} is not a regular file or directory", full.string()));
        }
    }
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", dir.string())));
    return {};
}

}  // namespace

Result<std::vector<SourceFile>> list_source(const fs::path& root, Links links) {
    std::error_code ec;
    const fs::file_status status = fs::status(root, ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", root.string())));
    if (!fs::is_directory(status)) return fail_msg(fmt::format("{} is not a directory", root.string()));
    // Canonical, so it can be compared with the canonical link targets even when `root` is
    // relative or passes through links.
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", root.string())));

    Walk walk{.root = root, .resolved_root = resolved_root, .links = links, .files = {}, .refused_links = {}};
    if (auto walked = walk_dir(walk, root); !walked) return fail(std::move(walked).error());
    if (!walk.refused_links.empty()) {
        // All of them at once: a build tree is fixed in one go, not one
        // link per run.
        std::sort(walk.refused_links.begin(), walk.refused_links.end());
        // Example: "2 symbolic links in build cannot be published:", followed by one indented line
        // per link in sorted order.
        std::string message = fmt::format("{} symbolic {} in {} cannot be published:", walk.refused_links.size(),
                                          walk.refused_links.size() == 1 ? "link" : "links", root.string());
        for (const auto& line : walk.refused_links) message += "\n  " + line;
        return fail_msg(std::move(message));
    }
    // std::string comparison orders by byte, which gives the sorted order the header promises.
    std::sort(walk.files.begin(), walk.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return std::move(walk.files);
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) { ++i; continue; }
        // Leads 0xC0 and 0xC1 (which could only start overlong two-byte forms), lone continuation
        // bytes 0x80–0xBF, and 0xF5 and above all take the final else and fail.
        if (lead >= 0xc2 && lead <= 0xdf) { extra = 1; code = lead & 0x1f; }
        else if (lead >= 0xe0 && lead <= 0xef) { extra = 2; code = lead & 0x0f; }
        else if (lead >= 0xf0 && lead <= 0xf4) { extra = 3; code = lead & 0x07; }
        else return false;
        // The sequence needs `extra` bytes after index i; a sequence cut off by the end of the
        // text fails.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // Example: "é" is C3 A9. The lead gives 0x03 and the continuation gives 0x29, so the
            // code point is (0x03 << 6) | 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3f);
        }
        // This rejects overlong three- and four-byte forms (E0 80 80 decodes to 0), UTF-16
        // surrogates (ED A0 80 decodes to 0xD800), and values above 0x10FFFF (F4 90 80 80).
        // Two-byte forms need no check here, because the lead range already excludes overlongs.
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace kivpatch::cli
