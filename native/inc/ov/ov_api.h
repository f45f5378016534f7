/* Export and linkage macros shared by every core header. */
#ifndef OV_API_H
#define OV_API_H

#if defined(__GNUC__)
#define OV_API __attribute__((visibility("default")))
#else
#define OV_API
#endif

/* Function multiversioning: one clone per instruction set, picked when the
 * program loads. Not under the thread sanitizer, whose instrumented clone
 * resolvers would run before its runtime is set up; that build takes the
 * baseline code (same arithmetic, same bits). */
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

#ifdef __cplusplus
#define OV_EXTERN_C_BEGIN extern "C" {
#define OV_EXTERN_C_END }
#else
#define OV_EXTERN_C_BEGIN
#define OV_EXTERN_C_END
#endif

#include <stddef.h>
#include <stdint.h>

OV_EXTERN_C_BEGIN

/* Interleaved complex float32 sample (I then Q); layout-compatible with
 * NumPy complex64 and std::complex<float>. */
typedef struct ov_cf32 {
    float re;
    float im;
} ov_cf32;

/* Interleaved complex float64 sample. */
typedef struct ov_cf64 {
    double re;
    double im;
} ov_cf64;

OV_EXTERN_C_END

#endif
