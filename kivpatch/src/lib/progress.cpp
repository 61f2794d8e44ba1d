/*
 * Maps each progress phase to its lowercase name, falling back to "checking" for a value outside
 * the enum.
 */
#include "kivpatch/progress.hpp"

namespace kivpatch {

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::checking: return "checking";
        case Phase::downloading: return "downloading";
        case Phase::verifying: return "verifying";
    }
    return "checking";
}

}  // namespace kivpatch
