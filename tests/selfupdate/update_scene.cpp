/*
 * Builds the fixtures the self-update tests share. Base64 comes from libsodium, key pairs and
 * signatures from the minisign command, and gzip pax tarballs from libarchive written into a
 * string. UpdateScene lays out a temporary directory with an old bundle, a web root served by
 * nginx over TLS with header checks, and an in-process shell that records events and restarts.
 * Tests usually call publish for an archive, serve_document for latest.json pointing at it, then
 * run(config()) and inspect the shell log, the bundle and the server's request counts.
 */
#include "update_scene.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <stdexcept>

#include "kivtest/child_process.hpp"
#include "kivtest/files.hpp"
#include "commands/self_update.hpp"

namespace kiv::testing {

namespace fs = std::filesystem;

namespace {

// The server answers only requests that carry the headers the launcher
// must send, so every passing fetch also checks them.
constexpr const char* server_config = R"(
    location = /launcher/latest.json {
      if ($http_accept != "application/json") { return 406; }
      if ($http_user_agent != "kiv-wardens/1.0.0") { return 403; }
    }
    location /launcher/ {
      if ($http_accept != "application/octet-stream") { return 406; }
    }
    location = /empty.json { return 204; }
    location = /broken.json { return 500; }
)";

// libarchive write callback: appends each block to the string given as client data. It returns the
// full length so libarchive treats the write as complete.
la_ssize_t append_to(archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string base64(std::string_view bytes) {
    // The encoded length libsodium reports includes the terminating NUL, which is dropped below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

KeyPair make_key_pair(const fs::path& dir) {
    fs::create_directories(dir);
    // pubkey is filled in once the files exist.
    KeyPair pair{dir / "release.pub", dir / "release.key", ""};
    // -W writes the secret key without a password, so signing later runs without a prompt.
    run_checked({"minisign", "-G", "-W", "-p", pair.public_file.string(), "-s", pair.secret_file.string()});
    // The whole .pub text, comment line included, is base64-encoded; this is the form the config's
    // pubkey and parse_public_key take.
    pair.pubkey = base64(read_file(pair.public_file));
    return pair;
}

std::string pack(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // Only a write callback is given; output goes straight into `out`, with no open or close
    // callbacks.
    if (archive_write_open(a, &out, nullptr, append_to, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a));
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed mtime keeps entry headers independent of when the test runs.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
        case ArchiveEntry::Type::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case ArchiveEntry::Type::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ArchiveEntry::Type::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case ArchiveEntry::Type::hardlink:
            // A hard link is a regular-file entry naming its target, with no data of its own.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        // Data is written only for files, whose size was set in the header above.
        if (e.type == ArchiveEntry::Type::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream, so `out` is complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string executable_text(const std::string& tag) { return "#!/bin/sh\necho " + tag + "\n"; }

// Every bundle's VERSION says 1.1.0 whatever the tag; the tag changes only the executable's text
// and the library's content.
std::vector<ArchiveEntry> bundle_entries(const std::string& tag) {
    using T = ArchiveEntry::Type;
    return {
        {"kiv-wardens/", T::dir, "", 0755},
        {"kiv-wardens/kiv-wardens", T::file, executable_text(tag), 0755},
        {"kiv-wardens/lib/", T::dir, "", 0755},
        {"kiv-wardens/lib/libkiv.so.1", T::file, "library " + tag, 0644},
        {"kiv-wardens/lib/libkiv.so", T::symlink, "libkiv.so.1", 0777},
        {"kiv-wardens/VERSION", T::file, "1.1.0\n", 0644},
    };
}

// key is built from `dir` in the initializer list, so `dir` must be declared, and thus
// initialized, before `key`.
UpdateScene::UpdateScene() : key(make_key_pair(dir / "keys")) {
    fs::create_directories(www / "launcher");
    write_file(bundle / "kiv-wardens", executable_text("old"));
    // The old executable is made runnable like an installed one.
    fs::permissions(bundle / "kiv-wardens", fs::perms::owner_all, fs::perm_options::add);
    NginxOptions options;
    options.root = www;
    options.extra_server_config = server_config;
    nginx = std::make_unique<NginxServer>(options);
    // The shell gets its own data directory inside the scene.
    shell = std::make_shared<InProcessShell>(dir / "data");
}

// The signature is written outside the web root, so the server offers only the archive, and the
// signature travels in the document instead. An empty `trusted` leaves minisign's own trusted
// comment; `legacy` asks for a legacy signature.
Published UpdateScene::publish(const std::string& name, const std::string& archive, const KeyPair& signer,
                               const std::string& trusted, bool legacy) {
    const fs::path file = www / "launcher" / name;
    const fs::path sig = dir / "signatures" / (name + ".minisig");
    fs::create_directories(sig.parent_path());
    write_file(file, archive);
    std::vector<std::string> argv{"minisign", "-S", "-s", signer.secret_file.string(), "-m", file.string(),
                                  "-x", sig.string()};
    if (!trusted.empty()) argv.insert(argv.end(), {"-t", trusted});
    if (legacy) argv.push_back("-l");
    run_checked(argv);
    // Returns the archive's URL and the base64 of the .minisig text, ready to put into a release
    // document.
    return {url("/launcher/" + name), base64(read_file(sig))};
}

void UpdateScene::serve_document(const std::string& json) { write_file(www / "launcher" / "latest.json", json); }

// Everything the updater needs to find and verify this scene's releases: the scene's key, version
// 1.0.0, both Linux keys, the server's CA and the scene's bundle.
self_update::UpdaterConfig UpdateScene::config(std::vector<std::string> endpoints) const {
    self_update::UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.pubkey = key.pubkey;
    c.current_version = "1.0.0";
    c.platform_keys = {"linux-x86_64-app", "linux-x86_64"};
    c.ca_file = nginx->ca_file();
    c.bundle = bundle;
    c.package_name = "kiv-wardens";
    return c;
}

std::expected<void, std::string> UpdateScene::run(const self_update::UpdaterConfig& c) const {
    return app::self_update(app::AppHandle(shell), c);
}

std::string UpdateScene::installed_executable() const { return read_file(bundle / "kiv-wardens"); }

std::string UpdateScene::install_dir_listing() const { return list_dir(install_dir); }

// Counts only restart records, ignoring events, across everything the shell has logged so far.
std::size_t UpdateScene::restarts() const {
    std::size_t n = 0;
    for (const auto& r : shell->log()) n += r.kind == Record::Kind::restart;
    return n;
}

}  // namespace kiv::testing
