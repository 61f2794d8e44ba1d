#pragma once

// The delta index of the installed release, asked for before apply knows
// whether it needs it: `update` knows the record's version before it asks
// for the manifest, so the index's round trip can overlap the manifest's
// instead of following the plan.

#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/http.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install::detail {

// The GET for "{platform}/deltas/{from}.json". Cannot fail.
http::Request delta_index_request(const Installer& installer, std::string_view platform, std::string_view from);

class IndexPrefetch {
public:
    // Starts the request for `from`'s index; the installer must outlive
    // this. Cannot fail: a request that cannot start answers so.
    IndexPrefetch(const Installer& installer, std::string platform, std::string from);

    // The answer, waited for, when it was asked for `platform` and
    // `from`; nothing otherwise, and the request is dropped. Once only.
    std::optional<http::Outcome> take(std::string_view platform, std::string_view from);

    // Drops the request: an update that needs no index waits for none.
    void drop() { pending_.cancel(); }

private:
    std::string platform_;
    std::string from_;
    http::Pending pending_;
};

}  // namespace kivpatch::install::detail
