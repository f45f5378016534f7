// Helpers shared by the native tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "lo/lo_core.h"
#include "ov/ov_api.h"

namespace ovtest {

using cvec = std::vector<ov_cf32>;
using bytes = std::vector<uint8_t>;

// Identical to the bit (signed zeros and NaN payloads included).
inline bool same_bits(const cvec& a, const cvec& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_cf32)) == 0;
}

// Complex Gaussian samples, reproducible from the seed.
inline cvec random_cf32(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    cvec v(n);
    for (auto& s : v)
        s = {d(g), d(g)};
    return v;
}

// `blob` followed by the bytes of the object itself: what a blob carries and what it does not
// (settings, bindings, pointers), for checks that a refused blob wrote nothing.
template <class T>
std::vector<uint8_t> blob_and_image(std::vector<uint8_t> blob, const T* obj) {
    const auto* p = reinterpret_cast<const uint8_t*>(obj);
    blob.insert(blob.end(), p, p + sizeof *obj);
    return blob;
}

// Byte-mutated state blobs per object; fewer under the sanitizers, where each costs far more.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kBlobMutations = 600;
#else
constexpr int kBlobMutations = 3000;
#endif

// Feeds `count` copies of `good` (a blob `set` takes), each with one to four bytes overwritten at
// random, to `set`. A refused copy must leave `snap()` (the object's bytes: its state blob, or
// more) exactly as it was just before; an accepted one is handed to `use` (run the object on it:
// whatever a blob passes must be safe to run), then `good` is restored.
template <class Snap, class Set, class Use>
void check_mutated_blobs(const std::vector<uint8_t>& good, Snap snap, Set set, Use use, uint32_t seed,
                         int count = kBlobMutations) {
    std::mt19937 g(seed);
    ASSERT_EQ(set(good.data()), 0);
    int accepted = 0;
    for (int t = 0; t < count; ++t) {
        std::vector<uint8_t> b = good;
        const int n = 1 + static_cast<int>(g() % 4);
        for (int k = 0; k < n; ++k)
            b[g() % b.size()] = static_cast<uint8_t>(g());
        const std::vector<uint8_t> before = snap();
        if (set(b.data()) != 0) {
            ASSERT_EQ(snap(), before) << "mutation " << t << " was refused after a partial write";
        } else {
            ++accepted;
            use();
            ASSERT_EQ(set(good.data()), 0) << t;
        }
    }
    // Both paths ran: most mutations land in plain numbers a blob may carry, some in what it must not.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, count);
}

// An owning pointer to a core object with its C destroy function.
template <class T>
using owned = std::unique_ptr<T, void (*)(T*)>;
template <class T>
owned<T> own(T* p, void (*destroy)(T*)) {
    return owned<T>(p, destroy);
}

// Appends the bytes of n values to a byte record (outputs, readings, blobs) for exact comparison.
template <class T>
void put_bytes(std::vector<uint8_t>& rec, const T* p, size_t n = 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    rec.insert(rec.end(), b, b + n * sizeof(T));
}

// A core object's state blob, read through its _state_bytes/_get_state pair.
template <class T, class Size, class Get>
std::vector<uint8_t> state_of(const T* obj, Size size, Get get) {
    std::vector<uint8_t> b(static_cast<size_t>(size(obj)));
    get(obj, b.data());
    return b;
}

// What one block call `fn(obj, x, n, out, cap)` (returning how many outputs it wrote) gives for
// the whole of x, with room for `cap` outputs.
template <class Out, class T, class In, class Fn>
std::vector<Out> outputs_of(T* obj, Fn fn, const std::vector<In>& x, size_t cap) {
    std::vector<Out> out(cap);
    out.resize(fn(obj, x.data(), x.size(), out.data(), out.size()));
    return out;
}

// The outputs of the same block call over x fed in blocks of next_len() inputs (the last one cut
// short; zero is a block too), each given room for room(n) outputs: for checks that any split
// gives what one call gives.
template <class T, class In, class Fn, class Len, class Room>
cvec outputs_in_blocks(T* obj, Fn fn, const std::vector<In>& x, Len next_len, Room room) {
    cvec out;
    for (size_t i = 0; i < x.size();) {
        const size_t n = std::min(static_cast<size_t>(next_len()), x.size() - i);
        cvec o(room(n));
        o.resize(fn(obj, x.data() + i, n, o.data(), o.size()));
        out.insert(out.end(), o.begin(), o.end());
        i += n;
    }
    return out;
}

// Reset must bring an object back to what creation made, configuration kept. `make()` returns
// a fresh owned object, `warm(obj)` drives it through the state changes a run makes, `reset`
// resets it, and `trace(obj)` runs it on fixed input and returns the bytes it gave (outputs,
// readings, its blob). A warmed and reset object must trace like a fresh one; a warmed one
// that was not reset must not, or the warm-up reached nothing a faulty reset could leave.
template <class Make, class Warm, class Reset, class Trace>
void check_reset_like_fresh(Make make, Warm warm, Reset reset, Trace trace) {
    auto fresh = make(), used = make(), control = make();
    ASSERT_TRUE(fresh && used && control);
    warm(used.get());
    warm(control.get());
    reset(used.get());
    const std::vector<uint8_t> want = trace(fresh.get());
    EXPECT_TRUE(trace(used.get()) == want) << "a reset object runs unlike a fresh one";
    EXPECT_FALSE(trace(control.get()) == want) << "the warm-up left nothing for reset to clear";
}

// A blob saved at any cut and restored into a fresh object continues the run exactly.
// `run(obj, from, to)` feeds inputs [from, to) and returns the bytes they gave (outputs and
// readings, taken per output or at fixed input positions so that a cut adds none). The restored
// object saves the blob it was given, and the two halves together, and the final blob, equal
// the uncut run's. Cut a few inputs before and after every state change the run goes through
// (acquisition, lock, drop), where counters and flags are mid-way.
template <class Make, class Run, class Save, class Load>
void check_restore_at_cuts(Make make, Run run, Save save, Load load, size_t n, const std::vector<size_t>& cuts) {
    auto whole = make();
    ASSERT_TRUE(whole);
    const std::vector<uint8_t> want = run(whole.get(), 0, n);
    const std::vector<uint8_t> want_blob = save(whole.get());
    for (size_t cut : cuts) {
        SCOPED_TRACE(::testing::Message() << "cut before input " << cut);
        ASSERT_LE(cut, n);
        auto first = make(), second = make();
        std::vector<uint8_t> rec = run(first.get(), 0, cut);
        const std::vector<uint8_t> blob = save(first.get());
        ASSERT_EQ(load(second.get(), blob.data()), 0);
        EXPECT_TRUE(save(second.get()) == blob) << "the restored object saves another blob";
        const std::vector<uint8_t> rest = run(second.get(), cut, n);
        rec.insert(rec.end(), rest.begin(), rest.end());
        EXPECT_TRUE(rec == want) << "the restored run differs from the uncut one";
        EXPECT_TRUE(save(second.get()) == want_blob) << "the final blobs differ";
    }
}

// Appends n samples of complex Gaussian noise, sigma per component, drawn from mt19937(seed):
// what a loop sees when its signal goes away.
inline void append_noise(cvec& x, size_t n, float sigma, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, sigma);
    for (size_t i = 0; i < n; ++i)
        x.push_back({nd(g), nd(g)});
}

// Adds complex Gaussian noise, sigma per component, drawn from g (the real part first) and leaving
// g where the draws end.
inline void add_noise(cvec& x, float sigma, std::mt19937& g) {
    std::normal_distribution<float> nd(0.0f, sigma);
    for (auto& v : x)
        v = {v.re + nd(g), v.im + nd(g)};
}

// The M-PSK constellation's turn: pi/4 for m = 4 (the QPSK points on the diagonals), else none.
inline double psk_rotation(int m) { return m == 4 ? M_PI / 4 : 0.0; }

// The angle of M-PSK symbol k: 2 pi k / m, turned by psk_rotation(m).
inline double psk_angle(int k, int m) { return 2 * M_PI * k / m + psk_rotation(m); }

// n symbol indices 0..m-1, one draw of mt19937(seed) each.
template <class T = int>
std::vector<T> random_symbols(size_t n, int m, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<T> s(n);
    for (auto& v : s)
        v = static_cast<T>(g() % static_cast<unsigned>(m));
    return s;
}

// n signs, one draw of mt19937(seed) each: +1 for an odd draw, -1 for an even one.
template <class T = int>
std::vector<T> random_signs(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<T> s(n);
    for (auto& v : s)
        v = (g() & 1) ? T(1) : T(-1);
    return s;
}

// The raised-cosine pulse t symbol periods from its centre, roll-off beta (the limits at 0 and at
// +-1/(2 beta) taken apart).
inline double raised_cosine(double t, double beta) {
    if (std::fabs(t) < 1e-9)
        return 1.0;
    if (std::fabs(std::fabs(t) - 1.0 / (2.0 * beta)) < 1e-9)
        return beta / 2.0 * std::sin(M_PI / (2.0 * beta));
    return std::sin(M_PI * t) / (M_PI * t) * std::cos(M_PI * beta * t) / (1.0 - 4.0 * beta * beta * t * t);
}

// Where a run's lock decision changes, counted in steps from 1: the first lock, the first miss
// counted while locked (a drop under way), and the first drop after the lock. `see` takes the
// readings after each step.
struct LockChanges {
    size_t lock = 0, missing = 0, drop = 0;
    void see(size_t at, bool locked, uint32_t miss_count) {
        if (locked && !lock)
            lock = at;
        if (locked && miss_count > 0 && !missing)
            missing = at;
        if (lock && !locked && !drop)
            drop = at;
    }
    bool all() const { return lock && missing && drop; }
    // The first counted miss, and `back` steps before the lock and before the drop for each back.
    std::vector<size_t> cuts(std::initializer_list<size_t> backs) const {
        std::vector<size_t> c = {missing};
        for (size_t at : {lock, drop})
            for (size_t b : backs)
                c.push_back(at - b);
        return c;
    }
};

// The integrate-and-dump front end of the carrier loops written out plainly, for models of their
// dumps: the oscillator's sample read from the table at the current phase, then the phase
// step; the de-rotated sample summed in single precision; a prompt every `tsamps` samples.
struct IanddModel {
    uint32_t phase = 0, inc = 0;
    float acc_re = 0.0f, acc_im = 0.0f;
    uint64_t count = 0, tsamps = 1;

    bool push(ov_cf32 x, ov_cf32* prompt) {
        const uint32_t k = phase >> 16;
        const float sn = lo_sin_lut[k], cs = lo_sin_lut[(k + 0x4000u) & 0xFFFFu];
        phase += inc;
        const float zr = x.re * cs + x.im * sn, zi = x.im * cs - x.re * sn;
        acc_re += zr;
        acc_im += zi;
        if (++count < tsamps)
            return false;
        *prompt = {acc_re, acc_im};
        acc_re = acc_im = 0.0f;
        count = 0;
        return true;
    }
    // The loop update's oscillator moves: the frequency (phase kept), then a phase step of
    // `cycles` taken modulo one cycle.
    void steer(double freq, double cycles) {
        inc = lo_freq_to_inc(freq);
        phase += lo_freq_to_inc(cycles);
    }
};

} // namespace ovtest
