// Telemetry captures: drain a context's ring at block boundaries into two
// staging buffers; a writer thread appends full stages to the record file
// (file mode), or they are appended to a growing array (memory mode).
#include "ov_tlm/ov_tlm_capture.h"

#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"

struct ov_tlm_capture {
    ov_tlm* ctx;
    uint64_t block_samples;
    uint64_t bound;
    ov_tlm_record_t* stage[2];
    uint64_t fill[2];
    uint64_t stage_cap;
    int active;
    ov_tlm_record_t* mem;
    uint64_t mem_count;
    uint64_t mem_cap;
    FILE* file;
    char* path;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t work;
    pthread_cond_t done;
    int pending;
    int stop;
    int first_error;
    const ov_sample_clock* clock;
    uint64_t dropped_at_open;
    uint64_t dropped;
    uint64_t count;
    int closed;
    int verdict;
    // Bookkeeping for teardown after a partial open.
    bool sync_ready;
    bool thread_started;
};

namespace {

constexpr uint64_t kRecordBytes = sizeof(ov_tlm_record_t);
constexpr uint64_t kFirstMemRecords = 16384;

bool file_mode(const ov_tlm_capture* cap) { return cap->file != nullptr; }

// Writes a run of records to the sink: 0, OV_ERR_SEND for a short file write,
// OV_ERR_NOMEM when the memory array cannot grow.
int sink_write(ov_tlm_capture* cap, const ov_tlm_record_t* records, uint64_t n) {
    if (n == 0)
        return 0;
    if (cap->file) {
        return std::fwrite(records, kRecordBytes, n, cap->file) == n ? 0 : OV_ERR_SEND;
    }
    uint64_t need;
    if (!ov::checked_add(cap->mem_count, n, &need))
        return OV_ERR_NOMEM;
    if (need > cap->mem_cap) {
        uint64_t grown = cap->mem_cap ? cap->mem_cap : kFirstMemRecords;
        while (grown < need)
            if (!ov::checked_mul<uint64_t>(grown, 2, &grown))
                return OV_ERR_NOMEM;
        uint64_t bytes;
        if (!ov::checked_mul(grown, kRecordBytes, &bytes) || bytes > SIZE_MAX)
            return OV_ERR_NOMEM;
        void* p = std::realloc(cap->mem, bytes);
        if (!p)
            return OV_ERR_NOMEM;
        cap->mem = static_cast<ov_tlm_record_t*>(p);
        cap->mem_cap = grown;
    }
    std::memcpy(cap->mem + cap->mem_count, records, n * kRecordBytes);
    cap->mem_count = need;
    return 0;
}

// Hands the active stage over: appended at once in memory mode, passed to
// the writer in file mode (waiting while the writer still holds the other
// stage). Returns the sink's first error.
int swap_stage(ov_tlm_capture* cap) {
    const int a = cap->active;
    if (cap->fill[a] == 0)
        return 0;
    if (!file_mode(cap)) {
        const int st = sink_write(cap, cap->stage[a], cap->fill[a]);
        cap->fill[a] = 0;
        // A failed append loses this stage: remember it for the verdict.
        if (st && !cap->first_error)
            cap->first_error = st;
        return st;
    }
    pthread_mutex_lock(&cap->mutex);
    while (cap->pending != -1) {
        if (cap->first_error) {
            const int err = cap->first_error;
            pthread_mutex_unlock(&cap->mutex);
            return err;
        }
        pthread_cond_wait(&cap->done, &cap->mutex);
    }
    if (!cap->first_error) {
        cap->pending = a;
        cap->active = a ^ 1;
        pthread_cond_signal(&cap->work);
    }
    const int err = cap->first_error;
    pthread_mutex_unlock(&cap->mutex);
    return err;
}

// Grows the stages and the ring for a new block bound. The ring is sized for
// what it already holds plus one block, so a backlog at open cannot push the
// first block over. OV_ERR_NOMEM on any failure, with the old sizes kept.
int resize_for(ov_tlm_capture* cap, uint64_t bound) {
    const uint64_t mult = bound <= 131072 ? 8 : bound <= 262144 ? 4 : bound <= 524288 ? 2 : 1;
    uint64_t cap_records, bytes;
    if (!ov::checked_mul(bound, mult, &cap_records) || !ov::checked_mul(cap_records, kRecordBytes, &bytes) ||
        bytes > SIZE_MAX)
        return OV_ERR_NOMEM;
    if (cap->stage_cap < cap_records) {
        if (file_mode(cap)) {
            // The writer may be reading the pending stage: let it finish.
            pthread_mutex_lock(&cap->mutex);
            while (cap->pending != -1)
                pthread_cond_wait(&cap->done, &cap->mutex);
            pthread_mutex_unlock(&cap->mutex);
        }
        for (int s = 0; s < 2; ++s) {
            void* p = std::realloc(cap->stage[s], bytes);
            if (!p)
                return OV_ERR_NOMEM; // a stage already grown is harmless
            cap->stage[s] = static_cast<ov_tlm_record_t*>(p);
        }
        cap->stage_cap = cap_records;
    }
    uint64_t ring_need;
    if (!ov::checked_add(ov_tlm_avail(cap->ctx), bound, &ring_need))
        return OV_ERR_NOMEM;
    if (ov_tlm_resize(cap->ctx, ring_need) != 0)
        return OV_ERR_NOMEM;
    cap->bound = bound;
    return 0;
}

// Moves everything in the ring into the stages, handing full stages over.
int drain(ov_tlm_capture* cap) {
    for (;;) {
        const int a = cap->active;
        const uint64_t room = cap->stage_cap - cap->fill[a];
        if (room == 0) {
            if (const int st = swap_stage(cap))
                return st;
            if (cap->stage_cap - cap->fill[cap->active] == 0)
                return OV_ERR_NOMEM; // unreachable unless the stages are empty-sized
            continue;
        }
        const uint64_t got = ov_tlm_read(cap->ctx, 0, cap->stage[a] + cap->fill[a], room);
        cap->fill[a] += got;
        cap->count += got;
        if (got < room)
            return 0; // the ring is empty
    }
}

// Drain, then grow for probes registered since the last sizing (the ring is
// empty now, so replacing it loses nothing).
int sweep(ov_tlm_capture* cap) {
    if (const int st = drain(cap))
        return st;
    const uint64_t bound = ov_tlm_block_bound(cap->ctx, cap->block_samples);
    if (bound > cap->bound && resize_for(cap, bound) != 0)
        return OV_ERR_NOMEM;
    return 0;
}

void* writer_thread(void* arg) {
    auto* cap = static_cast<ov_tlm_capture*>(arg);
    pthread_mutex_lock(&cap->mutex);
    for (;;) {
        while (cap->pending == -1 && !cap->stop)
            pthread_cond_wait(&cap->work, &cap->mutex);
        if (cap->pending == -1)
            break; // stopped with nothing pending
        const int s = cap->pending;
        const uint64_t n = cap->fill[s];
        pthread_mutex_unlock(&cap->mutex);
        const int st = sink_write(cap, cap->stage[s], n);
        pthread_mutex_lock(&cap->mutex);
        cap->fill[s] = 0;
        cap->pending = -1;
        if (st && !cap->first_error)
            cap->first_error = st;
        pthread_cond_signal(&cap->done);
    }
    pthread_mutex_unlock(&cap->mutex);
    return nullptr;
}

int capture_hook(void* p) { return ov_tlm_capture_block(static_cast<ov_tlm_capture*>(p)); }

void release(ov_tlm_capture* cap) {
    if (cap->sync_ready) {
        pthread_cond_destroy(&cap->done);
        pthread_cond_destroy(&cap->work);
        pthread_mutex_destroy(&cap->mutex);
    }
    std::free(cap->stage[0]);
    std::free(cap->stage[1]);
    std::free(cap->mem);
    std::free(cap->path);
    std::free(cap);
}

// Appends the probe name as a JSON string body: quote and backslash escaped,
// control bytes as \u00xx, everything else as it is.
void put_name(std::FILE* f, const char* name) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        if (*c == '"' || *c == '\\')
            std::fprintf(f, "\\%c", *c);
        else if (*c < 0x20)
            std::fprintf(f, "\\u%04x", *c);
        else
            std::fputc(*c, f);
    }
}

// The "<path>-meta" sidecar. 0, OV_ERR_NOMEM for its name, OV_ERR_SEND when
// it cannot be created, written or closed.
int write_sidecar(const ov_tlm_capture* cap) {
    const size_t len = std::strlen(cap->path);
    char* meta = static_cast<char*>(std::malloc(len + sizeof "-meta"));
    if (!meta)
        return OV_ERR_NOMEM;
    std::memcpy(meta, cap->path, len);
    std::memcpy(meta + len, "-meta", sizeof "-meta");
    std::FILE* f = std::fopen(meta, "w");
    std::free(meta);
    if (!f)
        return OV_ERR_SEND;
    const ov_tlm* ctx = cap->ctx;
    std::fprintf(f, "{\n  \"records\": %" PRIu64 ",\n", cap->count);
    std::fprintf(f, "  \"dropped\": %" PRIu64 ",\n", cap->dropped);
    std::fprintf(f, "  \"capacity\": %" PRIu64 ",\n", ov_tlm_capacity(ctx));
    std::fprintf(f, "  \"block_samples\": %" PRIu64 ",\n", cap->block_samples);
    // A rate that is not a positive finite number would print as nan or inf,
    // which no JSON reader accepts; such a clock converts no time anyway.
    if (cap->clock && std::isfinite(cap->clock->fs) && cap->clock->fs > 0)
        std::fprintf(f, "  \"fs\": %.17g,\n", cap->clock->fs);
    if (cap->clock && cap->clock->tracked)
        std::fprintf(f, "  \"epoch_real_ns\": %" PRIu64 ",\n", cap->clock->t0_real_ns);
    std::fputs("  \"dtype\": [[\"n\", \"<u8\"], [\"value\", \"<f4\"], [\"probe\", \"<u2\"], [\"flags\", \"<u2\"]],\n", f);
    std::fputs("  \"probes\": {", f);
    const uint64_t n = ov_tlm_probe_count(ctx);
    for (uint64_t i = 0; i < n; ++i) {
        std::fputs(i == 0 ? "\n    \"" : ",\n    \"", f);
        put_name(f, ov_tlm_probe_name(ctx, i));
        std::fprintf(f, "\": %d", static_cast<int>(i));
    }
    std::fputs(n ? "\n  }\n}\n" : "}\n}\n", f);
    const bool write_ok = !std::ferror(f);
    const bool close_ok = std::fclose(f) == 0;
    return write_ok && close_ok ? 0 : OV_ERR_SEND;
}

} // namespace

ov_tlm_capture* ov_tlm_capture_open(ov_tlm* ctx, uint64_t block_samples, const char* path,
                                    const ov_sample_clock* clock) {
    if (!ctx)
        return nullptr;
    if (block_samples == 0)
        return ov::refuse("block_samples must be >= 1");
    if (ctx->hook_ctx || ctx->hook)
        return ov::refuse("this Telemetry already has a capture open");
    const uint64_t bound = ov_tlm_block_bound(ctx, block_samples);
    if (bound == 0)
        return ov::refuse("this Telemetry has no probe yet: attach every probe before opening");
    auto* cap = static_cast<ov_tlm_capture*>(std::calloc(1, sizeof(ov_tlm_capture)));
    if (!cap)
        return nullptr;
    cap->ctx = ctx;
    cap->block_samples = block_samples;
    cap->clock = clock;
    cap->pending = -1;
    bool ok = true;
    if (path) {
        cap->path = strdup(path);
        cap->file = cap->path ? std::fopen(path, "wb") : nullptr;
        ok = cap->file != nullptr;
        if (!ok && cap->path)
            ov::refuse("path \"%.200s\" cannot be written: %s", path, std::strerror(errno));
        if (ok) {
            ok = pthread_mutex_init(&cap->mutex, nullptr) == 0;
            if (ok && pthread_cond_init(&cap->work, nullptr) != 0) {
                pthread_mutex_destroy(&cap->mutex);
                ok = false;
            }
            if (ok && pthread_cond_init(&cap->done, nullptr) != 0) {
                pthread_cond_destroy(&cap->work);
                pthread_mutex_destroy(&cap->mutex);
                ok = false;
            }
            cap->sync_ready = ok;
        }
    }
    if (ok)
        ok = resize_for(cap, bound) == 0;
    if (ok && path)
        ok = cap->thread_started = pthread_create(&cap->thread, nullptr, writer_thread, cap) == 0;
    if (!ok) {
        if (cap->file)
            std::fclose(cap->file); // the truncated file stays on disk
        release(cap);
        return nullptr;
    }
    cap->dropped_at_open = ov_tlm_dropped(ctx);
    ctx->hook_ctx = cap;
    ctx->hook = capture_hook;
    return cap;
}

ov_tlm_capture* ov_tlm_capture_open_memory(ov_tlm* ctx, uint64_t block_samples, const ov_sample_clock* clock) {
    return ov_tlm_capture_open(ctx, block_samples, nullptr, clock);
}

int ov_tlm_capture_block(ov_tlm_capture* cap) {
    if (!cap || cap->closed)
        return OV_ERR_INVALID;
    if (const int st = sweep(cap))
        return st;
    // Keep room for a whole block in the active stage.
    if (cap->stage_cap - cap->fill[cap->active] < cap->bound)
        return swap_stage(cap);
    return 0;
}

int ov_tlm_capture_close(ov_tlm_capture* cap) {
    if (!cap)
        return OV_ERR_INVALID;
    if (cap->closed)
        return cap->verdict;

    const int sweep_err = sweep(cap);
    int handover_err = 0;
    if (!sweep_err && cap->stage_cap - cap->fill[cap->active] < cap->bound)
        handover_err = swap_stage(cap);

    int writer_err = 0, final_err;
    if (file_mode(cap)) {
        pthread_mutex_lock(&cap->mutex);
        while (cap->pending != -1)
            pthread_cond_wait(&cap->done, &cap->mutex);
        cap->stop = 1;
        pthread_cond_signal(&cap->work);
        pthread_mutex_unlock(&cap->mutex);
        pthread_join(cap->thread, nullptr);
        cap->thread_started = false;
        writer_err = cap->first_error;
    } else {
        writer_err = cap->first_error; // a boundary append that lost a stage
    }
    final_err = sink_write(cap, cap->stage[cap->active], cap->fill[cap->active]);
    cap->fill[cap->active] = 0;
    int err = sweep_err ? sweep_err : handover_err ? handover_err : writer_err ? writer_err : final_err;

    cap->dropped = ov_tlm_dropped(cap->ctx) - cap->dropped_at_open;

    if (file_mode(cap)) {
        const bool close_ok = std::fclose(cap->file) == 0;
        cap->file = nullptr;
        if (!close_ok && !err)
            err = OV_ERR_SEND;
        // Written even after an error: it tells what the record file holds.
        const int meta = write_sidecar(cap);
        if (meta && !err)
            err = meta;
    }

    if (cap->ctx->hook_ctx == cap) {
        cap->ctx->hook_ctx = nullptr;
        cap->ctx->hook = nullptr;
    }
    cap->verdict = err ? err : cap->dropped ? OV_ERR_INVALID : 0;
    cap->closed = 1;
    return cap->verdict;
}

int ov_tlm_capture_destroy(ov_tlm_capture* cap) {
    if (!cap)
        return 0;
    const int verdict = cap->closed ? cap->verdict : ov_tlm_capture_close(cap);
    release(cap);
    return verdict;
}

uint64_t ov_tlm_capture_count(const ov_tlm_capture* cap) { return cap ? cap->count : 0; }

const ov_tlm_record_t* ov_tlm_capture_records(const ov_tlm_capture* cap) {
    return cap && cap->mem_count ? cap->mem : nullptr;
}

uint64_t ov_tlm_capture_read_max_out(const ov_tlm_capture* cap) { return cap ? cap->mem_count : 0; }

uint64_t ov_tlm_capture_read(const ov_tlm_capture* cap, uint64_t n, ov_tlm_record_t* out, uint64_t out_cap) {
    if (!cap || !out || cap->mem_count == 0)
        return 0;
    uint64_t m = (n == 0 || n > cap->mem_count) ? cap->mem_count : n;
    if (m > out_cap)
        m = out_cap;
    std::memcpy(out, cap->mem, m * kRecordBytes);
    return m;
}

uint64_t ov_tlm_capture_dropped(const ov_tlm_capture* cap) { return cap ? cap->dropped : 0; }

ov_tlm* ov_tlm_capture_context(const ov_tlm_capture* cap) { return cap ? cap->ctx : nullptr; }
