#pragma once

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// Each subcommand takes its own argv (argv[0] is its name) and returns the
// process's exit status.
int run_publish(int argc, char** argv);
int run_check(int argc, char** argv);
int run_update(int argc, char** argv);
int run_verify(int argc, char** argv);
int run_promote(int argc, char** argv);
int run_gc(int argc, char** argv);

// Exit statuses: the work failed, or the command line was wrong (nothing
// was attempted).
inline constexpr int exit_runtime = 1;
inline constexpr int exit_usage_error = 2;

// Prints "kivpatch: " and the error's chain form on standard error; 1.
int exit_failure(const Error& error);
// The same for a mistake in the command line; 2.
int exit_usage(const Error& error);

}  // namespace kivpatch::cli
