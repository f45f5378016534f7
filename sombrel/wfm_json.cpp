// JSON scene format: reader (text to composer), writer (segments to text),
// the template and the top-level headroom lookup.
//
// Lookups are case-sensitive. An absent key keeps its default. A key present
// with another JSON type than its own refuses the scene (a "num_samples" of
// "5000" would otherwise play nothing and look like success), and so does a
// number of the right type that its field cannot hold (a negative count, a
// seed above 2^32 - 1, an infinite or non-positive rate) instead of being
// converted with undefined behaviour, a number that is not of its key's kind
// (a fractional "sps", a zero "rrc_span", a negative "pn_length": the whole
// numbers the command line takes for the same option), and a word that no
// list of its key holds ("QPSK" for "modulation"). Each refusal says which key
// of which segment and why.
#include "wfm_json.h"

#include <cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "ov/ov_checked.h"
#include "sombrel.h"
#include "wfm_synth_bridge.h"
#include "wfm_why.h"

namespace {

const char* const TYPE_NAMES[] = {"tone", "noise", "pn", "bpsk", "qpsk",
                                  "chirp", "bits", "symbols", "dsss"};
const char* const SNR_MODES[] = {"auto", "fs", "ebno", "esno"};
const char* const LFSRS[] = {"galois", "fibonacci"};
const char* const MODULATIONS[] = {"none", "bpsk", "qpsk"};
const char* const RANDOMISERS[] = {"off", "ccsds", "legacy"};
const char* const SEED_ADVANCE[] = {"none", "noise", "all"};
const char* const CRCS[] = {"none", "crc16"};
const char* const DATA_SOURCES[] = {"prbs", "none"};
const char* const PULSES[] = {"rect", "rrc"};
const char* const GAP_NOISE[] = {"auto", "off"};

// The keys of the format. Any other key is ignored, and said so: a misspelt
// one ("levl") would otherwise pass for its default. (A key of the format in
// an object that does not read it, such as "fs" in a source of a sum, is
// ignored without a word, as the format has always done.)
const char* const TOP_KEYS[] = {"segments", "repeat", "continuous", "seed_advance", "headroom", "version"};
const char* const SEGMENT_KEYS[] = {"fs",      "num_samples", "off_samples", "delay_samples",
                                    "repeats", "gap_noise",   "sum"};
const char* const SOURCE_KEYS[] = {
    "type",  "freq",     "f_end",    "snr",       "snr_mode",  "seed",        "sps",  "pn_length", "pn_poly",
    "lfsr",  "level",    "background", "modulation", "pattern", "payload",    "acq_code", "acq_reps", "sync",
    "crc",   "rs_depth", "randomise", "asm",      "conv",      "data_code",   "symbol_rate", "data", "symbols",
    "pulse", "rrc_beta", "rrc_span"};

// Index of a word in a list, or `other` when it is not there.
template <size_t N>
int32_t lookup(const char* const (&words)[N], const char* w, int32_t other) {
    if (!w)
        return other;
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(words[i], w) == 0)
            return static_cast<int32_t>(i);
    return other;
}

const cJSON* item(const cJSON* o, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

template <size_t N>
bool listed(const char* const (&words)[N], const char* w) {
    return lookup(words, w, -1) >= 0;
}

// One warning line for every key of o that the format does not have, named
// at `where` as the refusals name places.
void warn_unknown_keys(const cJSON* o, const char* where, FILE* warn) {
    for (const cJSON* e = o->child; e; e = e->next) {
        const char* k = e->string ? e->string : "";
        if (listed(TOP_KEYS, k) || listed(SEGMENT_KEYS, k) || listed(SOURCE_KEYS, k))
            continue;
        char shown[48];
        std::fprintf(warn, "warning: %sunknown key \"%s\" (ignored)\n", where, wfm_why_quote(shown, k));
    }
}

// The unknown keys of a scene that was read: the top level, each segment, each
// source of a sum. A refused scene gets its reason alone.
void warn_unknown_scene_keys(const cJSON* doc, FILE* warn) {
    warn_unknown_keys(doc, "", warn);
    uint64_t k = 0;
    char place[64];
    for (const cJSON* seg = item(doc, "segments")->child; seg; seg = seg->next, ++k) {
        warn_unknown_keys(seg, wfm_why_place(place, k, 0, false), warn);
        const cJSON* sum = item(seg, "sum");
        uint64_t j = 0;
        for (const cJSON* src = sum ? sum->child : nullptr; src; src = src->next, ++j)
            warn_unknown_keys(src, wfm_why_place(place, k, j, true), warn);
    }
}

// The shortest text that reads back as v: whole numbers up to 2^53 in
// digits, others with 15 significant digits when those read back, else 17.
const char* number_text(char (&text)[40], double v) {
    if (!std::isfinite(v)) {
        std::snprintf(text, sizeof text, "%g", v);
    } else if (v == std::trunc(v) && std::fabs(v) <= 0x1p53) {
        std::snprintf(text, sizeof text, "%.0f", v == 0.0 ? 0.0 : v);
    } else {
        std::snprintf(text, sizeof text, "%1.15g", v);
        if (std::strtod(text, nullptr) != v)
            std::snprintf(text, sizeof text, "%1.17g", v);
    }
    return text;
}

const char* json_kind(const cJSON* j) {
    if (cJSON_IsString(j))
        return "a string";
    if (cJSON_IsNumber(j))
        return "a number";
    if (cJSON_IsBool(j))
        return "a boolean";
    if (cJSON_IsArray(j))
        return "an array";
    if (cJSON_IsObject(j))
        return "an object";
    return "null";
}

// Reads the keys of one object. A key that is absent keeps its default; one
// that is present with another JSON type than its own, or with a number its
// field cannot hold, refuses the scene, and the first refusal is kept (with
// its reason) so that each field read stays one line.
struct Fields {
    const cJSON* obj;
    WfmWhy& why;
    bool bad = false;

    bool fail() {
        bad = true;
        return false;
    }
    bool wrong(const char* key, const char* want, const cJSON* j) {
        why.say("\"%s\" must be %s, not %s", key, want, json_kind(j));
        return fail();
    }
    const cJSON* number(const char* key) {
        const cJSON* j = item(obj, key);
        if (!j || cJSON_IsNumber(j))
            return j;
        wrong(key, "a number", j);
        return nullptr;
    }
    const char* string(const char* key) {
        const cJSON* j = item(obj, key);
        if (!j || cJSON_IsString(j))
            return j ? j->valuestring : nullptr;
        wrong(key, "a string", j);
        return nullptr;
    }
    bool flag(const char* key) {
        const cJSON* j = item(obj, key);
        if (j && !cJSON_IsBool(j))
            return wrong(key, "true or false", j);
        return cJSON_IsTrue(j);
    }
    // A number, or [lo, hi]: an array of exactly two numbers. 1 for a
    // number, 2 for a range, 0 when absent or refused.
    int number_or_pair(const char* key, double* lo, double* hi) {
        const cJSON* j = item(obj, key);
        if (!j)
            return 0;
        if (cJSON_IsNumber(j)) {
            *lo = j->valuedouble;
            return 1;
        }
        const cJSON* a = cJSON_IsArray(j) && cJSON_GetArraySize(j) == 2 ? cJSON_GetArrayItem(j, 0) : nullptr;
        const cJSON* b = a ? cJSON_GetArrayItem(j, 1) : nullptr;
        if (!cJSON_IsNumber(a) || !cJSON_IsNumber(b)) {
            why.say("\"%s\" must be a number or [lo, hi] of two numbers, not %s", key,
                    cJSON_IsArray(j) ? "that array" : json_kind(j));
            return fail();
        }
        *lo = a->valuedouble;
        *hi = b->valuedouble;
        return 2;
    }

    bool finite(const char* key, double v) {
        if (std::isfinite(v))
            return true;
        why.say("%s %g is not a finite number", key, v);
        return fail();
    }
    // A whole number from lo to the largest value of T, as the command line
    // takes the option: digits there, any JSON number here that is one (4,
    // 4.0 and 4e0 are the same number to a JSON reader). A fraction, a
    // negative count or a zero where at least 1 is needed refuses the scene:
    // cut to a whole number or read as its default it would play something
    // nobody asked for (an "rrc_span" of 0 is a rectangular pulse).
    template <class T>
    bool to_whole(const char* key, double v, T lo, T* out) {
        static_assert(std::numeric_limits<T>::is_integer && std::numeric_limits<T>::digits <= 64);
        char shown[40];
        if (!std::isfinite(v)) {
            why.say("bad value for %s: %s is not a finite number", key, number_text(shown, v));
            return fail();
        }
        if (v != std::trunc(v)) {
            why.say("bad value for %s: %s is not a whole number", key, number_text(shown, v));
            return fail();
        }
        // Every bound below 2^digits is exact in a double.
        if (v < static_cast<double>(lo) || v >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
            why.say("bad value for %s: %s is outside %llu..%llu", key, number_text(shown, v),
                    static_cast<unsigned long long>(lo), static_cast<unsigned long long>(std::numeric_limits<T>::max()));
            return fail();
        }
        *out = static_cast<T>(v);
        return true;
    }

    void real(const char* key, double* out) {
        if (const cJSON* j = number(key); j && finite(key, j->valuedouble))
            *out = j->valuedouble;
    }
    void positive(const char* key, double* out) {
        const cJSON* j = number(key);
        if (!j || !finite(key, j->valuedouble))
            return;
        if (!(j->valuedouble > 0.0)) {
            why.say("%s %g must be positive", key, j->valuedouble);
            fail();
            return;
        }
        *out = j->valuedouble;
    }
    // A whole number of at least lo (0, or 1 where 0 means nothing).
    template <class T>
    void whole(const char* key, T* out, T lo = 0) {
        if (const cJSON* j = number(key))
            to_whole(key, j->valuedouble, lo, out);
    }
    // A number, or [lo, hi] with the range bit set.
    void real_range(const char* key, double* lo, double* hi, uint32_t* mask, uint32_t bit) {
        double a = 0, b = 0;
        const int form = number_or_pair(key, &a, &b);
        if (form == 1 && finite(key, a)) {
            *lo = a;
        } else if (form == 2 && finite(key, a) && finite(key, b)) {
            *lo = a;
            *hi = b;
            *mask |= bit;
        }
    }
    void count_range(const char* key, uint64_t* lo, uint64_t* hi, uint32_t* mask, uint32_t bit) {
        double a = 0, b = 0;
        const int form = number_or_pair(key, &a, &b);
        if (form == 1)
            to_whole<uint64_t>(key, a, 0, lo);
        else if (form == 2 && to_whole<uint64_t>(key, a, 0, lo) && to_whole<uint64_t>(key, b, 0, hi))
            *mask |= bit;
    }
    // The index of one of a word list, or `absent` when the key is absent. A
    // word no list holds ("QPSK", "Off") refuses the scene, as the command
    // line refuses it: read as the default it would play something else
    // under the name asked for.
    template <size_t N>
    int32_t word(const char* key, const char* const (&words)[N], int32_t absent) {
        const char* w = string(key);
        return w ? listed_word(key, words, w, absent) : absent;
    }
    template <size_t N>
    int32_t listed_word(const char* key, const char* const (&words)[N], const char* w, int32_t absent) {
        const int32_t i = lookup(words, w, -1);
        if (i >= 0)
            return i;
        char shown[48], list[96];
        size_t used = 0;
        for (size_t k = 0; k < N && used < sizeof list; ++k) {
            const int n = std::snprintf(list + used, sizeof list - used, "%s%s", k ? ", " : "", words[k]);
            used += n > 0 ? static_cast<size_t>(n) : 0;
        }
        why.say("bad value for %s: \"%s\" is not one of %s", key, wfm_why_quote(shown, w), list);
        fail();
        return absent;
    }
};

// '0' and '1' characters become bits in order; everything else is skipped.
// An absent key or a string without such characters leaves no array.
bool read_bits(Fields& f, const char* key, uint8_t** bits, uint64_t* n) {
    const char* s = f.string(key);
    if (!s)
        return true;
    uint64_t count = 0;
    for (const char* p = s; *p; ++p)
        count += (*p == '0' || *p == '1');
    std::free(*bits);
    *bits = nullptr;
    *n = 0;
    if (count == 0)
        return true;
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count)));
    if (!out)
        return false;
    uint64_t k = 0;
    for (const char* p = s; *p; ++p)
        if (*p == '0' || *p == '1')
            out[k++] = static_cast<uint8_t>(*p - '0');
    *bits = out;
    *n = count;
    return true;
}

// "symbols": numbers read in (I, Q) pairs; an odd last element is ignored.
// Every element is a number that a float holds.
bool read_symbols(Fields& f, wfm_source_t* s) {
    const cJSON* arr = item(f.obj, "symbols");
    if (!arr)
        return true;
    if (!cJSON_IsArray(arr)) {
        f.wrong("symbols", "an array", arr);
        return true;
    }
    const uint64_t pairs = static_cast<uint64_t>(cJSON_GetArraySize(arr)) / 2;
    if (pairs == 0)
        return true;
    auto* sym = static_cast<ov_cf32*>(std::malloc(static_cast<size_t>(pairs) * sizeof(ov_cf32)));
    if (!sym)
        return false;
    uint64_t k = 0;
    const cJSON* e = arr->child;
    for (; e && k < 2 * pairs; e = e->next, ++k) {
        if (!f.bad && !cJSON_IsNumber(e)) {
            f.why.say("\"symbols\" element %llu must be a number, not %s", static_cast<unsigned long long>(k + 1),
                      json_kind(e));
            f.fail();
        }
        const double v = cJSON_IsNumber(e) ? e->valuedouble : 0.0;
        if (!f.bad && !(std::fabs(v) <= std::numeric_limits<float>::max())) {
            f.why.say("\"symbols\" element %llu (%g) is not a finite float", static_cast<unsigned long long>(k + 1),
                      v);
            f.fail();
        }
        float* dst = (k % 2 == 0) ? &sym[k / 2].re : &sym[k / 2].im;
        *dst = f.bad ? 0.0f : static_cast<float>(v);
    }
    s->symbols = sym;
    s->n_symbols = pairs;
    return true;
}

void source_defaults(wfm_source_t* s) {
    std::memset(s, 0, sizeof *s);
    s->snr = WFM_SNR_NONE;
    s->seed = 1;
    s->sps = 8;
    s->pn_length = 7;
    s->modulation = 1;
    s->rrc_beta = 0.35;
    s->rrc_span = 8;
    s->acq_reps = 1;
    s->crc = 1;
}

int parse_source(const cJSON* o, wfm_source_t* s, WfmWhy& why) {
    source_defaults(s);
    if (!cJSON_IsObject(o)) {
        why.say("a source must be an object, not %s", json_kind(o));
        return -1;
    }
    Fields f{o, why};
    const cJSON* t = item(o, "type");
    if (!t) {
        why.say("\"type\" is missing");
        return -1;
    }
    const char* type_name = f.string("type");
    if (!type_name)
        return -1;
    const int32_t type = lookup(TYPE_NAMES, type_name, -1);
    if (type < 0) {
        char shown[48];
        why.say("type \"%s\" is not one of tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss",
                wfm_why_quote(shown, type_name));
        return -1;
    }
    s->type = type;
    f.real_range("freq", &s->freq, &s->freq_hi, &s->rangemask, WFM_RANGE_FREQ);
    f.real_range("f_end", &s->f_end, &s->f_end_hi, &s->rangemask, WFM_RANGE_F_END);
    f.real_range("snr", &s->snr, &s->snr_hi, &s->rangemask, WFM_RANGE_SNR);
    f.real_range("level", &s->level, &s->level_hi, &s->rangemask, WFM_RANGE_LEVEL);
    s->snr_mode = f.word("snr_mode", SNR_MODES, 0);
    f.whole("seed", &s->seed);
    // Noise has no symbols, and its SNR does not apply: its "sps" means
    // nothing, and the shared noise source of a recorded sum is written with 0.
    f.whole("sps", &s->sps, type == wfm_src::noise ? 0 : 1);
    f.whole("pn_length", &s->pn_length);
    f.whole("pn_poly", &s->pn_poly);
    s->lfsr = f.word("lfsr", LFSRS, 0);
    s->background = f.flag("background");
    bool mem = true;
    if (type == wfm_src::bits) {
        s->modulation = f.word("modulation", MODULATIONS, 1);
        mem = read_bits(f, "pattern", &s->bits, &s->n_bits);
    } else if (type == wfm_src::dsss) {
        mem = read_bits(f, item(o, "payload") ? "payload" : "pattern", &s->bits, &s->n_bits) &&
              read_bits(f, "data_code", &s->data_code, &s->n_data_code);
        f.positive("symbol_rate", &s->symbol_rate);
        s->data_none = f.word("data", DATA_SOURCES, 0) == 1;
    } else if (type == wfm_src::symbols) {
        mem = read_symbols(f, s);
    }
    mem = mem && read_bits(f, "acq_code", &s->acq_code, &s->n_acq_code) &&
          read_bits(f, "sync", &s->sync, &s->n_sync);
    f.whole("acq_reps", &s->acq_reps);
    s->crc = f.word("crc", CRCS, 1);
    f.whole("rs_depth", &s->rs_depth);
    if (const cJSON* r = item(o, "randomise")) {
        if (cJSON_IsString(r))
            s->randomise = f.listed_word("randomise", RANDOMISERS, r->valuestring, 0);
        else if (cJSON_IsBool(r))
            s->randomise = cJSON_IsTrue(r) ? 1 : 0;
        else
            f.wrong("randomise", "a string or a boolean", r);
    }
    s->asm_ = f.flag("asm");
    s->conv = f.flag("conv");
    if (f.word("pulse", PULSES, 0) == 1) {
        s->pulse = 1;
        f.real("rrc_beta", &s->rrc_beta);
        f.whole("rrc_span", &s->rrc_span, 1);
    }
    if (!mem)
        why.say("out of memory");
    if (!mem || f.bad) {
        wfm_source_release(s);
        return -1;
    }
    return 0;
}

// One segment object (index k): a flat source or a "sum" of them, then its
// own keys.
int parse_segment(const cJSON* o, wfm_segment_t* seg, uint64_t k, WfmWhy& why) {
    std::memset(seg, 0, sizeof *seg);
    char place[64];
    why.where = wfm_why_place(place, k, 0, false);
    if (!cJSON_IsObject(o)) {
        why.say("must be an object, not %s", json_kind(o));
        return -1;
    }
    const cJSON* sum = item(o, "sum");
    uint64_t n = 1;
    if (sum) {
        if (item(o, "type")) {
            why.say("has both \"sum\" and \"type\"");
            return -1;
        }
        if (!cJSON_IsArray(sum)) {
            why.say("\"sum\" must be an array, not %s", json_kind(sum));
            return -1;
        }
        if (cJSON_GetArraySize(sum) < 1) {
            why.say("\"sum\" is empty");
            return -1;
        }
        n = static_cast<uint64_t>(cJSON_GetArraySize(sum));
    }
    seg->sources = static_cast<wfm_source_t*>(std::calloc(static_cast<size_t>(n), sizeof(wfm_source_t)));
    if (!seg->sources) {
        why.say("out of memory");
        return -1;
    }
    if (sum) {
        for (const cJSON* e = sum->child; e; e = e->next) {
            why.where = wfm_why_place(place, k, seg->n_sources, true);
            if (parse_source(e, &seg->sources[seg->n_sources], why) != 0)
                return -1;
            ++seg->n_sources;
        }
        why.where = wfm_why_place(place, k, 0, false);
    } else {
        if (parse_source(o, &seg->sources[0], why) != 0)
            return -1;
        seg->n_sources = 1;
    }
    Fields f{o, why};
    seg->fs = 1.0;
    seg->repeats = 1;
    f.positive("fs", &seg->fs);
    f.count_range("num_samples", &seg->count, &seg->count_hi, &seg->rangemask, WFM_RANGE_COUNT);
    f.count_range("off_samples", &seg->off, &seg->off_hi, &seg->rangemask, WFM_RANGE_OFF);
    f.count_range("delay_samples", &seg->delay, &seg->delay_hi, &seg->rangemask, WFM_RANGE_DELAY);
    f.whole("repeats", &seg->repeats);
    seg->gap_noise_off = f.word("gap_noise", GAP_NOISE, 0) == 1;
    return f.bad ? -1 : 0;
}

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// ---- writing ------------------------------------------------------------------

// Builds objects key by key; the first failed allocation sticks, so the
// caller checks once at the end.
struct Out {
    bool ok = true;

    cJSON* add(cJSON* o, const char* key, cJSON* v) {
        if (!v || !ok || !cJSON_AddItemToObject(o, key, v)) {
            cJSON_Delete(v);
            ok = false;
            return nullptr;
        }
        return v;
    }
    void num(cJSON* o, const char* key, double v) { add(o, key, wfm_json_number(v)); }
    // JSON numbers are read back as doubles: an integer above 2^53 could come
    // back as a neighbour (another polynomial, another count), so a scene
    // holding one is refused rather than written to play something else.
    static bool exact(uint64_t v) { return v <= (uint64_t{1} << 53); }
    void integer(cJSON* o, const char* key, uint64_t v) {
        if (!exact(v)) {
            ok = false;
            return;
        }
        num(o, key, static_cast<double>(v));
    }
    void count_range(cJSON* o, const char* key, uint64_t lo, uint64_t hi, bool ranged) {
        if (!exact(lo) || (ranged && !exact(hi))) {
            ok = false;
            return;
        }
        range(o, key, static_cast<double>(lo), static_cast<double>(hi), ranged);
    }
    void str(cJSON* o, const char* key, const char* v) { add(o, key, cJSON_CreateString(v)); }
    void flag(cJSON* o, const char* key, bool v) { add(o, key, cJSON_CreateBool(v)); }
    void range(cJSON* o, const char* key, double lo, double hi, bool ranged) {
        if (!ranged) {
            num(o, key, lo);
            return;
        }
        cJSON* pair = add(o, key, cJSON_CreateArray());
        for (double v : {lo, hi}) {
            cJSON* n = pair ? wfm_json_number(v) : nullptr;
            if (!n || !cJSON_AddItemToArray(pair, n)) {
                cJSON_Delete(n);
                ok = false;
                return;
            }
        }
    }
    void bits(cJSON* o, const char* key, const uint8_t* b, uint64_t n) {
        std::unique_ptr<char[]> s(new (std::nothrow) char[n + 1]);
        if (!s) {
            ok = false;
            return;
        }
        for (uint64_t i = 0; i < n; ++i)
            s[i] = b[i] ? '1' : '0';
        s[n] = '\0';
        str(o, key, s.get());
    }
};

template <size_t N>
const char* word_of(const char* const (&words)[N], int32_t v, const char* other) {
    return v >= 0 && static_cast<size_t>(v) < N ? words[v] : other;
}

void write_frame_keys(Out& w, cJSON* o, const wfm_source_t& s, bool always) {
    if (always || s.n_acq_code)
        w.bits(o, "acq_code", s.acq_code, s.n_acq_code);
    w.integer(o, "acq_reps", s.acq_reps);
    if (always || s.n_sync)
        w.bits(o, "sync", s.sync, s.n_sync);
}

void write_tail(Out& w, cJSON* o, const wfm_source_t& s) {
    if (s.background)
        w.flag(o, "background", true);
    if (s.type == wfm_src::bits) {
        w.str(o, "modulation", word_of(MODULATIONS, s.modulation, "bpsk"));
        if (s.rs_depth)
            w.num(o, "rs_depth", s.rs_depth);
        if (s.randomise == 1 || s.randomise == 2)
            w.str(o, "randomise", RANDOMISERS[s.randomise]);
        if (s.asm_)
            w.flag(o, "asm", true);
        if (s.conv)
            w.flag(o, "conv", true);
        if (s.n_bits)
            w.bits(o, "pattern", s.bits, s.n_bits);
    } else if (s.type == wfm_src::symbols && s.n_symbols) {
        cJSON* arr = w.add(o, "symbols", cJSON_CreateArray());
        for (uint64_t i = 0; arr && w.ok && i < s.n_symbols; ++i) {
            cJSON* re = cJSON_CreateNumber(s.symbols[i].re);
            cJSON* im = cJSON_CreateNumber(s.symbols[i].im);
            if (!re || !im || !cJSON_AddItemToArray(arr, re)) {
                cJSON_Delete(re);
                cJSON_Delete(im);
                w.ok = false;
            } else if (!cJSON_AddItemToArray(arr, im)) {
                cJSON_Delete(im);
                w.ok = false;
            }
        }
    }
    if (s.type == wfm_src::dsss) {
        if (s.symbol_rate > 0.0) {
            if (s.n_data_code)
                w.bits(o, "data_code", s.data_code, s.n_data_code);
            if (s.n_bits)
                w.bits(o, "payload", s.bits, s.n_bits);
            w.num(o, "symbol_rate", s.symbol_rate);
            if (s.data_none)
                w.str(o, "data", "none");
        } else {
            w.bits(o, "acq_code", s.acq_code, s.n_acq_code);
            w.integer(o, "acq_reps", s.acq_reps);
            if (s.n_data_code)
                w.bits(o, "data_code", s.data_code, s.n_data_code);
            w.bits(o, "sync", s.sync, s.n_sync);
            if (s.n_bits)
                w.bits(o, "payload", s.bits, s.n_bits);
            w.str(o, "crc", s.crc ? "crc16" : "none");
        }
    } else if (wfm_source_has_frame(&s)) {
        // A framed bits source keeps its preamble, sync word and CRC choice,
        // or a recorded scene would come back with a different frame.
        write_frame_keys(w, o, s, false);
        w.str(o, "crc", s.crc ? "crc16" : "none");
    }
    if (s.pulse == 1) {
        w.str(o, "pulse", "rrc");
        w.num(o, "rrc_beta", s.rrc_beta);
        w.num(o, "rrc_span", s.rrc_span);
    }
}

// The source keys shared by flat and summed sources, up to "lfsr".
void write_source_head(Out& w, cJSON* o, const wfm_source_t& s, const wfm_segment_t* flat) {
    w.str(o, "type", word_of(TYPE_NAMES, s.type, "tone"));
    if (flat)
        w.num(o, "fs", flat->fs);
    w.range(o, "freq", s.freq, s.freq_hi, s.rangemask & WFM_RANGE_FREQ);
    if (s.type == wfm_src::chirp)
        w.range(o, "f_end", s.f_end, s.f_end_hi, s.rangemask & WFM_RANGE_F_END);
    w.range(o, "snr", s.snr, s.snr_hi, s.rangemask & WFM_RANGE_SNR);
    w.str(o, "snr_mode", word_of(SNR_MODES, s.snr_mode, "auto"));
    w.num(o, "seed", s.seed);
    w.num(o, "sps", s.sps);
    w.num(o, "pn_length", s.pn_length);
    w.integer(o, "pn_poly", s.pn_poly);
    w.str(o, "lfsr", word_of(LFSRS, s.lfsr, "galois"));
}

void write_level(Out& w, cJSON* o, const wfm_source_t& s) {
    const bool ranged = s.rangemask & WFM_RANGE_LEVEL;
    if (s.level != 0.0 || ranged)
        w.range(o, "level", s.level, s.level_hi, ranged);
}

void write_segment_keys(Out& w, cJSON* o, const wfm_segment_t& g, bool with_fs) {
    if (with_fs)
        w.num(o, "fs", g.fs);
    auto count = [&](const char* key, uint64_t lo, uint64_t hi, uint32_t bit) {
        w.count_range(o, key, lo, hi, g.rangemask & bit);
    };
    count("num_samples", g.count, g.count_hi, WFM_RANGE_COUNT);
    count("off_samples", g.off, g.off_hi, WFM_RANGE_OFF);
    if (g.repeats > 1)
        w.integer(o, "repeats", g.repeats);
    if (g.delay != 0 || (g.rangemask & WFM_RANGE_DELAY))
        count("delay_samples", g.delay, g.delay_hi, WFM_RANGE_DELAY);
    if (g.gap_noise_off)
        w.str(o, "gap_noise", "off");
}

} // namespace

extern "C" {

cJSON* wfm_json_number(double v) {
    // The library's own printer cuts a value to 15 digits whenever that text
    // reads back within a tolerance of it, which changes about one value in
    // five in its last bit: a recorded scene would play something slightly
    // different. The text is made here instead, exact, and kept as it is.
    if (!std::isfinite(v))
        return cJSON_CreateNumber(v);
    char text[40];
    return cJSON_CreateRaw(number_text(text, v));
}

int parse_source_obj(const cJSON* obj, wfm_source_t* out) {
    if (!out)
        return -1;
    WfmWhy why(nullptr, 0);
    return parse_source(obj, out, why);
}

int wfm_scene_read(const char* text, size_t len, wfm_segment_t** segs_out, uint64_t* n_out,
                   int32_t* repeat_out, int32_t* continuous_out, int32_t* advance_out, char* why_out,
                   size_t cap, FILE* warn) {
    WfmWhy why(why_out, cap);
    if (!text || !segs_out || !n_out) {
        why.say("no scene text");
        return -1;
    }
    *segs_out = nullptr;
    *n_out = 0;
    const char* end = nullptr;
    Json doc(cJSON_ParseWithLengthOpts(text, len, &end, 0));
    if (!doc) {
        why.say("the scene is not valid JSON (at byte %llu)",
                static_cast<unsigned long long>(end && end >= text ? end - text : 0));
        return -1;
    }
    if (!cJSON_IsObject(doc.get())) {
        why.say("the scene must be a JSON object, not %s", json_kind(doc.get()));
        return -1;
    }
    Fields top{doc.get(), why};
    const int32_t repeat = top.flag("repeat");
    const int32_t continuous = top.flag("continuous");
    const int32_t advance = top.word("seed_advance", SEED_ADVANCE, 0);
    // Read by the driver (wfm_spec_headroom); refused here like any other key.
    double headroom = 0.0;
    top.real("headroom", &headroom);
    if (!top.bad && !wfm_db_power_finite(-headroom)) {
        why.say("headroom %g is below -%g: its gain is beyond a float", headroom, WFM_DB_LIMIT);
        return -1;
    }
    const cJSON* arr = item(doc.get(), "segments");
    if (top.bad)
        return -1;
    if (!arr) {
        why.say("\"segments\" is missing");
        return -1;
    }
    if (!cJSON_IsArray(arr)) {
        why.say("\"segments\" must be an array, not %s", json_kind(arr));
        return -1;
    }
    if (cJSON_GetArraySize(arr) < 1) {
        why.say("\"segments\" is empty");
        return -1;
    }
    const uint64_t n = static_cast<uint64_t>(cJSON_GetArraySize(arr));
    auto* segs = static_cast<wfm_segment_t*>(std::calloc(static_cast<size_t>(n), sizeof(wfm_segment_t)));
    if (!segs) {
        why.say("out of memory");
        return -1;
    }
    uint64_t k = 0;
    for (const cJSON* e = arr->child; e; e = e->next, ++k)
        if (parse_segment(e, &segs[k], k, why) != 0)
            break;
    why.where = "";
    if (k != n) {
        // A failed segment was released up to where it got, and the rest are still zero.
        wfm_segments_free(segs, n);
        return -1;
    }
    if (warn)
        warn_unknown_scene_keys(doc.get(), warn);
    *segs_out = segs;
    *n_out = n;
    if (repeat_out)
        *repeat_out = repeat;
    if (continuous_out)
        *continuous_out = continuous;
    if (advance_out)
        *advance_out = advance;
    return 0;
}

wfm_compose* wfm_compose_from_json_warn(const char* text, char* why_out, size_t cap, FILE* warn) {
    wfm_segment_t* segs = nullptr;
    uint64_t n = 0;
    int32_t repeat = 0, continuous = 0, advance = 0;
    // The terminating NUL counts, as the library's own NUL-terminated parse counts it.
    if (wfm_scene_read(text, text ? std::strlen(text) + 1 : 0, &segs, &n, &repeat, &continuous, &advance,
                       why_out, cap, warn) != 0)
        return nullptr;
    wfm_compose* c = wfm_compose_create_checked(segs, n, repeat, continuous, WFM_NAMES_JSON, why_out, cap);
    if (c)
        wfm_compose_set_seed_advance(c, advance);
    // The composer keeps copies.
    wfm_segments_free(segs, n);
    return c;
}

wfm_compose* wfm_compose_from_json_why(const char* text, char* why, size_t cap) {
    return wfm_compose_from_json_warn(text, why, cap, nullptr);
}

wfm_compose* wfm_compose_from_json(const char* text) { return wfm_compose_from_json_why(text, nullptr, 0); }

wfm_compose* wfm_compose_from_file(const char* path) {
    char* text = slurp_file(path, nullptr);
    if (!text)
        return nullptr;
    wfm_compose* c = wfm_compose_from_json(text);
    std::free(text);
    return c;
}

char* wfm_spec_to_json(const wfm_segment_t* segs, uint64_t n, int32_t repeat, int32_t continuous,
                       double headroom) {
    return wfm_spec_to_json_advance(segs, n, repeat, continuous, WFM_SEED_ADVANCE_NONE, headroom);
}

char* wfm_spec_to_json_advance(const wfm_segment_t* segs, uint64_t n, int32_t repeat, int32_t continuous,
                               int32_t seed_advance, double headroom) {
    if (!segs && n)
        return nullptr;
    Json doc(cJSON_CreateObject());
    if (!doc)
        return nullptr;
    Out w;
    cJSON* top = doc.get();
    w.num(top, "version", 1);
    w.flag(top, "repeat", repeat != 0);
    w.flag(top, "continuous", continuous != 0);
    if (seed_advance != WFM_SEED_ADVANCE_NONE)
        w.str(top, "seed_advance", word_of(SEED_ADVANCE, seed_advance, "none"));
    if (headroom != 0.0)
        w.num(top, "headroom", headroom);
    cJSON* arr = w.add(top, "segments", cJSON_CreateArray());
    for (uint64_t i = 0; w.ok && i < n; ++i) {
        const wfm_segment_t& g = segs[i];
        cJSON* o = cJSON_CreateObject();
        if (!o || !cJSON_AddItemToArray(arr, o)) {
            cJSON_Delete(o);
            return nullptr;
        }
        // No source array is a gap (an empty "sum"), as the composer takes it.
        const uint64_t n_src = g.sources ? g.n_sources : 0;
        if (n_src == 1) {
            const wfm_source_t& s = g.sources[0];
            write_source_head(w, o, s, &g);
            write_segment_keys(w, o, g, false);
            write_level(w, o, s);
            write_tail(w, o, s);
        } else {
            write_segment_keys(w, o, g, true);
            cJSON* sum = w.add(o, "sum", cJSON_CreateArray());
            for (uint64_t k = 0; sum && w.ok && k < n_src; ++k) {
                cJSON* so = cJSON_CreateObject();
                if (!so || !cJSON_AddItemToArray(sum, so)) {
                    cJSON_Delete(so);
                    return nullptr;
                }
                write_source_head(w, so, g.sources[k], nullptr);
                write_level(w, so, g.sources[k]);
                write_tail(w, so, g.sources[k]);
            }
        }
    }
    if (!w.ok)
        return nullptr;
    return cJSON_Print(doc.get());
}

char* wfm_spec_template_json(void) {
    wfm_source_t src[4] = {};
    for (auto& s : src) {
        s.snr_mode = wfm_src::snr_auto;
        s.sps = 8;
        s.pn_length = 7;
        s.seed = 1;
    }
    uint8_t pattern[] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0};
    src[0].type = wfm_src::tone;
    src[0].freq = 100e3;
    src[0].snr = 20.0;
    src[1].type = wfm_src::bits;
    src[1].bits = pattern;
    src[1].n_bits = sizeof pattern;
    src[1].modulation = 2;
    src[1].snr = 30.0;
    src[1].pulse = 1;
    src[1].rrc_beta = 0.35;
    src[1].rrc_span = 8;
    src[2].type = wfm_src::bpsk;
    src[2].snr = 20.0;
    src[2].pulse = 1;
    src[2].rrc_beta = 0.35;
    src[2].rrc_span = 8;
    src[3].type = wfm_src::tone;
    src[3].freq = 200e3;
    src[3].snr = 10.0;
    src[3].seed = 2;
    wfm_segment_t segs[3] = {};
    for (auto& g : segs) {
        g.fs = 1e6;
        g.count = 10000;
        g.n_sources = 1;
    }
    segs[0].sources = &src[0];
    segs[1].sources = &src[1];
    segs[1].count = 8000;
    segs[1].off = 2000;
    segs[2].sources = &src[2];
    segs[2].n_sources = 2;
    return wfm_spec_to_json(segs, 3, 0, 0, 0.0);
}

double wfm_spec_headroom(const char* text) {
    if (!text)
        return 0.0;
    Json doc(cJSON_Parse(text));
    const cJSON* h = doc ? item(doc.get(), "headroom") : nullptr;
    return cJSON_IsNumber(h) && std::isfinite(h->valuedouble) ? h->valuedouble : 0.0;
}

} // extern "C"
