#pragma once

// What the self-update tests share: a release-signing key pair made by
// minisign, an update server (nginx) with its document and archives, an
// installed bundle, and a shell that records what the command asks of it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "in_process_shell.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"
#include "self_update/updater_config.hpp"

namespace kiv::testing {

struct KeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string pubkey;  // base64 of the public-key file, as configured
};

// A password-less key pair made with `minisign -G -W` in `dir`.
KeyPair make_key_pair(const std::filesystem::path& dir);

std::string base64(std::string_view bytes);

// One entry of a handmade archive.
struct ArchiveEntry {
    enum class Type { file, dir, symlink, hardlink };
    std::string name;
    Type type = Type::file;
    std::string data;  // file content, or the link's target
    int mode = 0644;
};

// A gzip-compressed tar of `entries`, names written as given.
std::string pack(const std::vector<ArchiveEntry>& entries);
// The entries of a good bundle of version 1.1.0 whose executable prints
// `tag`, with a library reached through a relative link.
std::vector<ArchiveEntry> bundle_entries(const std::string& tag);

// A release archive on the server and the signature text for it.
struct Published {
    std::string url;
    std::string signature;  // base64 of the .minisig file
};

class UpdateScene {
public:
    UpdateScene();

    // Serves `archive` as /launcher/NAME, signed with `key` under the
    // trusted comment `trusted` (minisign's own default when empty);
    // `legacy` makes an "Ed" signature over the bytes themselves.
    Published publish(const std::string& name, const std::string& archive, const KeyPair& key,
                      const std::string& trusted, bool legacy = false);
    // Writes the release document at /launcher/latest.json.
    void serve_document(const std::string& json);

    std::string url(const std::string& path) const { return nginx->base_url() + path; }
    // A configuration for the installed bundle asking `endpoints`.
    self_update::UpdaterConfig config(std::vector<std::string> endpoints) const;
    self_update::UpdaterConfig config() const { return config({url("/launcher/latest.json")}); }

    // Runs the command body with the recording shell.
    std::expected<void, std::string> run(const self_update::UpdaterConfig& config) const;

    // The bundle's executable, and what is in the install directory.
    std::string installed_executable() const;
    std::string install_dir_listing() const;
    std::size_t restarts() const;

    TempDir dir{"kiv-selfupdate"};
    std::filesystem::path www = dir / "www";
    std::filesystem::path install_dir = dir / "install";
    std::filesystem::path bundle = install_dir / "kiv-wardens";
    KeyPair key;
    std::unique_ptr<NginxServer> nginx;
    std::shared_ptr<InProcessShell> shell;
};

// The executable text of bundle_entries(tag).
std::string executable_text(const std::string& tag);

}  // namespace kiv::testing
