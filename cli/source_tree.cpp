#include "source_tree.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kivpatch/install.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

Status walk(const fs::path& root, const fs::path& dir, std::vector<SourceFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& full = it->path();
        std::string relative = full.lexically_relative(root).generic_string();
        if (!is_utf8(relative))
            return fail_msg(fmt::format("{} has a name that is not UTF-8", full.string()));
        if (!manifest::is_safe_relative_path(relative))
            return fail_msg(fmt::format("{} has a name a manifest cannot carry", full.string()));
        if (relative == install::kiv_dir)
            return fail_msg(fmt::format("{} is the installer's own directory and cannot be published", full.string()));

        std::error_code stat_ec;
        const fs::file_status status = it->symlink_status(stat_ec);
        if (stat_ec) return fail(Error::from(stat_ec).context(fmt::format("reading {}", full.string())));
        switch (status.type()) {
        case fs::file_type::directory:
            if (auto walked = walk(root, full, out); !walked) return walked;
            break;
        case fs::file_type::regular: {
            const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            out.push_back({std::move(relative), full, exec});
            break;
        }
        case fs::file_type::symlink:
            return fail_msg(fmt::format("{} is a symbolic link; publish only takes regular files", full.string()));
        default:
            return fail_msg(fmt::format("{} is not a regular file or directory", full.string()));
        }
    }
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", dir.string())));
    return {};
}

}  // namespace

Result<std::vector<SourceFile>> list_source(const fs::path& root) {
    std::error_code ec;
    const fs::file_status status = fs::status(root, ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", root.string())));
    if (!fs::is_directory(status)) return fail_msg(fmt::format("{} is not a directory", root.string()));

    std::vector<SourceFile> files;
    if (auto walked = walk(root, root, files); !walked) return fail(std::move(walked).error());
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return files;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) { ++i; continue; }
        if (lead >= 0xc2 && lead <= 0xdf) { extra = 1; code = lead & 0x1f; }
        else if (lead >= 0xe0 && lead <= 0xef) { extra = 2; code = lead & 0x0f; }
        else if (lead >= 0xf0 && lead <= 0xf4) { extra = 3; code = lead & 0x07; }
        else return false;
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace kivpatch::cli
