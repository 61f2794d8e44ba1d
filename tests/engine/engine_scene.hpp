/*
 * Gives engine tests a publish, serve and install fixture: Scene owns two temporary directories,
 * one a content store that publish writes releases into and a server serves, the other the game
 * directory an Installer updates. Call publish, then serve or serve_faults, before installer or
 * options, since base_url reads whichever server exists and prefers the fault server. Reports
 * gathers the progress callbacks that update hands to both the plan and the apply, so a test can
 * inspect each phase afterwards.
 */
#pragma once

// A content store, an install directory and a server for engine tests.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kivpatch/install.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_ca.hpp"
#include "kivtest/test_store.hpp"
#include "kivtest/trees.hpp"

namespace kiv::testing {

// Collects progress reports from any thread.
class Reports {
public:
    // The callback captures this, so the Reports must outlive every plan or apply it is given to;
    // the lock lets transfer threads report at the same time.
    kivpatch::ProgressFn fn() {
        return [this](const kivpatch::Progress& p) {
            std::lock_guard lock(mutex_);
            all_.push_back(p);
        };
    }
    std::vector<kivpatch::Progress> of(kivpatch::Phase phase) const {
        std::lock_guard lock(mutex_);
        std::vector<kivpatch::Progress> out;
        for (const auto& p : all_) {
            if (p.phase == phase) out.push_back(p);
        }
        return out;
    }
    // Locks through of(), which returns a copy of the matching reports; with no report of the
    // phase the result is 0.
    std::uint64_t max_done(kivpatch::Phase phase) const {
        std::uint64_t m = 0;
        for (const auto& p : of(phase)) m = std::max(m, p.done);
        return m;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return all_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        all_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<kivpatch::Progress> all_;
};

struct Scene {
    TempDir store{"kiv-store"};
    TempDir game{"kiv-game"};
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<FaultServer> fault;
    // How long a transfer may crawl below 1000 B/s; tests of stalled
    // servers shorten it, the rest leave room for a loaded machine.
    std::chrono::seconds low_speed_time{30};

    kivpatch::Manifest publish(const Release& release) { return kiv::testing::publish(store.path(), release); }
    NginxServer& serve(NginxOptions options = {}) {
        options.root = store.path();
        nginx = std::make_unique<NginxServer>(options);
        return *nginx;
    }
    FaultServer& serve_faults() {
        fault = std::make_unique<FaultServer>(store.path());
        return *fault;
    }
    // With neither server started this falls back to a fixed local address, so an installer can
    // still be built.
    std::string base_url() const { return fault ? fault->base_url() : nginx ? nginx->base_url() : "https://127.0.0.1:9"; }
    std::vector<LoggedRequest> requests() const { return fault ? fault->requests() : nginx->requests(); }
    // Counts the logged requests whose path is the object URL for this digest.
    std::size_t count_object(std::string_view digest) const { return count_path(requests(), object_url_path(digest)); }

    // A transfer that stays under 1000 bytes per second for low_speed_time ends; retry_unit is a
    // short 5 ms unless a test asks otherwise.
    kivpatch::install::InstallerOptions options(std::chrono::milliseconds retry_unit = std::chrono::milliseconds(5)) const {
        kivpatch::install::InstallerOptions o;
        o.agent.ca_file = test_ca().ca_file;
        o.agent.low_speed_limit = 1000;
        o.agent.low_speed_time = low_speed_time;
        o.retry_unit = retry_unit;
        return o;
    }
    kivpatch::Installer installer(std::chrono::milliseconds retry_unit = std::chrono::milliseconds(5)) const {
        return kivpatch::Installer(game.path(), base_url(), options(retry_unit));
    }

    // Plans and applies; the plan's reports and the apply's go to `reports`.
    kivpatch::Result<kivpatch::Applied> update(const kivpatch::Installer& installer, const kivpatch::Manifest& latest,
                                               kivpatch::Mode mode, Reports& reports) {
        // Each call gets its own callback from the same Reports, so the plan's and the apply's
        // reports land in one list; a failed plan returns its error without applying.
        auto plan = installer.plan(latest, mode, reports.fn());
        if (!plan) return std::unexpected(plan.error());
        return installer.apply(latest, *plan, reports.fn());
    }

    // The release installed in the game directory; no server needed.
    void install_directly(const Release& release) { kiv::testing::install_directly(game.path(), release); }
};

inline unsigned mode_of(const std::filesystem::path& path) {
    // Masks with 07777 to keep the permission bits plus setuid, setgid and sticky, e.g. 0755 for
    // an executable file.
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777u;
}

}  // namespace kiv::testing
