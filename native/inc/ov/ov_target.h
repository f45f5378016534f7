/* Function multiversioning: one clone of a function per instruction set,
 * picked when the program loads. Not under the thread sanitizer, whose
 * instrumented clone resolvers would run before its runtime is set up; that
 * build takes the baseline code (same arithmetic, same bits). */
#ifndef OV_TARGET_H
#define OV_TARGET_H

#if defined(__SANITIZE_THREAD__)
#define OV_TARGET_CLONES(...)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OV_TARGET_CLONES(...)
#endif
#endif
#ifndef OV_TARGET_CLONES
#define OV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

/* A stretch of code built for a wider instruction set, e.g.
 * OV_TARGET_BEGIN("avx2") ... OV_TARGET_END: every function between the two
 * is compiled with the given target features. GCC and clang name this
 * differently. */
#define OV_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(__clang__)
#define OV_TARGET_BEGIN(features) \
    OV_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define OV_TARGET_END OV_PRAGMA(clang attribute pop)
#else
#define OV_TARGET_BEGIN(features) OV_PRAGMA(GCC push_options) OV_PRAGMA(GCC target(features))
#define OV_TARGET_END OV_PRAGMA(GCC pop_options)
#endif

/* The same for AVX-512 code. GCC 12's AVX-512 headers start masked operations
 * from an "undefined" vector, which -Wmaybe-uninitialized reports at every
 * use; the region keeps that warning quiet. */
#if defined(__clang__)
#define OV_AVX512_BEGIN(features) OV_TARGET_BEGIN(features)
#define OV_AVX512_END OV_TARGET_END
#else
#define OV_AVX512_BEGIN(features)                                                                  \
    OV_TARGET_BEGIN(features)                                                                      \
    OV_PRAGMA(GCC diagnostic push) OV_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#define OV_AVX512_END OV_PRAGMA(GCC diagnostic pop) OV_TARGET_END
#endif

#ifdef __cplusplus
#include <atomic>

namespace ov {

/* Which of a kernel's widths runs: the best the processor has (Detect, asked
 * once), or a lower one a test forced through force() so that every width is
 * checked against the others on one machine. Levels count up from 0; a forced
 * level outside 0..best(), -1 for one, gives best(). */
template <int (*Detect)()>
class KernelLevel {
public:
    static int best();
    static int current();
    // Returns the highest level available.
    static int force(int level);

private:
    static inline std::atomic<int> forced_{-1};
};

// Defined out of the class, not inline: the compiler weighs inlining them into
// the callers as it would a plain function.
template <int (*Detect)()>
int KernelLevel<Detect>::best() {
    static const int level = Detect();
    return level;
}

template <int (*Detect)()>
int KernelLevel<Detect>::current() {
    const int forced = forced_.load(std::memory_order_relaxed);
    return forced >= 0 && forced <= best() ? forced : best();
}

template <int (*Detect)()>
int KernelLevel<Detect>::force(int level) {
    forced_.store(level, std::memory_order_relaxed);
    return best();
}

} // namespace ov
#endif

#endif
