#pragma once

#include <zstd.h>

namespace kivpatch::cli {

// A zstd compression and a decompression context, made and freed together:
// one per pool thread, reused for every chunk it handles. Either pointer is
// null when its context could not be allocated; callers check before use.
struct ZstdContexts {
    ZstdContexts() : compress(ZSTD_createCCtx()), decompress(ZSTD_createDCtx()) {}
    ~ZstdContexts() {
        ZSTD_freeCCtx(compress);
        ZSTD_freeDCtx(decompress);
    }
    ZstdContexts(const ZstdContexts&) = delete;
    ZstdContexts& operator=(const ZstdContexts&) = delete;
    ZSTD_CCtx* compress;
    ZSTD_DCtx* decompress;
};

}  // namespace kivpatch::cli
