/* Kernels built for wider instruction sets, two ways.
 *
 * OV_TARGET_CLONES: one clone of a self-contained function per instruction
 * set, picked when the program loads; for a function whose wider builds are
 * its own source compiled again (same arithmetic, so the same bits, and
 * nothing for a test to force). Not under the thread sanitizer, whose
 * instrumented clone resolvers would run before its runtime is set up; that
 * build takes the baseline code.
 *
 * KernelLevel (below): builds that are code of their own (intrinsics in an
 * OV_TARGET_BEGIN region, a template's wide branch) or that several functions
 * or cores must choose together, picked at run time; the component's tests
 * force every level and check each gives the same bits. */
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

/* Which of a kernel's builds runs: the best the processor has (Detect, asked
 * once), or a lower one a test forced through force() so that every build is
 * checked against the others on one machine. Levels count up from 0 (the
 * baseline build); a forced level outside 0..best(), -1 for one, gives
 * best(). Component is a tag of the component's own (`struct FirKernels`):
 * the forced level is the component's, even where two share a Detect. */
template <int (*Detect)(), class Component>
class KernelLevel {
public:
    static int best();
    // One load on every call but the first: some kernels are picked per sample.
    static int current() {
        const int level = current_.load(std::memory_order_relaxed);
        return level >= 0 ? level : settle();
    }
    // Returns the highest level available.
    static int force(int level);

private:
    static int settle();
    // The level current() gives, -1 until the first call settles it.
    static inline std::atomic<int> current_{-1};
};

template <int (*Detect)(), class Component>
int KernelLevel<Detect, Component>::best() {
    static const int level = Detect();
    return level;
}

template <int (*Detect)(), class Component>
int KernelLevel<Detect, Component>::settle() {
    int level = -1;
    current_.compare_exchange_strong(level, best(), std::memory_order_relaxed);
    return current_.load(std::memory_order_relaxed);
}

template <int (*Detect)(), class Component>
int KernelLevel<Detect, Component>::force(int level) {
    current_.store(level >= 0 && level <= best() ? level : best(), std::memory_order_relaxed);
    return best();
}

/* Detect functions for the usual sets of builds: the level of the widest
 * build this processor runs. A component with other builds writes its own. */
#if defined(__x86_64__) || defined(__i386__)
// 1 with AVX2, else 0.
inline int cpu_level_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}
// 2 with AVX-512F, 1 with AVX2, else 0.
inline int cpu_level_avx2_avx512f() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 2 : cpu_level_avx2();
}
// 2 with AVX-512F and BW, 1 with AVX2, else 0.
inline int cpu_level_avx2_avx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 2 : cpu_level_avx2();
}
#else
inline int cpu_level_avx2() { return 0; }
inline int cpu_level_avx2_avx512f() { return 0; }
inline int cpu_level_avx2_avx512bw() { return 0; }
#endif

} // namespace ov
#endif

#endif
