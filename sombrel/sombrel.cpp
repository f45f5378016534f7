// The sombrel driver: option table and parsing, the run checks, output
// selection, the block render loop, the clipping report and exit codes.
#include "sombrel.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "ov/ov_checked.h"
#include "ov/ov_status.h"
#include "stream/ov_stream.h"
#include "timing/timing_core.h"
#include "wfm_compose.h"
#include "wfm_json.h"
#include "wfm_resolve.h"
#include "wfm_sigmf.h"
#include "wfm_stream_sink.h"
#include "wfm_synth_bridge.h"
#include "wfm_writer_core.h"
#include "write_blue_header.h"

namespace {

const char kUsage[] =
#include "sombrel_usage.inc"
    ;

constexpr double kLn10 = 2.302585092994046;

// ---- run settings -----------------------------------------------------------

struct RunSpec {
    wfm_source_t source;
    wfm_segment_t segment;
    double headroom;
    double fc;
    const char* from_file;
    const char* output;
    const char* record;
    int32_t repeat;
    int32_t continuous;
    int32_t detached;
    int32_t seed_advance;
    int32_t realtime;
    int32_t realtime_resync;
    int32_t clip_report;
    int32_t clip_error;
    int32_t headroom_given;
    int32_t sample_type;
    int32_t file_type;
    int32_t endian;
    int32_t data_given;
    int32_t symbol_rate_given;
};

void set_defaults(RunSpec& r) {
    std::memset(&r, 0, sizeof r);
    wfm_source_t& s = r.source;
    s.snr = WFM_SNR_NONE;
    s.sps = 1;
    s.pn_length = 15;
    s.modulation = 1;
    s.rrc_beta = 0.35;
    s.rrc_span = 8;
    s.acq_reps = 1;
    s.crc = 1;
    r.segment.sources = &r.source;
    r.segment.n_sources = 1;
    r.segment.fs = 1.0;
    r.segment.count = 1024;
}

void release_arrays(RunSpec& r) { wfm_source_release(&r.source); }

// ---- option table -------------------------------------------------------------

enum Kind : uint8_t {
    kFlag = 0,      // stores 1
    kText = 1,      // the word itself; none when the option is last
    kWord = 2,      // index in the choice list
    kOptWord = 3,   // kWord when a word not starting with '-' follows, else 1
    kReal = 4,      // double
    kInt = 5,       // int32
    kCount = 6,     // uint64
    kUnsigned = 7,  // uint32
    kPoly = 8,      // uint64, decimal
    kRealRange = 9, // double or LO:HI
    kSamples = 10,  // uint64 sample count or LO:HI
    kBitStr = 11,   // 0/1 text
    kHexStr = 12,   // hexadecimal, 4 bits per digit
    kBitFile = 13,  // file of 0/1 text
    kCf32File = 14  // file of cf32 samples
};

constexpr size_t kNone = SIZE_MAX;

struct Choices {
    const char* const* words;
    int n;
};

#define CHOICES(name, ...)                                   \
    const char* const name##_words[] = {__VA_ARGS__};        \
    constexpr Choices name = {name##_words, int(sizeof(name##_words) / sizeof(char*))}

CHOICES(TYPES, "tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss");
CHOICES(MODES, "auto", "fs", "ebno", "esno");
CHOICES(STYPES, "cf32", "cf64", "ci32", "ci16", "ci8");
CHOICES(FTYPES, "raw", "csv", "blue", "sigmf");
CHOICES(ENDIANS, "le", "be");
CHOICES(LFSRS, "galois", "fibonacci");
CHOICES(PULSES, "rect", "rrc");
CHOICES(BITMODS, "none", "bpsk", "qpsk");
CHOICES(CRCS, "none", "crc16");
CHOICES(RANDS, "off", "ccsds", "legacy");
CHOICES(DATA_SRC, "prbs", "none");
CHOICES(GAPNOISE, "auto", "off");
CHOICES(SEEDADV, "none", "noise", "all");
constexpr Choices NOCHOICE = {nullptr, 0};

// What a real value must satisfy beyond being finite.
enum Bound : uint8_t {
    kAny = 0,
    kUnit,     // in (0, 1]
    kPositive, // above 0 (a sample rate, samples per symbol, an RRC span)
    kGainDb,   // a gain in dB: at most WFM_DB_LIMIT, so its power is a finite float
    kLossDb,   // an attenuation in dB (SNR, headroom): at least -WFM_DB_LIMIT
};

struct Opt {
    const char* name;
    const char* alt;
    Kind kind;
    Bound bound;
    uint32_t bit;  // range bit of kinds 9 and 10
    size_t target;
    size_t target2; // upper bound of a range, or element count of an array
    size_t given;   // flag set whenever the option is met
    Choices choices;
};

#define F(member) offsetof(RunSpec, member)

const Opt OPTS[] = {
    {"--from-file", nullptr, kText, kAny, 0, F(from_file), kNone, kNone, NOCHOICE},
    {"--type", nullptr, kWord, kAny, 0, F(source.type), kNone, kNone, TYPES},
    {"--snr-mode", nullptr, kWord, kAny, 0, F(source.snr_mode), kNone, kNone, MODES},
    {"--sample-type", nullptr, kWord, kAny, 0, F(sample_type), kNone, kNone, STYPES},
    {"--file-type", nullptr, kWord, kAny, 0, F(file_type), kNone, kNone, FTYPES},
    {"--endian", nullptr, kWord, kAny, 0, F(endian), kNone, kNone, ENDIANS},
    {"--lfsr", nullptr, kWord, kAny, 0, F(source.lfsr), kNone, kNone, LFSRS},
    {"--pulse", nullptr, kWord, kAny, 0, F(source.pulse), kNone, kNone, PULSES},
    {"--rrc-beta", nullptr, kReal, kUnit, 0, F(source.rrc_beta), kNone, kNone, NOCHOICE},
    {"--rrc-span", nullptr, kInt, kPositive, 0, F(source.rrc_span), kNone, kNone, NOCHOICE},
    {"--modulation", nullptr, kWord, kAny, 0, F(source.modulation), kNone, kNone, BITMODS},
    {"--bits", nullptr, kBitStr, kAny, 0, F(source.bits), F(source.n_bits), kNone, NOCHOICE},
    {"--bits-hex", nullptr, kHexStr, kAny, 0, F(source.bits), F(source.n_bits), kNone, NOCHOICE},
    {"--bits-file", nullptr, kBitFile, kAny, 0, F(source.bits), F(source.n_bits), kNone, NOCHOICE},
    {"--acq-code", nullptr, kBitStr, kAny, 0, F(source.acq_code), F(source.n_acq_code), kNone, NOCHOICE},
    {"--acq-code-hex", nullptr, kHexStr, kAny, 0, F(source.acq_code), F(source.n_acq_code), kNone, NOCHOICE},
    {"--acq-reps", nullptr, kCount, kAny, 0, F(source.acq_reps), kNone, kNone, NOCHOICE},
    {"--data-code", nullptr, kBitStr, kAny, 0, F(source.data_code), F(source.n_data_code), kNone, NOCHOICE},
    {"--data-code-hex", nullptr, kHexStr, kAny, 0, F(source.data_code), F(source.n_data_code), kNone, NOCHOICE},
    {"--sync", nullptr, kBitStr, kAny, 0, F(source.sync), F(source.n_sync), kNone, NOCHOICE},
    {"--crc", nullptr, kWord, kAny, 0, F(source.crc), kNone, kNone, CRCS},
    {"--rs-depth", nullptr, kUnsigned, kAny, 0, F(source.rs_depth), kNone, kNone, NOCHOICE},
    {"--randomise", "--randomize", kOptWord, kAny, 0, F(source.randomise), kNone, kNone, RANDS},
    {"--asm", nullptr, kFlag, kAny, 0, F(source.asm_), kNone, kNone, NOCHOICE},
    {"--conv", nullptr, kFlag, kAny, 0, F(source.conv), kNone, kNone, NOCHOICE},
    {"--symbol-rate", nullptr, kReal, kAny, 0, F(source.symbol_rate), kNone, F(symbol_rate_given), NOCHOICE},
    {"--data", nullptr, kWord, kAny, 0, F(source.data_none), kNone, F(data_given), DATA_SRC},
    {"--symbols-file", nullptr, kCf32File, kAny, 0, F(source.symbols), F(source.n_symbols), kNone, NOCHOICE},
    {"--fs", nullptr, kReal, kPositive, 0, F(segment.fs), kNone, kNone, NOCHOICE},
    {"--freq", nullptr, kRealRange, kAny, WFM_RANGE_FREQ, F(source.freq), F(source.freq_hi), kNone, NOCHOICE},
    {"--f-end", nullptr, kRealRange, kAny, WFM_RANGE_F_END, F(source.f_end), F(source.f_end_hi), kNone, NOCHOICE},
    {"--fc", nullptr, kReal, kAny, 0, F(fc), kNone, kNone, NOCHOICE},
    {"--snr", nullptr, kRealRange, kLossDb, WFM_RANGE_SNR, F(source.snr), F(source.snr_hi), kNone, NOCHOICE},
    {"--seed", nullptr, kUnsigned, kAny, 0, F(source.seed), kNone, kNone, NOCHOICE},
    {"--sps", nullptr, kInt, kPositive, 0, F(source.sps), kNone, kNone, NOCHOICE},
    {"--pn-length", nullptr, kInt, kAny, 0, F(source.pn_length), kNone, kNone, NOCHOICE},
    {"--pn-poly", nullptr, kPoly, kAny, 0, F(source.pn_poly), kNone, kNone, NOCHOICE},
    {"--count", nullptr, kSamples, kAny, WFM_RANGE_COUNT, F(segment.count), F(segment.count_hi), kNone, NOCHOICE},
    {"--off", nullptr, kSamples, kAny, WFM_RANGE_OFF, F(segment.off), F(segment.off_hi), kNone, NOCHOICE},
    {"--repeats", nullptr, kCount, kAny, 0, F(segment.repeats), kNone, kNone, NOCHOICE},
    {"--delay", nullptr, kSamples, kAny, WFM_RANGE_DELAY, F(segment.delay), F(segment.delay_hi), kNone, NOCHOICE},
    {"--gap-noise", nullptr, kWord, kAny, 0, F(segment.gap_noise_off), kNone, kNone, GAPNOISE},
    {"--repeat", nullptr, kFlag, kAny, 0, F(repeat), kNone, kNone, NOCHOICE},
    {"--continuous", nullptr, kFlag, kAny, 0, F(continuous), kNone, kNone, NOCHOICE},
    {"--seed-advance", nullptr, kWord, kAny, 0, F(seed_advance), kNone, kNone, SEEDADV},
    {"--detached", nullptr, kFlag, kAny, 0, F(detached), kNone, kNone, NOCHOICE},
    {"--realtime", nullptr, kFlag, kAny, 0, F(realtime), kNone, kNone, NOCHOICE},
    {"--level", nullptr, kRealRange, kGainDb, WFM_RANGE_LEVEL, F(source.level), F(source.level_hi), kNone, NOCHOICE},
    {"--headroom", nullptr, kReal, kLossDb, 0, F(headroom), kNone, F(headroom_given), NOCHOICE},
    {"--clip-report", nullptr, kFlag, kAny, 0, F(clip_report), kNone, kNone, NOCHOICE},
    {"--clip-error", nullptr, kFlag, kAny, 0, F(clip_error), kNone, kNone, NOCHOICE},
    // Also sets realtime: handled as a given flag on the same record.
    {"--realtime-resync", nullptr, kFlag, kAny, 0, F(realtime_resync), kNone, F(realtime), NOCHOICE},
    {"--output", "-o", kText, kAny, 0, F(output), kNone, kNone, NOCHOICE},
    {"--record", nullptr, kText, kAny, 0, F(record), kNone, kNone, NOCHOICE},
};
static_assert(sizeof(OPTS) / sizeof(OPTS[0]) == 54);

#undef F

template <class T>
void put(RunSpec& r, size_t off, T v) {
    std::memcpy(reinterpret_cast<char*>(&r) + off, &v, sizeof v);
}

template <class T>
T get(const RunSpec& r, size_t off) {
    T v;
    std::memcpy(&v, reinterpret_cast<const char*>(&r) + off, sizeof v);
    return v;
}

// ---- value parsing ------------------------------------------------------------

// Exit codes of a failed parse.
constexpr int kUsageError = 2;
constexpr int kRunError = 1;

int bad_value(const char* opt) {
    std::fprintf(stderr, "error: bad value for %s\n", opt);
    return kUsageError;
}

// A value must be wholly a number of its option's kind: a word that merely
// starts with one ("1MHz", "4.5" for a whole number, "5:abc") would otherwise
// run at a rate, SNR or length nobody asked for and pass for success. Blanks
// around the number are allowed, as the conversions themselves skip them.

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

const char* skip_blanks(const char* p, const char* end) {
    while (p < end && blank(*p))
        ++p;
    return p;
}

const char* skip_digits(const char* p, const char* end) {
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    return p;
}

// [s, end) holds one decimal real: sign, digits with at most one point (at
// least one digit), an optional exponent. No hexadecimal, infinity or NaN.
bool decimal_real_text(const char* s, const char* end) {
    const char* p = skip_blanks(s, end);
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
    const char* q = skip_digits(p, end);
    bool digits = q > p;
    if (q < end && *q == '.') {
        const char* r = skip_digits(q + 1, end);
        digits = digits || r > q + 1;
        q = r;
    }
    if (!digits)
        return false;
    if (q < end && (*q == 'e' || *q == 'E')) {
        const char* r = q + 1;
        if (r < end && (*r == '+' || *r == '-'))
            ++r;
        const char* t = skip_digits(r, end);
        if (t == r)
            return false;
        q = t;
    }
    return skip_blanks(q, end) == end;
}

// The decimal real in [s, end); non-finite values are refused.
bool parse_real(const char* s, const char* end, double* out) {
    if (!decimal_real_text(s, end))
        return false;
    // The number ends where the text checked above ends (at most at a ':').
    const double v = std::strtod(s, nullptr);
    if (!std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool parse_real(const char* s, double* out) { return parse_real(s, s + std::strlen(s), out); }

// The bounds that are refused as a bad value (the unit interval has its own
// message). A level above the limit, or an SNR or headroom below its
// negative, would take samples or noise beyond the float range.
bool within(Bound b, double v) {
    switch (b) {
    case kPositive:
        return v > 0.0;
    case kGainDb:
        return wfm_db_power_finite(v) != 0;
    case kLossDb:
        return wfm_db_power_finite(-v) != 0;
    default:
        return true;
    }
}

// A base-10 unsigned integer (an optional '+', then digits) no larger than
// max, and at least 1 when the bound asks for a positive value; negative
// text and out-of-range values are refused rather than wrapped.
bool parse_unsigned(const char* s, uint64_t max, Bound b, uint64_t* out) {
    const char* end = s + std::strlen(s);
    const char* p = skip_blanks(s, end);
    if (p < end && *p == '+')
        ++p;
    const char* q = skip_digits(p, end);
    if (q == p || skip_blanks(q, end) != end)
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(s, nullptr, 10);
    if (errno == ERANGE || v > max || (b == kPositive && v == 0))
        return false;
    *out = v;
    return true;
}

// Sample count in [s, end), given as a real: refused unless a whole number
// from 0 to below 2^64.
bool parse_samples(const char* s, const char* end, uint64_t* out) {
    double v;
    if (!parse_real(s, end, &v) || v < 0.0 || v >= 0x1p64 || v != std::trunc(v))
        return false;
    *out = static_cast<uint64_t>(v);
    return true;
}

struct Bytes {
    uint8_t* p = nullptr;
    uint64_t n = 0;
};

// One byte per '0'/'1'; whitespace skipped; anything else fails.
bool parse_bitstr(const char* s, size_t len, Bytes* out) {
    uint64_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        const char ch = s[i];
        if (ch == '0' || ch == '1')
            ++n;
        else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r')
            return false;
    }
    out->n = n;
    out->p = nullptr;
    if (n == 0)
        return true;
    out->p = static_cast<uint8_t*>(std::malloc(n));
    if (!out->p)
        return false;
    uint64_t k = 0;
    for (size_t i = 0; i < len; ++i)
        if (s[i] == '0' || s[i] == '1')
            out->p[k++] = static_cast<uint8_t>(s[i] - '0');
    return true;
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

bool parse_hexstr(const char* s, Bytes* out) {
    const size_t len = std::strlen(s);
    for (size_t i = 0; i < len; ++i)
        if (hex_digit(s[i]) < 0)
            return false;
    out->n = 4 * uint64_t(len);
    out->p = nullptr;
    if (len == 0)
        return true;
    out->p = static_cast<uint8_t*>(std::malloc(4 * len));
    if (!out->p)
        return false;
    for (size_t i = 0; i < len; ++i) {
        const int d = hex_digit(s[i]);
        for (int b = 0; b < 4; ++b)
            out->p[4 * i + b] = static_cast<uint8_t>((d >> (3 - b)) & 1);
    }
    return true;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Parses the value of one option from argv[*i + 1 ...]; advances *i past the
// consumed words. 0, or the exit code of a failure (message printed).
int take_value(RunSpec& r, const Opt& o, const char* word, int argc, char** argv, int* i) {
    const bool has_next = *i + 1 < argc;
    const char* v = has_next ? argv[*i + 1] : nullptr;
    if (o.given != kNone)
        put<int32_t>(r, o.given, 1);
    switch (o.kind) {
    case kFlag:
        put<int32_t>(r, o.target, 1);
        return 0;
    case kText:
        put<const char*>(r, o.target, v);
        if (has_next)
            ++*i;
        return 0;
    case kOptWord:
        if (!has_next || v[0] == '-') {
            put<int32_t>(r, o.target, 1);
            return 0;
        }
        break;
    default:
        if (!has_next) {
            std::fprintf(stderr, "error: %s requires a value\n", word);
            return kUsageError;
        }
    }
    ++*i;
    switch (o.kind) {
    case kWord:
    case kOptWord: {
        for (int k = 0; k < o.choices.n; ++k)
            if (std::strcmp(v, o.choices.words[k]) == 0) {
                put<int32_t>(r, o.target, k);
                return 0;
            }
        return bad_value(word);
    }
    case kReal: {
        double x;
        if (!parse_real(v, &x) || !within(o.bound, x))
            return bad_value(word);
        if (o.bound == kUnit && !(x > 0.0 && x <= 1.0)) {
            std::fprintf(stderr, "error: %s must be in (0, 1]\n", word);
            return kUsageError;
        }
        put<double>(r, o.target, x);
        return 0;
    }
    case kInt: {
        // Every signed option is a length or a per-symbol count.
        uint64_t x;
        if (!parse_unsigned(v, INT32_MAX, o.bound, &x))
            return bad_value(word);
        put<int32_t>(r, o.target, static_cast<int32_t>(x));
        return 0;
    }
    case kCount:
    case kPoly: {
        uint64_t x;
        if (!parse_unsigned(v, UINT64_MAX, o.bound, &x))
            return bad_value(word);
        put<uint64_t>(r, o.target, x);
        return 0;
    }
    case kUnsigned: {
        uint64_t x;
        if (!parse_unsigned(v, UINT32_MAX, o.bound, &x))
            return bad_value(word);
        put<uint32_t>(r, o.target, static_cast<uint32_t>(x));
        return 0;
    }
    case kRealRange:
    case kSamples: {
        // LO:HI, or a plain value (a ':' with nothing after it ends a plain value).
        const char* colon = std::strchr(v, ':');
        const bool ranged = colon && colon[1] != '\0';
        const char* lo_end = colon ? colon : v + std::strlen(v);
        const char* hi_text = ranged ? colon + 1 : nullptr;
        uint32_t& mask = o.kind == kRealRange ? r.source.rangemask : r.segment.rangemask;
        if (o.kind == kRealRange) {
            double lo, hi;
            if (!parse_real(v, lo_end, &lo) || !within(o.bound, lo) ||
                (ranged && (!parse_real(hi_text, &hi) || !within(o.bound, hi))))
                return bad_value(word);
            put<double>(r, o.target, lo);
            if (ranged)
                put<double>(r, o.target2, hi);
        } else {
            uint64_t lo, hi = 0;
            if (!parse_samples(v, lo_end, &lo) ||
                (ranged && !parse_samples(hi_text, hi_text + std::strlen(hi_text), &hi)))
                return bad_value(word);
            put<uint64_t>(r, o.target, lo);
            put<uint64_t>(r, o.target2, hi);
        }
        mask = ranged ? (mask | o.bit) : (mask & ~o.bit);
        return 0;
    }
    case kBitStr:
    case kHexStr:
    case kBitFile:
    case kCf32File:
        break;
    default:
        return bad_value(word);
    }

    // Array kinds: the new array replaces whatever the target held.
    Bytes b;
    if (o.kind == kBitStr || o.kind == kHexStr) {
        const bool ok = o.kind == kBitStr ? parse_bitstr(v, std::strlen(v), &b) : parse_hexstr(v, &b);
        if (!ok) {
            std::fprintf(stderr, "error: %s expects a %s\n", word,
                         o.kind == kBitStr ? "0/1 string" : "hex string");
            return kUsageError;
        }
    } else {
        uint64_t size = 0;
        std::unique_ptr<char, FreeDeleter> text(slurp_file(v, &size));
        if (o.kind == kBitFile) {
            if (!text) {
                std::fprintf(stderr, "error: cannot read %s %s\n", word, v);
                return kRunError;
            }
            if (!parse_bitstr(text.get(), static_cast<size_t>(size), &b)) {
                std::fprintf(stderr, "error: %s expects a 0/1 string\n", word);
                return kUsageError;
            }
        } else {
            if (!text || size == 0 || size % 8 != 0) {
                std::fprintf(stderr, "error: %s %s unreadable or not whole cf32\n", word, v);
                return kRunError;
            }
            // A symbol that is not a finite number would play as NaN or
            // infinite samples.
            const uint64_t n = size / 8;
            for (uint64_t k = 0; k < 2 * n; ++k) {
                float x;
                std::memcpy(&x, text.get() + 4 * k, sizeof x);
                if (!std::isfinite(x)) {
                    bad_value(word);
                    std::fprintf(stderr, "  %s: sample %llu is not a finite number\n", v,
                                 static_cast<unsigned long long>(k / 2 + 1));
                    return kUsageError;
                }
            }
            b.p = reinterpret_cast<uint8_t*>(text.release());
            b.n = n;
        }
    }
    std::free(get<void*>(r, o.target));
    put<void*>(r, o.target, b.p);
    put<uint64_t>(r, o.target2, b.n);
    return 0;
}

const Opt* find_option(const char* word) {
    for (const Opt& o : OPTS)
        if (std::strcmp(word, o.name) == 0 || (o.alt && std::strcmp(word, o.alt) == 0))
            return &o;
    return nullptr;
}

int parse_options(RunSpec& r, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const Opt* o = find_option(argv[i]);
        if (!o) {
            std::fprintf(stderr, "error: unknown option '%s' (try --help)\n", argv[i]);
            return kUsageError;
        }
        if (int rc = take_value(r, *o, argv[i], argc, argv, &i))
            return rc;
    }
    return 0;
}

// ---- run checks ---------------------------------------------------------------

int usage_error(const char* text) {
    std::fprintf(stderr, "error: %s\n", text);
    return kUsageError;
}

// The line under a refused frame that says what asked for it, when the
// refusal's own text names --acq-code/--sync and neither of them did.
void explain_frame_error(const wfm_source_t& s) {
    const bool named = (s.n_acq_code > 0 && s.acq_reps > 0) || s.n_sync > 0;
    if (named || (s.type == wfm_src::bits && s.n_bits > 0))
        return;
    const struct {
        bool given;
        const char* option;
    } askers[] = {{s.asm_ != 0, "--asm"}, {s.rs_depth != 0, "--rs-depth"}, {s.randomise != 0, "--randomise"},
                  {s.conv != 0, "--conv"}};
    std::fputs("  the frame was asked for by", stderr);
    const char* sep = " ";
    for (const auto& a : askers)
        if (a.given) {
            std::fprintf(stderr, "%s%s", sep, a.option);
            sep = ", ";
        }
    std::fputc('\n', stderr);
}

int check_scene(const RunSpec& r) {
    const wfm_source_t& s = r.source;
    if (r.symbol_rate_given) {
        if (!(s.symbol_rate > 0.0))
            return usage_error("--symbol-rate must be positive (it is the continuous-dsss data symbol rate in Hz)");
        if (s.type != wfm_src::dsss)
            return usage_error("--symbol-rate is only for --type dsss");
        if (s.n_data_code == 0)
            return usage_error("continuous dsss (--symbol-rate) needs --data-code");
        if (s.n_acq_code > 0 || s.n_sync > 0)
            return usage_error("--acq-code/--sync are burst-frame flags, meaningless with --symbol-rate");
        if (r.data_given && s.n_bits > 0)
            return usage_error("--data and --bits both set the data; use one");
    } else if (r.data_given) {
        return usage_error("--data selects the continuous-dsss data source; it needs --symbol-rate");
    }
    if (const char* e = wfm_source_frame_error(&s)) {
        usage_error(e);
        explain_frame_error(s);
        return kUsageError;
    }
    // Without its data these types would render silence under their name.
    if (s.type == wfm_src::bits && s.n_bits == 0)
        return usage_error("--type bits needs its payload: --bits, --bits-hex or --bits-file");
    if (s.type == wfm_src::symbols && s.n_symbols == 0)
        return usage_error("--type symbols needs --symbols-file");
    if (const char* e = wfm_source_size_error(&s))
        return usage_error(e);
    return 0;
}

// A destination as it may be shown: its user-info (user:password@ or
// token@ before the host) left out, so that credentials do not end up in logs.
struct ShownUrl {
    char text[1024];
    explicit ShownUrl(const char* url) {
        if (ov_url_redact(url, text, sizeof text) >= sizeof text && sizeof text > 4)
            std::memcpy(text + sizeof text - 4, "...", 4);
    }
};

// A build without the stream component refuses a nats:// output.
int stream_unavailable(const char* out) {
    std::fprintf(stderr,
                 "error: nats output (%s) requires the stream component; this build was not "
                 "linked against liborvane_stream\n",
                 ShownUrl(out).text);
    return kRunError;
}

// ---- render, report, close ------------------------------------------------------

struct RunContext {
    RunSpec* spec;
    wfm_compose* composer;
    const wfm_segment_t* segments;
    uint64_t n_segments;
    double fs;
    double gain;
    int32_t continuous;
    int32_t repeat;
    ov_sample_clock* clock; // only for real-time runs
};

// How a render loop ended before the scene did.
enum class Drain { kDone, kWriteFailed, kEngineFailed };

// Renders until the composer has nothing left (never, for a looping scene),
// pacing every block to real time when asked and a clock exists. Returns the
// samples written; *how says whether the file took fewer samples than it was
// given or an engine could not be built mid-run (its instance would be a
// silent gap where the scene has a signal).
uint64_t drain_to_writer(RunContext& ctx, wfm_writer* w, bool pace, Drain* how) {
    std::unique_ptr<ov_cf32[]> block(new (std::nothrow) ov_cf32[SOMBREL_BLOCK]);
    *how = Drain::kDone;
    if (!block) {
        *how = Drain::kWriteFailed;
        return 0;
    }
    uint64_t total = 0;
    for (;;) {
        const uint64_t n = wfm_compose_execute(ctx.composer, block.get(), SOMBREL_BLOCK);
        if (wfm_compose_failed_instances(ctx.composer) > 0) {
            *how = Drain::kEngineFailed;
            break;
        }
        if (n == 0)
            break;
        const uint64_t put = wfm_writer_write(w, block.get(), n);
        total += put;
        if (put != n) {
            *how = Drain::kWriteFailed;
            break;
        }
        if (pace && ctx.clock)
            ov_sample_clock_pace(ctx.clock, n);
        if (n < SOMBREL_BLOCK)
            break;
    }
    return total;
}

// The clipping report on an output's peak (largest |I| or |Q| after gain)
// and clipped fraction; returns the exit status it gives.
int report_clipping(const RunSpec& r, double peak, double clip_fraction) {
    const double peak_db = peak > 0.0 ? 20.0 * std::log10(peak) : -120.0;
    const bool float_type = r.sample_type == WFM_SAMPLE_CF32 || r.sample_type == WFM_SAMPLE_CF64;
    if (!std::isfinite(peak)) {
        // Sources that are each within range can still sum (or meet the
        // gain) beyond it: such an output is not a recording of the scene.
        std::fputs("error: the output holds samples beyond the range of a float\n"
                   "  lower the sources' levels or raise --headroom\n",
                   stderr);
        return 1;
    }
    if (float_type || peak <= 1.0) {
        if (r.clip_report)
            std::fprintf(stderr, "sombrel: peak %.1f dBFS \u2014 no clipping\n", peak_db);
        return 0;
    }
    // peak_db > 0 here, so the remedy is above the headroom in use, which
    // --headroom accepted: it never proposes a value it would refuse.
    const int remedy = ov::saturate_cast<int>(std::ceil(r.headroom + peak_db));
    std::fprintf(stderr,
                 "sombrel: warning: %s output clipped \u2014 peak is +%.1f dB over full scale.\n"
                 "  remedy: --headroom %d, or --sample-type cf32.\n",
                 WFM_SAMPLE_NAME[r.sample_type], peak_db, remedy);
    if (r.clip_report)
        std::fprintf(stderr, "  clipped %.2f%% of I/Q components\n", clip_fraction * 100.0);
    return r.clip_error ? 1 : 0;
}

// Clipping report and writer close; returns the exit status.
int close_writer(const RunSpec& r, wfm_writer* w) {
    int status = report_clipping(r, wfm_writer_peak(w), wfm_writer_clip_fraction(w));
    if (wfm_writer_close(w) != 0) {
        std::fprintf(stderr, "error: writing the output failed: %s\n", std::strerror(errno));
        status = 1;
    }
    return status;
}

void report_engine_failure(uint64_t n) {
    std::fprintf(stderr,
                 "error: a source's engine could not be built during the run (out of memory)\n"
                 "  the output stops after %llu samples\n",
                 static_cast<unsigned long long>(n));
}

// Renders into `out` (none or "-": standard output) as file_type. A derived
// path (".det", ".sigmf-data") is always a file and is named on the first
// line when it cannot be opened; every file type gives the reason on the
// indented line after it. *written (may be NULL) receives the samples the
// file took.
int render_to_file(RunContext& ctx, const char* out, int32_t file_type, bool pace, bool derived,
                   uint64_t* written) {
    RunSpec& r = *ctx.spec;
    const bool to_stdout = !derived && (!out || std::strcmp(out, "-") == 0);
    FILE* f = stdout;
    if (to_stdout) {
        if (file_type != WFM_FILE_CSV && isatty(STDOUT_FILENO)) {
            std::fputs("error: refusing to write binary IQ to a terminal \u2014 pass --output FILE "
                       "(or redirect/pipe stdout)\n\n",
                       stderr);
            std::fputs(kUsage, stderr);
            return kRunError;
        }
    } else {
        f = std::fopen(out, "wb");
        if (!f) {
            const int err = errno;
            if (derived)
                std::fprintf(stderr, "error: cannot open %s\n", out);
            else
                std::fputs("error: cannot open output\n", stderr);
            std::fprintf(stderr, "  %s: %s\n", out, std::strerror(err));
            return kRunError;
        }
    }
    // A BLUE header that cannot be completed at close (a pipe) keeps the data
    // size written at open: give it the scene's length whenever that is known.
    uint64_t count = 0;
    if (file_type == WFM_FILE_BLUE && wfm_compose_total_samples(ctx.composer, &count) != 0)
        count = 0;
    wfm_writer* w = wfm_writer_open(f, file_type, r.sample_type, r.endian, count, ctx.fs, r.fc, 0.0);
    if (!w) {
        std::fputs("error: cannot open writer\n", stderr);
        if (f != stdout)
            std::fclose(f);
        return kRunError;
    }
    wfm_writer_set_gain(w, ctx.gain);
    if (r.clip_report)
        wfm_writer_track_clipping(w, 1);

    Drain how = Drain::kDone;
    const uint64_t n = drain_to_writer(ctx, w, pace, &how);
    if (written)
        *written = n;
    int status;
    if (how == Drain::kWriteFailed) {
        const int err = errno;
        std::fprintf(stderr, "error: writing the output failed: %s\n", std::strerror(err));
        wfm_writer_close(w);
        status = kRunError;
    } else if (how == Drain::kEngineFailed) {
        report_engine_failure(n);
        wfm_writer_close(w);
        status = kRunError;
    } else {
        status = close_writer(r, w);
    }
    // Standard output is flushed by the writer but never closed.
    if (f != stdout && std::fclose(f) != 0 && status == 0) {
        std::fprintf(stderr, "error: writing the output failed: %s\n", std::strerror(errno));
        status = kRunError;
    }
    return status;
}

// ---- scene files, special outputs, real time ---------------------------------

// path + suffix into out (1024 bytes); false when the result does not fit.
bool derive_path(const char* path, const char* suffix, char (&out)[1024]) {
    const int n = std::snprintf(out, sizeof out, "%s%s", path, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Room for the one line that says why a scene was refused.
constexpr size_t kWhy = 512;

int write_failed(const char* path) {
    std::fprintf(stderr, "error: cannot write %s\n", path);
    return kRunError;
}

// Writes text and a line feed to f, which is closed unless it is standard
// output; false when any of it failed.
bool put_text(FILE* f, const char* text) {
    bool ok = std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF;
    if (f == stdout)
        return std::fflush(f) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}

// `sombrel json-template [FILE|-]`: further words are ignored.
int run_template(int argc, char** argv) {
    char* text = wfm_spec_template_json();
    if (!text) {
        std::fputs("error: out of memory building the template\n", stderr);
        return kRunError;
    }
    const char* path = argc > 2 ? argv[2] : nullptr;
    int status = 0;
    if (!path || std::strcmp(path, "-") == 0) {
        if (!put_text(stdout, text))
            status = write_failed("standard output");
    } else if (FILE* f = std::fopen(path, "wb")) {
        if (!put_text(f, text))
            status = write_failed(path);
    } else {
        std::fprintf(stderr, "error: cannot open %s for writing\n", path);
        status = kRunError;
    }
    std::free(text);
    return status;
}

// The composer for --from-file; the scene's headroom applies unless
// --headroom was given. why receives the reason of a refused scene.
int compose_from_scene_file(RunSpec& r, wfm_compose** out, char (&why)[kWhy]) {
    char* text = slurp_file(r.from_file, nullptr);
    if (!text) {
        std::fprintf(stderr, "error: could not read %s\n", r.from_file);
        return kRunError;
    }
    if (!r.headroom_given)
        r.headroom = wfm_spec_headroom(text);
    *out = wfm_compose_from_json_warn(text, why, sizeof why, stderr);
    std::free(text);
    return 0;
}

// --record: the scene as the composer holds it, with a line feed. A scene
// that could not be recorded is an error, not a silent omission.
int record_scene(const RunContext& ctx) {
    const RunSpec& r = *ctx.spec;
    char* text = wfm_spec_to_json_advance(ctx.segments, ctx.n_segments, ctx.repeat, ctx.continuous,
                                          wfm_compose_seed_advance(ctx.composer), r.headroom);
    FILE* f = text ? std::fopen(r.record, "w") : nullptr;
    const bool ok = f && put_text(f, text);
    std::free(text);
    return ok ? 0 : write_failed(r.record);
}

// Outputs that are finished after the last sample (a detached header, SigMF
// metadata) need a scene that ends: a repeating one would grow the data file
// until the disk is full and never write them.
int refuse_endless(const RunContext& ctx, const char* what) {
    if (ctx.continuous) {
        std::fprintf(stderr, "error: %s requires finite output (not --continuous)\n", what);
        return kUsageError;
    }
    if (ctx.repeat) {
        std::fprintf(stderr, "error: %s requires finite output (not --repeat)\n", what);
        return kUsageError;
    }
    return 0;
}

// Detached BLUE: raw samples in PATH.det, never paced, then the header alone
// in PATH.hdr for the samples the data file took.
int emit_detached_blue(RunContext& ctx) {
    const RunSpec& r = *ctx.spec;
    char det[1024], hdr[1024];
    if (!derive_path(r.output, ".det", det))
        return usage_error("output path too long");
    uint64_t written = 0;
    int status = render_to_file(ctx, det, WFM_FILE_RAW, false, true, &written);
    if (status != 0)
        return status;
    if (!derive_path(r.output, ".hdr", hdr)) {
        std::fputs("error: output path too long\n", stderr);
        return kRunError;
    }
    if (write_blue_header(hdr, r.sample_type, r.endian, written, 1, ctx.fs, r.fc, 0.0, 0.0) != 0)
        return write_failed(hdr);
    return 0;
}

// SigMF: raw samples in PATH.sigmf-data, then, after a run whose status is 0,
// the metadata with one annotation per source per played instance.
int emit_sigmf(RunContext& ctx) {
    const RunSpec& r = *ctx.spec;
    char data[1024], meta[1024];
    if (!derive_path(r.output, ".sigmf-data", data))
        return usage_error("output path too long");
    int status = render_to_file(ctx, data, WFM_FILE_RAW, true, true, nullptr);
    if (status != 0)
        return status;
    // The annotations label the sources as they played: the SNR each source
    // of a sum was asked for and plays against the shared floor.
    uint64_t n_played = 0;
    wfm_segment_t* played = wfm_compose_played_segments(ctx.composer, &n_played);
    if (!played || !derive_path(r.output, ".sigmf-meta", meta) ||
        wfm_sigmf_write_meta(meta, r.sample_type, r.endian, played, n_played, ctx.fs, r.fc, 0.0) != 0)
        status = write_failed(meta);
    wfm_segments_free(played, n_played);
    return status;
}

// The stream loop: every block published as one signal with the run's
// sample rate and centre frequency, paced when a clock exists. A failed send
// is reported once and rendering goes on (the client reconnects), but a run
// that left any block unpublished exits 1.
int emit_to_stream(RunContext& ctx) {
    const RunSpec& r = *ctx.spec;
    if (!wfm_stream_sink_available())
        return stream_unavailable(r.output);
    char why[512];
    wfm_stream_sink* s = wfm_stream_sink_open_why(r.output, r.sample_type, why, sizeof why);
    if (!s) {
        std::fprintf(stderr, "error: cannot open stream sink %s\n", ShownUrl(r.output).text);
        if (why[0])
            std::fprintf(stderr, "  %s\n", why);
        return kRunError;
    }
    wfm_stream_sink_set_gain(s, ctx.gain);
    if (r.clip_report)
        wfm_stream_sink_track_clipping(s, 1);
    std::unique_ptr<ov_cf32[]> block(new (std::nothrow) ov_cf32[SOMBREL_BLOCK]);
    if (!block) {
        std::fputs("error: out of memory\n", stderr);
        wfm_stream_sink_close(s);
        return kRunError;
    }
    uint64_t total = 0, blocks = 0, failed = 0;
    bool engine_failed = false;
    for (;;) {
        const uint64_t n = wfm_compose_execute(ctx.composer, block.get(), SOMBREL_BLOCK);
        if (wfm_compose_failed_instances(ctx.composer) > 0) {
            engine_failed = true;
            break;
        }
        if (n == 0)
            break;
        const int rc = wfm_stream_sink_send(s, block.get(), n, ctx.fs, r.fc);
        ++blocks;
        total += n;
        if (rc != 0 && failed++ == 0)
            std::fprintf(stderr, "error: publishing to the stream failed: %s (rendering goes on)\n",
                         ov_strerror(rc));
        if (ctx.clock)
            ov_sample_clock_pace(ctx.clock, n);
        if (n < SOMBREL_BLOCK)
            break;
    }
    int status;
    if (engine_failed) {
        report_engine_failure(total);
        status = kRunError;
    } else {
        status = report_clipping(r, wfm_stream_sink_peak(s), wfm_stream_sink_clip_fraction(s));
    }
    // The count after finishing holds the blocks lost at the end as well.
    if (wfm_stream_sink_finish(s) != 0) {
        const uint64_t unpublished = wfm_stream_sink_failed(s);
        if (unpublished > 0)
            std::fprintf(stderr, "error: %llu of %llu blocks were not published\n",
                         static_cast<unsigned long long>(unpublished), static_cast<unsigned long long>(blocks));
        else
            std::fputs("error: the stream server did not take every block before the end of the run\n", stderr);
        status = kRunError;
    }
    wfm_stream_sink_close(s);
    return status;
}

// A scene whose segments play at different sample rates, written where one
// rate is stated (BLUE, SigMF, a stream's frames) or paced to: the first
// segment's rate is taken for every sample, which the user is told, naming
// the segments.
void warn_mixed_rates(const RunContext& ctx, bool stream, bool blue, bool sigmf, bool paced) {
    const wfm_segment_t* segs = ctx.segments;
    uint64_t first = 0, others = 0;
    for (uint64_t k = 1; k < ctx.n_segments; ++k)
        if (segs[k].fs != segs[0].fs && others++ == 0)
            first = k;
    if (others == 0)
        return;
    const char* uses[4];
    int n = 0;
    if (stream)
        uses[n++] = "the stream's frames";
    if (blue)
        uses[n++] = "the BLUE header";
    if (sigmf)
        uses[n++] = "the SigMF metadata";
    if (paced)
        uses[n++] = "the real-time pacing";
    if (n == 0)
        return;
    std::fprintf(stderr, "sombrel: warning: the segments play at different sample rates (segment 1 at %g Hz, "
                         "segment %llu at %g Hz",
                 segs[0].fs, static_cast<unsigned long long>(first + 1), segs[first].fs);
    if (others > 1)
        std::fprintf(stderr, ", and %llu more segment%s not at %g Hz", static_cast<unsigned long long>(others - 1),
                     others > 2 ? "s" : "", segs[0].fs);
    std::fprintf(stderr, "); %g Hz is taken for every sample by ", segs[0].fs);
    for (int i = 0; i < n; ++i)
        std::fprintf(stderr, "%s%s", i == 0 ? "" : (i + 1 == n ? " and " : ", "), uses[i]);
    std::fputc('\n', stderr);
}

int emit(RunContext& ctx) {
    const RunSpec& r = *ctx.spec;
    const char* out = r.output;
    const bool detached = r.file_type == WFM_FILE_BLUE && r.detached;
    if (!out && detached)
        return usage_error("--detached needs --output");
    // A recording is a pair of files named from the output: standard output
    // ("-") cannot hold it, and a pair named "-.sigmf-data" and
    // "-.sigmf-meta" is not what "-" asks for.
    const bool dash = out && std::strcmp(out, "-") == 0;
    if ((!out || dash) && r.file_type == WFM_FILE_SIGMF) {
        usage_error("--file-type sigmf needs --output");
        if (dash)
            std::fputs("  - is standard output, which cannot hold the .sigmf-data and .sigmf-meta pair\n", stderr);
        return kUsageError;
    }
    const bool stream = out && std::strncmp(out, "nats://", 7) == 0;
    const bool sigmf = !stream && r.file_type == WFM_FILE_SIGMF;
    if (!stream && detached)
        if (int rc = refuse_endless(ctx, "--detached"))
            return rc;
    if (sigmf)
        if (int rc = refuse_endless(ctx, "--file-type sigmf"))
            return rc;
    // The detached pair is never paced.
    warn_mixed_rates(ctx, stream, !stream && r.file_type == WFM_FILE_BLUE, sigmf,
                     ctx.clock != nullptr && (stream || !detached));
    if (stream)
        return emit_to_stream(ctx);
    if (detached)
        return emit_detached_blue(ctx);
    if (sigmf)
        return emit_sigmf(ctx);
    return render_to_file(ctx, out, r.file_type, true, false, nullptr);
}

int run(RunSpec& r, int argc, char** argv) {
    if (int rc = parse_options(r, argc, argv))
        return rc;
    wfm_compose* c = nullptr;
    char why[kWhy] = "";
    if (r.from_file) {
        // The scene's own segments, repeat, continuous and seed advance
        // replace the command line's; its options are not checked.
        if (int rc = compose_from_scene_file(r, &c, why))
            return rc;
    } else {
        if (int rc = check_scene(r))
            return rc;
        c = wfm_compose_create_checked(&r.segment, 1, r.repeat, r.continuous, WFM_NAMES_CLI, why,
                                       sizeof why);
        if (c)
            wfm_compose_set_seed_advance(c, r.seed_advance);
    }
    // Every source of every segment was built once: a scene holding one that
    // cannot be would play silence labelled as the signal asked for.
    if (!c || wfm_compose_failed_instances(c) > 0) {
        wfm_compose_destroy(c);
        std::fputs("error: could not build the waveform spec\n", stderr);
        std::fprintf(stderr, "  %s\n", why[0] ? why : "its engine could not be built (out of memory?)");
        return kRunError;
    }
    // A scene file that can play nothing at all (every count left at its
    // default of 0) would write an empty output and pass for a run.
    if (r.from_file && !wfm_compose_may_play(c)) {
        wfm_compose_destroy(c);
        std::fputs("error: could not build the waveform spec\n"
                   "  the scene can play no sample (every segment's num_samples, off_samples and delay_samples "
                   "is 0)\n",
                   stderr);
        return kRunError;
    }

    RunContext ctx{};
    ctx.spec = &r;
    ctx.composer = c;
    ctx.segments = wfm_compose_segments(c, &ctx.n_segments, &ctx.repeat, &ctx.continuous);
    ctx.fs = ctx.n_segments > 0 ? ctx.segments[0].fs : r.segment.fs;
    ctx.gain = std::exp(r.headroom * -0.05 * kLn10);
    ov_sample_clock clock;
    if (r.realtime) {
        ov_sample_clock_init(&clock, r.realtime_resync, ctx.fs);
        ctx.clock = &clock;
    }

    int status = r.record ? record_scene(ctx) : 0;
    if (status == 0)
        status = emit(ctx);
    if (ctx.clock && clock.late > 0)
        std::fprintf(stderr, "sombrel: %llu underrun(s) \u2014 worst %.3f ms behind real time\n",
                     static_cast<unsigned long long>(clock.late), clock.max_late_ns * 1e-6);
    wfm_compose_destroy(c);
    return status;
}


} // namespace

extern "C" {

const char* sombrel_usage(void) { return kUsage; }

char* slurp_file(const char* path, uint64_t* size_out) {
    if (!path)
        return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    // Only a regular file can be sized: a directory opens too, and some file
    // systems give it an end offset of 2^63 - 1, which would be taken for its
    // size; devices and pipes have none.
    char* buf = nullptr;
    uint64_t size = 0;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) < SIZE_MAX) {
        size = static_cast<uint64_t>(st.st_size);
        buf = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
        if (buf && std::fread(buf, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
            std::free(buf);
            buf = nullptr;
        }
    }
    std::fclose(f);
    if (!buf)
        return nullptr;
    buf[size] = '\0';
    if (size_out)
        *size_out = size;
    return buf;
}

int orvane_sombrel(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // A text that standard output did not take is reported, not
        // answered with success.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            const bool ok = std::fputs(kUsage, stdout) >= 0;
            return std::fflush(stdout) == 0 && ok ? 0 : write_failed("standard output");
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            const bool ok = std::printf("sombrel (orvane) %s\n", SOMBREL_VERSION) >= 0;
            return std::fflush(stdout) == 0 && ok ? 0 : write_failed("standard output");
        }
    }
    if (argc > 1 && std::strcmp(argv[1], "json-template") == 0)
        return run_template(argc, argv);
    RunSpec r;
    set_defaults(r);
    const int status = run(r, argc, argv);
    release_arrays(r);
    return status;
}

} // extern "C"
