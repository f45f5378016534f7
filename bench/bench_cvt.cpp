// Sample converters beside VOLK's converters doing the same work (VOLK picks
// its fastest kernel for this machine at run time), and the fixed-point
// kernels beside memcpy. At 16 Mi samples the work is DRAM-bound, so every
// converter and kernel figure is also given as a fraction of memcpy's
// bandwidth over the same bytes (read plus written) in the same run.
#include <volk/volk.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "arith/acc_fixed.h"
#include "arith/arith_kernels.h"
#include "bench_util.h"
#include "cvt/cvt_core.h"

namespace {

// Owns a buffer from volk_malloc at VOLK's alignment, with 64 bytes beyond n elements, and returns
// it through volk_free when the object goes out of scope.
template <class T>
struct VolkBuf {
    explicit VolkBuf(size_t n) : p(static_cast<T*>(volk_malloc(n * sizeof(T) + 64, volk_get_alignment()))), n(n) {}
    ~VolkBuf() { volk_free(p); }
    T* p;
    size_t n;
};

// Bytes per second memcpy moves (read plus written) for a copy of `bytes`.
double memcpy_bw(size_t bytes) {
    // Both buffers are written once before timing starts, so the timed copies run over memory that
    // has already been filled.
    VolkBuf<uint8_t> a(bytes), b(bytes);
    std::memset(a.p, 1, bytes);
    std::memset(b.p, 2, bytes);
    // Each copy counts 2 * bytes because every byte is read once and written once.
    return bench::rate([&] { std::memcpy(b.p, a.p, bytes); bench::keep(b.p[0]); }, 2.0 * double(bytes));
}

// Turns an item rate into bytes per second and into a share of memcpy's rate; for example, 1e9
// samples/s at 6 B is 6 GB/s, which against a copy_bw of 12e9 prints 50 %.
void fraction(const char* what, double items_per_s, double bytes_per_item, double copy_bw) {
    std::printf("  %-42s %5.1f GB/s = %3.0f %% of memcpy (%.1f GB/s over the same bytes)\n", what,
                items_per_s * bytes_per_item / 1e9, 100.0 * items_per_s * bytes_per_item / copy_bw, copy_bw / 1e9);
    std::fflush(stdout);
}

void converters(size_t n) {
    std::mt19937 g(1);
    VolkBuf<float> f(n), fo(n);
    VolkBuf<int16_t> s(n), so(n);
    VolkBuf<int8_t> b(n);
    VolkBuf<int32_t> w(n);
    std::uniform_real_distribution<float> u(-1.1f, 1.1f);
    for (size_t i = 0; i < n; ++i) {
        f.p[i] = u(g);
        s.p[i] = int16_t(g());
        b.p[i] = int8_t(g());
        w.p[i] = int32_t(g());
    }
    // Copying n * 6 / 2 bytes moves n * 6 bytes, read plus written, the same as n samples at 4 B
    // in and 2 B out; copy5 and copy8 match the 1 + 4 and 4 + 4 byte converters. At n = 4096,
    // copy6 copies 12288 bytes.
    const double copy6 = memcpy_bw(n * 6 / 2), copy5 = memcpy_bw(n * 5 / 2), copy8 = memcpy_bw(n * 8 / 2);
    char what[96];

    // Both sides get the scale 32768, so they do the same scaling work.
    cvt_quantiser_t* q = f32_to_i16_create(32768.0f);
    std::snprintf(what, sizeof what, "f32_to_i16_steps, %zu samples", n);
    // .ours is our rate in samples per second, which fraction turns into bandwidth.
    double ours = bench::compare(
               what, "S", [&] { f32_to_i16_steps(q, f.p, so.p, n); bench::keep(so.p[0]); },
               "volk_32f_s32f_convert_16i", [&] { volk_32f_s32f_convert_16i(so.p, f.p, 32768.0f, unsigned(n)); bench::keep(so.p[0]); },
               double(n)).ours;
    fraction("f32_to_i16 (4 B in, 2 B out)", ours, 6, copy6);
    f32_to_i16_destroy(q);

    struct Deq {
        const char* name;
        const char* peer;
        double bytes;
        double copy;
    };
    cvt_dequantiser_t* d16 = i16_to_f32_create(32768.0f);
    std::snprintf(what, sizeof what, "i16_to_f32_steps, %zu samples", n);
    ours = bench::compare(
               what, "S", [&] { i16_to_f32_steps(d16, s.p, fo.p, n); bench::keep(fo.p[0]); },
               "volk_16i_s32f_convert_32f", [&] { volk_16i_s32f_convert_32f(fo.p, s.p, 32768.0f, unsigned(n)); bench::keep(fo.p[0]); },
               double(n)).ours;
    fraction("i16_to_f32 (2 B in, 4 B out)", ours, 6, copy6);
    i16_to_f32_destroy(d16);

    cvt_dequantiser_t* d8 = i8_to_f32_create(128.0f);
    std::snprintf(what, sizeof what, "i8_to_f32_steps, %zu samples", n);
    ours = bench::compare(
               what, "S", [&] { i8_to_f32_steps(d8, b.p, fo.p, n); bench::keep(fo.p[0]); },
               "volk_8i_s32f_convert_32f", [&] { volk_8i_s32f_convert_32f(fo.p, b.p, 128.0f, unsigned(n)); bench::keep(fo.p[0]); },
               double(n)).ours;
    fraction("i8_to_f32 (1 B in, 4 B out)", ours, 5, copy5);
    i8_to_f32_destroy(d8);

    // 2^31 is the scale for the int32 converters on both sides.
    cvt_dequantiser_t* d32 = i32_to_f32_create(2147483648.0f);
    std::snprintf(what, sizeof what, "i32_to_f32_steps, %zu samples", n);
    ours = bench::compare(
               what, "S", [&] { i32_to_f32_steps(d32, w.p, fo.p, n); bench::keep(fo.p[0]); },
               "volk_32i_s32f_convert_32f", [&] { volk_32i_s32f_convert_32f(fo.p, w.p, 2147483648.0f, unsigned(n)); bench::keep(fo.p[0]); },
               double(n)).ours;
    fraction("i32_to_f32 (4 B in, 4 B out)", ours, 8, copy8);
    i32_to_f32_destroy(d32);
}

void kernels(size_t n) {
    std::mt19937 g(2);
    VolkBuf<int16_t> a(n), b(n), o(n);
    VolkBuf<int8_t> a8(n), b8(n), o8(n);
    VolkBuf<int64_t> w(n), wo(n);
    for (size_t i = 0; i < n; ++i) {
        a.p[i] = int16_t(g());
        b.p[i] = int16_t(g());
        a8.p[i] = int8_t(g());
        b8.p[i] = int8_t(g());
        // Shifting by 20 fills the upper bits, so the shift right by 15 in shr_i64 has bits to
        // move.
        w.p[i] = int64_t(g()) << 20;
    }
    struct K {
        const char* name;
        // This value both sizes the memcpy reference and turns its byte rate back into elements;
        // add_q15 counts 2 + 2 bytes read and 2 written.
        double bytes; // per element, read plus written
        std::function<void()> fn;
    };
    acc_q15_t* acc = acc_q15_create(0);
    // dot_q15's results add into sink, which is passed to keep after each call.
    int64_t sink = 0;
    const K ks[] = {
        {"add_q15", 6, [&] { add_q15(a.p, n, b.p, n, o.p); }},
        {"mul_q15", 6, [&] { mul_q15(a.p, n, b.p, n, o.p); }},
        {"dot_q15", 4, [&] { sink += dot_q15(a.p, n, b.p, n); }},
        {"shr_q15 by 3", 4, [&] { shr_q15(a.p, n, o.p, 3); }},
        {"add_q8", 3, [&] { add_q8(a8.p, n, b8.p, n, o8.p); }},
        {"mul_q8", 3, [&] { mul_q8(a8.p, n, b8.p, n, o8.p); }},
        {"shr_i64 by 15", 16, [&] { shr_i64(w.p, n, wo.p, 15); }},
        {"acc_q15_madd", 4, [&] { acc_q15_madd(acc, a.p, n, b.p, n); }},
    };
    for (const K& k : ks) {
        // Copying n * bytes / 2 moves n * bytes read plus written, the same traffic as one kernel
        // call.
        const double copy = memcpy_bw(size_t(double(n) * k.bytes / 2));
        // keep receives o.p[0] and sink after every kernel, whether or not that kernel writes
        // them.
        const double ours = bench::rate([&] { k.fn(); bench::keep(o.p[0]); bench::keep(sink); }, double(n));
        char what[96];
        std::snprintf(what, sizeof what, "%s, %zu elements", k.name, n);
        // Dividing memcpy's byte rate by the bytes per element gives the element rate a plain copy
        // of the same bytes reaches.
        bench::report(what, "el", ours, "memcpy, same bytes (el equiv.)", copy / k.bytes);
    }
    acc_q15_destroy(acc);
}

} // namespace

int main() {
    std::printf("VOLK machine: %s\n", volk_get_machine());
    // 4096 samples fit in cache; 16 Mi samples make the work DRAM-bound.
    for (size_t n : {size_t{4096}, size_t{16} << 20})
        converters(n);
    for (size_t n : {size_t{4096}, size_t{16} << 20})
        kernels(n);
    return 0;
}
