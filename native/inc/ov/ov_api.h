/* Export and linkage macros shared by every core header. */
#ifndef OV_API_H
#define OV_API_H

#if defined(__GNUC__)
#define OV_API __attribute__((visibility("default")))
#else
#define OV_API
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
