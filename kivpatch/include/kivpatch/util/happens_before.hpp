#pragma once

// Orderings ThreadSanitizer cannot see for itself, told to it by hand: a
// hand-off made inside a library built without TSan (libtbb) looks like a
// race to it. `happens_before(p)` on one thread and a later
// `happens_after(p)` on another order everything before the first call
// before everything after the second. Outside TSan both are nothing.

#if defined(__SANITIZE_THREAD__)
#define KIVPATCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIVPATCH_TSAN 1
#endif
#endif

#if defined(KIVPATCH_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace kivpatch::util {

#if defined(KIVPATCH_TSAN)
// TSan keys its hand-offs by address and never writes through it.
inline void happens_before(const void* sync) noexcept { __tsan_release(const_cast<void*>(sync)); }
inline void happens_after(const void* sync) noexcept { __tsan_acquire(const_cast<void*>(sync)); }
#else
inline void happens_before(const void*) noexcept {}
inline void happens_after(const void*) noexcept {}
#endif

}  // namespace kivpatch::util
