#pragma once

// The second half of apply, after every chunk is in its staged file, and
// finish, for an update that holds the install directory.

#include <cstdint>
#include <span>

#include "install/session.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install::detail {

// Verifies every staged file of `plan` below `staging` (those marked in
// `proven`, by position in `plan.fetch`, were checked whole while the
// transfer ran and only report progress), flushes them to
// stable storage, moves them into place in order, removes the dropped
// paths and finishes; tells how many dropped files it deleted. Fails with
// "reading {path}" over the system error, "{path} came out wrong after the
// update", the failing step and path over the system error ("removing
// {path}" for the first dropped file that stays, after trying the rest;
// the record is then left as it was), or "replacing {path} (is the game
// still open?)" over it when a file in the way is in use or not ours to
// change.
Result<Applied> commit(const Session& session, const TreeDir& staging, const Manifest& latest, const Plan& plan,
              std::span<const std::uint8_t> proven, const ProgressFn& progress);

// Marks executables, writes the record durably, clears staging and then
// the marker. Fails with the failing step and path over the system error.
Status finish(const Session& session, const Manifest& latest);

}  // namespace kivpatch::install::detail
