// Spectrum analyser: plan, down-convert, keep the decimated samples pending
// until a whole averaging block is there, and turn the newest block into one
// frame of dB values across the span.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ddc/ddc_core.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "psd/psd_core.h"
#include "specan/specan_core.h"
#include "window/window_core.h"

struct specan_t {
    ddc_t* ddc;          // owned, plain
    psd_t* psd;          // owned
    uint8_t* ddc_saved;  // the converter's blob kept aside while a "SPAN" blob is restored
    ov_cf32* pending;    // decimated samples not yet used for a frame; the converter writes here
    uint64_t npending;
    uint64_t pending_cap;
    float* power;        // nfft + 1 values: two-sided power of the last frame, bin 0 repeated
    double fs, src_center, center, span, rbw, offset_db, fs_out, beta;
    uint64_t n, nfft, navg, display_size, display_start;
    uint64_t block;      // n * navg
    uint64_t ddc_bytes, psd_bytes, state_bytes;
};

namespace {

constexpr char kTag[4] = {'S', 'P', 'A', 'N'};
constexpr uint16_t kVersion = 1;
// Where the converter's CIC range gain sits in the blob: the header's last word.
constexpr uint64_t kGainWord = 12;
// The PSD takes transforms of at most 2^30 points and nfft = 2n.
constexpr double kMaxN = static_cast<double>(uint64_t{1} << 29);
constexpr int kBisections = 60;
constexpr double kBetaMax = 60.0;

// The Kaiser beta whose n-point window has an equivalent noise bandwidth of
// v bins, by bisection on [0, 60]; 0 when no scratch window can be had.
double kaiser_beta_for_enbw(uint64_t n, double v) {
    auto* w = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (!w)
        return 0.0;
    double lo = 0.0, hi = kBetaMax;
    for (int i = 0; i < kBisections; ++i) {
        const double mid = 0.5 * (lo + hi);
        kaiser_window(w, n, static_cast<float>(mid));
        if (kaiser_enbw(w, n) < v)
            lo = mid;
        else
            hi = mid;
    }
    std::free(w);
    return 0.5 * (lo + hi);
}

// Room for `need` pending samples; false (nothing changed) when it cannot be had.
bool reserve_pending(specan_t* a, uint64_t need) {
    if (need <= a->pending_cap)
        return true;
    uint64_t bytes;
    if (!ov::checked_mul(need, uint64_t{sizeof(ov_cf32)}, &bytes))
        return false;
    auto* p = static_cast<ov_cf32*>(std::realloc(a->pending, bytes));
    if (!p)
        return false;
    a->pending = p;
    a->pending_cap = need;
    return true;
}

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

} // namespace

extern "C" {

specan_t* specan_create(uint64_t bits, int window, uint64_t navg, double fs, double span, double rbw,
                        double src_center, double center, double offset_db, double full_scale) {
    if (navg == 0)
        return ov::refuse("navg must be >= 1");
    if (!positive_finite(fs))
        return ov::refuse("fs must be finite and > 0");
    if (!positive_finite(span))
        return ov::refuse("span must be finite and > 0");
    if (!positive_finite(rbw))
        return ov::refuse("rbw must be finite and > 0");
    if (window != PSD_WINDOW_HANN && window != PSD_WINDOW_KAISER)
        return ov::refuse("window must be 0 (hann) or 1 (kaiser)");
    const double fs_out = std::fmin(1.28 * span, fs);
    // The down-converter's last stage steps a 32-bit phase after a CIC of 2048 and a half-band:
    // a decimation fs / fs_out beyond 2**44 has no step it could take.
    if (!(fs / fs_out <= 0x1p44))
        return ov::refuse("fs must be <= 2**44 fs_out (%g Hz, fs_out = min(1.28 span, fs))", 0x1p44 * fs_out);
    // An infinite ratio (a tiny rbw) is refused here too, before any
    // conversion to an integer.
    const double ratio = fs_out / rbw;
    if (!(std::ceil(ratio) <= kMaxN))
        return ov::refuse("rbw must be >= fs_out / 2**29 (%g Hz, fs_out = min(1.28 span, fs))", fs_out / kMaxN);
    const auto want = static_cast<uint64_t>(std::ceil(ratio));
    uint64_t n = 2;
    while (n < want)
        n <<= 1;
    // Two-point segments run only with a flat window. A 2-point Hann window
    // is all zeros (every frame NaN), and a 2-point Kaiser window is flat
    // whatever its beta, so its ENBW is one bin: asked for more (rbw above
    // fs_out / 2), the search drives beta to its bound, where the window's
    // values (about 1e-25) make every power underflow to the floor.
    const double v = std::fmax(1.0, rbw * static_cast<double>(n) / fs_out);
    if (n == 2 && (window == PSD_WINDOW_HANN || v > 1.0))
        return ov::refuse(window == PSD_WINDOW_HANN
                              ? "rbw must be < fs_out / 2 (%g Hz, fs_out = min(1.28 span, fs)) with the hann window"
                              : "rbw must be <= fs_out / 2 (%g Hz, fs_out = min(1.28 span, fs))",
                          fs_out / 2.0);
    const uint64_t nfft = 2 * n;
    uint64_t block, slot_bytes;
    if (!ov::checked_mul(n, navg, &block) || !ov::checked_mul(block, uint64_t{sizeof(ov_cf32)}, &slot_bytes))
        return ov::refuse("navg * n (%llu) must fit the state blob", static_cast<unsigned long long>(n));

    double beta = 0.0;
    if (window == PSD_WINDOW_KAISER && v > 1.0)
        beta = kaiser_beta_for_enbw(n, v);
    // Halves away from zero; 0.390625 = 0.5 / 1.28 is the span's share of fs_out.
    const auto b_round = static_cast<uint64_t>(std::round(0.390625 * static_cast<double>(nfft)));
    const uint64_t b = b_round < nfft / 2 ? b_round : nfft / 2;

    auto* a = static_cast<specan_t*>(std::calloc(1, sizeof(specan_t)));
    if (!a)
        return nullptr;
    a->fs = fs;
    a->src_center = src_center;
    a->center = center;
    a->span = span;
    a->rbw = rbw;
    a->offset_db = offset_db;
    a->fs_out = fs_out;
    a->beta = beta;
    a->n = n;
    a->nfft = nfft;
    a->navg = navg;
    a->display_size = 2 * b + 1;
    a->display_start = nfft / 2 - b;
    a->block = block;
    a->ddc = ddc_create_analysis((src_center - center) / fs, fs_out / fs);
    a->psd = psd_create(n, fs_out, static_cast<psd_window_t>(window), static_cast<float>(beta), 2, full_scale, bits,
                        ACC_TRACE_MEAN, 0.1);
    a->power = static_cast<float*>(std::malloc((nfft + 1) * sizeof(float)));
    if (!a->ddc || !a->psd || !a->power) {
        specan_destroy(a);
        return nullptr;
    }
    a->ddc_bytes = ddc_state_bytes(a->ddc);
    a->psd_bytes = psd_state_bytes(a->psd);
    uint64_t total = 24;
    if (!ov::checked_add(total, a->ddc_bytes, &total) || !ov::checked_add(total, a->psd_bytes, &total) ||
        !ov::checked_add(total, slot_bytes, &total)) {
        specan_destroy(a);
        return nullptr;
    }
    a->state_bytes = total;
    a->ddc_saved = static_cast<uint8_t*>(std::malloc(a->ddc_bytes));
    if (!a->ddc_saved) {
        specan_destroy(a);
        return nullptr;
    }
    return a;
}

void specan_destroy(specan_t* a) {
    if (!a)
        return;
    ddc_destroy(a->ddc);
    psd_destroy(a->psd);
    std::free(a->ddc_saved);
    std::free(a->pending);
    std::free(a->power);
    std::free(a);
}

void specan_reset(specan_t* a) {
    if (!a)
        return;
    ddc_reset(a->ddc);
    psd_reset(a->psd);
    a->npending = 0;
}

uint64_t specan_execute(specan_t* a, const ov_cf32* x, uint64_t len, float* out, uint64_t cap) {
    if (!a || (!x && len))
        return 0;
    if (len) {
        // The converter writes straight behind the pending samples, so the
        // buffer needs the pending count plus this block's output bound.
        uint64_t need;
        if (!ov::checked_add(a->npending, ddc_execute_max_out(a->ddc, len), &need) || !reserve_pending(a, need))
            return 0;
        a->npending += ddc_execute(a->ddc, x, len, a->pending + a->npending, need - a->npending);
    }
    if (a->npending < a->block)
        return 0;
    // Only the newest complete block makes the frame: one PSD evaluation per
    // call whatever the block length.
    const uint64_t k = a->npending / a->block;
    psd_reset(a->psd);
    psd_accumulate(a->psd, a->pending + (k - 1) * a->block, a->block);
    const uint64_t used = k * a->block;
    const uint64_t rest = a->npending - used;
    if (rest)
        std::memmove(a->pending, a->pending + used, rest * sizeof(ov_cf32));
    a->npending = rest;
    psd_power_twosided(a->psd, 0, a->power, a->nfft);
    // A display as wide as the spectrum (B = nfft / 2, only when n = 2) ends
    // on +fs_out / 2, which is the bin of -fs_out / 2 it starts on.
    a->power[a->nfft] = a->power[0];

    const uint64_t m = out ? (a->display_size < cap ? a->display_size : cap) : 0;
    const double fsc = psd_full_scale(a->psd);
    const auto inv_fs2 = static_cast<float>(1.0 / (fsc * fsc));
    const auto offset = static_cast<float>(a->offset_db);
    const float* p = a->power + a->display_start;
    for (uint64_t i = 0; i < m; ++i)
        out[i] = 10.0f * std::log10(p[i] * inv_fs2 + 1e-20f) + offset;
    return m;
}

uint64_t specan_execute_max_out(const specan_t* a) { return a ? a->display_size : 0; }

void specan_retune(specan_t* a, double center) {
    if (!a)
        return;
    a->center = center;
    ddc_set_norm_freq(a->ddc, (a->src_center - center) / a->fs);
    a->npending = 0;
}

uint64_t specan_state_bytes(const specan_t* a) { return a ? a->state_bytes : 0; }

void specan_get_state(const specan_t* a, void* out) {
    if (!a || !out)
        return;
    ov::StateWriter w(out, a->state_bytes, kTag, kVersion);
    w.put_child(a->ddc, ddc_get_state, ddc_state_bytes);
    w.put_child(a->psd, psd_get_state, psd_state_bytes);
    w.put(a->npending);
    w.put_bytes(a->pending, a->npending * sizeof(ov_cf32));
    const uint64_t zero_bytes = (a->block - a->npending) * sizeof(ov_cf32);
    auto* tail = static_cast<uint8_t*>(out) + (a->state_bytes - zero_bytes);
    std::memset(tail, 0, zero_bytes);
    // The CIC's range gain is state its converter's blob does not hold: it
    // rides in the header's last four bytes, which readers do not examine
    // (0, as blobs of plans without a CIC keep, is a state every plan takes).
    const uint32_t gain = RateConverter_cic_gain_state(a->ddc->rc);
    std::memcpy(static_cast<uint8_t*>(out) + kGainWord, &gain, sizeof gain);
}

int specan_set_state(specan_t* a, const void* blob) {
    if (!a || !ov::state_header_ok(blob, a->state_bytes, kTag, kVersion))
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob);
    const uint8_t* ddc_blob = b + ov::kStateHeaderBytes;
    const uint8_t* psd_blob = ddc_blob + a->ddc_bytes;
    const uint8_t* tail = psd_blob + a->psd_bytes;
    uint64_t count;
    std::memcpy(&count, tail, sizeof count);
    uint32_t gain;
    std::memcpy(&gain, b + kGainWord, sizeof gain);
    // Growing the buffer changes no state, so it may happen before the checks end.
    if (count > a->block || !RateConverter_cic_gain_state_ok(a->ddc->rc, gain) || !reserve_pending(a, count))
        return OV_ERR_INVALID;
    // Each child restores all or nothing; the converter's own state is kept
    // aside so that a refusal by the PSD can undo it.
    ddc_get_state(a->ddc, a->ddc_saved);
    if (ddc_set_state(a->ddc, ddc_blob) != OV_OK)
        return OV_ERR_INVALID;
    if (psd_set_state(a->psd, psd_blob) != OV_OK) {
        ddc_set_state(a->ddc, a->ddc_saved);
        return OV_ERR_INVALID;
    }
    if (count)
        std::memcpy(a->pending, tail + sizeof count, count * sizeof(ov_cf32));
    a->npending = count;
    RateConverter_set_cic_gain_state(a->ddc->rc, gain);
    return OV_OK;
}

double specan_fs_out(const specan_t* a) { return a ? a->fs_out : 0.0; }
double specan_span(const specan_t* a) { return a ? a->span : 0.0; }
double specan_rbw(const specan_t* a) { return a ? psd_enbw(a->psd) * a->fs_out / static_cast<double>(a->n) : 0.0; }
double specan_center(const specan_t* a) { return a ? a->center : 0.0; }
double specan_beta(const specan_t* a) { return a ? a->beta : 0.0; }
uint64_t specan_n(const specan_t* a) { return a ? a->n : 0; }
uint64_t specan_nfft(const specan_t* a) { return a ? a->nfft : 0; }
uint64_t specan_navg(const specan_t* a) { return a ? a->navg : 0; }
uint64_t specan_display_size(const specan_t* a) { return a ? a->display_size : 0; }

} // extern "C"
