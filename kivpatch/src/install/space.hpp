#pragma once

// Whether the install directory's file system can take an update before
// any of it is written.

#include "install/session.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install::detail {

// Compares what `plan` will still write into staging (each staged file's
// length less what an interrupted run already wrote of it) plus
// disk_margin with the space the file system gives this user. Creates
// nothing. Fails with "not enough disk space: need {n} MiB more on {dir}";
// a read-only file system, or one that cannot say how much is free,
// passes.
Status check_space(const Session& session, const Manifest& latest, const Plan& plan);

}  // namespace kivpatch::install::detail
