/* Telemetry context: named probes with per-probe decimation, the current
 * sample index, and a mirrored ring of 16-byte records that instrumented cores
 * write on their hot path without locks.
 *
 * Contexts travel between separately built modules as a capsule, and every
 * module writes through its own compiled copy of the inline emit below: the
 * record layout, the context's field order and the emit rule are an interface.
 *
 * Threads: one producer (the thread stepping the attached objects, which also
 * calls ov_tlm_set_now) and one consumer (ov_tlm_read, or a capture's
 * boundary work inside ov_tlm_set_now). Registration, resize and the hook are
 * changed on the producer's side between blocks. Counters may be read from
 * any thread as snapshots. */
#ifndef OV_TLM_CORE_H
#define OV_TLM_CORE_H

#include "buffer/buffer.h"
#include "ov/ov_api.h"
#include "ov/ov_status.h"

OV_EXTERN_C_BEGIN

#define OV_TLM_NAME_MAX 32   /* size of a name field: names are at most 31 bytes */
#define OV_TLM_MAX_PROBES 64 /* size of the probe table */

/* One record: the same 16 little-endian bytes in the ring, in capture files,
 * in NumPy record arrays and in stream frames. */
typedef struct ov_tlm_record_t {
    uint64_t n;      /* the context's `now` at the emit */
    float value;     /* the emitted value narrowed to float */
    uint16_t probe;  /* probe id */
    uint16_t flags;  /* always 0 */
} ov_tlm_record_t;

typedef struct ov_tlm_probe_slot_t {
    char name[OV_TLM_NAME_MAX]; /* NUL-terminated */
    uint32_t decim;             /* emit every decim-th event, >= 1 once registered */
    uint32_t phase;             /* decimation counter */
    uint64_t emitted;           /* records this probe wrote into the ring */
} ov_tlm_probe_slot_t;

/* Block-boundary hook: called with hook_ctx by ov_tlm_set_now before the new
 * index is stored; its result is ignored there. */
typedef int (*ov_tlm_hook_fn)(void* hook_ctx);

typedef struct ov_tlm {
    buffer_t* ring;        /* owned; 16-byte elements */
    uint64_t now;          /* sample index stamped into records */
    uint32_t n_probes;     /* registered probes, 0..64 */
    ov_tlm_probe_slot_t probes[OV_TLM_MAX_PROBES]; /* ids are indices, never reused */
    void* hook_ctx;        /* the open capture (borrowed), or null */
    ov_tlm_hook_fn hook;   /* its boundary function, or null */
} ov_tlm;

typedef struct ov_tlm_stats_t {
    uint64_t dropped;   /* records refused by a full ring over the context's life */
    uint64_t emitted;   /* sum of the probes' emitted counts */
    uint64_t capacity;  /* ring capacity in records */
    uint64_t probes;    /* registered probes */
} ov_tlm_stats_t;

/* New context with an empty ring of `ring_records` records (a non-zero power
 * of two, raised to the one-page minimum) and no probes; null otherwise. */
OV_API ov_tlm* ov_tlm_create(uint64_t ring_records);
/* Releases the ring and the context; null-safe. Does not close an attached
 * capture: close it first. */
OV_API void ov_tlm_destroy(ov_tlm* ctx);

/* Registers `name` (at most 31 bytes) emitting every `decim`-th event (>= 1)
 * and primes it so the next event emits. An existing name keeps its id and
 * count and is retuned. Returns the id, or OV_ERR_INVALID. */
OV_API int ov_tlm_probe(ov_tlm* ctx, const char* name, uint32_t decim);
/* Id of the probe with exactly this name, or OV_ERR_INVALID. */
OV_API int ov_tlm_probe_id(const ov_tlm* ctx, const char* name);
/* Retunes a registered probe: 0, or OV_ERR_INVALID for an unknown name or decim 0. */
OV_API int ov_tlm_set_decim(ov_tlm* ctx, const char* name, uint32_t decim);
/* Name of probe i (0 <= i < probe count), else null. Borrowed. */
OV_API const char* ov_tlm_probe_name(const ov_tlm* ctx, uint64_t i);
/* i when i < probe count, else OV_ERR_INVALID. */
OV_API int ov_tlm_probe_id_at(const ov_tlm* ctx, uint64_t i);
OV_API uint64_t ov_tlm_probe_count(const ov_tlm* ctx);

/* Ring capacity in records; 0 for null. */
OV_API uint64_t ov_tlm_capacity(const ov_tlm* ctx);
/* Records readable now (a lower bound while a producer runs); 0 for null. */
OV_API uint64_t ov_tlm_avail(const ov_tlm* ctx);
OV_API uint64_t ov_tlm_read_max_out(const ov_tlm* ctx);
/* Copies out up to `n` records (0: all available), at most `out_cap`;
 * returns the count. Not while a capture is attached: it is the consumer. */
OV_API uint64_t ov_tlm_read(ov_tlm* ctx, uint64_t n, ov_tlm_record_t* out, uint64_t out_cap);

/* Most records one block of `block_samples` can produce (every probe once per
 * sample); 0 for null, zero samples or no probes; saturates at all ones. */
OV_API uint64_t ov_tlm_block_bound(const ov_tlm* ctx, uint64_t block_samples);
/* Grows the ring to at least `ring_records` (any count; rounded up). 0 when
 * already large enough or grown, OV_ERR_INVALID on failure (ring kept).
 * Unread records move to the new ring; the drop count carries over. */
OV_API int ov_tlm_resize(ov_tlm* ctx, uint64_t ring_records);

OV_API uint64_t ov_tlm_dropped(const ov_tlm* ctx);
/* Records probe `id` wrote into the ring; 0 unless 0 <= id < probe count. */
OV_API uint64_t ov_tlm_emitted(const ov_tlm* ctx, int id);
/* Snapshot of the counters; all zero for null. */
OV_API ov_tlm_stats_t ov_tlm_stats(const ov_tlm* ctx);

/* ov_tlm_emit for callers outside a hot path: 0, or OV_ERR_INVALID for a
 * null context or an unregistered id. */
OV_API int ov_tlm_emit_checked(ov_tlm* ctx, int id, double value);

/* counts[i] = records of probe id i, for i < n_counts. */
OV_API void ov_tlm_demux_counts(const ov_tlm_record_t* records, uint64_t n, uint64_t* counts,
                                uint64_t n_counts);
/* Splits records per probe id (ids below min(n_probes, 64)): for each record
 * whose probe has room (fill < caps[id]), stores its value into values[id]
 * and its index into indices[id] where those arrays are given. */
OV_API void ov_tlm_demux(const ov_tlm_record_t* records, uint64_t n, float* const* values,
                         uint64_t* const* indices, const uint64_t* caps, uint64_t n_probes);

/* Hot-path emit: no call, no lock, no allocation. Ids up to 63 are accepted
 * without a registry test (an unregistered slot emits every event). A full
 * ring drops the record and counts it; the producer never waits. */
static inline void ov_tlm_emit(ov_tlm* ctx, int id, double value) {
    if (!ctx || (unsigned)id > OV_TLM_MAX_PROBES - 1)
        return;
    ov_tlm_probe_slot_t* p = &ctx->probes[id];
    if (++p->phase < p->decim)
        return;
    p->phase = 0;
    /* The ring's one-element producer step, with the record size folded in. */
    buffer_t* r = ctx->ring;
    const uint64_t head = __atomic_load_n(&r->head, __ATOMIC_RELAXED);
    const uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
    if (head - tail >= r->capacity) {
        __atomic_fetch_add(&r->dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    ov_tlm_record_t rec;
    rec.n = ctx->now;
    rec.value = (float)value;
    rec.probe = (uint16_t)id;
    rec.flags = 0;
    ((ov_tlm_record_t*)r->base)[head & r->mask] = rec;
    __atomic_store_n(&r->head, head + 1, __ATOMIC_RELEASE);
    /* Only this thread writes the count; statistics read it from others. */
    __atomic_store_n(&p->emitted, p->emitted + 1, __ATOMIC_RELAXED);
}

/* Top of each block: runs the boundary hook (an open capture drains the block
 * just finished), then stores the block's first sample index. Null-safe. */
static inline void ov_tlm_set_now(ov_tlm* ctx, uint64_t n) {
    if (!ctx)
        return;
    if (ctx->hook)
        (void)ctx->hook(ctx->hook_ctx);
    ctx->now = n;
}

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(float) == 4);
static_assert(offsetof(ov_tlm_record_t, n) == 0);
static_assert(offsetof(ov_tlm_record_t, value) == 8);
static_assert(offsetof(ov_tlm_record_t, probe) == 12);
static_assert(offsetof(ov_tlm_record_t, flags) == 14);
static_assert(sizeof(ov_tlm_record_t) == 16);
static_assert(offsetof(ov_tlm_probe_slot_t, decim) == 32);
static_assert(offsetof(ov_tlm_probe_slot_t, phase) == 36);
static_assert(offsetof(ov_tlm_probe_slot_t, emitted) == 40);
static_assert(sizeof(ov_tlm_probe_slot_t) == 48);
static_assert(offsetof(ov_tlm, ring) == 0);
static_assert(offsetof(ov_tlm, now) == 8);
static_assert(offsetof(ov_tlm, n_probes) == 16);
static_assert(offsetof(ov_tlm, probes) == 24);
static_assert(offsetof(ov_tlm, hook_ctx) == 3096);
static_assert(offsetof(ov_tlm, hook) == 3104);
static_assert(sizeof(ov_tlm) == 3112);
static_assert(sizeof(ov_tlm_stats_t) == 32);

#include <cstring>

namespace ov {

// Builds "prefix.suffix" into a name field, cut to at most 31 bytes. The cut
// never splits a UTF-8 sequence, so a long non-ASCII prefix still gives a
// valid name.
inline void tlm_probe_name(char out[OV_TLM_NAME_MAX], const char* prefix, const char* suffix) {
    size_t len = 0;
    auto put = [&](const char* s) {
        for (; s && *s && len < OV_TLM_NAME_MAX - 1; ++s)
            out[len++] = *s;
    };
    const size_t plen = prefix ? std::strlen(prefix) : 0;
    const size_t slen = suffix ? std::strlen(suffix) : 0;
    put(prefix);
    put(".");
    put(suffix);
    if (plen + 1 + slen > len) {
        // Cut: drop a trailing lead byte and its incomplete continuation bytes.
        size_t k = len;
        while (k > 0 && (static_cast<unsigned char>(out[k - 1]) & 0xC0) == 0x80)
            --k;
        if (k > 0 && (static_cast<unsigned char>(out[k - 1]) & 0x80)) {
            const unsigned char lead = static_cast<unsigned char>(out[k - 1]);
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (len - (k - 1) < need)
                len = k - 1;
        }
    }
    out[len] = '\0';
}

// The attachment rule every instrumented object follows: registers
// "prefix.suffix" for each suffix in order (a null prefix takes
// `default_prefix`), each with `decim`. On success stores the ids and returns
// 0; when any registration is refused returns OV_ERR_INVALID and leaves `ids`
// as they were (probes already registered stay in the table). A null context
// is the caller's detach case and is not handled here.
inline int tlm_attach(ov_tlm* tlm, const char* prefix, const char* default_prefix,
                      const char* const* suffixes, size_t n, uint32_t decim, int* ids) {
    if (!tlm || n > OV_TLM_MAX_PROBES)
        return OV_ERR_INVALID;
    int got[OV_TLM_MAX_PROBES];
    for (size_t i = 0; i < n; ++i) {
        char name[OV_TLM_NAME_MAX];
        tlm_probe_name(name, prefix ? prefix : default_prefix, suffixes[i]);
        got[i] = ov_tlm_probe(tlm, name, decim);
        if (got[i] < 0)
            return OV_ERR_INVALID;
    }
    for (size_t i = 0; i < n; ++i)
        ids[i] = got[i];
    return 0;
}

} // namespace ov
#endif

#endif
