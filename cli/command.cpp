#include "command.hpp"

#include <cstdio>

namespace kivpatch::cli {

int exit_failure(const Error& error) {
    std::fprintf(stderr, "kivpatch: %s\n", error.chain_form().c_str());
    return exit_runtime;
}

int exit_usage(const Error& error) {
    std::fprintf(stderr, "kivpatch: %s\n", error.chain_form().c_str());
    return exit_usage_error;
}

}  // namespace kivpatch::cli
