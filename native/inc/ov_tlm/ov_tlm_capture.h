/* Telemetry captures: make a telemetry context lossless.
 *
 * A capture installs itself as the context's block-boundary hook, so every
 * ov_tlm_set_now (called by the pipeline at the top of each block) first
 * drains the records of the block just finished out of the ring into a
 * staging buffer. The ring and the stages are sized from the most one block
 * can produce, so nothing is lost as long as no block is longer than the
 * declared `block_samples` and boundaries are reached. A file capture hands
 * full stages to its own writer thread, which appends them to a raw record
 * file, and writes a JSON sidecar "<path>-meta" at close; a memory capture
 * keeps the records in a growing array.
 *
 * Closing returns the verdict: 0 complete, OV_ERR_INVALID records were
 * dropped (a hole), OV_ERR_SEND the record file or sidecar failed,
 * OV_ERR_NOMEM memory ran out. The boundary and close run on the producer's
 * thread; while attached, the capture is the ring's only consumer. */
#ifndef OV_TLM_CAPTURE_H
#define OV_TLM_CAPTURE_H

#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"
#include "timing/timing_core.h"

OV_EXTERN_C_BEGIN

typedef struct ov_tlm_capture ov_tlm_capture;

/* Opens a capture on `ctx` for blocks of at most `block_samples` samples.
 * `path` null: memory mode; else the record file is created (truncated) at
 * `path`. `clock` (borrowed, may be null) supplies the sidecar's rate and
 * epoch. Null for a null context, zero samples, a context with no probes or
 * with a capture already attached, or a file that cannot be created. Every
 * probe should be registered before opening; probes registered later are
 * accommodated at the next boundary. `ctx` and `clock` must outlive it. */
OV_API ov_tlm_capture* ov_tlm_capture_open(ov_tlm* ctx, uint64_t block_samples, const char* path,
                                           const ov_sample_clock* clock);
/* ov_tlm_capture_open in memory mode. */
OV_API ov_tlm_capture* ov_tlm_capture_open_memory(ov_tlm* ctx, uint64_t block_samples,
                                                  const ov_sample_clock* clock);

/* Boundary work (installed as the context's hook): drains the ring into the
 * stages. 0, OV_ERR_INVALID for a null or closed capture, OV_ERR_NOMEM when
 * growing failed, or the sink's first error. */
OV_API int ov_tlm_capture_block(ov_tlm_capture* cap);

/* Drains what is left, finishes the file and sidecar, detaches and returns
 * the verdict. Idempotent: later calls return the same verdict and touch
 * nothing. OV_ERR_INVALID for null. */
OV_API int ov_tlm_capture_close(ov_tlm_capture* cap);
/* Closes if still open, releases everything, returns the verdict; 0 for null. */
OV_API int ov_tlm_capture_destroy(ov_tlm_capture* cap);

/* Records taken from the ring so far; 0 for null. */
OV_API uint64_t ov_tlm_capture_count(const ov_tlm_capture* cap);
/* Memory mode: the accumulated records (borrowed), null when there are none.
 * Records still staged appear at close. */
OV_API const ov_tlm_record_t* ov_tlm_capture_records(const ov_tlm_capture* cap);
OV_API uint64_t ov_tlm_capture_read_max_out(const ov_tlm_capture* cap);
/* Copies up to `n` (0: all) accumulated records from the start, at most
 * `out_cap`, without consuming them. */
OV_API uint64_t ov_tlm_capture_read(const ov_tlm_capture* cap, uint64_t n, ov_tlm_record_t* out,
                                    uint64_t out_cap);
/* Records dropped by the context during the capture; known from close on. */
OV_API uint64_t ov_tlm_capture_dropped(const ov_tlm_capture* cap);
OV_API ov_tlm* ov_tlm_capture_context(const ov_tlm_capture* cap);

OV_EXTERN_C_END

#endif
