/*
 * Prints a failed command's error chain on standard error and returns the matching exit status, 1
 * or 2.
 */
#include "command.hpp"

#include <cstdio>

#include "hints.hpp"

namespace kivpatch::cli {

int exit_failure(const Error& error) {
    std::fprintf(stderr, "kivpatch: %s\n", error.chain_form().c_str());
    // Only runtime failures get a hint line; usage mistakes do not.
    if (auto hint = hint_for(error)) std::fprintf(stderr, "kivpatch: %s\n", hint->c_str());
    return exit_runtime;
}

int exit_usage(const Error& error) {
    std::fprintf(stderr, "kivpatch: %s\n", error.chain_form().c_str());
    return exit_usage_error;
}

}  // namespace kivpatch::cli
