#pragma once

// tbb::parallel_for with its fork and join visible to ThreadSanitizer.
// libtbb is not built with TSan, so without this every body that reads what
// the caller wrote before the call, and the caller reading what the bodies
// wrote, looks like a race. Each body call is ordered after the fork and
// before the join, and never after a sibling: a race between two bodies is
// still reported. Outside TSan this is tbb::parallel_for itself.

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "kivpatch/util/happens_before.hpp"

namespace kivpatch::util {

namespace detail {

// Only addresses are captured, so the copies libtbb makes of the body are
// plain copies of pointers.
template <class Range, class Body, class... Context>
void seen_parallel_for(const Range& range, const Body& body, Context&... context) {
    // Not const: constants may be folded into one address shared by every
    // call, which would order unrelated runs.
    char fork = 0;
    char join = 0;
    happens_before(&fork);
    tbb::parallel_for(
        range,
        [&fork, &join, &body](const Range& piece) {
            happens_after(&fork);
            body(piece);
            happens_before(&join);
        },
        context...);
    happens_after(&join);
}

}  // namespace detail

// Runs `body` over pieces of `range` on the shared pool; returns when all
// have run. Throws only what `body` or the pool throws.
template <class Range, class Body>
void parallel_for(const Range& range, const Body& body) {
#if defined(KIVPATCH_TSAN)
    detail::seen_parallel_for(range, body);
#else
    tbb::parallel_for(range, body);
#endif
}

// The same in `context`, so a body can cancel the pieces not yet started.
template <class Range, class Body>
void parallel_for(const Range& range, const Body& body, tbb::task_group_context& context) {
#if defined(KIVPATCH_TSAN)
    detail::seen_parallel_for(range, body, context);
#else
    tbb::parallel_for(range, body, context);
#endif
}

}  // namespace kivpatch::util
