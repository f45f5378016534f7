/* Soft-decision Viterbi decoder for a rate-1/n convolutional code
 * (conv_code_t), with a fixed traceback depth D. Its trellis metrics, survivor
 * decisions and traceback carry across calls, so a long capture fed in blocks
 * yields exactly the bits of one call. Beside it, branch (node)
 * synchronisation: the symbol offset at which a stream decodes with the
 * fewest re-encoding disagreements.
 *
 * Soft symbols are floats, n per branch, positive meaning bit 0 (an LLR
 * scaled by any positive constant). A NaN symbol counts as 0 (an erasure). A
 * magnitude above VITERBI_LLR_MAX, +-inf included, makes the symbol sure: a
 * constraint on the branch rather than a weight (see VITERBI_LLR_MAX), which
 * never swallows the other symbols however small they are. Multiplying every
 * soft symbol by a power of two leaves the decoded bits exactly as they were
 * while every nonzero magnitude, before and after, lies between 2^-100 and
 * VITERBI_LLR_MAX; any other positive factor changes only roundings (bits at
 * exact near-ties). A sure symbol's cost to the paths against it does not
 * scale with the others, so with sure symbols among them the bits stay where
 * those paths never win: with sure symbols that are right and the others of
 * moderate size (tested from 2^-80 to 2^10 times noisy symbols of about 1)
 * they stayed exactly as they were; near a wrong sure symbol they may change.
 * Decoded bits are one byte each, 0 or 1.
 *
 * From a reset decoder the first D - 1 branches emit nothing; every later
 * branch emits the bit of the branch D - 1 earlier, traced back from the
 * best state (the first state with the largest metric; a tie in the
 * add-compare-select keeps the even predecessor). */
#ifndef OV_VITERBI_CORE_H
#define OV_VITERBI_CORE_H

#include "codes/codes_core.h"

OV_EXTERN_C_BEGIN

typedef struct viterbi_t viterbi_t;

/* Largest magnitude a soft symbol is weighed by: 2^16. A symbol beyond it
 * (+-inf included) is sure. It adds nothing to the branch metrics, and each
 * output pattern that disagrees with it loses 2 * VITERBI_LLR_MAX (with
 * several sure symbols, for each one it disagrees with beyond the fewest that
 * any pattern of the code disagrees with, so sure symbols that contradict
 * each other on every branch, as a repeated polynomial's can, cost nothing).
 * Up to a constant per branch, which the normalisation takes out, those are
 * the metrics of the symbol at VITERBI_LLR_MAX: in exact arithmetic the same
 * choices. But in float32 the paths that agree with a sure symbol add the
 * other symbols' sum alone, so their differences keep every bit however small
 * the other symbols are; a sure symbol added as 2^16 to path metrics of
 * 1e-4 would round them all to one value and wipe the trellis history. A
 * finite symbol within the bound is a weight, so one very much larger than
 * the rest (2^20 times and more) still swallows them: give certainty as
 * +-inf. */
#define VITERBI_LLR_MAX 65536.0f

/* Most decisions, depth * 2^(k-1) (a byte each in the state blob), a decoder
 * may keep: deeper decoders are refused at creation, so depth <= 2^(29 - k)
 * (2^22 with k = 7). A depth of about 10 k decodes within a few per cent of
 * an untruncated decoder; the time per bit does not depend on it. */
#define VITERBI_DECISION_BYTES_MAX (1ull << 28)

/* Decoder over n_poly (1..6) polynomials of constraint length k (2..9), each
 * non-zero and below 2^k, with bit j of invert complementing output j, and a
 * traceback depth of at least 1 branch whose decision store stays within
 * VITERBI_DECISION_BYTES_MAX. NULL otherwise or when memory runs out. */
OV_API viterbi_t* viterbi_create(const uint32_t* poly, size_t n_poly, int k, uint32_t invert, uint64_t depth);

/* Decoder over a ready code (the same checks). */
OV_API viterbi_t* viterbi_create_code(const conv_code_t* code, uint64_t depth);

/* Frees the decoder; NULL-safe. */
OV_API void viterbi_destroy(viterbi_t* v);

/* Back to the start state: state 0 at metric 0, every other state far below,
 * no decisions. The code and depth never change. */
OV_API void viterbi_reset(viterbi_t* v);

OV_API const conv_code_t* viterbi_code(const viterbi_t* v);
OV_API uint64_t viterbi_depth(const viterbi_t* v);

/* Bits the next viterbi_decode of n_in soft symbols will write: with
 * a = n_in / n branches and owed = D - 1 - min(count, D - 1) branches still
 * to fill the traceback, a - owed when a > owed, else 0. */
OV_API uint64_t viterbi_decode_max_out(const viterbi_t* v, uint64_t n_in);

/* Decodes n_llr soft symbols (a multiple of n) into out. Returns the bits
 * written. 0 with nothing done when n_llr is not a multiple of n, cap is
 * below viterbi_decode_max_out(v, n_llr), or an argument is NULL; 0 for
 * n_llr 0. A call that emits nothing (cap 0 allowed) still advances. */
OV_API uint64_t viterbi_decode(viterbi_t* v, const float* llr, uint64_t n_llr, uint8_t* out, uint64_t cap);

/* State blob "VTRB" version 1, 80 + 2^(k-1) * (D + 4) bytes: depth, pos and
 * count, the code, the path metrics, then the D decision rows. It restores
 * only into a decoder of the same code and depth. */
OV_API uint64_t viterbi_state_bytes(const viterbi_t* v);
/* Writes exactly viterbi_state_bytes(v) bytes to buf. */
OV_API void viterbi_get_state(const viterbi_t* v, void* buf);
/* 0 taken over; -4 (decoder unchanged) for a bad header, another code or
 * depth, pos >= D, count > D or a metric that is not finite. */
OV_API int viterbi_set_state(viterbi_t* v, const void* blob);

/* ---- node synchronisation ---------------------------------------------- */

typedef struct node_sync_result_t {
    uint32_t offset;        /* symbol offset (0..n-1) with the fewest disagreements */
    uint64_t best_score;    /* its disagreement count */
    uint64_t second_score;  /* the next-lowest count (equal to best on a tie, and for n = 1) */
    uint64_t scored_symbols;/* symbols each offset's scoring compared */
    uint64_t margin;        /* second_score - best_score */
} node_sync_result_t;

/* Resets the decoder, decodes the largest multiple of n symbols not above
 * n_llr, re-encodes the decoded bits and counts the re-encoded symbols that
 * disagree with the hard decisions of the received ones (a negative value is
 * 1), skipping the first D decoded bits. The decoder is left as the decoding
 * left it. 0 for a NULL decoder or llr. */
OV_API uint64_t node_sync_score(viterbi_t* v, const float* llr, uint64_t n_llr);

/* n * (M - D) when M > D, else 0, with M = viterbi_decode_max_out(v, n_llr
 * rounded down to a multiple of n) on the decoder as it stands: on a reset
 * decoder, the symbols node_sync_score compares. */
OV_API uint64_t node_sync_scored_symbols(const viterbi_t* v, uint64_t n_llr);

/* Scores the n symbol offsets o = 0..n-1 over a = (n_llr + 1 - n) rounded
 * down to a multiple of n symbols from llr + o; the lowest score wins (the
 * first offset on a tie). scored_symbols is what each scoring compared,
 * n * max(a / n - 2D + 1, 0). Returns 1 and fills result (when given) after a
 * scan; 0 for a NULL decoder or llr, or fewer than n symbols. */
OV_API int node_sync_scan(viterbi_t* v, const float* llr, uint64_t n_llr, node_sync_result_t* result);

OV_EXTERN_C_END

#endif
