// Rules for the paths a manifest may name inside an install directory.

#include "kivpatch/install.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::manifest {

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool is_engine_path(std::string_view path) {
    // Exact, case-sensitive first component: ".KIV/x" and ".kivx/y" are
    // ordinary game files.
    return path.substr(0, path.find('/')) == install::kiv_dir;
}

}  // namespace kivpatch::manifest
