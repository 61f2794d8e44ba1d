#include <fmt/format.h>

#include "kivpatch/install.hpp"

namespace kivpatch::install {

Installer::Installer(std::filesystem::path dir, std::string_view base, InstallerOptions options)
    : dir_(std::move(dir)), options_(std::move(options)), agent_(std::make_shared<http::Agent>(options_.agent)) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    base_ = std::string(base);
}

std::optional<Manifest> Installer::installed() const {
    auto record = Manifest::load(record_path());
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::filesystem::path Installer::launch_path(const Manifest& manifest) const { return dir_ / manifest.launch; }

std::string Installer::manifest_url(std::string_view platform) const {
    return fmt::format("{}/{}/latest.json", base_, platform);
}

std::string Installer::chunk_url(std::string_view digest) const {
    std::string relative = fmt::format("chunks/{}/{}", digest.substr(0, 2), digest);
    return fmt::format("{}/{}", base_, relative);
}

}  // namespace kivpatch::install
