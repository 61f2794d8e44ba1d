/*
 * Builds an Installer from an install directory and a list of server bases, and tracks which
 * server is preferred in a shared atomic index. A failed request moves the preference on
 * round-robin, while an answer pins it. The detail helpers read files under kiv_dir only when they
 * are regular files, read or scan the install record, and decide when every file must be digested.
 * The URL helpers join a chosen base with store paths.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "install/session.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/store.hpp"

namespace kivpatch::install {

namespace {

std::string without_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

}  // namespace

Installer::Installer(std::filesystem::path dir, std::string_view base, InstallerOptions options)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      agent_(std::make_shared<http::Agent>(options_.agent)),
      preferred_(std::make_shared<std::atomic<std::size_t>>(0)) {
    // Index 0 is the main base and the mirrors follow in option order; each mirror argument below
    // indexes bases_.
    bases_.push_back(without_trailing_slashes(base));
    for (const auto& mirror : options_.mirrors) bases_.push_back(without_trailing_slashes(mirror));
}

std::size_t Installer::preferred_mirror() const { return preferred_->load(std::memory_order_relaxed); }

std::size_t Installer::mirror_failed(std::size_t mirror) const {
    // Example: with three bases, a failure on 2 gives 0.
    const std::size_t next = (mirror + 1) % bases_.size();
    // Only the first of several requests failing on one server moves the
    // preference on; the others must not skip the server after it.
    std::size_t expected = mirror;
    // Replaces the preference only while it still equals mirror. If another request already moved
    // it from 2 to 0, this one leaves 0, yet still returns its own next.
    preferred_->compare_exchange_strong(expected, next, std::memory_order_relaxed);
    return next;
}

// Stored unconditionally, so the latest answer from any server wins.
void Installer::mirror_answered(std::size_t mirror) const { preferred_->store(mirror, std::memory_order_relaxed); }

namespace detail {

std::optional<std::string> read_kiv_file(const TreeDir& root, std::string_view name, std::size_t spare) {
    // O_NONBLOCK keeps the open from hanging on a FIFO placed there; the fstat then rejects
    // anything that is not a regular file.
    auto fd = root.open(fmt::format("{}/{}", kiv_dir, name), O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // spare is passed through to read_whole_fd; both record readers pass manifest::parse_padding.
    auto bytes = util::read_whole_fd(fd->get(), spare);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The marker's presence means an earlier install did not finish.
bool interrupted(const TreeDir& root) { return root.stat(fmt::format("{}/{}", kiv_dir, marker_name)).has_value(); }

bool digest_everything(Mode mode, bool have_record, const TreeDir* root) {
    // Every file is hashed in full mode, without a record, without an open root, or after an
    // interrupted install; only otherwise may the cheaper checks run.
    return mode == Mode::full || !have_record || root == nullptr || interrupted(*root);
}

std::optional<Manifest> read_record(const TreeDir& root) {
    auto bytes = read_kiv_file(root, record_name, manifest::parse_padding);
    if (!bytes) return std::nullopt;
    auto record = Manifest::parse_buffer(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Passes the files to each as they are scanned instead of building a Manifest.
std::optional<Listing::Head> scan_record(const TreeDir& root, const std::function<void(std::size_t, Listing::File)>& each) {
    auto bytes = read_kiv_file(root, record_name, manifest::parse_padding);
    if (!bytes) return std::nullopt;
    auto head = Listing::scan(*bytes, each);
    if (!head) return std::nullopt;
    return std::move(*head);
}

}  // namespace detail

std::optional<Manifest> Installer::installed() const {
    // RootCreate::no: a missing install directory gives nullopt rather than being created.
    auto root = detail::TreeDir::open_root(dir_, detail::RootCreate::no);
    if (!root) return std::nullopt;
    return detail::read_record(*root);
}

std::filesystem::path Installer::launch_path(const Manifest& manifest) const { return dir_ / manifest.launch; }

// mirror must be below bases().size(); it is not checked.
std::string Installer::url(std::string_view relative, std::size_t mirror) const {
    return fmt::format("{}/{}", bases_[mirror], relative);
}

std::string Installer::manifest_url(std::string_view platform, std::size_t mirror) const {
    return url(store::manifest_path(platform), mirror);
}

std::string Installer::manifest_signature_url(std::string_view platform, std::size_t mirror) const {
    return url(store::manifest_signature_path(platform), mirror);
}

std::string Installer::chunk_url(std::string_view digest, std::size_t mirror) const {
    return url(store::chunk_path(digest), mirror);
}

}  // namespace kivpatch::install
