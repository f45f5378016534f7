/* Complex white Gaussian noise: xoshiro256++ seeded with SplitMix64, Box-Muller
 * pairs with the angle read from a private sine table. Reproducible from a
 * 64-bit seed; the generator state saves and restores as a blob. */
#ifndef AWGN_CORE_H
#define AWGN_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct awgn_t {
    uint64_t s[4];        /* xoshiro256++ state */
    uint64_t seed;        /* seed last given */
    float amplitude;      /* standard deviation of each of I and Q */
    uint64_t lanes[4][8]; /* further generator states, word-major; carried in the blob */
} awgn_t;

/* seed: any 64-bit value; amplitude: per-component deviation. NULL when memory runs out. */
OV_API awgn_t* awgn_create(uint64_t seed, float amplitude);
OV_API void awgn_destroy(awgn_t* g);
/* Reseeds from the stored seed: the stream replays from its start. */
OV_API void awgn_reset(awgn_t* g);
OV_API void awgn_reseed(awgn_t* g, uint64_t seed);
OV_API float awgn_get_amplitude(const awgn_t* g);
OV_API void awgn_set_amplitude(awgn_t* g, float amplitude);
OV_API uint64_t awgn_state_bytes(const awgn_t* g);
OV_API void awgn_get_state(const awgn_t* g, void* out);
OV_API int awgn_set_state(awgn_t* g, const void* blob);
/* Writes min(n, cap) samples; returns the count. */
OV_API size_t awgn_generate(awgn_t* g, size_t n, ov_cf32* out, size_t cap);
OV_API size_t awgn_generate_max_out(const awgn_t* g);
/* One shot: n samples from a fresh generator. 0, or -6 when creation fails. */
OV_API int awgn(uint64_t seed, size_t n, ov_cf32* out, float amplitude);
/* Per-component deviation that puts noise power P * 10^(-snr_db/10) over the
 * sampled band (single-precision arithmetic throughout). */
OV_API float awgn_amplitude_for_snr(float snr_db, float signal_power);

OV_EXTERN_C_END

#endif
