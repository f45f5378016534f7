// Sample clock: absolute-deadline pacing, lateness statistics and real-time
// stamps of sample indices.
#include "timing/timing_core.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

uint64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Nanoseconds from sample 0 to sample k, rounded half up. The quotient is
// taken in extended precision so that long runs stay exact to the
// nanosecond; a rate that is not positive (NaN included) converts nothing.
uint64_t sample_ns(double fs, uint64_t k) {
    if (!(fs > 0))
        return 0;
    const long double x = static_cast<long double>(k) / static_cast<long double>(fs) * 1e9L + 0.5L;
    // A tiny rate can push the time past 64 bits (or to infinity): saturate
    // rather than hand an out-of-range value to the integer conversion.
    if (!(x < 18446744073709551616.0L))
        return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

} // namespace

uint64_t ov_mono_ns(void) { return read_clock(CLOCK_MONOTONIC); }
uint64_t ov_real_ns(void) { return read_clock(CLOCK_REALTIME); }

void ov_sample_clock_init(ov_sample_clock* clock, int resync, double fs) {
    if (!clock)
        return;
    clock->resync = static_cast<uint32_t>(resync);
    clock->fs = fs;
    clock->n = 0;
    clock->late = 0;
    clock->max_late_ns = 0;
    clock->tracked = 0;
    clock->t0_mono_ns = ov_mono_ns();
    clock->t0_real_ns = ov_real_ns();
}

ov_sample_clock* ov_sample_clock_create(int resync, double fs) {
    auto* clock = static_cast<ov_sample_clock*>(std::calloc(1, sizeof(ov_sample_clock)));
    if (clock)
        ov_sample_clock_init(clock, resync, fs);
    return clock;
}

void ov_sample_clock_destroy(ov_sample_clock* clock) { std::free(clock); }

void ov_sample_clock_reset(ov_sample_clock* clock) {
    if (clock)
        ov_sample_clock_init(clock, static_cast<int>(clock->resync), clock->fs);
}

double ov_sample_clock_pace(ov_sample_clock* clock, uint64_t samples) {
    if (!clock)
        return 0.0;
    clock->n += samples;
    const uint64_t deadline = clock->t0_mono_ns + sample_ns(clock->fs, clock->n);
    const uint64_t now = ov_mono_ns();
    const double ahead = (static_cast<double>(deadline) - static_cast<double>(now)) * 1e-9;
    if (now < deadline) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
        ts.tv_nsec = static_cast<long>(deadline % 1000000000ull);
        // clock_nanosleep returns the error number instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    } else {
        const uint64_t lateness = now - deadline;
        clock->late += 1;
        if (lateness > clock->max_late_ns)
            clock->max_late_ns = lateness;
        if (clock->resync)
            clock->t0_mono_ns += lateness;
    }
    return ahead;
}

uint64_t ov_sample_clock_stamp_at(const ov_sample_clock* clock, uint64_t index) {
    if (!clock)
        return 0;
    return clock->t0_real_ns + sample_ns(clock->fs, index);
}

uint64_t ov_sample_clock_stamp(const ov_sample_clock* clock) {
    return clock ? ov_sample_clock_stamp_at(clock, clock->n) : 0;
}

int ov_sample_clock_track(ov_sample_clock* clock, uint64_t t_ns, uint64_t index, uint64_t tol_ns) {
    if (!clock || index < clock->n)
        return 0;
    const uint64_t offset = sample_ns(clock->fs, index);
    if (!clock->tracked) {
        clock->t0_real_ns = t_ns - offset;
        clock->n = index;
        clock->tracked = 1;
        return 1;
    }
    clock->n = index;
    const uint64_t predicted = clock->t0_real_ns + offset;
    const uint64_t error = t_ns > predicted ? t_ns - predicted : predicted - t_ns;
    if (error <= tol_ns)
        return 0;
    clock->t0_real_ns = t_ns - offset;
    return 1;
}

void ov_sample_clock_resync(ov_sample_clock* clock) {
    if (!clock)
        return;
    const uint64_t deadline = clock->t0_mono_ns + sample_ns(clock->fs, clock->n);
    const uint64_t now = ov_mono_ns();
    if (now > deadline)
        clock->t0_mono_ns += now - deadline;
}

void ov_sample_clock_stats(const ov_sample_clock* clock, ov_sample_clock* out) {
    if (clock && out)
        *out = *clock;
}
