#pragma once

// tbb::parallel_pipeline's hand-offs visible to ThreadSanitizer. libtbb is
// not built with TSan, so it cannot see a token handed from one filter to
// the next, the calls of a serial filter following one another, nor the run
// forking from its caller and joining it again. Filters made through a
// PipelineOrder tell it; calls of a parallel filter stay unordered among
// themselves, so a race between them is still reported. Outside TSan they
// are the plain tbb filters.

#include <deque>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/parallel_pipeline.h>

#include "kivpatch/util/happens_before.hpp"

namespace kivpatch::util {

// Filters made first, `fork()` right before the run, `joined()` right after
// it. Tokens are pointers: the hand-off of each is keyed on what it points
// to.
class PipelineOrder {
public:
    PipelineOrder() = default;
    PipelineOrder(const PipelineOrder&) = delete;
    PipelineOrder& operator=(const PipelineOrder&) = delete;

    // tbb::make_filter<In, Out>(mode, body), each call ordered after the
    // fork, after the call that handed it its token and, in a serial
    // filter, after that filter's previous call.
    template <class In, class Out, class Body>
    auto make_filter(tbb::filter_mode mode, Body body) {
#if defined(KIVPATCH_TSAN)
        static_assert((std::is_void_v<In> || std::is_pointer_v<In>) && (std::is_void_v<Out> || std::is_pointer_v<Out>),
                      "a token that is not a pointer has no address of its own to hand over");
        // Only addresses and the body are captured, so the copies libtbb
        // makes are plain copies.
        const char* serial = mode == tbb::filter_mode::parallel ? nullptr : &serial_.emplace_back(0);
        const char* fork = &fork_;
        const char* join = &join_;
        return tbb::make_filter<In, Out>(mode, [fork, join, serial, body](auto&& in) -> Out {
            happens_after(fork);
            if (serial) happens_after(serial);
            if constexpr (!std::is_void_v<In>) happens_after(in);
            auto leave = [&] {
                if (serial) happens_before(serial);
                happens_before(join);
            };
            if constexpr (std::is_void_v<Out>) {
                body(std::forward<decltype(in)>(in));
                leave();
            } else {
                Out out = body(std::forward<decltype(in)>(in));
                if (out) happens_before(out);
                leave();
                return out;
            }
        });
#else
        return tbb::make_filter<In, Out>(mode, std::move(body));
#endif
    }

    // Before the run, after the filters are made: tbb copies the bodies
    // when they are made and only refers to them during the run, so every
    // filter call sees the copies as well as what the caller did.
    void fork() const { happens_before(&fork_); }

    // After the run: what every filter call did is seen from here on.
    void joined() const { happens_after(&join_); }

private:
    char fork_ = 0;
    char join_ = 0;
    std::deque<char> serial_;  // one address per serial filter; a deque never moves them
};

}  // namespace kivpatch::util
