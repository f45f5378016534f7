// orvane.wfm: the synthesis engine as `_SynthEngine`, the PN and Gold generators, frames as `Frame`
// and `FrameDesc` with their `FrameLayout` and `FrameCheck` records, and the waveform helpers
// (symbol maps, pulse responses, spreading, polynomials, the sync marker, CRC-16, SNR conversions).
#include "ov_ext.h"

#include <climits>

#include "frame/frame_core.h"
#include "ov/ov_checked.h"
#include "pn/pn_core.h"
#include "wfm/wfm_frame.h"
#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"
#include "wfm/wfm_util.h"

namespace {

using ov_ext::Input;

// The lfsr words in index order, 0 for galois and 1 for fibonacci. The index found is what the
// cores receive, so PN's create, the engine's lfsr keyword and each named frame field's lfsr word
// all share this one order.
constexpr const char* kLfsrWords[] = {"galois", "fibonacci"};
// kLfsr wraps the same words for lookup. Its find only returns a negative index for an unknown
// word and raises nothing, which is why SynthT::create writes its own ValueError after calling it.
constexpr ov_ext::Enum kLfsr = ov_ext::enum_of(kLfsrWords);

// =============================================================================================
// PN and Gold
// =============================================================================================

// A zero poly asks for the maximal-length mask of `length` bits.
pn_t* pn_make(uint64_t poly, uint64_t seed, uint32_t length, int32_t lfsr) {
    // For example, poly 0 with length 15 becomes mls_poly(15). At length 1 the zero poly passes
    // through unchanged. By mls_poly's documented range, a length above 64 also yields 0, and
    // pn_create is then left to judge the length and the seed.
    return pn_create(poly == 0 && length > 1 ? mls_poly(length) : poly, seed, length, lfsr);
}

// Trait record that the ov_ext templates read: the Python type's name and doc, the core's create
// and destroy, and the reset and state-blob hooks that the shared method builders below take from
// it.
struct PNT {
    using core_t = pn_t;
    static constexpr const char* name = "wfm.PN";
    static constexpr const char* doc =
        "PN(poly=0, seed=0, length=0, lfsr=\"galois\")\n--\n\n"
        "Linear-feedback shift-register chip generator of `length` bits (1..64). poly: Galois "
        "feedback\nmask, 0 for the maximal-length mask of `length`; seed: non-zero initial register; "
        "lfsr: \"galois\"\nor \"fibonacci\". A zero seed or a length outside 1..64 (both, at the defaults) is "
        "refused with\norvane.ArgumentError (a ValueError and a MemoryError) saying which. poly and seed "
        "are bit\npatterns: any integer, taken modulo 2**64. A seed whose low `length` bits are all 0\n(2**15 "
        "at length 15) is taken, but its "
        "register stays at 0\nand every chip is 0 (sombrel and the frames' generated fields take such a "
        "seed as 1).";
    static constexpr auto destroy = &pn_destroy;
    // The create entries follow pn_make's parameter order (poly, seed, length, lfsr). The two 'B'
    // entries are poly and seed, which the doc string treats as bit patterns, and the lfsr word is
    // looked up through kLfsr.
    static constexpr ov_ext::Create<&pn_make, 'B', 'B', 0, &kLfsr> create{"pn_create", doc};
    static constexpr auto reset = &pn_reset;
    static constexpr auto state_bytes = &pn_state_bytes;
    static constexpr auto get_state = &pn_get_state;
    static constexpr auto set_state = &pn_set_state;
};

// Same trait shape as PNT, but gold_create is bound directly, so a zero tap mask is not swapped
// for a maximal-length one. Its four 'B' entries cover taps_a, seed_a, taps_b and seed_b in the
// order of the doc signature.
struct GoldT {
    using core_t = gold_t;
    static constexpr const char* name = "wfm.Gold";
    static constexpr const char* doc =
        "Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10)\n--\n\n"
        "Gold code generator: the XOR of two Fibonacci registers of `length` bits (1..64) with the "
        "given\nfeedback taps and non-zero seeds.";
    static constexpr auto destroy = &gold_destroy;
    static constexpr ov_ext::Create<&gold_create, 'B', 'B', 'B', 'B'> create{"gold_create", doc};
    static constexpr auto reset = &gold_reset;
    static constexpr auto state_bytes = &gold_state_bytes;
    static constexpr auto get_state = &gold_get_state;
    static constexpr auto set_state = &gold_set_state;
};

// One doc text for both generators, since PN and Gold are served by the same generate template and
// produce uint8 chips.
constexpr const char kGenerateDoc[] =
    "generate($self, /, count=1, out=None)\n--\n\n"
    "The next `count` chips, one 0 or 1 per uint8 element. `out`: a uint8 array of at least "
    "`count`\nelements to write into; the result is then a view of its first `count` elements.";

// Both generators: reset, generate, generate_max_out, the state blob, the lifecycle.
template <class T, auto Generate, auto MaxOut>
PyMethodDef* chips_methods() {
    // Generate and MaxOut are handed both to the generate method and to its max-out companion, so
    // for each generator the two report from the same pair of core functions.
    return ov_ext::methods(ov_ext::reset_method<T>(),
                           ov_ext::generate_method<T, uint8_t, Generate, MaxOut>("generate", kGenerateDoc),
                           ov_ext::max_out_method<T, MaxOut>("generate", ov_ext::kMaxOutNone),
                           ov_ext::state_blob<T>(), ov_ext::lifecycle<T>());
}

// Namespace-scope objects in one translation unit are initialised in declaration order. These
// tables must therefore stay above the type objects that take them; placed below, type_object
// would receive tables not yet built.
PyMethodDef* PNObj_methods = chips_methods<PNT, &pn_generate, &pn_generate_max_out>();
PyMethodDef* GoldObj_methods = chips_methods<GoldT, &gold_generate, &gold_generate_max_out>();
PyGetSetDef* PN_getset = ov_ext::getset();
PyGetSetDef* Gold_getset = ov_ext::getset();

// Each type object pairs its trait record with its own method table and getset table. No getters
// are passed for PN or Gold, so they expose methods only.
PyTypeObject PNObjType = ov_ext::type_object<PNT>(PNObj_methods, PN_getset);
PyTypeObject GoldObjType = ov_ext::type_object<GoldT>(GoldObj_methods, Gold_getset);

// =============================================================================================
// _SynthEngine
// =============================================================================================

constexpr const char* kTypeWords[] = {"tone", "noise", "pn",   "bpsk", "qpsk",
                                      "chirp", "bits", "symbols", "dsss"};
// As with the type words above (tone 0 through dsss 8, the numbers get_wtype reports), the
// snr_mode index goes straight to the engine as mode: auto 0, fs 1, ebno 2, esno 3.
constexpr const char* kSnrModeWords[] = {"auto", "fs", "ebno", "esno"};
constexpr const char* kDsssDataWords[] = {"none", "bits", "prbs"};
// Data words in index order: none 0, bits 1, prbs 2. set_dsss_cont passes the index found as the
// data source, so this order is the numbering the engine receives.
constexpr ov_ext::Enum kDsssData = ov_ext::enum_of(kDsssDataWords);

// Each engine setter answers only with a non-zero status, so each text names every cause the
// status may stand for.
constexpr const char kRrcText[] = "set_rrc: empty taps or alloc failed";
constexpr const char kSymbolsText[] = "set_symbols: empty stream or not a symbols synth";
constexpr const char kBitsText[] =
    "set_bits: empty pattern, modulation not in 0..2, or not a bits synth";
constexpr const char kDsssText[] =
    "set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), or "
    "not a dsss synth";
constexpr const char kDsssContText[] =
    "set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for "
    "data='bits', a valid pn_length for data='prbs'), or not a dsss synth";
constexpr const char kDsssDataText[] = "set_dsss_cont: data must be 'none', 'prbs', or 'bits'";

// Unlike PNT and GoldT, this record has no doc member and no Create wrapper. create is written out
// below because the engine takes eleven keywords, three of them words, and the doc is given to
// type_object directly.
struct SynthT {
    using core_t = wfm_synth_t;
    static constexpr const char* name = "sombrel._SynthEngine";
    static constexpr auto destroy = &wfm_synth_destroy;
    static core_t* create(PyObject* args, PyObject* kw);
    static constexpr auto reset = &wfm_synth_reset;
    static constexpr auto state_bytes = &wfm_synth_state_bytes;
    static constexpr auto get_state = &wfm_synth_get_state;
    static constexpr auto set_state = &wfm_synth_set_state;
};
using SynthObj = ov_ext::Object<SynthT>;

SynthT::core_t* SynthT::create(PyObject* args, PyObject* kw) {
    // The keyword order is also the positional order. It must match the format string item for
    // item: two words, three doubles, seed, two ints, pn_poly, the lfsr word, then f_end.
    static const char* kws[] = {"type", "snr_mode", "fs",        "freq", "snr",   "seed",
                                "sps",  "pn_length", "pn_poly", "lfsr", "f_end", nullptr};
    // Every default holds unless its keyword is given, because the parser writes only the targets
    // it fills. The word pointers borrow the argument strings and are valid for this call only.
    const char* type_word = "tone";
    const char* mode_word = "auto";
    const char* lfsr_word = "galois";
    double fs = 1e6, freq = 0.0, snr = 100.0, f_end = 0.0;
    ov_ext::UnsignedArg seed{"seed", 0}, pn_poly{"pn_poly", 0};  // bit patterns: taken modulo 2**64
    int sps = 8, pn_length = 7;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ssdddO&iiO&sd", const_cast<char**>(kws), &type_word,
                                     &mode_word, &fs, &freq, &snr, ov_ext::to_bits, &seed, &sps, &pn_length,
                                     ov_ext::to_bits, &pn_poly, &lfsr_word, &f_end))
        return nullptr;
    // parse_enum names the keyword in its refusal and returns a negative index; returning nullptr
    // passes that error on unchanged.
    const int type = ov_ext::parse_enum(type_word, "type", kTypeWords);
    if (type < 0)
        return nullptr;
    const int mode = ov_ext::parse_enum(mode_word, "snr_mode", kSnrModeWords);
    if (mode < 0)
        return nullptr;
    const int lfsr = kLfsr.find(lfsr_word);
    if (lfsr < 0) {
        // The engine's own wording: the two words joined by "or".
        PyErr_Format(PyExc_ValueError, "lfsr must be \"galois\" or \"fibonacci\", got '%s'",
                     lfsr_word);
        return nullptr;
    }
    ov::clear_refusal();  // the conversions above may have run Python code
    // Only seed's low 32 bits reach the engine, so 2**32 + 5 acts as 5, while pn_poly keeps all
    // 64. pn_length's int is passed as its uint32 bits, and the engine judges it.
    wfm_synth_t* e = wfm_synth_create(static_cast<uint32_t>(type), mode, static_cast<uint32_t>(seed.value),
                                      sps, static_cast<uint32_t>(pn_length), pn_poly.value, fs, freq, snr,
                                      f_end, lfsr);
    // A null engine becomes the error raised by create_failed, naming wfm_synth_create, so a
    // refused engine surfaces as an exception rather than as a null core.
    return e ? e : ov_ext::create_failed("wfm_synth_create");
}

PyObject* synth_steps(SynthObj* self, PyObject* args) {
    // n defaults to 1. count_not_negative refuses a negative count, so the array dimension is
    // never negative; n 0 gives an empty array and renders nothing.
    Py_ssize_t n = 1;
    if (!PyArg_ParseTuple(args, "|n:steps", &n) || !ov_ext::count_not_negative(n, "n"))
        return nullptr;
    npy_intp dim = static_cast<npy_intp>(n);
    // PyArray_SimpleNew leaves the data uninitialised. wfm_synth_steps then writes all n samples
    // and advances the engine n steps, matching n calls of step from the same state.
    PyObject* arr = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    if (!arr)
        return nullptr;
    wfm_synth_steps(self->core,
                    static_cast<ov_cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))),
                    static_cast<size_t>(n));
    return arr;
}

PyObject* synth_set_rrc(SynthObj* self, PyObject* taps) {
    Input<float> in;
    // Input converts the taps to float32 before the engine sees them. A failed conversion has
    // already raised, so nullptr only passes it on.
    if (!in.open(taps))
        return nullptr;
    // The engine refuses empty taps or a failed allocation with a non-zero status, which becomes
    // kRrcText. The taps are accepted by every engine type; tone, noise and chirp then ignore
    // them.
    if (wfm_synth_set_rrc(self->core, in.data(), in.size()) != 0)
        return ov_ext::value_error(kRrcText);
    Py_RETURN_NONE;
}

PyObject* synth_set_symbols(SynthObj* self, PyObject* symbols) {
    Input<ov_cf32> in;
    // force_cast has Input cast whatever dtype arrives to complex64, as the method's doc promises,
    // instead of refusing a mismatch.
    if (!in.open(symbols, /*force_cast=*/true))
        return nullptr;
    // The type is checked first and || stops there, so the setter never runs on an engine that is
    // not a symbols engine. An empty stream is refused by the setter itself.
    if (wfm_synth_get_wtype(self->core) != WFM_SYNTH_SYMBOLS ||
        wfm_synth_set_symbols(self->core, in.data(), in.size()) != 0)
        return ov_ext::value_error(kSymbolsText);
    Py_RETURN_NONE;
}

PyObject* synth_set_bits(SynthObj* self, PyObject* args) {
    PyObject* pattern;
    int modulation = 1;
    // pattern is required; modulation is optional and defaults to 1, bpsk. Both are positional
    // only.
    if (!PyArg_ParseTuple(args, "O|i:set_bits", &pattern, &modulation))
        return nullptr;
    Input<uint8_t> in;
    if (!in.open(pattern))
        return nullptr;
    // The engine also takes eight phases (3); this surface offers none, bpsk and qpsk only.
    if (wfm_synth_get_wtype(self->core) != WFM_SYNTH_BITS || modulation < 0 || modulation > 2 ||
        wfm_synth_set_bits(self->core, in.data(), in.size(), static_cast<uint32_t>(modulation)) != 0)
        return ov_ext::value_error(kBitsText);
    Py_RETURN_NONE;
}

// An optional uint8 array argument: None passes as (NULL, 0).
struct OptBits {
    // Opened only when the argument is not None.
    Input<uint8_t> in;
    // Records whether in was opened. data and size consult it, so an Input that was never opened
    // is never read.
    bool given = false;
    bool open(PyObject* obj) {
        if (obj == Py_None)
            return true;
        given = true;
        return in.open(obj);
    }
    // None yields (nullptr, 0), the form the engine setters take for an absent array.
    const uint8_t* data() const { return given ? in.data() : nullptr; }
    size_t size() const { return given ? in.size() : 0; }
};

PyObject* synth_set_dsss(SynthObj* self, PyObject* args, PyObject* kw) {
    // All six keywords are optional. Their positional order matches the format "|OnOOOi", so
    // acq_reps is read as a Py_ssize_t and crc as an int.
    static const char* kws[] = {"acq_code", "acq_reps", "data_code", "payload", "sync", "crc",
                                nullptr};
    PyObject *acq_obj = Py_None, *code_obj = Py_None, *payload_obj = Py_None, *sync_obj = Py_None;
    Py_ssize_t acq_reps = 1;
    int crc = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OnOOOi:set_dsss", const_cast<char**>(kws),
                                     &acq_obj, &acq_reps, &code_obj, &payload_obj, &sync_obj, &crc))
        return nullptr;
    // The four optional arrays are opened in keyword order; the first failure stops the call and
    // keeps its error.
    OptBits acq, code, payload, sync;
    if (!acq.open(acq_obj) || !code.open(code_obj) || !payload.open(payload_obj) ||
        !sync.open(sync_obj))
        return nullptr;
    // A negative acq_reps becomes 0 repetitions instead of wrapping to a huge unsigned count: -5
    // gives 0, and 3 stays 3.
    const uint64_t reps = acq_reps < 0 ? 0 : static_cast<uint64_t>(acq_reps);
    // The burst length is checked for overflow by the engine, which refuses rather than wraps.
    if (wfm_synth_get_wtype(self->core) != WFM_SYNTH_DSSS ||
        wfm_synth_set_dsss(self->core, acq.data(), acq.size(), reps, code.data(), code.size(),
                           sync.data(), sync.size(), payload.data(), payload.size(), crc) != 0)
        return ov_ext::value_error(kDsssText);
    Py_RETURN_NONE;
}

PyObject* synth_set_dsss_cont(SynthObj* self, PyObject* args, PyObject* kw) {
    // code and chips_per_symbol are required. chips_per_symbol is parsed as a double ("d") and
    // passed to the engine as such; data and payload are optional.
    static const char* kws[] = {"code", "chips_per_symbol", "data", "payload", nullptr};
    PyObject* code_obj;
    double cps;
    const char* data_word = "prbs";
    PyObject* payload_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Od|sO:set_dsss_cont", const_cast<char**>(kws),
                                     &code_obj, &cps, &data_word, &payload_obj))
        return nullptr;
    // A payload decides the source by itself; the data word is then not looked at.
    uint32_t data = WFM_DSSS_DATA_BITS;
    // An unknown data word is refused here, before any array is opened, so its message wins over a
    // faulty code array.
    if (payload_obj == Py_None) {
        const int found = kDsssData.find(data_word);
        if (found < 0)
            return ov_ext::value_error(kDsssDataText);
        data = static_cast<uint32_t>(found);
    }
    // code is required and opened as uint8. payload may be None, and then reaches the engine as
    // (nullptr, 0).
    Input<uint8_t> code;
    OptBits payload;
    if (!code.open(code_obj) || !payload.open(payload_obj))
        return nullptr;
    // The type check short-circuits as in the other setters. The engine's own geometry refusal
    // becomes kDsssContText, which lists the conditions it checks.
    if (wfm_synth_get_wtype(self->core) != WFM_SYNTH_DSSS ||
        wfm_synth_set_dsss_cont(self->core, code.data(), code.size(), data, payload.data(),
                                payload.size(), cps) != 0)
        return ov_ext::value_error(kDsssContText);
    Py_RETURN_NONE;
}

// Raw field access: get_<field>() and set_<field>(value), unchecked as the engine's own setters; a
// set_ of a 32-bit field takes an int ("i") stored as the field's unsigned bits (-3 is 2^32 - 3).
PyMethodDef* SynthObj_methods = ov_ext::methods(
    ov_ext::reset_method<SynthT>(),
    // One sample: the engine's own one-sample step, the unit its block renderer repeats, so single
    // steps and block renders may be mixed freely.
    ov_ext::method_of<SynthT, &wfm_synth_step>(
        "step", "step($self, /)\n--\n\nRender one sample and return it as a complex number.\n\n"
                "n calls give what one steps(n) gives from the same state."),
    ov_ext::varargs<SynthT, synth_steps>(
        "steps", "steps($self, n=1, /)\n--\n\nRender n samples into a new complex64 array."),
    ov_ext::onearg<SynthT, synth_set_rrc>(
        "set_rrc", "set_rrc($self, taps, /)\n--\n\nInstall pulse-shaping taps (float32) for the "
                   "symbol-driven types; ignored by tone, noise and chirp."),
    ov_ext::onearg<SynthT, synth_set_symbols>(
        "set_symbols", "set_symbols($self, symbols, /)\n--\n\nThe symbol stream of a symbols "
                       "engine, cycled; cast to complex64 whatever its dtype."),
    ov_ext::varargs<SynthT, synth_set_bits>(
        "set_bits", "set_bits($self, pattern, modulation=1, /)\n--\n\nThe bit pattern of a bits "
                    "engine, cycled; modulation 0 none (on/off), 1 bpsk, 2 qpsk."),
    ov_ext::kwargs<SynthT, synth_set_dsss>(
        "set_dsss", "set_dsss($self, /, acq_code=None, acq_reps=1, data_code=None, payload=None, "
                    "sync=None, crc=1)\n--\n\nA DSSS burst: the acquisition code acq_reps times, "
                    "then the frame (sync, payload,\nCRC-16 when crc) spread by the data code."),
    ov_ext::kwargs<SynthT, synth_set_dsss_cont>(
        "set_dsss_cont",
        "set_dsss_cont($self, /, code, chips_per_symbol, data=\"prbs\", payload=None)\n--\n\n"
        "Continuous DSSS: data symbols of chips_per_symbol chips spread by `code`; the data is "
        "the\npayload when given, else \"none\", \"bits\" or \"prbs\"."),
    ov_ext::method_of<SynthT, &wfm_synth_get_wtype>(
        "get_wtype", "get_wtype($self, /)\n--\n\nThe waveform type number (0 tone .. 8 dsss)."),
    ov_ext::method_of<SynthT, &wfm_synth_get_nsps>(
        "get_nsps", "get_nsps($self, /)\n--\n\nSamples per symbol."),
    ov_ext::method_of<SynthT, &wfm_synth_get_sym_pos>(
        "get_sym_pos", "get_sym_pos($self, /)\n--\n\nPosition inside the current symbol."),
    ov_ext::method_of<SynthT, &wfm_synth_set_wtype, 'i'>(
        "set_wtype", "set_wtype($self, value, /)\n--\n\nOverwrite the waveform type, unchecked."),
    ov_ext::method_of<SynthT, &wfm_synth_set_nsps, 'i'>(
        "set_nsps", "set_nsps($self, value, /)\n--\n\nOverwrite the samples per symbol, unchecked."),
    ov_ext::method_of<SynthT, &wfm_synth_set_sym_pos, 'i'>(
        "set_sym_pos",
        "set_sym_pos($self, value, /)\n--\n\nOverwrite the position inside the symbol, unchecked."),
    ov_ext::method_of<SynthT, &wfm_synth_get_cur_re>(
        "get_cur_re", "get_cur_re($self, /)\n--\n\nReal part of the held symbol."),
    ov_ext::method_of<SynthT, &wfm_synth_get_cur_im>(
        "get_cur_im", "get_cur_im($self, /)\n--\n\nImaginary part of the held symbol."),
    ov_ext::method_of<SynthT, &wfm_synth_set_cur_re>(
        "set_cur_re", "set_cur_re($self, value, /)\n--\n\nOverwrite the held symbol's real part."),
    ov_ext::method_of<SynthT, &wfm_synth_set_cur_im>(
        "set_cur_im",
        "set_cur_im($self, value, /)\n--\n\nOverwrite the held symbol's imaginary part."),
    ov_ext::lifecycle<SynthT>(),
    ov_ext::state_blob<SynthT>());

// No getters are given; the engine's fields are reached through the get_ and set_ methods in the
// table above.
PyGetSetDef* Synth_getset = ov_ext::getset();

// The signature before "--" is what help shows. It repeats SynthT::create's keywords and defaults,
// so the two must change together.
constexpr const char kSynthDoc[] =
    "_SynthEngine(type=\"tone\", snr_mode=\"auto\", fs=1e6, freq=0.0, snr=100.0, seed=0, sps=8, "
    "pn_length=7, pn_poly=0, lfsr=\"galois\", f_end=0.0)\n--\n\n"
    "The generator's synthesis engine. type: tone, noise, pn, bpsk, qpsk, chirp, bits, symbols "
    "or dsss;\nfs, freq, f_end in Hz; snr in dB (100 or more adds no noise), interpreted as "
    "snr_mode says\n(auto, fs, ebno, esno); seed: low 32 bits used; pn_poly 0 picks the "
    "maximal-length polynomial.";

// Defined after its method and getset tables, which static initialisation must build first.
PyTypeObject _SynthEngineType = ov_ext::type_object<SynthT>(SynthObj_methods, Synth_getset, kSynthDoc);

// =============================================================================================
// Frame and FrameDesc
// =============================================================================================

constexpr const char* kSeqKindWords[] = {"literal", "pn", "gold", "dotted"};
// Index 0 none, 1 crc16; the index is passed to the frame makers as crc.
constexpr const char* kCrcWords[] = {"none", "crc16"};
// Shared refusal text. frame_refused appends the keyword to set when a generated field has no
// usable register width.
constexpr const char kFrameText[] =
    "frame geometry is empty or a field is unbuildable (a literal with no array, or a generated "
    "field with no register width)";

using frame_create_fn = decltype(&frame_create);

// FrameT and FrameDescT differ only in name and make, and frame_new<T> calls T::make, so one
// parser serves both. Typing make as frame_create_fn means frame_create_desc must have exactly
// frame_create's signature, or this will not compile.
struct FrameT {
    using core_t = frame_t;
    static constexpr const char* name = "wfm.Frame";
    static constexpr frame_create_fn make = &frame_create;
    static constexpr auto destroy = &frame_destroy;
    static core_t* create(PyObject* args, PyObject* kw);
};

// Same core type and destroy as FrameT, so both Python types wrap a frame_t and share every method
// template below.
struct FrameDescT {
    using core_t = frame_t;
    static constexpr const char* name = "wfm.FrameDesc";
    static constexpr frame_create_fn make = &frame_create_desc;
    static constexpr auto destroy = &frame_destroy;
    static core_t* create(PyObject* args, PyObject* kw);
};

// One named field's keywords as parsed.
// Counts refuse what they cannot hold; the registers' bit patterns are taken modulo 2**64
// (section 1 of ov_ext.h). Each converter knows its keyword (`who`_nbits, ...) for its error.
struct FieldArgs {
    // The kind word defaults to "literal", so a field given only its array is taken as literal
    // bits.
    const char* kind = "literal";
    // Storage for the keyword texts. The converters keep only c_str pointers into these strings,
    // so a FieldArgs must stay where it was built, never copied or moved, while its converters may
    // report.
    std::string names[7];
    // One converter per numeric keyword. reg_a alone is given UINT32_MAX as an extra argument; the
    // register width reaches the core as uint32.
    ov_ext::UnsignedArg nbits_a{nullptr, 0}, poly_a{nullptr, 0}, seed_a_{nullptr, 0}, reg_a{nullptr, 0, UINT32_MAX},
        taps_a_a{nullptr, 0}, seed_a_a{nullptr, 0}, taps_b_a{nullptr, 0}, seed_b_a{nullptr, 0};
    // Plain values copied out by take(); each stays 0 unless its keyword was given.
    unsigned long long nbits = 0, poly = 0, seed = 0;
    unsigned long reg_bits = 0;
    const char* lfsr = "galois";
    unsigned long long taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0;
    // Indexes set by words(). kind_v is also what the maker receives as the field kind, and
    // lacks_register compares it with WFM_SEQ_PN and WFM_SEQ_GOLD, so kSeqKindWords' order is that
    // numbering.
    int kind_v = 0, lfsr_v = 0;
    // Builds the per-field keyword texts. For who "sync", names holds sync_nbits, sync_poly,
    // sync_seed, sync_reg_bits, sync_taps_a, sync_seed_a and sync_taps_b, and seed_b_name holds
    // sync_seed_b.
    explicit FieldArgs(const char* who) {
        static const char* const kSuffix[] = {"_nbits", "_poly", "_seed", "_reg_bits", "_taps_a", "_seed_a", "_taps_b"};
        for (int i = 0; i < 7; ++i)
            names[i] = std::string(who) + kSuffix[i];
        // seed_b_name is declared further down, but like every member it is constructed before
        // this body runs, so assigning to it here works.
        seed_b_name = std::string(who) + "_seed_b";
        nbits_a.name = names[0].c_str();
        poly_a.name = names[1].c_str();
        seed_a_.name = names[2].c_str();
        reg_a.name = names[3].c_str();
        taps_a_a.name = names[4].c_str();
        seed_a_a.name = names[5].c_str();
        taps_b_a.name = names[6].c_str();
        seed_b_a.name = seed_b_name.c_str();
    }
    std::string seed_b_name;
    // The values once parsed.
    void take() {
        // Must run only after a successful parse; a keyword not given leaves its converter's
        // initial 0.
        nbits = nbits_a.value;
        poly = poly_a.value;
        seed = seed_a_.value;
        // Narrowed to unsigned long to match the %lu with which frame_refused prints it.
        reg_bits = static_cast<unsigned long>(reg_a.value);
        taps_a = taps_a_a.value;
        seed_a = seed_a_a.value;
        taps_b = taps_b_a.value;
        seed_b = seed_b_a.value;
    }
    bool words(const char* who) {
        std::string kp = std::string(who) + "_kind", lp = std::string(who) + "_lfsr";
        // Names such as "preamble_kind" label the refusal. The kind is parsed first, and && skips
        // the lfsr word once the kind is refused.
        return (kind_v = ov_ext::parse_enum(kind, kp.c_str(), kSeqKindWords)) >= 0 &&
               (lfsr_v = ov_ext::parse_enum(lfsr, lp.c_str(), kLfsrWords)) >= 0;
    }
    // A pn or gold field with bits to make needs a register of 1 to 64 bits (the core takes
    // the width in 32 bits, so that is the value judged).
    bool lacks_register() const {
        const uint32_t w = static_cast<uint32_t>(reg_bits);
        // A pn field with nbits 32 and reg_bits 0 lacks a register. The same field with nbits 0
        // makes no bits and passes. Literal and dotted kinds never lack one, whatever reg_bits
        // holds.
        return (kind_v == WFM_SEQ_PN || kind_v == WFM_SEQ_GOLD) && nbits != 0 && (w < 1 || w > 64);
    }
};

// A refused Frame: the shared text, then the keyword to set when a generated field has no
// usable register width (the first such field of preamble, sync, payload), since the text
// alone leaves the caller to guess which of 35 keywords is meant.
std::nullptr_t frame_refused(const FieldArgs& pre, unsigned long long pre_reps, const FieldArgs& sync,
                             const FieldArgs& pay) {
    // The fields are checked in frame order, so the first field lacking a register is the one
    // named. present drops a preamble with reps 0, which the frame leaves out entirely.
    const struct {
        const char* who;
        const FieldArgs& f;
        bool present;
    } named[] = {{"preamble", pre, pre_reps != 0}, {"sync", sync, true}, {"payload", pay, true}};
    for (const auto& n : named)
        if (n.present && n.f.lacks_register()) {
            // Example: a sync field of kind "pn" with nbits 16 and no sync_reg_bits gets the
            // shared text, then: sync_kind "pn" needs sync_reg_bits, its register length 1 to 64
            // (got 0).
            PyErr_Format(PyExc_ValueError, "%s: %s_kind \"%s\" needs %s_reg_bits, its register length 1 to 64 "
                         "(got %lu)", kFrameText, n.who, n.f.kind, n.who, n.f.reg_bits);
            return nullptr;
        }
    // No named field lacks a register, as when all three fields are empty, so only the shared text
    // is raised.
    return ov_ext::value_error(kFrameText);
}

template <class T>
frame_t* frame_new(PyObject* args, PyObject* kw) {
    // 35 keywords in positional order: the three arrays, then each field's group, with
    // preamble_reps only in the preamble's group, then crc. This list, the format string and the
    // targets must change together.
    static const char* kws[] = {
        "preamble",        "sync",           "payload",         "preamble_kind",   "preamble_nbits",
        "preamble_reps",   "preamble_poly",  "preamble_seed",   "preamble_reg_bits", "preamble_lfsr",
        "preamble_taps_a", "preamble_seed_a", "preamble_taps_b", "preamble_seed_b", "sync_kind",
        "sync_nbits",      "sync_poly",      "sync_seed",       "sync_reg_bits",   "sync_lfsr",
        "sync_taps_a",     "sync_seed_a",    "sync_taps_b",     "sync_seed_b",     "payload_kind",
        "payload_nbits",   "payload_poly",   "payload_seed",    "payload_reg_bits", "payload_lfsr",
        "payload_taps_a",  "payload_seed_a", "payload_taps_b",  "payload_seed_b",  "crc",
        nullptr};
    // The three arrays are required positionals even for generated fields, whose doc asks for [].
    PyObject *pre_obj, *sync_obj, *pay_obj;
    // Each FieldArgs builds its keyword texts in its constructor, before the parse can name them
    // in a refusal.
    FieldArgs pre("preamble"), sync("sync"), pay("payload");
    ov_ext::UnsignedArg reps_arg{"preamble_reps", 0};
    const char* crc_word = "none";
    using ov_ext::to_bits;
    using ov_ext::to_count;
    // The format holds "OOO", then per field: a kind word, converters (to_count for nbits, reps
    // and reg_bits; to_bits for poly, seeds and taps) and an lfsr word; a final word for crc.
    if (!PyArg_ParseTupleAndKeywords(
            args, kw,
            "OOO|sO&O&O&O&O&sO&O&O&O&sO&O&O&O&sO&O&O&O&sO&O&O&O&sO&O&O&O&s",
            const_cast<char**>(kws), &pre_obj, &sync_obj, &pay_obj, &pre.kind, to_count, &pre.nbits_a,
            to_count, &reps_arg, to_bits, &pre.poly_a, to_bits, &pre.seed_a_, to_count, &pre.reg_a, &pre.lfsr,
            to_bits, &pre.taps_a_a, to_bits, &pre.seed_a_a, to_bits, &pre.taps_b_a, to_bits, &pre.seed_b_a,
            &sync.kind, to_count, &sync.nbits_a, to_bits, &sync.poly_a, to_bits, &sync.seed_a_, to_count,
            &sync.reg_a, &sync.lfsr, to_bits, &sync.taps_a_a, to_bits, &sync.seed_a_a, to_bits, &sync.taps_b_a,
            to_bits, &sync.seed_b_a, &pay.kind, to_count, &pay.nbits_a, to_bits, &pay.poly_a, to_bits,
            &pay.seed_a_, to_count, &pay.reg_a, &pay.lfsr, to_bits, &pay.taps_a_a, to_bits, &pay.seed_a_a,
            to_bits, &pay.taps_b_a, to_bits, &pay.seed_b_a, &crc_word))
        return nullptr;
    // Copies the parsed values out of the converters; this must happen after the parse and before
    // any use below.
    pre.take();
    sync.take();
    pay.take();
    const unsigned long long pre_reps = reps_arg.value;
    // All words are judged before any array is converted, so a bad word is reported even when an
    // array is also unusable.
    if (!pre.words("preamble") || !sync.words("sync") || !pay.words("payload"))
        return nullptr;
    const int crc = ov_ext::parse_enum(crc_word, "crc", kCrcWords);
    if (crc < 0)
        return nullptr;
    // The arrays are opened last. A generated field's array is still converted, then handed to the
    // maker with its size.
    Input<uint8_t> pre_bits, sync_bits, pay_bits;
    if (!pre_bits.open(pre_obj) || !sync_bits.open(sync_obj) || !pay_bits.open(pay_obj))
        return nullptr;
    // T::make is frame_create, which builds at once, or frame_create_desc, which leaves a
    // description open for add_field and add_stage. Indexes and register widths are passed as
    // uint32.
    frame_t* f = T::make(
        static_cast<uint32_t>(pre.kind_v), pre_bits.data(), pre_bits.size(), pre.nbits, pre_reps,
        pre.poly, pre.seed, static_cast<uint32_t>(pre.reg_bits), static_cast<uint32_t>(pre.lfsr_v),
        pre.taps_a, pre.seed_a, pre.taps_b, pre.seed_b, static_cast<uint32_t>(sync.kind_v),
        sync_bits.data(), sync_bits.size(), sync.nbits, sync.poly, sync.seed,
        static_cast<uint32_t>(sync.reg_bits), static_cast<uint32_t>(sync.lfsr_v), sync.taps_a,
        sync.seed_a, sync.taps_b, sync.seed_b, static_cast<uint32_t>(pay.kind_v), pay_bits.data(),
        pay_bits.size(), pay.nbits, pay.poly, pay.seed, static_cast<uint32_t>(pay.reg_bits),
        static_cast<uint32_t>(pay.lfsr_v), pay.taps_a, pay.seed_a, pay.taps_b, pay.seed_b,
        static_cast<uint32_t>(crc));
    if (f)
        return f;
    // A description is only refused for memory, whatever its fields.
    if constexpr (std::is_same_v<T, FrameT>)
        return frame_refused(pre, pre_reps, sync, pay);
    return ov_ext::value_error(kFrameText);
}

// Both creators route to frame_new; T selects the maker and whether a refusal is diagnosed.
frame_t* FrameT::create(PyObject* args, PyObject* kw) { return frame_new<FrameT>(args, kw); }
frame_t* FrameDescT::create(PyObject* args, PyObject* kw) { return frame_new<FrameDescT>(args, kw); }

// Nine named fields plus the null sentinel that ends the list. Their order matches the values
// frame_layout_py passes to make.
PyStructSequence_Field kLayoutFields[] = {
    {"preamble_off", "first bit of the preamble"},
    {"preamble_bits", "preamble bits, repetitions included"},
    {"sync_off", "first bit of the sync word"},
    {"sync_bits", "sync word bits"},
    {"payload_off", "first bit of the payload"},
    {"payload_bits", "payload bits"},
    {"crc_off", "first bit of the CRC-16"},
    {"crc_bits", "CRC bits (16, or 0 without a CRC)"},
    {"total_bits", "bits of the whole frame"},
    {nullptr, nullptr},
};

// Seven fields plus the sentinel, in the order frame_check_py passes the frame_check_t members to
// make.
PyStructSequence_Field kCheckFields[] = {
    {"passed", "1 every checked unit good, 0 a unit failed"},
    {"stages", "stages of the description"},
    {"checked", "stages undone and checked"},
    {"units", "code blocks examined"},
    {"ok", "code blocks that passed"},
    {"corrected", "code blocks corrected"},
    {"symbols", "symbols corrected"},
    {nullptr, nullptr},
};

// Each frame type makes its own record types (same names and fields).
template <class T>
ov_ext::RecordType& layout_record() {
    // T is unused in the body but gives each frame type its own function and so its own static
    // record. It is built on first call and kept from then on.
    static ov_ext::RecordType r("orvane.wfm.FrameLayout",
                                "Offsets and lengths (bits) of the named frame's fields.",
                                kLayoutFields);
    return r;
}

template <class T>
ov_ext::RecordType& check_record() {
    // Same pattern as layout_record: one static FrameCheck record per frame type, built the first
    // time check runs.
    static ov_ext::RecordType r("orvane.wfm.FrameCheck",
                                "Verdict of checking a received frame against its description.",
                                kCheckFields);
    return r;
}

template <class T>
PyObject* frame_bits_py(ov_ext::Object<T>* self, PyObject* args, PyObject* kw) {
    // count defaults to 1. With out None, generate allocates the result; otherwise it writes into
    // out.
    static const char* kws[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO:bits", const_cast<char**>(kws), &count, &out) ||
        !ov_ext::count_not_negative(count))
        return nullptr;
    frame_t* f = self->core;
    // nbits is 0 for an unbuilt description, so want is 0 and the result is empty.
    const uint64_t nbits = frame_nbits(f);
    // Whole frames: the room asked for is count * nbits, exactly.
    Py_ssize_t want;
    // nbits is tested against PY_SSIZE_T_MAX before the cast, so the cast cannot wrap. The product
    // is then checked too: count 3 of a 36-bit frame gives want 108.
    if (nbits > static_cast<uint64_t>(PY_SSIZE_T_MAX) ||
        __builtin_mul_overflow(count, static_cast<Py_ssize_t>(nbits), &want)) {
        PyErr_Format(PyExc_OverflowError, "bits: %zd frames of %llu bits do not fit in memory",
                     count, static_cast<unsigned long long>(nbits));
        return nullptr;
    }
    // The work runs with the interpreter lock released, so the lambda touches only f, count and
    // the buffer, never a Python object. frame_bits writes whole frames into buf up to cap and
    // returns the elements written.
    return ov_ext::generate<uint8_t, ov_ext::Gil::release>(
        want, out, 0, [&](size_t, uint8_t* buf, size_t cap) {
            return static_cast<size_t>(frame_bits(f, static_cast<uint64_t>(count), buf, cap));
        });
}

template <class T>
PyObject* frame_bits_max_out_py(ov_ext::Object<T>* self, PyObject* args) {
    // n is required and positional only.
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n:bits_max_out", &n))
        return nullptr;
    // A negative n is refused before the unsigned cast would turn -1 into 2**64 - 1.
    if (n < 0)
        return ov_ext::value_error("bits_max_out: n must not be negative");
    // The core saturates at UINT64_MAX, which is also an exact product (n * 3 for a 3-bit
    // frame): whether it overflowed is asked of the product itself.
    uint64_t exact;
    if (!ov::checked_mul(static_cast<uint64_t>(n), frame_nbits(self->core), &exact)) {
        PyErr_SetString(PyExc_OverflowError, "bits_max_out: n * nbits overflows");
        return nullptr;
    }
    // Example: n 2 of a 36-bit frame passes the checked product 72, then the core's own
    // frame_bits_max_out answer is returned.
    return ov_ext::to_py(frame_bits_max_out(self->core, static_cast<uint64_t>(n)));
}

template <class T>
PyObject* frame_layout_py(ov_ext::Object<T>* self) {
    // frame_layout fills L; the doc promises zeros for a FrameDesc.
    wfm_frame_layout_t L;
    frame_layout(&L, self->core);
    // Arguments in kLayoutFields' order, so each value lands under its field name.
    return layout_record<T>().make(L.preamble_off, L.preamble_bits, L.sync_off, L.sync_bits,
                                   L.payload_off, L.payload_bits, L.crc_off, L.crc_bits,
                                   L.total_bits);
}

template <class T>
PyObject* frame_add_field_py(ov_ext::Object<T>* self, PyObject* args, PyObject* kw) {
    // Fourteen keywords, matching the format item for item. lit is required and the rest default
    // to 0.
    static const char* kws[] = {"lit",    "kind",   "gen_len", "reps",       "poly",
                                "seed",   "reg_bits", "lfsr",  "taps_a",     "seed_a",
                                "taps_b", "seed_b", "derived_by", "derived_bits", nullptr};
    PyObject* lit_obj;
    // kind and lfsr are plain ints here, not the constructor's words, and reach the core as their
    // uint32 bits.
    int kind = 0, lfsr = 0;
    // reg_bits and derived_by carry UINT32_MAX as an extra argument because both reach the core as
    // uint32; the others keep the default form.
    ov_ext::UnsignedArg gen_len{"gen_len", 0}, reps{"reps", 0}, poly{"poly", 0}, seed{"seed", 0},
        taps_a{"taps_a", 0}, seed_a{"seed_a", 0}, taps_b{"taps_b", 0}, seed_b{"seed_b", 0},
        derived_bits{"derived_bits", 0}, reg_bits{"reg_bits", 0, UINT32_MAX}, derived_by{"derived_by", 0, UINT32_MAX};
    using ov_ext::to_bits;
    using ov_ext::to_count;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|iO&O&O&O&O&iO&O&O&O&O&O&:add_field", const_cast<char**>(kws),
                                     &lit_obj, &kind, to_count, &gen_len, to_count, &reps, to_bits, &poly, to_bits,
                                     &seed, to_count, &reg_bits, &lfsr, to_bits, &taps_a, to_bits, &seed_a, to_bits,
                                     &taps_b, to_bits, &seed_b, to_count, &derived_by, to_count, &derived_bits))
        return nullptr;
    Input<uint8_t> lit;
    // lit must convert to uint8 even when the field is generated; its data and size go to the core
    // regardless.
    if (!lit.open(lit_obj))
        return nullptr;
    // The core's index, or -1 when refused, is returned as is, so refusal is a return value rather
    // than an exception.
    return ov_ext::to_py(frame_add_field(
        self->core, lit.data(), lit.size(), static_cast<uint32_t>(kind), gen_len.value, reps.value, poly.value,
        seed.value, static_cast<uint32_t>(reg_bits.value), static_cast<uint32_t>(lfsr), taps_a.value, seed_a.value,
        taps_b.value, seed_b.value, static_cast<uint32_t>(derived_by.value), derived_bits.value));
}

template <class T>
PyObject* frame_check_py(ov_ext::Object<T>* self, PyObject* rx) {
    ov_ext::RecordType& rec = check_record<T>();
    // The record type is checked before any input conversion, so a record that is not ready stops
    // the call before the received bits are converted.
    if (!rec.ready())
        return nullptr;
    Input<uint8_t> in;
    if (!in.open(rx))
        return nullptr;
    frame_check_t r;
    // f, bits and len are copied into locals before call_core releases the lock, so the worker
    // reads only plain values. in keeps the converted buffer alive until check returns.
    const frame_t* f = self->core;
    const uint8_t* bits = in.data();
    const size_t len = in.size();
    ov_ext::call_core<ov_ext::Gil::release>([&] { frame_check(&r, f, bits, len); });
    // Arguments in kCheckFields' order; the doc says all are zeros when nothing could be checked.
    return rec.make(r.passed, r.stages, r.checked, r.units, r.ok, r.corrected, r.symbols);
}

template <class T>
PyMethodDef* frame_methods() {
    // One table serves both frame types. Which calls apply is left to the core: layout gives zeros
    // for a FrameDesc, and build refuses a Frame.
    return ov_ext::methods(
        ov_ext::kwargs<T, frame_bits_py<T>>(
            "bits", "bits($self, /, count=1, out=None)\n--\n\n`count` copies of the frame back to "
                    "back, one bit (0 or 1) per uint8 element; empty\nfor a description not yet "
                    "built. `out`: a uint8 array of at least count * nbits elements.\nReleases the "
                    "interpreter lock while it writes them."),
        ov_ext::varargs<T, frame_bits_max_out_py<T>>(
            "bits_max_out", "bits_max_out($self, n, /)\n--\n\nElements that bits(n) needs: "
                            "n * nbits."),
        ov_ext::noargs<T, frame_layout_py<T>>(
            "layout", "layout($self, /)\n--\n\nFrameLayout of the named frame (zeros for a "
                      "FrameDesc)."),
        ov_ext::method_of<T, &frame_crc_ok>(
            "crc_ok", "crc_ok($self, rx_bits, /)\n--\n\nCRC-16 verdict over received bits: 1 "
                      "pass, 0 fail, -1 no CRC stage or too few bits."),
        ov_ext::kwargs<T, frame_add_field_py<T>>(
            "add_field",
            "add_field($self, /, lit, kind=0, gen_len=0, reps=0, poly=0, seed=0, reg_bits=0, "
            "lfsr=0, taps_a=0,\nseed_a=0, taps_b=0, seed_b=0, derived_by=0, derived_bits=0)\n--\n\n"
            "Append a field to an unbuilt description; its index, or -1 when refused."),
        ov_ext::method_of<T, &frame_add_stage>(
            "add_stage",
            "add_stage($self, /, kind=0, first_field=0, n_fields=0, depth=0, emit_num=0, "
            "emit_den=0)\n--\n\nAppend a stage (0 CRC-16, 1 Reed-Solomon, 2 randomiser, 3 "
            "convolutional); its index, or -1.",
            ov_ext::Named::yes),
        ov_ext::status_method_of<T, &frame_build>(
            "build", "build($self, /)\n--\n\nLay the description out and assemble it. ValueError "
                     "\"build failed (rc=-1)\" when refused: a\nFrame or a description already built, "
                     "no bits at all, a field that cannot be made (a\ngenerated one without a register width "
                     "of 1 to 64), or a stage that cannot run (a kind\nwithout a kernel, a span the layout "
                     "refuses). A refused description stays unbuilt and\nmay be changed and built again."),
        ov_ext::onearg<T, frame_check_py<T>, ov_ext::Access::read>(
            "check", "check($self, rx_bits, /)\n--\n\nUndo the stages on a copy of received bits "
                     "(the frame before any emitting stage) and\nreport as a FrameCheck; all "
                     "zeros when nothing could be checked. Releases the interpreter\nlock while it "
                     "checks."),
        ov_ext::method_of<T, &frame_n_fields>(
            "n_fields", "n_fields($self, /)\n--\n\nFields of the description."),
        ov_ext::method_of<T, &frame_n_stages>(
            "n_stages", "n_stages($self, /)\n--\n\nStages of the description."),
        ov_ext::method_of<T, &frame_field_off>(
            "field_off", "field_off($self, i, /)\n--\n\nFirst bit of field i once built, else 0."),
        ov_ext::method_of<T, &frame_field_bits>(
            "field_bits", "field_bits($self, i, /)\n--\n\nBits of field i once built, else 0."),
        ov_ext::method_of<T, &frame_stage_first>(
            "stage_first",
            "stage_first($self, i, /)\n--\n\nFirst bit of stage i's span once built, else 0."),
        ov_ext::method_of<T, &frame_stage_bits>(
            "stage_bits", "stage_bits($self, i, /)\n--\n\nBits of stage i's span once built, "
                          "else 0."),
        ov_ext::lifecycle<T>());
}

template <class T>
PyGetSetDef* frame_getset() {
    // The only attribute, read through frame_nbits; it stays 0 until the frame is built.
    return ov_ext::getset(ov_ext::getter<T, &frame_nbits>("nbits", "Bits of the built frame (0 until built)."));
}

// Shared signature text. Each doc puts its type name before it, so help shows Frame(...) or
// FrameDesc(...). It must track frame_new's keywords and defaults.
#define OV_FRAME_ARGS_DOC                                                                         \
    "(preamble, sync, payload, preamble_kind=\"literal\", preamble_nbits=0, preamble_reps=0, "    \
    "preamble_poly=0, preamble_seed=0, preamble_reg_bits=0, preamble_lfsr=\"galois\", "            \
    "preamble_taps_a=0, preamble_seed_a=0, preamble_taps_b=0, preamble_seed_b=0, "               \
    "sync_kind=\"literal\", sync_nbits=0, sync_poly=0, sync_seed=0, sync_reg_bits=0, "             \
    "sync_lfsr=\"galois\", sync_taps_a=0, sync_seed_a=0, sync_taps_b=0, sync_seed_b=0, "          \
    "payload_kind=\"literal\", payload_nbits=0, payload_poly=0, payload_seed=0, "                 \
    "payload_reg_bits=0, payload_lfsr=\"galois\", payload_taps_a=0, payload_seed_a=0, "           \
    "payload_taps_b=0, payload_seed_b=0, crc=\"none\")\n--\n\n"
// The keywords of both types, after each type's first paragraph.
#define OV_FRAME_KEYWORDS_DOC                                                                     \
    "\n\nThe named fields come in this order: preamble, sync word, payload, then the CRC-16 of\n"  \
    "the payload when crc=\"crc16\". preamble_reps repeats the preamble; its default 0 leaves\n"   \
    "the preamble out, a literal one too. Each field is the literal bits of its array (one\n"     \
    "bit per uint8 element), or generated when its <field>_kind is not \"literal\" (the array\n" \
    "is then still required and ignored: pass []). For <field> preamble, sync or payload:\n\n"   \
    "  <field>_kind      \"literal\", \"pn\", \"gold\" or \"dotted\" (1, 0, 1, 0, ...)\n"        \
    "  <field>_nbits     bits a generated field makes\n"                                          \
    "  <field>_reg_bits  register length of a \"pn\" or \"gold\" field, 1 to 64: required\n"      \
    "                    for them (there is no default)\n"                                        \
    "  <field>_poly      \"pn\" feedback mask; 0 takes the maximal-length one of reg_bits\n"       \
    "  <field>_seed      \"pn\" register seed; 0, or a seed whose low reg_bits bits are all\n"    \
    "                    0, acts as 1\n"                                                          \
    "  <field>_lfsr      \"pn\" register form, \"galois\" or \"fibonacci\"\n"                       \
    "  <field>_taps_a, <field>_seed_a, <field>_taps_b, <field>_seed_b\n"                          \
    "                    \"gold\": the two registers' feedback taps and seeds, with no\n"          \
    "                    defaults (taps 0 make zeros; wfm.Gold()'s are 934, 350, 567, 73\n"       \
    "                    at reg_bits 10); a seed as <field>_seed\n\n"                             \
    "A \"pn\" field equals wfm.PN(poly, seed, reg_bits, lfsr).generate(nbits), a \"gold\" one\n"  \
    "wfm.Gold(taps_a, seed_a, taps_b, seed_b, reg_bits).generate(nbits), up to the seed rule."
// Adjacent literals join at compile time: type name, shared signature, this type's own paragraph,
// then the shared keyword text.
constexpr const char kFrameDoc[] =
    "Frame" OV_FRAME_ARGS_DOC
    "A frame built at once from a preamble, a sync word, a payload and an optional CRC-16\n"
    "(crc=\"crc16\"). ValueError when it cannot be built: every field empty, or a \"pn\" or\n"
    "\"gold\" field without a usable <field>_reg_bits (the message then names the keyword)."
    OV_FRAME_KEYWORDS_DOC;
constexpr const char kFrameDescDoc[] =
    "FrameDesc" OV_FRAME_ARGS_DOC
    "An open frame description: the named fields of Frame, with the same keywords, to which\n"
    "fields and stages (CRC-16, Reed-Solomon, randomiser, convolutional) can be added before\n"
    "build(); a field that cannot be generated is refused there."
    OV_FRAME_KEYWORDS_DOC;
#undef OV_FRAME_ARGS_DOC
#undef OV_FRAME_KEYWORDS_DOC

// frame_methods<T>() and frame_getset<T>() are called inside these initialisers, so the tables
// exist before type_object receives them.
PyTypeObject FrameObjType = ov_ext::type_object<FrameT>(frame_methods<FrameT>(),
                                                       frame_getset<FrameT>(), kFrameDoc);
PyTypeObject FrameDescObjType = ov_ext::type_object<FrameDescT>(
    frame_methods<FrameDescT>(), frame_getset<FrameDescT>(), kFrameDescDoc);

// =============================================================================================
// Module functions
// =============================================================================================

PyObject* _bind_ccsds_asm_bits(PyObject*, PyObject* args, PyObject* kw) {
    // An empty keyword list with the format ":ccsds_asm_bits" refuses any argument, positional or
    // keyword.
    static const char* kws[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kw, ":ccsds_asm_bits", const_cast<char**>(kws)))
        return nullptr;
    // Thirty-two elements, one marker bit each, most significant first per the doc.
    npy_intp dim = 32;
    PyObject* arr = PyArray_SimpleNew(1, &dim, NPY_UINT8);
    // The array is filled only when allocation succeeded; otherwise the null is returned with its
    // error already set.
    if (arr)
        ccsds_asm_bits(static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))));
    return arr;
}

// H fills n outputs from n times at the given beta. same_length makes a float64 result with t's
// length, and beta is captured by value.
template <void (*H)(const double*, size_t, double*, double)>
PyObject* pulse_response(PyObject* args, PyObject* kw, const char* fmt) {
    static const char* kws[] = {"t", "beta", nullptr};
    PyObject* t;
    double beta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, fmt, const_cast<char**>(kws), &t, &beta))
        return nullptr;
    return ov_ext::same_length<double, double>(
        t, nullptr, [beta](const double* in, double* out, size_t n) { H(in, n, out, beta); });
}

PyObject* _bind_rrc_h(PyObject*, PyObject* args, PyObject* kw) {
    // The format's ":rrc_h" suffix makes parse errors name this function.
    return pulse_response<rrc_h>(args, kw, "Od:rrc_h");
}

PyObject* _bind_rc_h(PyObject*, PyObject* args, PyObject* kw) {
    return pulse_response<rc_h>(args, kw, "Od:rc_h");
}

PyObject* _bind_rrc_taps(PyObject*, PyObject* args, PyObject* kw) {
    // All three are required. sps and span are ints; beta is a double passed through to the core.
    static const char* kws[] = {"beta", "sps", "span", nullptr};
    double beta;
    int sps, span;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dii:rrc_taps", const_cast<char**>(kws), &beta, &sps,
                                     &span))
        return nullptr;
    // The tap count in 64 bits: in 32 it can wrap to a small positive size while the core
    // writes the whole count. Counts a 32-bit int cannot hold are refused; a negative one is
    // refused by NumPy as a negative dimension. sps*span always fits in 64 signed bits but its
    // double may not (both at INT32_MIN), so the limit is tested on the product.
    const int64_t half = int64_t{sps} * int64_t{span};
    // Example: sps 8 and span 6 give half 48 and 97 taps. The largest half allowed, 1073741823,
    // gives 2147483647 taps, and one more is refused. A negative half passes this test and is
    // refused by NumPy.
    if (half > (INT32_MAX - 1) / 2) {
        PyErr_Format(PyExc_ValueError,
                     "rrc_taps: 2*sps*span + 1 = %llu taps is more than 2147483647",
                     2 * static_cast<unsigned long long>(half) + 1);
        return nullptr;
    }
    const int64_t count = 2 * half + 1;
    npy_intp dim = static_cast<npy_intp>(count);
    PyObject* arr = PyArray_SimpleNew(1, &dim, NPY_FLOAT32);
    // rrc_taps takes sps and span, not the count, and writes 2*sps*span + 1 taps, which is exactly
    // the length allocated.
    if (arr)
        rrc_taps(sps, span, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))),
                 beta);
    return arr;
}

PyObject* _bind_dsss_spread(PyObject*, PyObject* args, PyObject* kw) {
    // All three are required; sf is an int and may be any value, with NumPy judging the resulting
    // length.
    static const char* kws[] = {"syms", "code", "sf", nullptr};
    PyObject *syms_obj, *code_obj;
    int sf;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOi:dsss_spread", const_cast<char**>(kws),
                                     &syms_obj, &code_obj, &sf))
        return nullptr;
    Input<ov_cf32> syms;
    Input<uint8_t> code;
    // syms is converted to complex64 and code to uint8, each with its own element count.
    if (!syms.open(syms_obj) || !code.open(code_obj))
        return nullptr;
    npy_intp n;
    // Example: 10 symbols at sf 8 give 80 values; sf 0 gives an empty array.
    if (__builtin_mul_overflow(static_cast<npy_intp>(syms.size()), static_cast<npy_intp>(sf), &n)) {
        PyErr_SetString(PyExc_OverflowError, "dsss_spread: len(syms) * sf overflows");
        return nullptr;
    }
    PyObject* arr = PyArray_SimpleNew(1, &n, NPY_COMPLEX64);  // negative: refused by NumPy
    if (arr)
        dsss_spread(syms.data(), syms.size(), code.data(), code.size(), sf,
                    static_cast<ov_cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))));
    return arr;
}

// The module's functions, ended by the end_methods sentinel. Most entries bind a core function
// directly; ccsds_asm_bits, the pulse responses, rrc_taps and dsss_spread go through the wrappers
// above.
PyMethodDef wfm_module_methods[] = {
    ov_ext::same_length_function<uint8_t, ov_cf32, &bpsk_map>(
        "bpsk_map", "bpsk_map(bits)\n--\n\nBPSK symbols (complex64): -1 where bit 0 of an "
                    "element is set, else +1.",
        ov_ext::Named::yes),
    ov_ext::same_length_function<uint8_t, ov_cf32, &qpsk_map>(
        "qpsk_map", "qpsk_map(syms)\n--\n\nGray QPSK symbols (complex64): bit 0 of each index "
                    "sets the sign of I, bit 1 that of Q,\ncomponents +-0.70710677.",
        ov_ext::Named::yes),
    ov_ext::function_of<&wfm_awgn_amplitude>(
        "wfm_awgn_amplitude",
        "wfm_awgn_amplitude(snr_db, signal_power)\n--\n\nPer-component noise deviation that "
        "puts the noise snr_db below a signal of that power\nover the sampled band.",
        ov_ext::Named::yes),
    ov_ext::function_of<&wfm_ebno_to_snr_db>(
        "wfm_ebno_to_snr_db",
        "wfm_ebno_to_snr_db(ebno_db, bits_per_symbol, samples_per_symbol)\n--\n\nSNR over the "
        "sampled band (dB) for an Eb/N0 (dB).",
        ov_ext::Named::yes),
    ov_ext::function_of<&mls_poly>(
        "mls_poly", "mls_poly(n)\n--\n\nGalois feedback mask of a maximal-length register of n "
                    "bits (2..64), else 0.",
        ov_ext::Named::yes),
    ov_ext::function<_bind_ccsds_asm_bits>(
        "ccsds_asm_bits", "ccsds_asm_bits()\n--\n\nThe 32 bits of the CCSDS attached sync marker "
                          "0x1ACFFC1D, most significant first."),
    ov_ext::function_of<&crc16>(
        "crc16", "crc16(bits)\n--\n\nCRC-16 (0x1021, register 0xFFFF, no reflection) over one "
                 "bit per element, first bit first.",
        ov_ext::Named::yes),
    ov_ext::function<_bind_rrc_h>(
        "rrc_h", "rrc_h(t, beta)\n--\n\nRoot-raised-cosine impulse response at times t (symbol "
                 "periods), not normalised;\nzeros for beta outside [0, 1]."),
    ov_ext::function<_bind_rc_h>(
        "rc_h", "rc_h(t, beta)\n--\n\nRaised-cosine impulse response at times t (symbol periods), "
                "peak 1; zeros for beta\noutside [0, 1]."),
    ov_ext::function<_bind_rrc_taps>(
        "rrc_taps", "rrc_taps(beta, sps, span)\n--\n\n2*sps*span + 1 root-raised-cosine taps "
                    "(float32) of unit energy; zeros when sps or span\nis not positive."),
    ov_ext::function<_bind_dsss_spread>(
        "dsss_spread", "dsss_spread(syms, code, sf)\n--\n\nEach symbol spread by the first sf "
                       "chips of code (complex64, len(syms)*sf values);\nzeros when the code is "
                       "shorter than sf."),
    ov_ext::end_methods(),
};

// The Examples section shows real outputs of PN, bpsk_map and Frame. If any of these changes its
// results, the shown arrays and the tuple must change with it.
constexpr const char kWfmModuleDoc[] =
    "Waveform synthesis: the synthesis engine, PN and Gold sequences, frames, and waveform "
    "helpers."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> from orvane import wfm\n"
    ">>> chips = wfm.PN(seed=0x2A5, length=15).generate(12)\n"
    ">>> chips\n"
    "array([1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1], dtype=uint8)\n"
    ">>> wfm.bpsk_map(chips[:4])\n"
    "array([-1.+0.j, -1.+0.j,  1.+0.j,  1.+0.j], dtype=complex64)\n"
    ">>> f = wfm.Frame([], [1, 1, 1, 0, 0, 0, 1, 0], chips, crc=\"crc16\")\n"
    ">>> f.nbits, f.crc_ok(f.bits())\n"
    "(36, 1)";

// The module is named "wfm", matching PyInit_wfm below, which Python locates by that name.
PyModuleDef wfm_moduledef = ov_ext::module_def("wfm", kWfmModuleDoc, wfm_module_methods);

}  // namespace

// Registers the five types. Their method and getset tables were all built during static
// initialisation, before Python can call this.
PyMODINIT_FUNC PyInit_wfm(void) {
    return ov_ext::init_module(&wfm_moduledef, {&PNObjType, &_SynthEngineType, &GoldObjType,
                                                &FrameObjType, &FrameDescObjType});
}
