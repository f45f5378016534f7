// orvane.coding: rate-1/n convolutional codes (ConvEncoder, Viterbi) and
// Reed-Solomon codes (ReedSolomon), each named by the caller's own numbers.
//
// The block methods size their result to exactly what the core may write and
// shrink it to what it wrote, so a refused block (a soft-symbol count that is
// not a multiple of n, an information block that is not exactly k symbols)
// comes back as an empty array rather than an exception.
#include "ov_ext.h"

#include "codes/conv_enc_core.h"
#include "codes/rs_codec_core.h"
#include "codes/viterbi_core.h"

namespace {

// Error text for a refused ConvEncoder. For example, k=7 admits polynomials from 1 up to 127,
// since each must be under 2**7 = 128.
constexpr const char kConvEncoderRefused[] =
    "ConvEncoder: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, and 2 <= k <= 9)";
// The depth limit shrinks as k grows: k=7 allows depth up to 2**22, and k=9 allows up to 2**20.
constexpr const char kViterbiRefused[] =
    "Viterbi: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, 2 <= k <= 9, and "
    "1 <= depth <= 2**(29 - k))";
// For symbol_bits 8 the stride must be coprime with 255 = 3*5*17. A stride of 1, 2 or 7 meets that
// rule, while 3, 5 or 17 does not. At the smallest size, symbol_bits 2 gives n 3, so nroots 2 is
// the only even count that leaves one information symbol.
constexpr const char kReedSolomonRefused[] =
    "ReedSolomon: not a usable code \u2014 need an even nroots in 2..64 leaving at least one information symbol, "
    "2 <= symbol_bits <= 8, a PRIMITIVE field_poly, and a root_stride coprime with 2**symbol_bits - 1";
// Raised as TypeError by decode(). decode writes into the caller's array, so a converted copy
// would lose the corrections.
constexpr const char kCodewordText[] = "codeword must be a writable, C-contiguous ndarray of the output dtype";

// ---- shared pieces ---------------------------------------------------------------------------

// The module's block form: x converted to In; S = max_out(L) elements at most.
// Without out, exactly S are allocated and shrunk to the count written; with
// out, it must hold S and the result views its first elements.
template <class In, class Core>
PyObject* block(PyObject* args, PyObject* kw, uint64_t (*max_out)(uint64_t, const void*), const void* core_obj,
                Core&& core) {
    // "x" is required and "out" is optional; both can also be passed by keyword.
    static const char* kws[] = {"x", "out", nullptr};
    PyObject* x;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    // in.size() is an element count of In, not a byte count. It is the figure both max_out and the
    // core receive.
    ov_ext::Input<In> in;
    if (!in.open(x))
        return nullptr;
    // The bound depends only on the input count and the code. A ConvEncoder with two polynomials
    // given 100 bits gives 200. A ReedSolomon encode gives n whatever the count.
    const uint64_t s = max_out(in.size(), core_obj);
    // A bound above PY_SSIZE_T_MAX could not be an array length and would turn negative in the
    // cast below, so it is reported as MemoryError instead.
    if (s > static_cast<uint64_t>(PY_SSIZE_T_MAX))
        return PyErr_NoMemory();
    ov_ext::SizedOut<uint8_t> res;
    // The same bound serves as the element count and the byte count. These agree only because the
    // output element is uint8, one byte each.
    if (!res.open(out, static_cast<Py_ssize_t>(s), static_cast<size_t>(s)))
        return nullptr;
    // Runs once the output exists and before the core, with the output buffer and its capacity. A
    // failure returns nullptr without calling the core.
    if (!in.detach_from(res.data(), res.capacity()))
        return nullptr;
    // The core gets the full capacity and returns how many elements it wrote. A refused block
    // writes 0 and comes back empty with no exception set.
    return res.finish(static_cast<size_t>(core(in.data(), in.size(), res.data(), res.capacity())));
}

// The count of `<method>_max_out(n_in)`, positional only. A negative count is
// refused rather than wrapped into a huge size.
bool parse_count(PyObject* args, const char* fmt, uint64_t* n_in) {
    // Declared as Py_ssize_t to match the signed "n" format unit, which is what lets the check
    // below see negative input.
    Py_ssize_t n;
    // fmt carries the method name after ':', so a bad-argument error names the method the caller
    // used.
    if (!PyArg_ParseTuple(args, fmt, &n))
        return false;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n_in must be >= 0");
        return false;
    }
    *n_in = static_cast<uint64_t>(n);
    return true;
}

// ---- ConvEncoder -----------------------------------------------------------------------------

struct ConvEncoderT {
    using core_t = conv_enc_t;
    static constexpr const char* name = "coding.ConvEncoder";
    // In the CCSDS example, 0o171 and 0o133 are 121 and 91, both under 2**7 = 128 at the default
    // k=7. invert=2 sets only bit 1, so only output 1 is complemented.
    static constexpr const char* doc =
        "ConvEncoder(poly, k=7, invert=0)\n--\n\n"
        "Rate-1/n convolutional encoder. poly: the n (1..6) generator polynomials, each non-zero and\n"
        "below 2**k, bit k-1 tapping the current input; k: constraint length 2..9; invert: bit j\n"
        "complements output j (0o171, 0o133 with invert=2 is the CCSDS code).";
    static constexpr auto destroy = &conv_enc_destroy;
    // poly: C-contiguous uint32, its total size is n; k as "k" (the core takes an int)
    static constexpr ov_ext::Create<&conv_enc_create, 0, 'k'> create{"conv_enc_create", doc, kConvEncoderRefused};
    static constexpr auto reset = &conv_enc_reset;
    static constexpr auto state_bytes = &conv_enc_state_bytes;
    static constexpr auto get_state = &conv_enc_get_state;
    static constexpr auto set_state = &conv_enc_set_state;
};
using ConvEncoderObj = ov_ext::Object<ConvEncoderT>;

// Adapts the encoder to block(). The first lambda captures nothing, so it converts to the plain
// function pointer block expects. It also swaps the arguments, because block passes (count, core)
// while conv_enc_encode_max_out takes (core, count). The core travels as const void* and is cast
// back inside.
PyObject* conv_encode_py(ConvEncoderObj* self, PyObject* args, PyObject* kw) {
    conv_enc_t* e = self->core;
    return block<uint8_t>(
        args, kw, [](uint64_t n, const void* c) { return conv_enc_encode_max_out(static_cast<const conv_enc_t*>(c), n); },
        e, [e](const uint8_t* in, size_t len, uint8_t* out, size_t cap) { return conv_enc_encode(e, in, len, out, cap); });
}

// Lets a caller size an out array before encode(). For example, 1000 bits through a two-polynomial
// code gives 2000.
PyObject* conv_encode_max_out_py(ConvEncoderObj* self, PyObject* args) {
    uint64_t n;
    if (!parse_count(args, "n:encode_max_out", &n))
        return nullptr;
    return ov_ext::to_py(conv_enc_encode_max_out(self->core, n));
}

PyMethodDef* ConvEncoderObj_methods = ov_ext::methods(
    ov_ext::kwargs<ConvEncoderT, conv_encode_py>(
        "encode", "encode($self, /, x, out=None)\n--\n\n"
                  "Encode bits (uint8, the low bit of each element) into n channel symbols (0/1) per bit,\n"
                  "output j of each bit at offset j. The register carries across calls."),
    ov_ext::varargs<ConvEncoderT, conv_encode_max_out_py>(
        "encode_max_out", "encode_max_out($self, n_in, /)\n--\n\nSymbols encode() writes for n_in bits: n_in * n."),
    ov_ext::state<ConvEncoderT>(),
    ov_ext::lifecycle<ConvEncoderT>());

// Empty attribute table: poly, k and invert cannot be read back from the object.
PyGetSetDef* ConvEncoder_getset = ov_ext::getset();


// ---- Viterbi ---------------------------------------------------------------------------------

struct ViterbiT {
    using core_t = viterbi_t;
    static constexpr const char* name = "coding.Viterbi";
    // With the docstring's own figures, depth may reach 2**22 at k=7. The default 35 sits at half
    // of the 70 it suggests for k=7.
    static constexpr const char* doc =
        "Viterbi(poly, k=7, invert=0, depth=35)\n--\n\n"
        "Soft-decision Viterbi decoder for the code ConvEncoder(poly, k, invert) makes, with a\n"
        "traceback of depth branches; blocks fed one after another decode as one stream.\n"
        "depth: 1 to 2**(29 - k). The default 35 is the same whatever k is: about 10 * k (50 for\n"
        "k=5, 70 for k=7, 90 for k=9) decodes within a few per cent of an untruncated decoder,\n"
        "while 35 costs k=7 about 30 % more bit errors and k=9 about 3.3 times as many at Eb/N0\n"
        "3 dB. The speed does not depend on depth; the state blob grows with it.";
    static constexpr auto destroy = &viterbi_destroy;
    // Same binding form as ConvEncoder. The refusal text adds the depth range that viterbi_create
    // checks.
    static constexpr ov_ext::Create<&viterbi_create, 0, 'k'> create{"viterbi_create", doc, kViterbiRefused};
    static constexpr auto reset = &viterbi_reset;
    static constexpr auto state_bytes = &viterbi_state_bytes;
    static constexpr auto get_state = &viterbi_get_state;
    static constexpr auto set_state = &viterbi_set_state;
};
using ViterbiObj = ov_ext::Object<ViterbiT>;

// Same adapter shape as conv_encode_py, with float32 soft symbols in and uint8 bits out. The bound
// is taken from the decoder object itself, since what decode writes depends on the branches it has
// already seen.
PyObject* viterbi_decode_py(ViterbiObj* self, PyObject* args, PyObject* kw) {
    viterbi_t* v = self->core;
    return block<float>(
        args, kw, [](uint64_t n, const void* c) { return viterbi_decode_max_out(static_cast<const viterbi_t*>(c), n); },
        v, [v](const float* in, size_t len, uint8_t* out, size_t cap) { return viterbi_decode(v, in, len, out, cap); });
}

// Example: with n=2, 70 soft symbols are 35 branches. Right after a reset at depth 35, the first
// 34 branches emit nothing, leaving 1 bit by the decode docstring.
PyObject* viterbi_decode_max_out_py(ViterbiObj* self, PyObject* args) {
    uint64_t n;
    if (!parse_count(args, "n:decode_max_out", &n))
        return nullptr;
    return ov_ext::to_py(viterbi_decode_max_out(self->core, n));
}

// Per the decode docstring, a count that is not a multiple of n is refused. block then returns an
// empty array and the decoder state is unchanged.
PyMethodDef* ViterbiObj_methods = ov_ext::methods(
    ov_ext::kwargs<ViterbiT, viterbi_decode_py>(
        "decode", "decode($self, /, x, out=None)\n--\n\n"
                  "Decode float32 soft symbols (n per branch, positive meaning bit 0) into bits (0/1).\n"
                  "The first depth-1 branches after a reset emit nothing; then each branch emits the bit of\n"
                  "the branch depth-1 earlier. A count that is not a multiple of n gives an empty array and\n"
                  "changes nothing. NaN counts as 0 (an erasure). A magnitude above 65536 (2**16), +-inf\n"
                  "included, is sure: a constraint rather than a weight. It adds nothing to the paths that\n"
                  "agree with it and costs each path against it what the symbol at 65536 would, so it decides\n"
                  "as that symbol would while the other soft symbols keep their full resolution, whatever\n"
                  "their size (soft symbols of 1e-4 or 1e-6 decode beside sure ones as beside ones at x20).\n"
                  "A finite symbol up to 65536 is a weight: one some 2**20 times the others still swallows\n"
                  "them, so give certainty as +-inf."),
    ov_ext::varargs<ViterbiT, viterbi_decode_max_out_py>(
        "decode_max_out", "decode_max_out($self, n_in, /)\n--\n\nBits the next decode() of n_in soft symbols writes."),
    ov_ext::state<ViterbiT>(),
    ov_ext::lifecycle<ViterbiT>());

PyGetSetDef* Viterbi_getset = ov_ext::getset();


// ---- ReedSolomon -----------------------------------------------------------------------------

struct ReedSolomonT {
    using core_t = rs_codec_t;
    static constexpr const char* name = "coding.ReedSolomon";
    // With the default symbol_bits 8, n is 2**8 - 1 = 255. ReedSolomon(32) then has k = 223 and e
    // = 16.
    static constexpr const char* doc =
        "ReedSolomon(nroots, symbol_bits=8, field_poly=29, first_root=1, root_stride=1)\n--\n\n"
        "Reed-Solomon code over GF(2**symbol_bits): field_poly without its x**symbol_bits term,\n"
        "roots alpha**(root_stride * (first_root + i)) for i < nroots. One byte per symbol, symbol 0\n"
        "the highest power, data first.";
    static constexpr auto destroy = &rs_codec_destroy;
    // Only destroy and create are given. There are no reset or state functions, and the method
    // table below carries no state entry.
    static constexpr ov_ext::Create<&rs_codec_create> create{"rs_codec_create", doc, kReedSolomonRefused};
};
using ReedSolomonObj = ov_ext::Object<ReedSolomonT>;

// Encodes through block(). The bound is n whatever the input length, so 223 symbols at nroots 32
// yield 255, while any other length writes 0 and returns empty.
PyObject* rs_encode_py(ReedSolomonObj* self, PyObject* args, PyObject* kw) {
    rs_codec_t* rs = self->core;
    return block<uint8_t>(
        args, kw, [](uint64_t n, const void* c) { return rs_codec_encode_max_out(static_cast<const rs_codec_t*>(c), n); },
        rs, [rs](const uint8_t* in, size_t len, uint8_t* out, size_t cap) { return rs_codec_encode(rs, in, len, out, cap); });
}

// Same shape as rs_encode_py for syndromes. The output is sized nroots, and a word of the wrong
// length comes back empty rather than raising.
PyObject* rs_syndromes_py(ReedSolomonObj* self, PyObject* args, PyObject* kw) {
    rs_codec_t* rs = self->core;
    return block<uint8_t>(
        args, kw,
        [](uint64_t n, const void* c) { return rs_codec_syndromes_max_out(static_cast<const rs_codec_t*>(c), n); }, rs,
        [rs](const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
            return rs_codec_syndromes(rs, in, len, out, cap);
        });
}

PyObject* rs_encode_max_out_py(ReedSolomonObj* self, PyObject* args) {
    uint64_t n;
    if (!parse_count(args, "n:encode_max_out", &n))
        return nullptr;
    return ov_ext::to_py(rs_codec_encode_max_out(self->core, n));
}

PyObject* rs_syndromes_max_out_py(ReedSolomonObj* self, PyObject* args) {
    uint64_t n;
    if (!parse_count(args, "n:syndromes_max_out", &n))
        return nullptr;
    return ov_ext::to_py(rs_codec_syndromes_max_out(self->core, n));
}

// Works on the caller's array in place instead of through block(). The object itself must
// therefore pass out_usable as a writable, C-contiguous uint8 ndarray.
PyObject* rs_decode_py(ReedSolomonObj* self, PyObject* codeword) {
    if (!ov_ext::out_usable<uint8_t>(codeword)) {
        PyErr_SetString(PyExc_TypeError, kCodewordText);
        return nullptr;
    }
    // The cast relies on out_usable having accepted codeword as an ndarray. PyArray_SIZE supplies
    // the length the core checks against n, and a mismatch returns -2.
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(codeword);
    return ov_ext::to_py(rs_codec_decode(self->core, static_cast<uint8_t*>(PyArray_DATA(a)),
                                         static_cast<uint64_t>(PyArray_SIZE(a))));
}

// Only reads the word, so it goes through Input and takes what Input accepts, unlike decode().
PyObject* rs_codeword_ok_py(ReedSolomonObj* self, PyObject* codeword) {
    ov_ext::Input<uint8_t> in;
    if (!in.open(codeword))
        return nullptr;
    return ov_ext::to_py(rs_codec_codeword_ok(self->core, in.data(), in.size()));
}

// Fills out in place. The length check is left to the core, which returns 0 when out holds fewer
// than nroots + 1 elements; at nroots 32 that means fewer than 33.
PyObject* rs_generator_py(ReedSolomonObj* self, PyObject* out) {
    if (!ov_ext::out_usable<uint8_t>(out)) {
        PyErr_SetString(PyExc_TypeError, ov_ext::kOutTextAB);
        return nullptr;
    }
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
    return ov_ext::to_py(rs_codec_generator(self->core, static_cast<uint8_t*>(PyArray_DATA(a)),
                                            static_cast<uint64_t>(PyArray_SIZE(a))));
}

PyMethodDef* ReedSolomonObj_methods = ov_ext::methods(
    ov_ext::kwargs<ReedSolomonT, rs_encode_py>(
        "encode", "encode($self, /, x, out=None)\n--\n\n"
                  "Systematic encode of exactly k information symbols (uint8) into one n-symbol codeword:\n"
                  "the data, then nroots parity symbols. Any other length, or a symbol at or above\n"
                  "2**symbol_bits, gives an empty array."),
    ov_ext::varargs<ReedSolomonT, rs_encode_max_out_py>(
        "encode_max_out", "encode_max_out($self, n_in, /)\n--\n\nSymbols encode() writes: n, whatever n_in."),
    ov_ext::onearg<ReedSolomonT, rs_decode_py>(
        "decode", "decode($self, codeword, /)\n--\n\n"
                  "Correct a writable, C-contiguous uint8 codeword of n symbols IN PLACE. Returns the symbols\n"
                  "corrected (0 clean), -1 when uncorrectable (codeword untouched), -2 for a wrong length or\n"
                  "a symbol at or above 2**symbol_bits (untouched). It never corrects more than e symbols: a\n"
                  "word with no codeword within e symbols is uncorrectable, even where a decoder that takes\n"
                  "any error locator whose roots it finds would return a codeword e + 1 away."),
    ov_ext::kwargs<ReedSolomonT, rs_syndromes_py>(
        "syndromes", "syndromes($self, /, x, out=None)\n--\n\n"
                     "The nroots syndromes of an n-symbol word (all 0 for a codeword). Any other length, or a\n"
                     "symbol at or above 2**symbol_bits, gives an empty array."),
    ov_ext::varargs<ReedSolomonT, rs_syndromes_max_out_py>(
        "syndromes_max_out", "syndromes_max_out($self, n_in, /)\n--\n\nSyndromes syndromes() writes: nroots, whatever n_in."),
    ov_ext::onearg<ReedSolomonT, rs_codeword_ok_py>(
        "codeword_ok", "codeword_ok($self, codeword, /)\n--\n\n"
                       "1 when codeword is n in-field symbols with every syndrome 0, else 0."),
    ov_ext::onearg<ReedSolomonT, rs_generator_py>(
        "generator", "generator($self, out, /)\n--\n\n"
                     "Write the nroots + 1 generator coefficients into out (uint8, out[i] of x**i). Returns\n"
                     "nroots + 1, or 0 when out is shorter."),
    ov_ext::lifecycle<ReedSolomonT>());

// Only sizes are readable. field_poly, first_root and root_stride are not exposed as attributes.
PyGetSetDef* ReedSolomon_getset = ov_ext::getset(
    ov_ext::getter<ReedSolomonT, &rs_codec_get_n>("n", "Symbols per codeword, `2^J - 1`."),
    ov_ext::getter<ReedSolomonT, &rs_codec_get_k>("k", "Information symbols per codeword, `n - nroots`."),
    ov_ext::getter<ReedSolomonT, &rs_codec_get_e>("e", "Correctable symbols per codeword, `nroots / 2`."),
    ov_ext::getter<ReedSolomonT, &rs_codec_get_nroots>("nroots", "Parity symbols per codeword, `2E`."),
    ov_ext::getter<ReedSolomonT, &rs_codec_get_symbol_bits>("symbol_bits", "Symbol width `J`, in bits."));


// The type objects are defined after every methods and getset table, because namespace-scope
// objects in one file are initialised in order of definition.
PyTypeObject ConvEncoderObjType = ov_ext::type_object<ConvEncoderT>(ConvEncoderObj_methods, ConvEncoder_getset);
PyTypeObject ViterbiObjType = ov_ext::type_object<ViterbiT>(ViterbiObj_methods, Viterbi_getset);
PyTypeObject ReedSolomonObjType = ov_ext::type_object<ReedSolomonT>(ReedSolomonObj_methods, ReedSolomon_getset);

// In the example, ReedSolomon(32) has k 223. Symbols 3, 77 and 200 all lie in the data part and
// are altered by XOR with 0x5A. Three errors are within e = 16, so decode returns 3 and the data
// matches again.
constexpr const char kCodingModuleDoc[] =
    "Channel codes: convolutional encoding and soft-decision Viterbi decoding, and Reed-Solomon codes."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import coding\n"
    ">>> rs = coding.ReedSolomon(32)\n"
    ">>> cw = rs.encode(np.arange(rs.k, dtype=np.uint8))\n"
    ">>> cw[[3, 77, 200]] ^= 0x5A\n"
    ">>> rs.decode(cw), bool((cw[:rs.k] == np.arange(rs.k)).all())\n"
    "(3, True)";

// nullptr where the ber module passes its function table, so this module has no free functions,
// only the three types.
PyModuleDef coding_moduledef = ov_ext::module_def("coding", kCodingModuleDoc, nullptr);

} // namespace

// CPython finds this entry point by the name PyInit_coding, which must match the module name
// "coding" given to module_def.
PyMODINIT_FUNC PyInit_coding(void) {
    return ov_ext::init_module(&coding_moduledef, {&ConvEncoderObjType, &ViterbiObjType, &ReedSolomonObjType});
}
