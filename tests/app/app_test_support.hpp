#pragma once

// What the back-end tests share: a content server with one release, the
// settings that point at it, and a look at an install directory.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "in_process_shell.hpp"
#include "kivpatch/manifest.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_store.hpp"
#include "kivtest/trees.hpp"
#include "settings.hpp"

namespace kiv::testing {

// A release of a few files, one of them large enough for several chunks.
Release sample_release(std::string version = "1.0.0");

// Settings for `base_url` that trust the test CA and retry at once.
app::Settings test_settings(std::string base_url);
// Settings for a loopback port where nothing listens.
app::Settings offline_settings();

// A store holding `release`, served by its own nginx.
struct ContentServer {
    explicit ContentServer(const Release& release);
    TempDir store{"kiv-store"};
    kivpatch::Manifest manifest;
    std::unique_ptr<NginxServer> nginx;
    app::Settings settings() const { return test_settings(nginx->base_url()); }
};

// One shell and back end for a test; the back end goes first, so every
// task has ended before the shell does.
struct Session {
    explicit Session(std::optional<std::filesystem::path> data_dir,
                     std::optional<std::filesystem::path> log_file = std::nullopt)
        : shell(std::make_shared<InProcessShell>(std::move(data_dir))), backend(std::move(log_file)) {}
    // Invokes `command` and waits for its answer, which it returns.
    Record call(const std::string& command, const std::string& args, const app::Settings& settings);

    std::shared_ptr<InProcessShell> shell;
    app::Backend backend;
};

}  // namespace kiv::testing
