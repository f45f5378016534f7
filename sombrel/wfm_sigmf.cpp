// SigMF metadata for a recording of raw samples.
#include "wfm_sigmf.h"

#include <cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ov/ov_checked.h"
#include "sombrel.h"
#include "wfm_compose.h"
#include "wfm_json.h"
#include "wfm_writer_core.h"

namespace {

const char* const TYPE_NAMES[] = {"tone", "noise", "pn", "bpsk", "qpsk",
                                  "chirp", "bits", "symbols", "dsss"};
const char* const SNR_MODES[] = {"auto", "fs", "ebno", "esno"};

template <size_t N>
const char* name_of(const char* const (&names)[N], int32_t v) {
    return v >= 0 && static_cast<size_t>(v) < N ? names[v] : names[0];
}

// Types whose occupied band is set by their symbol rate fs / sps.
bool symbol_shaped(int32_t type) {
    switch (type) {
    case wfm_src::pn: case wfm_src::bpsk: case wfm_src::qpsk: case wfm_src::bits:
    case wfm_src::symbols: case wfm_src::dsss:
        return true;
    default:
        return false;
    }
}

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" of a time in seconds since 1970; false when
// the time has no such form (not finite, out of range of the calendar).
bool format_datetime(double t, char* out, size_t cap) {
    if (!std::isfinite(t))
        return false;
    const double whole = std::floor(t);
    const double frac_ns = std::trunc(1e9 * (t - whole));
    if (!(frac_ns >= 0.0) || frac_ns > 999999999.0)
        return false;
    // Beyond +-2^62 s no calendar year fits; gmtime_r would fail anyway.
    if (!(std::fabs(whole) < 4611686018427387904.0))
        return false;
    const time_t secs = static_cast<time_t>(whole);
    struct tm tm;
    if (!gmtime_r(&secs, &tm))
        return false;
    char date[64];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return false;
    const unsigned long us = static_cast<unsigned long>(frac_ns) / 1000;
    const int n = std::snprintf(out, cap, "%s.%0*luZ", date, 6, us);
    return n > 0 && static_cast<size_t>(n) < cap;
}

// Numbers whose text reads back equal (the library's printer may cut one by
// its last bit).
bool add_num(cJSON* o, const char* key, double v) {
    cJSON* n = wfm_json_number(v);
    if (n && cJSON_AddItemToObject(o, key, n))
        return true;
    cJSON_Delete(n);
    return false;
}
bool add_str(cJSON* o, const char* key, const char* v) { return cJSON_AddStringToObject(o, key, v) != nullptr; }

bool add_annotation(cJSON* arr, const wfm_span_t& span, const wfm_segment_t& seg,
                    const wfm_source_t& s, double fc) {
    cJSON* a = cJSON_CreateObject();
    if (!a || !cJSON_AddItemToArray(arr, a)) {
        cJSON_Delete(a);
        return false;
    }
    double lo, hi;
    if (s.type == wfm_src::chirp) {
        lo = std::fmin(s.freq, s.f_end) + fc;
        hi = std::fmax(s.freq, s.f_end) + fc;
    } else if (symbol_shaped(s.type) && s.sps > 0) {
        const double half = seg.fs / s.sps / 2.0;
        lo = s.freq + fc - half;
        hi = s.freq + fc + half;
    } else {
        lo = hi = s.freq + fc;
    }
    bool ok = add_num(a, "core:sample_start", static_cast<double>(span.start + span.delay)) &&
              add_num(a, "core:sample_count", static_cast<double>(span.count)) &&
              add_num(a, "core:freq_lower_edge", lo) && add_num(a, "core:freq_upper_edge", hi) &&
              add_str(a, "core:label", name_of(TYPE_NAMES, s.type)) &&
              add_num(a, "sombrel:snr", s.snr) &&
              add_str(a, "sombrel:snr_mode", name_of(SNR_MODES, s.snr_mode)) &&
              add_num(a, "sombrel:sps", s.sps) && add_num(a, "sombrel:seed", s.seed) &&
              add_num(a, "sombrel:pn_length", s.pn_length) &&
              add_num(a, "sombrel:pn_poly", static_cast<double>(s.pn_poly));
    if (ok && s.type == wfm_src::dsss && s.symbol_rate > 0.0) {
        ok = add_num(a, "sombrel:symbol_rate", s.symbol_rate);
        if (ok && s.data_none)
            ok = add_str(a, "sombrel:data", "none");
    }
    return ok;
}

// One annotation per (span, source), spans in scene order. When the span
// table cannot be allocated the array stays empty, as the metadata is still
// worth having without it.
bool add_annotations(cJSON* arr, const wfm_segment_t* segs, uint64_t n, double fc) {
    const uint64_t n_spans = wfm_compose_spans(segs, n, nullptr, 0);
    uint64_t bytes = 0;
    if (n_spans == 0 || !ov::checked_mul(n_spans, uint64_t{sizeof(wfm_span_t)}, &bytes) ||
        bytes > SIZE_MAX)
        return true;
    std::unique_ptr<wfm_span_t, decltype(&std::free)> spans(
        static_cast<wfm_span_t*>(std::malloc(static_cast<size_t>(bytes))), &std::free);
    if (!spans)
        return true;
    const uint64_t got = wfm_compose_spans(segs, n, spans.get(), n_spans);
    for (uint64_t i = 0; i < got && i < n_spans; ++i) {
        const wfm_span_t& sp = spans.get()[i];
        if (sp.segment >= n)
            continue;
        const wfm_segment_t& seg = segs[sp.segment];
        // No source array is a gap, as the span table takes it.
        const uint64_t n_src = seg.sources ? seg.n_sources : 0;
        for (uint64_t k = 0; k < n_src; ++k)
            if (!add_annotation(arr, sp, seg, seg.sources[k], fc))
                return false;
    }
    return true;
}

// {"name": "sombrel", "version": ..., "optional": true} in "core:extensions".
bool add_extension(cJSON* global) {
    cJSON* list = cJSON_AddArrayToObject(global, "core:extensions");
    cJSON* ext = list ? cJSON_CreateObject() : nullptr;
    if (!ext || !cJSON_AddItemToArray(list, ext)) {
        cJSON_Delete(ext);
        return false;
    }
    return add_str(ext, "name", "sombrel") && add_str(ext, "version", SOMBREL_VERSION) &&
           cJSON_AddBoolToObject(ext, "optional", 1) != nullptr;
}

} // namespace

extern "C" {

char* wfm_sigmf_meta_json(int32_t sample_type, int32_t big_endian, const wfm_segment_t* segs,
                          uint64_t n_segs, double fs, double fc, double start_time) {
    if (sample_type < 0 || sample_type >= WFM_SAMPLE_TYPES)
        return nullptr;
    if (!segs)
        n_segs = 0;
    if (fs == 0.0 && n_segs > 0) {
        bool same = true;
        for (uint64_t i = 1; i < n_segs && same; ++i)
            same = segs[i].fs == segs[0].fs;
        if (same)
            fs = segs[0].fs;
    }
    Json doc(cJSON_CreateObject());
    if (!doc)
        return nullptr;
    cJSON* global = cJSON_AddObjectToObject(doc.get(), "global");
    if (!global)
        return nullptr;
    char datatype[16];
    if (sample_type == WFM_SAMPLE_CI8)
        std::snprintf(datatype, sizeof datatype, "%s", WFM_SAMPLE_NAME[sample_type]);
    else
        std::snprintf(datatype, sizeof datatype, "%s_%s", WFM_SAMPLE_NAME[sample_type],
                      big_endian ? "be" : "le");
    bool ok = add_str(global, "core:datatype", datatype) &&
              (fs == 0.0 || add_num(global, "core:sample_rate", fs)) &&
              add_str(global, "core:version", "1.0.0") &&
              add_str(global, "core:description", "orvane sombrel") &&
              add_str(global, "core:author", "orvane sombrel");
    cJSON* captures = ok ? cJSON_AddArrayToObject(doc.get(), "captures") : nullptr;
    cJSON* cap = captures ? cJSON_CreateObject() : nullptr;
    if (!cap || !cJSON_AddItemToArray(captures, cap)) {
        cJSON_Delete(cap);
        return nullptr;
    }
    ok = add_num(cap, "core:sample_start", 0);
    char when[96];
    if (ok && start_time != 0.0 && format_datetime(start_time, when, sizeof when))
        ok = add_str(cap, "core:datetime", when);
    if (ok && fc != 0.0)
        ok = add_num(cap, "core:frequency", fc);
    cJSON* ann = ok ? cJSON_AddArrayToObject(doc.get(), "annotations") : nullptr;
    if (!ann || !add_annotations(ann, segs, n_segs, fc))
        return nullptr;
    // The annotations carry the program's own "sombrel:" keys; a recording
    // declares the extension they belong to (optional: a reader that does
    // not know it loses nothing it needs).
    if (cJSON_GetArraySize(ann) > 0 && !add_extension(global))
        return nullptr;
    return cJSON_PrintUnformatted(doc.get());
}

int wfm_sigmf_meta_path(const char* data_path, char* out, uint64_t cap) {
    static const char data_ext[] = ".sigmf-data";
    static const char meta_ext[] = ".sigmf-meta";
    if (!data_path || !out)
        return -1;
    const size_t len = std::strlen(data_path);
    size_t keep = len;
    if (len > 10 && std::strcmp(data_path + len - (sizeof data_ext - 1), data_ext) == 0)
        keep = len - (sizeof data_ext - 1);
    // Paths are limited to 1023 characters; one that does not fit fails
    // rather than being cut short into the name of some other file.
    const uint64_t limit = cap < 1024 ? cap : 1024;
    if (keep + sizeof meta_ext > limit)
        return -1;
    std::memcpy(out, data_path, keep);
    std::memcpy(out + keep, meta_ext, sizeof meta_ext);
    return 0;
}

int wfm_sigmf_write_meta(const char* path, int32_t sample_type, int32_t big_endian,
                         const wfm_segment_t* segs, uint64_t n_segs, double fs, double fc,
                         double start_time) {
    if (!path)
        return -1;
    char* text = wfm_sigmf_meta_json(sample_type, big_endian, segs, n_segs, fs, fc, start_time);
    if (!text)
        return -1;
    int rc = -1;
    if (FILE* f = std::fopen(path, "w")) {
        const size_t n = std::strlen(text);
        rc = std::fwrite(text, 1, n, f) == n ? 0 : -1;
        if (std::fclose(f) != 0)
            rc = -1;
    }
    cJSON_free(text);
    return rc;
}

} // extern "C"
