#include "command.hpp"

#include <cstdio>

namespace kivpatch::cli {

int exit_failure(const Error& error) {
    std::fprintf(stderr, "kivpatch: %s\n", error.chain_form().c_str());
    return 1;
}

}  // namespace kivpatch::cli
