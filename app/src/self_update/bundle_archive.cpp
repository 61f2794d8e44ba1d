/*
 * Unpacks an in-memory gzip-compressed tar into a directory and checks the result before it is
 * used as a launcher bundle. extract_bundle resolves the target directory to its canonical path.
 * unpack then streams each entry from a libarchive reader to a disk writer, refusing names outside
 * the single top-level bundle directory, links that climb out of it and any other entry type.
 * Afterwards check_links resolves every symbolic link on disk, and the platform executable must be
 * present. check_bundle_version separately compares the VERSION file with an expected version.
 */
#include "self_update/bundle_archive.hpp"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "kivpatch/json.hpp"
#include "kivpatch/semver.hpp"
#include "kivpatch/util/file.hpp"
#include "platform.hpp"

namespace kiv::self_update {

namespace fs = std::filesystem;
using kivpatch::fail_msg;

namespace {

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no message for a handle, and a std::string cannot be built from a null
// pointer, so a fixed text is used instead.
std::string error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// The "/"-separated components of an entry name, empty ones dropped.
std::vector<std::string_view> components(std::string_view name) {
    // For "pkg//bin/" this gives ["pkg", "bin"]: empty parts from repeated or trailing slashes are
    // dropped, and an empty name gives an empty vector.
    std::vector<std::string_view> out;
    while (!name.empty()) {
        auto slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return out;
}

// An entry name is relative, free of "." and "..", and inside the bundle.
bool inside_bundle(std::string_view name, std::string_view bundle_name) {
    if (name.empty() || name.front() == '/') return false;
    auto parts = components(name);
    // For bundle "pkg", "pkg/a" passes while "pkgx/a" fails. The scan below also refuses "pkg/./a"
    // and "pkg/../pkg/a", even though they would land inside.
    if (parts.empty() || parts.front() != bundle_name) return false;
    for (auto part : parts) {
        if (part == ".." || part == ".") return false;
    }
    return true;
}

// A link target, read from the link's own directory, stays in the bundle.
bool link_stays_inside(std::string_view link_name, std::string_view target) {
    // Walks a directory stack that starts at the link's own directory. For "pkg/bin/run" with
    // target "../lib/x", the stack [pkg, bin] pops to [pkg] and grows to [pkg, lib, x], so the
    // link passes. For "../../x" the second pop would remove [pkg] itself, so it fails. The link
    // name has already passed inside_bundle, so it always has a component to pop.
    if (target.empty() || target.front() == '/') return false;
    auto where = components(link_name);
    where.pop_back();  // the link itself
    for (auto part : components(target)) {
        if (part == ".") continue;
        if (part == "..") {
            // Climbing to the bundle's parent leaves the bundle.
            if (where.size() <= 1) return false;
            where.pop_back();
        } else {
            where.push_back(part);
        }
    }
    return true;
}

// Lexical checks cannot see links that lead through other links, so once
// everything is on disk each link is resolved for real.
kivpatch::Status check_links(const fs::path& bundle) {
    std::error_code ec;
    // A canonical root can be compared component by component with each resolved link.
    const fs::path root = fs::canonical(bundle, ec);
    if (ec) return kivpatch::fail(kivpatch::Error::from(ec).context(fmt::format("reading {}", bundle.string())));
    for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // weakly_canonical follows chains of links and tolerates a missing final part, so a
        // dangling link still resolves to a path that can be compared.
        fs::path resolved = fs::weakly_canonical(it->path(), ec);
        const std::string name = it->path().lexically_relative(root.parent_path()).string();
        if (ec) return fail_msg(fmt::format("the link {} cannot be resolved", name));
        // The comparison is per component: for root /t/pkg, /t/pkg/lib passes but /t/pkgx/lib
        // fails.
        auto [r, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (r != root.end()) return fail_msg(fmt::format("the link {} leads outside the bundle", name));
    }
    if (ec) return kivpatch::fail(kivpatch::Error::from(ec).context(fmt::format("reading {}", bundle.string())));
    return {};
}

kivpatch::Status copy_data(archive* in, archive* out) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        // Each block carries its offset, so it is written at its own place in the file.
        // ARCHIVE_WARN continues like ARCHIVE_OK; only codes below it stop the copy.
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail_msg(error_text(in));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return fail_msg(error_text(out));
    }
}

kivpatch::Status unpack(std::string_view bytes, const fs::path& root, std::string_view bundle_name) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return fail_msg("out of memory");
    // Only gzip and tar are enabled, so any other format fails at open or at the first header.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Every name is rewritten to an absolute one under `root` (the process
    // has one working directory for all its threads, so names cannot stay
    // relative); entries that were absolute are refused before that.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail_msg(fmt::format("the archive cannot be read: {}", error_text(in.get())));
    }
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail_msg(fmt::format("the archive cannot be read: {}", error_text(in.get())));

        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        if (!inside_bundle(name, bundle_name)) {
            return fail_msg(fmt::format("the archive entry {} lies outside {}/", kivpatch::json_quote(name), bundle_name));
        }
        const char* hardlink = archive_entry_hardlink(entry);
        auto type = archive_entry_filetype(entry);
        if (hardlink) {
            if (!inside_bundle(hardlink, bundle_name)) {
                return fail_msg(fmt::format("the archive entry {} links outside {}/", kivpatch::json_quote(name), bundle_name));
            }
            // A hard-link target names another entry, so it is rewritten under root like the
            // entry's own name. Symbolic-link targets stay relative and are checked lexically
            // instead.
            archive_entry_set_hardlink(entry, (root / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target)) {
                return fail_msg(fmt::format("the archive entry {} links outside {}/", kivpatch::json_quote(name), bundle_name));
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail_msg(fmt::format("the archive entry {} is not a file, a directory or a link", kivpatch::json_quote(name)));
        }
        // A one-component name is the bundle directory itself, so a top-level file or link is
        // refused.
        if (components(name).size() == 1 && type != AE_IFDIR) {
            return fail_msg(fmt::format("the archive's {} is not a directory", kivpatch::json_quote(name)));
        }
        // No set-user-ID, set-group-ID or sticky bits from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (root / name).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return fail_msg(fmt::format("unpacking {}: {}", kivpatch::json_quote(name), error_text(out.get())));
        }
        // Directories, links and empty files have no data to copy.
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(in.get(), out.get()); !copied) {
                return kivpatch::fail(std::move(copied.error()).context(fmt::format("unpacking {}", kivpatch::json_quote(name))));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            return fail_msg(fmt::format("unpacking {}: {}", kivpatch::json_quote(name), error_text(out.get())));
        }
    }
    // Closing applies work that libarchive defers, such as directory times and permissions, so a
    // failure here still fails the extraction.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) {
        return fail_msg(fmt::format("unpacking into {}: {}", root.string(), error_text(out.get())));
    }
    return {};
}

}  // namespace

kivpatch::Result<fs::path> extract_bundle(std::string_view archive, const fs::path& into, std::string_view bundle_name) {
    std::error_code ec;
    // Resolved first so that no component above the bundle is a link for
    // the symbolic-link guard to trip over.
    const fs::path root = fs::canonical(into, ec);
    if (ec) return kivpatch::fail(kivpatch::Error::from(ec).context(fmt::format("reading {}", into.string())));
    if (auto unpacked = unpack(archive, root, bundle_name); !unpacked) return kivpatch::fail(unpacked.error());

    const fs::path bundle = root / bundle_name;
    // An empty archive passes unpack but leaves no bundle, which is caught here.
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) {
        return fail_msg(fmt::format("the archive holds no {}/ directory", bundle_name));
    }
    if (auto links = check_links(bundle); !links) return kivpatch::fail(links.error());
    const fs::path executable = platform::bundle_executable(bundle);
    auto status = fs::status(executable, ec);
    // fs::status follows links, so the executable may be a link inside the bundle. Its owner
    // execute bit comes from the archive's mode.
    if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
        return fail_msg(fmt::format("the archive's bundle has no executable {}",
                                    fs::relative(executable, root).string()));
    }
    return bundle;
}

kivpatch::Status check_bundle_version(const fs::path& bundle, std::string_view version) {
    std::error_code ec;
    const fs::path file = bundle / "VERSION";
    // A version is a short line; anything long is not one.
    constexpr std::uintmax_t longest = 256;
    // A VERSION file that is a link is refused, and the size limit keeps a large file from being
    // read whole.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > longest || ec) {
        return fail_msg("the archive's bundle has no VERSION file");
    }
    auto text = kivpatch::util::read_whole_file(file);
    if (!text) return fail_msg("the archive's bundle has no VERSION file");
    std::string_view built = *text;
    // Trailing blanks are cut, so "v1.4.0\n" becomes "1.4.0" after strip_v. An all-blank file
    // becomes empty because npos + 1 wraps to zero.
    built = built.substr(0, built.find_last_not_of(" \t\r\n") + 1);
    built = kivpatch::strip_v(built);
    if (built != version) {
        return fail_msg(fmt::format("the archive's bundle is version {} (its VERSION file), but it is signed as "
                                    "version {}",
                                    kivpatch::json_quote(built), version));
    }
    return {};
}

}  // namespace kiv::self_update
