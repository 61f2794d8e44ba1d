#pragma once

// The check the launcher and the kivpatch command both run: what is
// installed, whether the content server answers, and whether the
// installed files must change.

#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/progress.hpp"

namespace kivpatch::install {

// The answer of a check.
struct Check {
    std::optional<std::string> installed;  // version of the install record
    bool online = false;                   // the latest manifest was fetched
    bool needs_update = false;             // an update must run (needs_update)
    // Why the manifest the server did offer was refused by its signature
    // checks (expired, another key, older than the installed release...):
    // not being able to reach the server is one thing, being served a
    // release that cannot be trusted is another, and the player is told
    // which. `online` stays false.
    std::optional<std::string> refused;
    // Why the server counts as offline: the error of fetching or parsing
    // the manifest. Not part of the JSON record; for logs and stderr.
    std::optional<Error> offline_cause;

    friend bool operator==(const Check&, const Check&) = default;
};

// Reads the install record, fetches the latest manifest of `platform` and
// plans a quick update against it, reporting to `progress`. A manifest
// that cannot be fetched or parsed is no failure: the server counts as
// offline, the error is kept as `offline_cause` and nothing is planned. Changes nothing on disk. Fails only
// with planning's error, unchanged.
Result<Check> check(const Installer& installer, std::string_view platform, const ProgressFn& progress);

// `check` as one compact JSON object, in field order, `installed` null
// when absent: {"installed":"1.2.0","online":true,"needs_update":false};
// "refused" follows only when there is a refusal to tell. Cannot fail.
std::string to_json(const Check& check);

}  // namespace kivpatch::install

namespace kivpatch {
using install::Check;
}  // namespace kivpatch
