#pragma once

// One update's hold on an install directory: the directory and its ".kiv"
// opened as tree handles, with ".kiv" locked for as long as this lives.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install/tree.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/listing.hpp"

namespace kivpatch::install::detail {

struct Session {
    TreeDir root;
    // Holds the flock: closing it (when the session goes) releases it.
    TreeDir kiv;
};

// Creates the install directory and ".kiv" where missing (a file or link
// standing at ".kiv" is replaced) and takes an exclusive lock on ".kiv"
// without waiting. Fails with "another update of {dir} is running" when
// another updater holds it, or with the failing step and path over the
// system error.
Result<Session> open_session(const Installer& installer);

// The regular file `name` in ".kiv" below `root`, read without following
// links, with room for `spare` more bytes; nothing when it is missing or
// unreadable.
std::optional<std::string> read_kiv_file(const TreeDir& root, std::string_view name, std::size_t spare = 0);

// The install record below `root`, read without following links, or
// nothing when it is missing, unreadable or not a valid manifest.
std::optional<Manifest> read_record(const TreeDir& root);
// The same, handing each file to `each` as Listing::scan does and keeping
// none; the record's head, or nothing as above.
std::optional<Listing::Head> scan_record(const TreeDir& root, const std::function<void(std::size_t, Listing::File)>& each);

// Whether an update was interrupted below `root`: its marker is still in
// ".kiv", so no file can be taken on the record's word.
bool interrupted(const TreeDir& root);

// Whether planning and checking must digest every file rather than trust
// the record: a repair asks for it, and without a record, or after an
// interrupted update, no file can be taken on the record's word.
// `root` is null when there is no install directory.
bool digest_everything(Mode mode, bool have_record, const TreeDir* root);

// Why the latest manifest could not be had: the error, and whether the
// server answered with a manifest that its signature checks refused, as
// against one that could not be reached or read.
struct LatestFailure {
    Error error;
    bool refused = false;
};

// Installer::latest, read into the compact form; the same failures.
std::expected<Listing, LatestFailure> latest_listing(const Installer& installer, std::string_view platform);

}  // namespace kivpatch::install::detail
