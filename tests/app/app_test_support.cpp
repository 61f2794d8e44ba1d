/*
 * Builds the fixtures for the back-end tests. sample_release makes a small release, and
 * test_settings makes settings that trust the test CA and retry after one millisecond.
 * ContentServer publishes a release into a temporary store and serves that store with its own
 * nginx. Session::call invokes one command and blocks until the shell has one more answer.
 */
#include "app_test_support.hpp"

#include <stdexcept>

#include "kivtest/files.hpp"
#include "kivtest/test_ca.hpp"

namespace kiv::testing {

// 100 KiB is more than six times the 16 KiB chunk size, so the pak spans several chunks. The
// script echoes the version, so different versions have different bytes, and the empty file covers
// a zero-length entry.
Release sample_release(std::string version) {
    Release release;
    release.version = std::move(version);
    release.launch = "bin/game";
    release.chunk_size = 16 * 1024;
    release.files = {
        {.path = "bin/game", .content = "#!/bin/sh\necho " + release.version + "\n", .exec = true, .chunk_sizes = {}},
        {.path = "data/world.pak", .content = pattern_bytes(100 * 1024, 7), .exec = false, .chunk_sizes = {}},
        {.path = "data/empty", .content = "", .exec = false, .chunk_sizes = {}},
    };
    return release;
}

app::Settings test_settings(std::string base_url) {
    app::Settings settings;
    settings.content_url = std::move(base_url);
    settings.platform = "linux";
    settings.installer.agent.ca_file = test_ca().ca_file;
    settings.installer.retry_unit = std::chrono::milliseconds(1);
    return settings;
}

// free_port supplies a loopback port with nothing listening, so any connection is refused.
app::Settings offline_settings() { return test_settings("https://127.0.0.1:" + std::to_string(free_port())); }

ContentServer::ContentServer(const Release& release)
    : manifest(publish(store.path(), release)), nginx([&] {
          NginxOptions options;
          options.root = store.path();
          return std::make_unique<NginxServer>(std::move(options));
      }()) {}

Record Session::call(const std::string& command, const std::string& args, const app::Settings& settings) {
    // The answer count is taken before invoking, so the answer returned is the first one after it,
    // by index.
    const auto before = shell->answers().size();
    shell->invoke(backend, command, args, settings);
    if (!shell->wait_answers(before + 1)) throw std::runtime_error(command + " was never answered");
    return shell->answers().at(before);
}

}  // namespace kiv::testing
