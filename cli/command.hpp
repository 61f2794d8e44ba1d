#pragma once

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// Each subcommand takes its own argv (argv[0] is its name) and returns the
// process's exit status.
int run_publish(int argc, char** argv);
int run_check(int argc, char** argv);
int run_update(int argc, char** argv);
int run_verify(int argc, char** argv);

// Prints "kivpatch: " and the error's chain form on standard error; 1.
int exit_failure(const Error& error);

}  // namespace kivpatch::cli
