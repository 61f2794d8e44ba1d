#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivpatch/error.hpp"
#include "kivpatch/http.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/minisign.hpp"
#include "kivpatch/progress.hpp"

namespace kivpatch::install {

// Layout inside the install directory.
inline constexpr std::string_view kiv_dir = manifest::reserved_dir;
inline constexpr std::string_view record_name = "installed.json";
// The signature the installed manifest arrived with (only with a content key).
inline constexpr std::string_view record_signature_name = "installed.json.minisig";
inline constexpr std::string_view staging_name = "staging";
inline constexpr std::string_view marker_name = "updating";

// Workers of one apply: they stage, decode, digest and write; the chunk
// requests run beside them on the agent's network thread, up to
// `chunks_in_flight` at once.
inline constexpr unsigned transfer_workers = 6;
inline constexpr unsigned chunks_in_flight = 64;
inline constexpr unsigned download_attempts = 4;

// How an installed file is judged current. `quick` trusts the install
// record where it can: a regular file of the recorded size whose recorded
// digest is the release's. `full` digests the file itself.
enum class Mode { quick, full };

// Where a chunk is expected to lie inside an installed file.
struct Spot {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;

    friend bool operator==(const Spot&, const Spot&) = default;
};

// Digest text to the first place the install record puts that chunk.
using ChunkIndex = std::unordered_map<std::string, Spot>;

// What an update has to do, by index into the manifest it was planned from.
struct Plan {
    std::vector<std::size_t> fetch;
    std::vector<std::string> remove;
    std::uint64_t download_bytes = 0;

    friend bool operator==(const Plan&, const Plan&) = default;
};

// What an apply did beyond what its plan says.
struct Applied {
    // Dropped files it deleted; one that was already gone is not counted.
    std::size_t removed = 0;
};

// Whether an update must run after `plan`: it changes files, or there is
// no readable install record (the game cannot be played without one even
// when every file is in place; the update then only writes it).
inline bool needs_update(const Plan& plan, bool have_record) {
    return !have_record || !plan.fetch.empty() || !plan.remove.empty();
}

// Digest text of a file's whole content, read with one 1 MiB buffer.
// Fails with the system error, no context.
Result<std::string> hash_file(const std::filesystem::path& path);

// Exactly `length` bytes at `offset`. Fails with the system error, or
// "{path} is shorter than expected" when the file ends first.
Result<std::string> read_at(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t length);

struct InstallerOptions {
    http::AgentOptions agent;
    // Download retries sleep unit × 2, 4, 8; tests shorten the unit.
    std::chrono::milliseconds retry_unit{1000};
    // The publisher's key. With it, a manifest counts only with a good
    // signature of this key beside it; without it, none is fetched.
    std::optional<minisign::PublicKey> content_key;
    // How long the manifest request may wait for its response head
    // (connecting included) before it fails; chunk downloads have no such
    // limit, only the agent's stall rule.
    std::chrono::milliseconds manifest_head_limit{10000};
    // The whole manifest must arrive within this allowance plus its length
    // at `manifest_min_rate`, from the request's start: a player waits on
    // it before Play, and a server crawling just above the stall rule
    // would otherwise hold a large manifest for many minutes. A 2 MiB
    // manifest gets 10 + 32 = 42 s; at 1 Mbit/s it arrives in 17 s.
    std::chrono::milliseconds manifest_allowance{10000};
    std::uint64_t manifest_min_rate = 64u * 1024u;
    // Every `chunk_rate_window` of a chunk download must average at least
    // `chunk_min_rate`, or the attempt fails and is retried. Judged as if
    // six downloads shared the player's link (with more in flight each is
    // asked its share of six floors): at 1 Mbit/s each of six gets about
    // 20 KB/s and a 4 MiB chunk takes some 200 s: 8 KiB/s leaves it room
    // while a server trickling at a few KiB/s is dropped after 30 s.
    std::uint64_t chunk_min_rate = 8u * 1024u;
    std::chrono::milliseconds chunk_rate_window{30000};
    // Servers holding the same files as the base, in order of preference
    // after it. The manifest (and its signature) comes from the first
    // that answers; a chunk request that fails moves on to the next.
    std::vector<std::string> mirrors;
    // Asked by the caller (a player's Ctrl-C): no further chunk starts, the
    // ones under way are dropped, and `apply` fails with "interrupted"
    // before the commit, leaving staging and the marker for the next run
    // to resume from. A commit under way is finished.
    std::stop_token stop;
};

// The error `apply` and `update` fail with once `InstallerOptions::stop`
// has been requested.
inline constexpr std::string_view interrupted_message = "interrupted";

// Bytes kept free beyond what an update stages, for the install record,
// directories and whatever else writes to the same file system meanwhile.
inline constexpr std::uint64_t disk_margin = 16u * 1024u * 1024u;

namespace detail {
class IndexPrefetch;
}  // namespace detail

// The engine bound to one install directory and one content server (with
// its mirrors). Safe to share between threads; the only thing that changes
// after construction is which server it asks first.
class Installer {
public:
    // Stores `base` and the mirrors without their trailing "/"s. Touches
    // nothing on disk.
    Installer(std::filesystem::path dir, std::string_view base, InstallerOptions options = {});

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& base() const { return bases_.front(); }
    // The base, then the mirrors: what `mirror` numbers below index.
    const std::vector<std::string>& bases() const { return bases_; }
    const http::Agent& agent() const { return *agent_; }
    const InstallerOptions& options() const { return options_; }

    std::filesystem::path kiv_path() const { return dir_ / kiv_dir; }
    std::filesystem::path record_path() const { return kiv_path() / record_name; }
    std::filesystem::path record_signature_path() const { return kiv_path() / record_signature_name; }
    std::filesystem::path staging_path() const { return kiv_path() / staging_name; }
    std::filesystem::path marker_path() const { return kiv_path() / marker_name; }

    // The install record, or nothing when missing, unreadable or invalid.
    std::optional<Manifest> installed() const;

    // The install directory joined with the manifest's `launch`.
    std::filesystem::path launch_path(const Manifest& manifest) const;

    // Whether the installed file for `entry` is current: a regular file
    // reached without following a link, judged as `mode` says (quick needs
    // `record`). Never fails.
    bool file_matches(const FileEntry& entry, const Manifest* record, Mode mode) const;

    // The local chunk index of the record's files. Never fails.
    ChunkIndex local_chunks(const Manifest* record) const;

    // URL of `relative`, a path in the store (kivpatch/store.hpp), on a
    // server; `mirror` is an index into bases().
    std::string url(std::string_view relative, std::size_t mirror = 0) const;
    // URL of the latest manifest of `platform` (without the query).
    std::string manifest_url(std::string_view platform, std::size_t mirror = 0) const;
    // URL of that manifest's signature.
    std::string manifest_signature_url(std::string_view platform, std::size_t mirror = 0) const;
    // URL of a chunk object. `mirror` is an index into bases().
    std::string chunk_url(std::string_view digest, std::size_t mirror = 0) const;

    // The server a new chunk request goes to: the one that served the
    // manifest, unless a failed request has moved on from it since.
    std::size_t preferred_mirror() const;
    // Notes that a request to `mirror` failed: later requests start past
    // it (unless another failure moved them already). The server to try
    // next, the one after `mirror`, wrapping round.
    std::size_t mirror_failed(std::size_t mirror) const;
    // Notes that `mirror` served the manifest: chunk requests start there.
    void mirror_answered(std::size_t mirror) const;

    // The GET for `url`, a document the server keeps beside its chunks (a
    // manifest): the `t` query, compressed transfer, the manifest head
    // limit and deadline. Cannot fail.
    http::Request manifest_request(std::string url) const;

    // Fetches and parses the latest manifest of `platform`; one attempt.
    // Fails with "fetching {url}" over the client's error (the body's too:
    // cut short, over the limit, or not all there by the manifest's
    // deadline), or "parsing {url}".
    //
    // With a content key it also fetches the manifest's signature, checks
    // it over the bytes before parsing them, and keeps it in the result.
    // It fails with "verifying latest.json" over the reason when the
    // signature is missing or unreadable, made with another key or over
    // other bytes, names another platform or version, is stamped more than
    // a day past this computer's clock, has expired, or was published
    // before the installed release's signature. A signature that does not
    // match the bytes is fetched again once with the manifest: a publisher
    // writes the new signature just before the new manifest, so a reader
    // can catch the old manifest with it.
    Result<Manifest> latest(std::string_view platform) const;

    // Works out what must change. Mode::full digests every file (a repair);
    // Mode::quick does too when there is no readable record or an update
    // was interrupted. Reports "checking" in a full check. Never fails in
    // practice: unreadable files count as not current.
    Result<Plan> plan(const Manifest& latest, Mode mode, const ProgressFn& progress) const;

    // Carries out `plan` (computed from `latest`): stages, fetches,
    // verifies, flushes, moves into place, removes and finishes, holding
    // the install directory's lock throughout. Before staging anything it
    // checks that the install directory's file system has room for what
    // the plan stages plus disk_margin. Paths below the install
    // directory are resolved without following links; a link where the
    // release needs a file or directory is replaced, as is a directory
    // where it needs a file, or a file where it needs a directory. Fails
    // with "another update of {dir} is running", "not enough disk space:
    // need {n} MiB more on {dir}", the failing step and its
    // path over the system error ("creating {path}", "writing {path}", …),
    // "downloading {url}" over the last attempt's error,
    // "interrupted" when the installer's stop was requested before the
    // commit, "{path} came out wrong after the update",
    // "replacing {path} (is the game still open?)" when a file in the way is
    // in use or protected, or "removing {path}" over the system error when
    // a file the release dropped cannot be deleted (the others are still
    // tried; the old record and the marker stay, so the next plan lists
    // it again). Tells how many dropped files it deleted. `prefetched`,
    // which `update` gives, is the delta index asked for beside the
    // manifest: its answer stands in for a request of apply's own when
    // the record still names the release it was asked for.
    Result<Applied> apply(const Manifest& latest, const Plan& plan, const ProgressFn& progress,
                          detail::IndexPrefetch* prefetched = nullptr) const;

    // Under the same lock: marks executables, flushes the install, writes
    // the record aside and renames it into place, clears staging and then
    // the marker. The manifest's signature, when it has one, is kept
    // beside the record; without one no signature file remains. Fails with "another update of {dir} is running" or the
    // failing step and its path over the system error.
    Status finish(const Manifest& latest) const;

private:
    std::filesystem::path dir_;
    std::vector<std::string> bases_;
    InstallerOptions options_;
    std::shared_ptr<http::Agent> agent_;
    // Shared by copies, as the agent is.
    std::shared_ptr<std::atomic<std::size_t>> preferred_;

};

}  // namespace kivpatch::install

namespace kivpatch {
using install::Installer;
using install::Mode;
using install::Applied;
using install::Plan;
using install::Spot;
}  // namespace kivpatch
