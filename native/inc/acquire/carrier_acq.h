/* Carrier acquisition from a cold start: the signal's power spectrum is
 * averaged block by block, correlated against a known spectral shape (by
 * default the sinc^2 spectrum of rectangular symbols) with the streaming
 * correlation detector, and a detection is declared when the correlation peak
 * stands far enough above its median; the peak is refined to a fraction of a
 * bin and reported as the residual carrier frequency.
 *
 * Sequential mode tests after every block with a threshold that tightens as
 * blocks accumulate; otherwise one test is made at a precomputed block count.
 * The test only says that a carrier-shaped spectrum is there: a clear signal
 * passes it on its first block at any pfa, when that block's spectrum is
 * still shaped by the data as much as by the carrier. So after the test has
 * passed, averaging goes on, a new estimate being formed from every block,
 * until the estimate's own spread (computed from the averaged spectrum: data
 * and noise alike) puts 3.5 standard deviations within half a resolution cell
 * (fs / n), and never before 64 blocks; only then is ready set. After a
 * detection the block limit is max_n_blocks in both modes; reaching it first
 * leaves ready at 0.
 *
 * Only blocks that hold the signal are its evidence:
 * - a block whose level (sum w^2 |x|^2, w the window) steps away from the
 *   mean level of the average, further than noise of a steady level strays
 *   but once in 1e10 blocks, starts the average again with itself, and with
 *   it the search: silence, noise or another burst before a burst are
 *   dropped where the burst comes, and a burst that ends before its estimate
 *   is dropped where it ends;
 * - after a detection, the carrier's own level (the spectrum weighed with the
 *   template at the peak) is watched; a cumulative log-likelihood ratio of its
 *   having halved starts the average again once it passes ln(1e10) (a
 *   carrier that leaves at a level the first rule cannot see), and so does
 *   one of its pull on the peak having shifted (another carrier taking its
 *   place); no estimate is reported while either ratio stands above ln(20);
 * - the blocks of the average that came before the detecting block may not
 *   hold the signal: the spread counts the spectrum's floor (its lowest bin)
 *   over all blocks but the rest over the blocks from the detection on, and
 *   the 64 blocks count from the detection.
 * A search that starts again after the dwell target in single-test mode is
 * over (exhausted). n_blocks counts every block taken since reset, towards
 * the block limit.
 * Once ready, or at the block limit, `steps` ignores its input until reset
 * (or set_state). One object is used by one thread at a time. */
#ifndef OV_CARRIER_ACQ_H
#define OV_CARRIER_ACQ_H

#include "ov/ov_api.h"
#include "psd/psd_core.h"

OV_EXTERN_C_BEGIN

typedef struct carrier_acq_t carrier_acq_t;

/* zero_pad >= 1 (the PSD's zero-fill factor); window and beta (Kaiser only)
 * of the PSD; template of exactly nfft values, or null / len 0 for the
 * default sinc^2 shape; sequential 0 or 1; max_n_blocks (0 counts as 1);
 * sample and symbol rates > 0, Hz; resolution_hz > 0, else a tenth of the
 * symbol rate (the segment length is round(fs / resolution), at least 2, at
 * most 2^31 - 1); pfa and pd in (0, 1); design_snr >= 0 (per-sample SNR that
 * sizes the single test of non-sequential mode). Null when refused or out of
 * memory. Creation may be slow: the dwell search evaluates detection
 * probabilities for up to 100000 looks. */
OV_API carrier_acq_t* carrier_acq_create(uint64_t zero_pad, psd_window_t window, const float* tmpl, uint64_t len,
                                         int32_t sequential, uint64_t max_n_blocks, double sample_rate_hz,
                                         double symbol_rate_hz, double resolution_hz, float beta, double pfa,
                                         double pd, double design_snr);
OV_API void carrier_acq_destroy(carrier_acq_t* o);
/* Back to searching: average, detector, carry block and result cleared. */
OV_API void carrier_acq_reset(carrier_acq_t* o);
/* Consumes x in n-sample blocks (a tail is carried to the next call); never
 * fails, produces no output. A block holding a NaN or infinite sample, or
 * whose spectrum would overflow single precision, is left out as if it had
 * not come: it enters no average, is not counted in n_blocks or towards the
 * block limit, and makes no test. No count of such blocks is kept: while
 * searching it is the whole blocks fed since reset less n_blocks. */
OV_API void carrier_acq_steps(carrier_acq_t* o, const ov_cf32* x, uint64_t len);
/* Blob "CAQR" v1, 72 + P + Q + 8n bytes: counters, result, carry count, the
 * PSD's blob (the average since its last start) and the detector's, and the
 * carry block. The ready field reads 0 searching or exhausted, 1 ready, and
 * 2 + j for a detection whose estimate is still being averaged, j blocks of
 * the average having come before the detecting block; the residual field
 * then holds the watch on the carrier's level (0 to ln(1e10)) in place of
 * residual_hz, which reads 0.0 until ready. Blobs written before j and the
 * watch were kept hold 2 and 0.0 there and restore as a detection on the
 * average's first block, unwatched. */
OV_API uint64_t carrier_acq_state_bytes(const carrier_acq_t* o);
OV_API void carrier_acq_get_state(const carrier_acq_t* o, void* out);
/* 0, or -4 with nothing changed for a blob of another configuration, or
 * whose j is not below the average's block count or whose watch is out of
 * its range. */
OV_API int carrier_acq_set_state(carrier_acq_t* o, const void* blob);

/* Progress and configuration. */
OV_API int32_t carrier_acq_ready(const carrier_acq_t* o);
OV_API double carrier_acq_residual_hz(const carrier_acq_t* o);
OV_API uint64_t carrier_acq_n_blocks(const carrier_acq_t* o);
OV_API uint64_t carrier_acq_dwell_target(const carrier_acq_t* o);
OV_API uint64_t carrier_acq_max_n_blocks(const carrier_acq_t* o);
OV_API uint64_t carrier_acq_nfft(const carrier_acq_t* o);
/* Samples per block. */
OV_API uint64_t carrier_acq_n(const carrier_acq_t* o);

OV_EXTERN_C_END

#endif
