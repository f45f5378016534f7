// Render plan: preparing (scene checks, segment records, cached arrays built
// in parallel), rendering with parameters, and the "PLN0" image.
#include "wfm_plan.h"

#include <unistd.h>

#include <cJSON.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "ov/ov_checked.h"
#include "sombrel.h"
#include "wfm/wfm_synth.h"
#include "wfm_compose.h"
#include "wfm_draw.h"
#include "wfm_json.h"
#include "wfm_resolve.h"

namespace {

// ln 10, so db_gain computes 10^(dB/20) as exp(dB * 0.05 * ln 10); -6 dB gives about 0.501.
constexpr double kLn10 = 2.302585092994046;
// fold renders budget / (8 * count) sources at once; a count of 1048576 samples gives 32 buffers
// per batch.
constexpr uint64_t kFoldBudget = 1ull << 28; // bytes of source buffers while folding
// Each summing job adds one 32768-sample slice, so jobs write disjoint ranges of the folded array.
constexpr uint64_t kChunk = 32768;           // samples per summing job
constexpr uint64_t kParallelMin = 4096;      // shorter arrays are not worth a thread
constexpr uint64_t kNoise = 4096;            // noise scratch, samples
// Bytes 0..23 of an image; the text follows at 24, then an 8-byte array count, so the first array
// entry starts at 32 + text length.
constexpr uint64_t kHeader = 24;             // magic, version, kind tag, JSON length
// wfm_plan_restore treats a larger array count as a table it cannot use.
constexpr uint64_t kMaxArrays = (1ull << 61) - 2;

// 0 leaves the thread count uncapped; set through wfm_plan_test_threads.
std::atomic<int> g_max_threads{0};
// When true, parallel_for starts no workers and the caller runs every job itself.
std::atomic<bool> g_fail_starts{false};

// The composer's own gain rule, so that a plan renders the composer's bits.
float db_gain(double db) { return static_cast<float>(std::exp(db * 0.05 * kLn10)); }

// One segment's record (see the header for the roles).
struct Record {
    uint64_t n_arrays;
    // Index of the segment's first array in wfm_plan::arrays; a segment's arrays are contiguous
    // and segments follow in scene order.
    uint64_t first;
    uint64_t count;
    // At least 1: a repeat count of 0 renders once.
    uint64_t repeats;
    uint32_t range; // WFM_RANGE_OFF | WFM_RANGE_DELAY
    uint64_t off, off_hi, delay, delay_hi;
    // Nonzero: the delay and off gaps get no noise.
    int32_t gap_noise_off;
    // The first source's seed; render draws ranged delays and offsets from it unless the
    // parameters give a seed.
    uint32_t draw_seed;
    int32_t has_noise;
    // A single signal source with an SNR: its engine supplies the noise, and the array's gain
    // scales signal and noise together.
    int32_t own_noise;
    wfm_source_t noise; // owns its arrays
    // The noise plays at noise_level dB rather than at unit gain.
    int32_t fixed_level;
    double noise_level;
    int32_t has_ref; // the floor follows a reference source and can be recomputed
    double ref_level;
    int32_t ref_type, ref_mode;
    int32_t ref_sps;
    // Together with the other ref_ fields, the inputs to wfm_snr_over_fs that recompute the floor
    // for an SNR given at render time.
    uint64_t ref_n_data_code;
    double ref_sps_data;
};

// A cached array inside an image: n samples at bytes (any alignment).
struct Cached {
    // Read with memcpy only, so the image needs no alignment.
    const uint8_t* bytes;
    uint64_t n;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// NULL for n = 0 or a byte size that overflows or exceeds size_t; the memory is not zeroed.
template <class T>
T* alloc_array(uint64_t n) {
    uint64_t bytes;
    if (n == 0 || !ov::checked_mul<uint64_t>(n, sizeof(T), &bytes) || bytes > SIZE_MAX)
        return nullptr;
    return static_cast<T*>(std::malloc(static_cast<size_t>(bytes)));
}

// Reads in host byte order, the order wfm_plan_save writes its fields in.
uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

} // namespace

// arrays and gains both hold n_arrays entries; gains[i] is the linear gain of array i (1 for a
// folded array, whose levels are already applied).
struct wfm_plan {
    uint64_t n_segs;
    Record* segs;
    uint64_t n_arrays;
    ov_cf32** arrays;
    float* gains;
    double fs;
    // Samples a render may write, summed from each field's largest value.
    uint64_t length;
    char* text; // the scene's JSON, text_len bytes (NUL-terminated for the parser)
    uint64_t text_len;
};

// ---- parallel build ------------------------------------------------------------

namespace {

struct PfShared {
    // Job counter: fetch_add hands each index to exactly one thread.
    std::atomic<uint64_t> next{0};
    std::atomic<int> failed{0};
    uint64_t jobs = 0;
    bool (*fn)(void*, uint64_t) = nullptr;
    void* ctx = nullptr;
};

// Takes job indices from the shared counter until all are done. A failed job
// marks the whole build failed; the rest still drain so that every thread ends.
void ov_pf_worker(PfShared* sh) {
    for (;;) {
        const uint64_t i = sh->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= sh->jobs)
            return;
        // After a failure the remaining indices are still taken but not run, so every thread
        // reaches the end.
        if (sh->failed.load(std::memory_order_relaxed))
            continue;
        if (!sh->fn(sh->ctx, i))
            sh->failed.exchange(1, std::memory_order_relaxed);
    }
}

// One thread when there are fewer than 2 jobs or the arrays are shorter than kParallelMin;
// otherwise min(jobs, online CPUs, cap). Example: 10 jobs, 8 CPUs, cap 4 give 4.
unsigned threads_for(uint64_t jobs, uint64_t count) {
    if (jobs < 2 || count < kParallelMin)
        return 1;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 2)
        return 1;
    uint64_t t = std::min<uint64_t>(jobs, static_cast<uint64_t>(online));
    const int cap = g_max_threads.load(std::memory_order_relaxed);
    if (cap > 0)
        t = std::min<uint64_t>(t, static_cast<uint64_t>(cap));
    return static_cast<unsigned>(std::max<uint64_t>(t, 1));
}

// Runs f(0) .. f(jobs - 1) on the caller and up to threads_for - 1 workers;
// false when any job failed. A worker that cannot be started leaves its share
// to the threads that run.
template <class F>
bool parallel_for(uint64_t jobs, uint64_t count, F& f) {
    PfShared sh;
    sh.jobs = jobs;
    sh.ctx = &f;
    // A captureless lambda converts to the plain function pointer that PfShared holds; ctx carries
    // the real callable.
    sh.fn = [](void* c, uint64_t i) { return (*static_cast<F*>(c))(i); };
    const unsigned n = threads_for(jobs, count);
    std::unique_ptr<std::thread[]> pool;
    if (n > 1)
        pool.reset(new (std::nothrow) std::thread[n - 1]);
    if (pool && !g_fail_starts.load(std::memory_order_relaxed)) {
        for (unsigned k = 0; k + 1 < n; ++k) {
            try {
                // std::thread throws when a thread cannot start; the break leaves the rest
                // default-constructed and not joinable.
                pool[k] = std::thread(ov_pf_worker, &sh);
            } catch (...) {
                break;
            }
        }
    }
    // The caller drains jobs too, so the work completes even when no worker started.
    ov_pf_worker(&sh);
    if (pool)
        for (unsigned k = 0; k + 1 < n; ++k)
            if (pool[k].joinable())
                pool[k].join();
    return sh.failed.load(std::memory_order_relaxed) == 0;
}

// ---- preparing ---------------------------------------------------------------------

void free_plan(wfm_plan* p) {
    // Also frees plans that prepare abandoned part way: segs and arrays come from calloc, so
    // unbuilt entries are zero and free to release.
    if (!p)
        return;
    if (p->segs)
        for (uint64_t k = 0; k < p->n_segs; ++k)
            wfm_source_release(&p->segs[k].noise);
    std::free(p->segs);
    if (p->arrays)
        for (uint64_t i = 0; i < p->n_arrays; ++i)
            std::free(p->arrays[i]);
    std::free(p->arrays);
    std::free(p->gains);
    std::free(p->text);
    std::free(p);
}

struct PlanDeleter {
    void operator()(wfm_plan* p) const { free_plan(p); }
};

struct ComposeDeleter {
    void operator()(wfm_compose* c) const { wfm_compose_destroy(c); }
};

// Frees the scene's segments on every exit from prepare, successful or not.
struct SegsHolder {
    wfm_segment_t* segs = nullptr;
    uint64_t n = 0;
    ~SegsHolder() { wfm_segments_free(segs, n); }
};

bool is_noise(const wfm_source_t& s) { return s.type == wfm_src::noise; }

// The scene checks that the composer does not make.
bool segment_plannable(const wfm_segment_t& g, double fs0) {
    // Besides fixed counts, no per-source ranges and one sample rate, the order must be background
    // signals, then other signals, then at most one noise source: [bg, sig, noise] passes, [sig,
    // bg] and [noise, sig] fail.
    if (g.count == 0 || !g.sources || g.n_sources == 0 || (g.rangemask & WFM_RANGE_COUNT) || g.fs != fs0)
        return false;
    bool signal_seen = false; // a signal source that is not in the background
    uint64_t noises = 0;
    for (uint64_t i = 0; i < g.n_sources; ++i) {
        const wfm_source_t& s = g.sources[i];
        if (s.rangemask)
            return false;
        if (is_noise(s)) {
            if (++noises > 1 || i + 1 != g.n_sources)
                return false;
            continue;
        }
        if (s.background && signal_seen)
            return false;
        if (!s.background)
            signal_seen = true;
    }
    return true;
}

// The largest value a segment field can take: the plain value, or the larger
// bound of a range (reversed ranges draw in (hi, lo]).
uint64_t reach(uint64_t lo, uint64_t hi, bool ranged) { return ranged ? std::max(lo, hi) : lo; }

// The reference source whose SNR set a segment's floor, as written in the
// scene: none when the segment names its own noise source.
uint64_t floor_reference(const wfm_segment_t& orig) {
    // Searches the scene as written: a scene-level noise source means the floor has no reference;
    // otherwise the first source with an SNR is the reference.
    const uint64_t n = orig.sources ? orig.n_sources : 0;
    for (uint64_t i = 0; i < n; ++i)
        if (is_noise(orig.sources[i]))
            return n;
    for (uint64_t i = 0; i < n; ++i)
        if (orig.sources[i].snr < WFM_SNR_NONE)
            return i;
    return n;
}

// Fills one segment's record from the composer's segment g (and the scene's
// own segment orig for the floor's reference); the array range is set later.
bool fill_record(Record& r, const wfm_segment_t& g, const wfm_segment_t& orig) {
    // r comes from calloc, so every field not set here stays 0.
    r.count = g.count;
    r.repeats = std::max<uint64_t>(g.repeats, 1);
    r.range = g.rangemask & (WFM_RANGE_OFF | WFM_RANGE_DELAY);
    r.off = g.off;
    r.off_hi = g.off_hi;
    r.delay = g.delay;
    r.delay_hi = g.delay_hi;
    r.gap_noise_off = g.gap_noise_off;
    r.draw_seed = g.sources[0].seed;
    const wfm_source_t* noise = nullptr;
    if (g.n_sources == 1) {
        const wfm_source_t& s = g.sources[0];
        if (is_noise(s)) {
            // A segment of noise alone plays at the noise source's level, as
            // the composer plays it.
            noise = &s;
            r.fixed_level = 1;
            r.noise_level = s.level;
        } else if (s.snr < WFM_SNR_NONE) {
            noise = &s;
            r.own_noise = 1;
        }
    } else if (is_noise(g.sources[g.n_sources - 1])) {
        noise = &g.sources[g.n_sources - 1];
        r.fixed_level = 1;
        r.noise_level = noise->level;
        const uint64_t ref = floor_reference(orig);
        if (ref < orig.n_sources) {
            const wfm_source_t& s = orig.sources[ref];
            r.has_ref = 1;
            r.ref_level = s.level;
            r.ref_type = s.type;
            r.ref_mode = s.snr_mode;
            r.ref_sps = s.sps;
            r.ref_n_data_code = s.n_data_code;
            // Samples per data symbol for DSSS only: fs 1e6 and a symbol rate of 1e5 give 10.
            r.ref_sps_data = (s.type == wfm_src::dsss && s.symbol_rate > 0.0 && g.fs > 0.0)
                                 ? g.fs / s.symbol_rate
                                 : 0.0;
        }
    }
    if (noise) {
        r.has_noise = 1;
        if (wfm_source_copy(&r.noise, noise) != 0)
            return false;
    }
    return true;
}

// What builds the arrays: one job per array, one per source of a folding
// batch, one per summing chunk.
struct Builder {
    wfm_plan* plan;
    const Cached* cache;
    uint64_t n_cache;

    // A cache entry is used only when its index exists and its sample count matches the segment's;
    // anything else is rebuilt from the scene.
    const Cached* cached(uint64_t index, uint64_t count) const {
        if (!cache || index >= n_cache || cache[index].n != count)
            return nullptr;
        return &cache[index];
    }

    // count samples of one source, without noise, into out.
    bool render_source(const wfm_source_t& s, uint64_t count, ov_cf32* out) const {
        // SNR none and instance 0: the array holds the clean source, and noise is added per
        // render.
        wfm_synth_t* e = wfm_compose_build_synth(&s, count, 0, WFM_SEED_ADVANCE_NONE, 0, plan->fs, s.freq,
                                                 WFM_SNR_NONE, s.f_end);
        if (!e)
            return false;
        wfm_synth_steps(e, out, static_cast<size_t>(count));
        wfm_synth_destroy(e);
        return true;
    }

    bool fold(const wfm_segment_t& g, uint64_t index, const uint64_t* bg, uint64_t n_bg) const {
        const uint64_t count = g.count;
        ov_cf32* dst = plan->arrays[index];
        // Zeroed because the batches accumulate into it.
        std::memset(dst, 0, static_cast<size_t>(count) * sizeof(ov_cf32));
        // At least one source per batch, even when one array exceeds the budget.
        const uint64_t batch = std::max<uint64_t>(1, kFoldBudget / (8 * count));
        // calloc keeps unfilled slots NULL, so the freeing loop below is harmless after a partial
        // allocation.
        Owned<ov_cf32*> bufs(static_cast<ov_cf32**>(std::calloc(static_cast<size_t>(std::min(batch, n_bg)),
                                                              sizeof(ov_cf32*))));
        Owned<float> gains(alloc_array<float>(std::min(batch, n_bg)));
        if (!bufs || !gains)
            return false;
        bool ok = true;
        for (uint64_t b0 = 0; ok && b0 < n_bg; b0 += batch) {
            const uint64_t m = std::min(batch, n_bg - b0);
            for (uint64_t j = 0; j < m; ++j) {
                bufs.get()[j] = alloc_array<ov_cf32>(count);
                gains.get()[j] = db_gain(g.sources[bg[b0 + j]].level);
                ok = ok && bufs.get()[j];
            }
            if (ok) {
                auto render = [&](uint64_t j) { return render_source(g.sources[bg[b0 + j]], count, bufs.get()[j]); };
                // One job per source of the batch, each into its own buffer.
                ok = parallel_for(m, count, render);
            }
            if (ok) {
                // Ceiling division: 70000 samples give 3 chunks of 32768, 32768 and 4464.
                const uint64_t chunks = (count + kChunk - 1) / kChunk;
                // Sources are added in the same order for every sample whatever thread runs the
                // chunk, so the folded array does not depend on the thread count.
                auto sum = [&](uint64_t c) {
                    const uint64_t at = c * kChunk, len = std::min(kChunk, count - at);
                    ov_cf32* o = dst + at;
                    for (uint64_t j = 0; j < m; ++j) {
                        const ov_cf32* in = bufs.get()[j] + at;
                        const float gj = gains.get()[j];
                        for (uint64_t i = 0; i < len; ++i) {
                            o[i].re = o[i].re + in[i].re * gj;
                            o[i].im = o[i].im + in[i].im * gj;
                        }
                    }
                    return true;
                };
                ok = parallel_for(chunks, count, sum);
            }
            // Freed after each batch, so at most one batch of buffers is alive.
            for (uint64_t j = 0; j < m; ++j) {
                std::free(bufs.get()[j]);
                bufs.get()[j] = nullptr;
            }
        }
        return ok;
    }

    // The arrays of one segment: the folded one (when the segment has
    // background sources) first, then one per other signal source.
    bool build(const wfm_segment_t& g, const Record& r) const {
        const uint64_t count = g.count;
        for (uint64_t a = 0; a < r.n_arrays; ++a) {
            // Allocated before anything is rendered so every job has its target.
            plan->arrays[r.first + a] = alloc_array<ov_cf32>(count);
            if (!plan->arrays[r.first + a])
                return false;
        }
        Owned<uint64_t> bg(alloc_array<uint64_t>(g.n_sources));
        Owned<uint64_t> own(alloc_array<uint64_t>(g.n_sources));
        if (!bg || !own)
            return false;
        uint64_t n_bg = 0, n_own = 0;
        for (uint64_t i = 0; i < g.n_sources; ++i) {
            const wfm_source_t& s = g.sources[i];
            if (is_noise(s))
                continue;
            // A source that carries its own noise keeps an array of its own.
            if (s.background && !r.own_noise)
                bg.get()[n_bg++] = i;
            else
                own.get()[n_own++] = i;
        }
        uint64_t index = r.first;
        if (n_bg > 0) {
            // Levels were applied while folding, so the folded array plays at unit gain.
            plan->gains[index] = 1.0f;
            if (const Cached* c = cached(index, count))
                std::memcpy(plan->arrays[index], c->bytes, static_cast<size_t>(count) * sizeof(ov_cf32));
            else if (!fold(g, index, bg.get(), n_bg))
                return false;
            ++index;
        }
        for (uint64_t j = 0; j < n_own; ++j)
            plan->gains[index + j] = db_gain(g.sources[own.get()[j]].level);
        auto job = [&](uint64_t j) {
            const uint64_t at = index + j;
            if (const Cached* c = cached(at, count)) {
                std::memcpy(plan->arrays[at], c->bytes, static_cast<size_t>(count) * sizeof(ov_cf32));
                return true;
            }
            return render_source(g.sources[own.get()[j]], count, plan->arrays[at]);
        };
        return parallel_for(n_own, count, job);
    }
};

wfm_plan* prepare(const char* text, uint64_t len, const Cached* cache, uint64_t n_cache) {
    // Keeps len + 1 representable for the NUL-terminated copy.
    if (!text || len > SIZE_MAX - 1)
        return nullptr;
    std::unique_ptr<wfm_plan, PlanDeleter> plan(static_cast<wfm_plan*>(std::calloc(1, sizeof(wfm_plan))));
    if (!plan)
        return nullptr;
    plan->text = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (!plan->text)
        return nullptr;
    std::memcpy(plan->text, text, static_cast<size_t>(len));
    plan->text[len] = '\0';
    plan->text_len = len;

    SegsHolder orig;
    int32_t repeat = 0, continuous = 0;
    // The length passed includes the terminating NUL; scenes with repeat or continuous set cannot
    // be planned and give NULL.
    if (wfm_scene_read(plan->text, static_cast<size_t>(len) + 1, &orig.segs, &orig.n, &repeat, &continuous,
                       nullptr, nullptr, 0, nullptr) != 0 ||
        repeat || continuous)
        return nullptr;
    std::unique_ptr<wfm_compose, ComposeDeleter> comp(
        wfm_compose_create_checked(orig.segs, orig.n, 0, 0, WFM_NAMES_JSON, nullptr, 0));
    if (!comp)
        return nullptr;
    uint64_t n = 0;
    const wfm_segment_t* segs = wfm_compose_segments(comp.get(), &n, nullptr, nullptr);
    // Records pair the composer's segments with the written ones by index, so the counts must
    // agree.
    if (!segs || n != orig.n)
        return nullptr;

    // segment_plannable requires every segment to share this rate.
    plan->fs = segs[0].fs;
    uint64_t arrays = 0, length = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const wfm_segment_t& g = segs[k];
        if (!segment_plannable(g, plan->fs))
            return nullptr;
        uint64_t bytes, one, all;
        // Checked here so every later array allocation fits size_t.
        if (!ov::checked_mul<uint64_t>(g.count, sizeof(ov_cf32), &bytes) || bytes > SIZE_MAX)
            return nullptr;
        const uint64_t off = reach(g.off, g.off_hi, g.rangemask & WFM_RANGE_OFF);
        const uint64_t delay = reach(g.delay, g.delay_hi, g.rangemask & WFM_RANGE_DELAY);
        // A segment spans (off + count + delay) * repeats: count 1000, off ranged [100, 300],
        // delay 50 and 2 repeats give 2700 samples.
        if (!ov::checked_add(off, g.count, &one) || !ov::checked_add(one, delay, &one) ||
            !ov::checked_mul(one, std::max<uint64_t>(g.repeats, 1), &all) ||
            !ov::checked_add(length, all, &length))
            return nullptr;
        uint64_t signal = 0;
        bool background = false;
        for (uint64_t i = 0; i < g.n_sources; ++i) {
            if (is_noise(g.sources[i]))
                continue;
            background = background || g.sources[i].background;
            signal += g.sources[i].background ? 0 : 1;
        }
        // One array for an own-noise segment; otherwise one per foreground signal plus one folded
        // array when any background source exists. Example: 3 background, 2 foreground and a noise
        // source give 3 arrays.
        const bool own = g.n_sources == 1 && !is_noise(g.sources[0]) && g.sources[0].snr < WFM_SNR_NONE;
        arrays += own ? 1 : signal + (background ? 1 : 0);
    }
    plan->length = length;

    plan->n_segs = n;
    plan->segs = static_cast<Record*>(std::calloc(static_cast<size_t>(n), sizeof(Record)));
    if (!plan->segs)
        return nullptr;
    plan->n_arrays = arrays;
    // A scene of noise-only segments has no arrays at all.
    if (arrays > 0) {
        plan->arrays = static_cast<ov_cf32**>(std::calloc(static_cast<size_t>(arrays), sizeof(ov_cf32*)));
        plan->gains = alloc_array<float>(arrays);
        if (!plan->arrays || !plan->gains)
            return nullptr;
    }
    // Counts as the first pass does, so the first indices end at exactly n_arrays.
    uint64_t first = 0;
    for (uint64_t k = 0; k < n; ++k) {
        Record& r = plan->segs[k];
        if (!fill_record(r, segs[k], orig.segs[k]))
            return nullptr;
        const wfm_segment_t& g = segs[k];
        uint64_t signal = 0;
        bool background = false;
        for (uint64_t i = 0; i < g.n_sources; ++i) {
            if (is_noise(g.sources[i]))
                continue;
            background = background || g.sources[i].background;
            signal += g.sources[i].background ? 0 : 1;
        }
        r.first = first;
        r.n_arrays = r.own_noise ? 1 : signal + (background ? 1 : 0);
        first += r.n_arrays;
    }
    // Segments build in order; each build runs its own jobs in parallel.
    const Builder b{plan.get(), cache, n_cache};
    for (uint64_t k = 0; k < n; ++k)
        if (!b.build(segs[k], plan->segs[k]))
            return nullptr;
    return plan.release();
}

// ---- rendering ----------------------------------------------------------------------

struct Params {
    bool has_snr = false;
    double snr = 0.0;
    bool has_seed = false;
    uint32_t seed = 0;
    const cJSON* gains = nullptr;  // arrays of exactly n_arrays elements, else null
    const cJSON* phases = nullptr;
    const cJSON* enable = nullptr;
};

// Per-array factors of one render: gain g (0 when disabled) and, with a
// phase, the rotation (c, s).
struct Factor {
    float g;
    float c, s;
    bool rot;
    double db; // the gain in dB, for the level checks of a source with its own noise
    bool on;
};

// A value that is not an array sets bad and refuses the render; an array of the wrong length is
// ignored and the plan's values apply.
const cJSON* sized_array(const cJSON* j, uint64_t n, bool* bad) {
    if (!j)
        return nullptr;
    if (!cJSON_IsArray(j)) {
        *bad = true;
        return nullptr;
    }
    return static_cast<uint64_t>(cJSON_GetArraySize(j)) == n ? j : nullptr;
}

// The full-band SNR a source's engine adds its noise at.
double engine_snr(const wfm_source_t& s, double fs, double snr) {
    int32_t mode = 0;
    const double e = wfm_source_create_snr(&s, &mode, fs, snr);
    return wfm_snr_over_fs(mode, s.type, s.sps, s.n_data_code, 0.0, e);
}

struct NoiseEngine {
    wfm_synth_t* e = nullptr;
    ~NoiseEngine() { wfm_synth_destroy(e); }
};

// out[i] += noise * P over n samples, through the scratch buffer.
void add_noise(wfm_synth_t* e, ov_cf32* out, uint64_t n, float P, ov_cf32* scratch) {
    for (uint64_t done = 0; done < n;) {
        const uint64_t m = std::min(kNoise, n - done);
        wfm_synth_noise_steps(e, scratch, static_cast<size_t>(m));
        ov_cf32* o = out + done;
        for (uint64_t i = 0; i < m; ++i) {
            o[i].re = o[i].re + scratch[i].re * P;
            o[i].im = o[i].im + scratch[i].im * P;
        }
        done += m;
    }
}

uint64_t render(const wfm_plan* p, const Params& prm, ov_cf32* out) {
    const uint64_t na = p->n_arrays;
    Owned<Factor> fac(na ? alloc_array<Factor>(na) : nullptr);
    Owned<ov_cf32> scratch(alloc_array<ov_cf32>(kNoise));
    if ((na && !fac) || !scratch)
        return 0;
    const cJSON* gj = prm.gains ? prm.gains->child : nullptr;
    const cJSON* pj = prm.phases ? prm.phases->child : nullptr;
    const cJSON* ej = prm.enable ? prm.enable->child : nullptr;
    for (uint64_t i = 0; i < na; ++i) {
        Factor& f = fac.get()[i];
        // Defaults: the plan's gain, no rotation and enabled; db mirrors the gain for the
        // own-noise level checks.
        f = Factor{p->gains[i], 1.0f, 0.0f, false, 20.0 * std::log10(static_cast<double>(p->gains[i])), true};
        if (prm.gains) {
            const cJSON* j = gj;
            gj = gj->next;
            // A given gain is in dB and replaces the plan's gain entirely.
            if (!cJSON_IsNumber(j) || !std::isfinite(j->valuedouble) || !wfm_db_power_finite(j->valuedouble))
                return 0;
            f.db = j->valuedouble;
            f.g = db_gain(f.db);
        }
        if (prm.phases) {
            const cJSON* j = pj;
            pj = pj->next;
            if (!cJSON_IsNumber(j) || !std::isfinite(j->valuedouble))
                return 0;
            // A zero phase leaves rot false and the mix skips the rotation.
            if (j->valuedouble != 0.0) {
                f.rot = true;
                f.c = static_cast<float>(std::cos(j->valuedouble));
                f.s = static_cast<float>(std::sin(j->valuedouble));
            }
        }
        if (prm.enable) {
            const cJSON* j = ej;
            ej = ej->next;
            // Only true or a nonzero number enables; false, null and other values disable.
            f.on = cJSON_IsTrue(j) || (cJSON_IsNumber(j) && j->valuedouble != 0.0);
            if (!f.on)
                f.g = 0.0f;
        }
    }

    // Noise gain of each segment, checked before anything is written.
    Owned<float> noise_gain(alloc_array<float>(p->n_segs));
    if (!noise_gain)
        return 0;
    for (uint64_t k = 0; k < p->n_segs; ++k) {
        const Record& r = p->segs[k];
        float P = 1.0f;
        // P is the array's gain, so disabling an own-noise array silences its noise as well.
        if (r.own_noise) {
            const Factor& f = fac.get()[r.first];
            P = f.g;
            const double snr = prm.has_snr ? prm.snr : r.noise.snr;
            if (snr < WFM_SNR_NONE) {
                const double e = engine_snr(r.noise, p->fs, snr);
                if (!wfm_db_power_finite(-e) || (f.on && !wfm_db_power_finite(f.db - e)))
                    return 0;
            }
        } else if (r.has_noise) {
            double db = r.noise_level;
            if (prm.has_snr && r.has_ref)
                db = r.ref_level - wfm_snr_over_fs(r.ref_mode, r.ref_type, r.ref_sps, r.ref_n_data_code,
                                                   r.ref_sps_data, prm.snr);
            if (!wfm_db_power_finite(db))
                return 0;
            // Noise with neither a fixed level nor a recomputed floor plays at unit gain.
            P = r.fixed_level || (prm.has_snr && r.has_ref) ? db_gain(db) : 1.0f;
        }
        noise_gain.get()[k] = P;
    }

    const uint64_t len = p->length;
    // out must hold wfm_plan_len samples; gaps left unwritten read as zero.
    std::memset(out, 0, static_cast<size_t>(len) * sizeof(ov_cf32));
    uint64_t pos = 0;
    for (uint64_t k = 0; k < p->n_segs; ++k) {
        const Record& r = p->segs[k];
        const float P = noise_gain.get()[k];
        // A seed in the parameters replaces every segment's draw seed.
        const uint32_t ds = prm.has_seed ? prm.seed : r.draw_seed;
        for (uint64_t inst = 0; inst < r.repeats; ++inst) {
            // Draws depend on the seed, instance and segment index, so a given seed reproduces the
            // same layout.
            const uint64_t delay = (r.range & WFM_RANGE_DELAY)
                                       ? wfm_draw_samples(ds, 0, inst, k, WFM_RANGE_DELAY, r.delay, r.delay_hi)
                                       : r.delay;
            const uint64_t off = (r.range & WFM_RANGE_OFF)
                                     ? wfm_draw_samples(ds, 0, inst, k, WFM_RANGE_OFF, r.off, r.off_hi)
                                     : r.off;
            NoiseEngine ne;
            if (r.has_noise) {
                wfm_source_t src = r.noise; // a view: the engine copies what it keeps
                if (prm.has_seed)
                    src.seed = prm.seed;
                // A new SNR changes only own-noise engines; shared noise follows the SNR through
                // P.
                const double snr = (r.own_noise && prm.has_snr) ? prm.snr : src.snr;
                // The instance number gives each repeat its own noise.
                ne.e = wfm_compose_build_synth(&src, r.count, 0, WFM_SEED_ADVANCE_NONE, inst, p->fs, src.freq,
                                               snr, src.f_end);
                if (!ne.e)
                    return 0;
            }
            // Never past the plan length (it holds the largest draws).
            auto room = [&](uint64_t want) { return std::min(want, len - pos); };
            const bool gap_noise = ne.e && !r.gap_noise_off;

            // Each instance lays out delay, then count, then off samples.
            uint64_t m = room(delay);
            if (gap_noise)
                add_noise(ne.e, out + pos, m, P, scratch.get());
            pos += m;

            m = room(r.count);
            ov_cf32* o = out + pos;
            // Rotation applies to the signal before its noise is added, then P scales the sum.
            if (r.own_noise) {
                const Factor& f = fac.get()[r.first];
                const ov_cf32* a = p->arrays[r.first];
                for (uint64_t done = 0; done < m;) {
                    const uint64_t b = std::min(kNoise, m - done);
                    wfm_synth_noise_steps(ne.e, scratch.get(), static_cast<size_t>(b));
                    const ov_cf32* nz = scratch.get();
                    for (uint64_t i = 0; i < b; ++i) {
                        ov_cf32 v = a[done + i];
                        if (f.rot)
                            v = ov_cf32{v.re * f.c - v.im * f.s, v.re * f.s + v.im * f.c};
                        o[done + i].re = (v.re + nz[i].re) * P;
                        o[done + i].im = (v.im + nz[i].im) * P;
                    }
                    done += b;
                }
            } else {
                // Disabled arrays are skipped; the others are scaled, rotated and added, then the
                // segment's noise goes on top.
                for (uint64_t j = 0; j < r.n_arrays; ++j) {
                    const Factor& f = fac.get()[r.first + j];
                    if (!f.on)
                        continue;
                    const ov_cf32* a = p->arrays[r.first + j];
                    if (f.rot) {
                        const float gr = f.g * f.c, gi = f.g * f.s;
                        for (uint64_t i = 0; i < m; ++i) {
                            const float re = a[i].re * gr - a[i].im * gi;
                            const float im = a[i].re * gi + a[i].im * gr;
                            o[i].re = o[i].re + re;
                            o[i].im = o[i].im + im;
                        }
                    } else {
                        const float g = f.g;
                        for (uint64_t i = 0; i < m; ++i) {
                            o[i].re = o[i].re + a[i].re * g;
                            o[i].im = o[i].im + a[i].im * g;
                        }
                    }
                }
                if (ne.e)
                    add_noise(ne.e, o, m, P, scratch.get());
            }
            pos += m;

            m = room(off);
            if (gap_noise)
                add_noise(ne.e, out + pos, m, P, scratch.get());
            pos += m;
        }
    }
    // May fall short of the plan length when the draws are below their largest values.
    return pos;
}

} // namespace

// ---- C interface --------------------------------------------------------------------

void wfm_plan_test_threads(int max_threads, bool fail_starts) {
    // Affects every later parallel_for in the process.
    g_max_threads.store(max_threads, std::memory_order_relaxed);
    g_fail_starts.store(fail_starts, std::memory_order_relaxed);
}

extern "C" {

wfm_plan* wfm_plan_prepare(const char* json) {
    if (!json)
        return nullptr;
    try {
        // Any exception from building, a thread start included, becomes NULL.
        return prepare(json, std::strlen(json), nullptr, 0);
    } catch (...) {
        return nullptr;
    }
}

uint64_t wfm_plan_render(const wfm_plan* p, const char* params, ov_cf32* out) {
    if (!p || !out)
        return 0;
    Params prm;
    // No parameters: the plan's gains, phases, seeds and SNRs.
    if (!params)
        return render(p, prm, out);
    std::unique_ptr<cJSON, void (*)(cJSON*)> doc(cJSON_Parse(params), cJSON_Delete);
    // Text that does not parse, or parses to something other than an object, renders nothing.
    if (!doc || !cJSON_IsObject(doc.get()))
        return 0;
    const cJSON* o = doc.get();
    if (const cJSON* j = cJSON_GetObjectItemCaseSensitive(o, "snr")) {
        if (!cJSON_IsNumber(j) || !std::isfinite(j->valuedouble))
            return 0;
        prm.has_snr = true;
        prm.snr = j->valuedouble;
    }
    if (const cJSON* j = cJSON_GetObjectItemCaseSensitive(o, "seed")) {
        // As the scene reads its seeds: truncated, and inside 0 .. 2^32 - 1.
        const double t = cJSON_IsNumber(j) ? std::trunc(j->valuedouble) : -1.0;
        if (!cJSON_IsNumber(j) || !std::isfinite(j->valuedouble) || t < 0.0 || t >= 4294967296.0)
            return 0;
        prm.has_seed = true;
        prm.seed = static_cast<uint32_t>(t);
    }
    bool bad = false;
    // Each of the three arrays is checked alone; a non-array in any refuses the render.
    prm.gains = sized_array(cJSON_GetObjectItemCaseSensitive(o, "gains"), p->n_arrays, &bad);
    prm.phases = sized_array(cJSON_GetObjectItemCaseSensitive(o, "phases"), p->n_arrays, &bad);
    prm.enable = sized_array(cJSON_GetObjectItemCaseSensitive(o, "enable"), p->n_arrays, &bad);
    if (bad)
        return 0;
    return render(p, prm, out);
}

// Shortcut for a render with both a seed and an SNR set.
uint64_t wfm_plan_at(const wfm_plan* p, uint32_t seed, ov_cf32* out, double snr_db) {
    if (!p || !out || !std::isfinite(snr_db))
        return 0;
    Params prm;
    prm.has_seed = true;
    prm.seed = seed;
    prm.has_snr = true;
    prm.snr = snr_db;
    return render(p, prm, out);
}

uint64_t wfm_plan_len(const wfm_plan* p) { return p ? p->length : 0; }

uint64_t wfm_plan_n_sources(const wfm_plan* p) { return p ? p->n_arrays : 0; }

// The seed of the first segment that has noise; 0 when no segment does.
uint32_t wfm_plan_anchor_seed(const wfm_plan* p) {
    if (!p)
        return 0;
    for (uint64_t k = 0; k < p->n_segs; ++k)
        if (p->segs[k].has_noise)
            return p->segs[k].noise.seed;
    return 0;
}

uint64_t wfm_plan_save_bytes(const wfm_plan* p) {
    if (!p)
        return 0;
    // Every array holds its segment's count; the sizes were checked when the
    // arrays were allocated, so only the sum can overflow (it saturates).
    uint64_t total = 32 + p->text_len;
    for (uint64_t k = 0; k < p->n_segs; ++k) {
        const Record& r = p->segs[k];
        uint64_t one = 0, all = 0;
        if (!ov::checked_mul<uint64_t>(r.count, 8, &one) || !ov::checked_add<uint64_t>(one, 8, &one) ||
            !ov::checked_mul(one, r.n_arrays, &all) || !ov::checked_add(total, all, &total))
            return UINT64_MAX;
    }
    return total;
}

// buf must hold wfm_plan_save_bytes(p) bytes; the lambda writes without bounds.
uint64_t wfm_plan_save(const wfm_plan* p, void* buf) {
    if (!p || !buf)
        return 0;
    auto* o = static_cast<uint8_t*>(buf);
    auto put = [&o](const void* src, uint64_t n) {
        std::memcpy(o, src, static_cast<size_t>(n));
        o += n;
    };
    const uint16_t version = WFM_PLAN_VERSION;
    const uint8_t one = 1, zero = 0;
    const uint64_t tag = WFM_PLAN_KIND_TAG;
    // Offsets: magic at 0, version at 4, bytes 6 and 7, kind tag at 8, text length at 16 and text
    // at 24.
    put(WFM_PLAN_MAGIC, 4);
    put(&version, 2);
    put(&one, 1);
    put(&zero, 1);
    put(&tag, 8);
    put(&p->text_len, 8);
    put(p->text, p->text_len);
    // The array count sits right after the text, before the first entry at 32 + text length.
    put(&p->n_arrays, 8);
    for (uint64_t k = 0; k < p->n_segs; ++k) {
        const Record& r = p->segs[k];
        for (uint64_t a = 0; a < r.n_arrays; ++a) {
            put(&r.count, 8);
            // Entries follow in segment order, the index order that cached looks up in prepare.
            put(p->arrays[r.first + a], r.count * sizeof(ov_cf32));
        }
    }
    return static_cast<uint64_t>(o - static_cast<uint8_t*>(buf));
}

int wfm_plan_dump(const wfm_plan* p, const char* path) {
    if (!p || !path)
        return -1;
    const uint64_t size = wfm_plan_save_bytes(p);
    if (size == UINT64_MAX || size > SIZE_MAX)
        return -1;
    Owned<uint8_t> buf(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
    if (!buf)
        return -1;
    wfm_plan_save(p, buf.get());
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return -1;
    // Both the write and the close must succeed, since a close can report data that failed to
    // reach the file.
    const bool wrote = std::fwrite(buf.get(), 1, static_cast<size_t>(size), f) == size;
    const bool closed = std::fclose(f) == 0;
    return wrote && closed ? 0 : -1;
}

wfm_plan* wfm_plan_restore(const void* image, uint64_t size) {
    if (!image || size < kHeader)
        return nullptr;
    const auto* b = static_cast<const uint8_t*>(image);
    uint16_t version;
    std::memcpy(&version, b + 4, 2);
    // Byte 6 must be 1, the value wfm_plan_save writes there.
    if (std::memcmp(b, WFM_PLAN_MAGIC, 4) != 0 || version != WFM_PLAN_VERSION || b[6] != 1)
        return nullptr;
    // Lengths from the image are checked by subtraction: a sum could wrap.
    if (size < 32)
        return nullptr;
    const uint64_t L = rd_u64(b + 16);
    // Leaves room for the 8-byte array count after the text.
    if (L > size - 32)
        return nullptr;
    // The text carries no NUL in the image; prepare copies L bytes and terminates them.
    const char* json = reinterpret_cast<const char*>(b + kHeader);

    // The array table is a cache only when all of it lies inside the image.
    const uint64_t A = rd_u64(b + kHeader + L);
    // A wrong kind tag or an array count outside 1..kMaxArrays makes the table unusable.
    bool usable = rd_u64(b + 8) == WFM_PLAN_KIND_TAG && A >= 1 && A <= kMaxArrays;
    uint64_t at = 32 + L;
    for (uint64_t i = 0; usable && i < A; ++i) {
        if (size - at < 8) {
            usable = false;
            break;
        }
        const uint64_t n = rd_u64(b + at);
        // Dividing the remaining bytes avoids overflowing 8 * n.
        if (n > (size - at - 8) / 8) {
            usable = false;
            break;
        }
        at += 8 + 8 * n;
    }
    try {
        // An unusable table still gives a plan: every array is rebuilt from the text.
        if (!usable)
            return prepare(json, L, nullptr, 0);
        // Each entry took at least 8 bytes of the image, so A is small here.
        Owned<Cached> cache(alloc_array<Cached>(A));
        if (!cache)
            return nullptr;
        at = 32 + L;
        for (uint64_t i = 0; i < A; ++i) {
            const uint64_t n = rd_u64(b + at);
            cache.get()[i] = Cached{b + at + 8, n};
            at += 8 + 8 * n;
        }
        // Entries whose counts do not match their segments are rebuilt rather than copied.
        return prepare(json, L, cache.get(), A);
    } catch (...) {
        return nullptr;
    }
}

wfm_plan* wfm_plan_load(const char* path) {
    if (!path)
        return nullptr;
    uint64_t size = 0;
    // The image is released when this returns, so the plan keeps nothing that points into it.
    Owned<char> text(slurp_file(path, &size));
    if (!text)
        return nullptr;
    return wfm_plan_restore(text.get(), size);
}

// Frees the plan, its records' noise sources, arrays and text.
void wfm_plan_destroy(wfm_plan* p) { free_plan(p); }

} // extern "C"
