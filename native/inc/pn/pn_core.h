/* PN and Gold sequence generators: linear-feedback shift registers that
 * write one chip per byte (0 or 1), and the table of maximal-length Galois
 * feedback masks for register lengths 2..64. */
#ifndef PN_CORE_H
#define PN_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef enum wfm_lfsr {
    WFM_LFSR_GALOIS = 0,
    WFM_LFSR_FIBONACCI = 1
} wfm_lfsr;

typedef struct pn_t {
    uint64_t poly;     /* Galois feedback mask, reduced to the register length */
    uint64_t seed;     /* initial register, reduced to the register length */
    uint64_t reg;      /* current register */
    uint64_t mask;     /* 2^len - 1 (all ones for len 64) */
    uint32_t form;     /* WFM_LFSR_FIBONACCI or WFM_LFSR_GALOIS */
    uint64_t fib_taps; /* Fibonacci feedback mask (Fibonacci form only) */
    uint32_t top;      /* len - 1: where a Fibonacci register takes its feedback */
} pn_t;

typedef struct gold_t {
    uint64_t reg_a, reg_b;   /* current registers */
    uint64_t taps_a, taps_b; /* feedback masks */
    uint64_t seed_a, seed_b;
    uint64_t mask; /* 2^len - 1 */
    uint32_t len;
} gold_t;

/* Galois mask of a maximal-length register of n bits, n in 2..64; 0 otherwise. */
OV_API uint64_t mls_poly(uint32_t n);

/* poly: Galois feedback mask; seed: non-zero initial register (tested before
 * reduction); len: 1..64 bits; form: 1 Fibonacci, anything else Galois.
 * NULL on a refused argument or when memory runs out. */
OV_API pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t len, int32_t form);
OV_API void pn_destroy(pn_t* pn);
OV_API void pn_reset(pn_t* pn);
OV_API uint64_t pn_state_bytes(const pn_t* pn);
OV_API void pn_get_state(const pn_t* pn, void* out);
OV_API int pn_set_state(pn_t* pn, const void* blob);
/* Writes min(n, cap) chips; returns the count. */
OV_API size_t pn_generate(pn_t* pn, size_t n, uint8_t* out, size_t cap);
OV_API size_t pn_generate_max_out(const pn_t* pn);

/* Two Fibonacci registers of len 1..64 bits; both seeds non-zero. */
OV_API gold_t* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t len);
OV_API void gold_destroy(gold_t* g);
OV_API void gold_reset(gold_t* g);
OV_API uint64_t gold_state_bytes(const gold_t* g);
OV_API void gold_get_state(const gold_t* g, void* out);
OV_API int gold_set_state(gold_t* g, const void* blob);
OV_API size_t gold_generate(gold_t* g, size_t n, uint8_t* out, size_t cap);
OV_API size_t gold_generate_max_out(const gold_t* g);

OV_EXTERN_C_END

#endif
