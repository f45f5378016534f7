// orvane.cvt: the ten sample converters and the ADC model, one type each,
// with a one-value `step` beside the same-length block method `steps`.
//
// `step` applies the core's own inline rule (cvt_q15_quantise,
// cvt_dequantise, adc_step) to the object's fields, so one value at a time
// moves the clip flag and the dither exactly as `steps` does.
//
// Argument codes: besides the binding pattern's codes, `step` parses with the
// interpreter's "l" (I32ToF32: range-checked to a C long) and "I" (UQ15ToF32:
// an unsigned int, low bits kept without an overflow check); the row helper
// has no "I", so these one-value methods are written out here.
#include "ov_ext.h"

#include "cvt/adc_core.h"
#include "cvt/cvt_core.h"

namespace {

// Exposes the float32 and integer sample converters and the ADC model as Python types, each built
// from a small trait struct naming the core's create, destroy, reset and block functions. Macros
// stamp one descriptor per quantiser or dequantiser. The QuantT and DequantT templates adapt a
// descriptor to the ov_ext binder, and quant_type or dequant_type turns it into a type object with
// step, steps, reset and lifecycle methods. Each one-value step reads and writes the same core
// fields as the block method, so a clip flag set by either stays set for both until reset.
// PyInit_cvt hands the eleven type objects to ov_ext::init_module.
constexpr const char kQuantResetDoc[] =
    "reset($self, /)\n--\n\nClear the sticky clip flag, starting a fresh saturation history.";
// Shared by the six dequantiser types, whose step reads only the core's iscale.
constexpr const char kDequantResetDoc[] =
    "reset($self, /)\n--\n\nNo-op reset, provided only for lifecycle symmetry.";
// Unlike the quantisers' reset, this one also restarts the dither generator, so a run after
// reset() on the same input repeats its codes.
constexpr const char kAdcResetDoc[] =
    "reset($self, /)\n--\n\nClear the clip flag and re-seed the dither PRNG for a reproducible run.";

// What `steps` takes: NumPy converts only without loss, which a user meets as a TypeError for
// the float64 and int64 arrays NumPy makes by default.
#define OV_CVT_FLOAT32_INPUT_DOC                                                                    \
    "`x` is a\nfloat32 array, an array NumPy casts to float32 without loss (float16, 8- and 16-bit\n"    \
    "integers, bool) or a list of numbers; a float64 array raises TypeError: pass\n"                  \
    "x.astype(np.float32)."

// ---- quantisers ------------------------------------------------------------------------------
// One descriptor per converter: its names, its core functions and how the
// signed code is stored.

#define OV_QUANT_DESC(Desc, Type, prefix, Out, store_expr)                                          \
    struct Desc {                                                                                   \
        using out_t = Out;                                                                          \
        static constexpr const char* name = "cvt." #Type;                                           \
        static constexpr const char* create_name = #prefix "_create";                               \
        static constexpr const char* doc = #Type "(scale=32768.0)\n--\n\nCreate a " #prefix " instance."; \
        static constexpr auto create_fn = &prefix##_create;                                         \
        static constexpr auto destroy_fn = &prefix##_destroy;                                       \
        static constexpr auto reset_fn = &prefix##_reset;                                           \
        static constexpr auto state_bytes_fn = &prefix##_state_bytes;                               \
        static constexpr auto get_state_fn = &prefix##_get_state;                                   \
        static constexpr auto set_state_fn = &prefix##_set_state;                                   \
        static constexpr auto steps_fn = &prefix##_steps;                                           \
        static long long store(int32_t code) { return (store_expr); }                               \
    };

// The stored form of the signed code c the core returns. F32ToI16 keeps c. The U32 and U64 forms
// keep its 16-bit pattern, so c = -1 is stored as 65535. F32ToUQ15 adds 32768 first, so -32768
// becomes 0, 0 becomes 32768 and 32767 becomes 65535.
OV_QUANT_DESC(F32ToI16D, F32ToI16, f32_to_i16, int16_t, code)
OV_QUANT_DESC(F32ToI16U32D, F32ToI16U32, f32_to_i16u32, uint32_t, static_cast<uint32_t>(code) & 0xFFFFu)
OV_QUANT_DESC(F32ToI16U64D, F32ToI16U64, f32_to_i16u64, uint64_t, static_cast<uint32_t>(code) & 0xFFFFu)
OV_QUANT_DESC(F32ToUQ15D, F32ToUQ15, f32_to_uq15, uint16_t, static_cast<uint32_t>(code + 32768) & 0xFFFFu)
#undef OV_QUANT_DESC

template <class D>
struct QuantT {
    using core_t = cvt_quantiser_t;
    // The four quantisers share the core type cvt_quantiser_t and differ only through the
    // descriptor's names and function pointers.
    static constexpr const char* name = D::name;
    static constexpr const char* doc = D::doc;
    static constexpr auto destroy = D::destroy_fn;
    // The constructor is bound to the descriptor's core create function; create_name is the name a
    // null return is reported under, as in the module docstring's example message.
    static constexpr ov_ext::Create<D::create_fn> create{D::create_name, D::doc};
    static constexpr auto reset = D::reset_fn;
    static constexpr auto state_bytes = D::state_bytes_fn;
    static constexpr auto get_state = D::get_state_fn;
    static constexpr auto set_state = D::set_state_fn;
};

// Converts one Python number with the "f" code, then runs the inline quantise rule with the core's
// scale and the address of its clipped field, so a saturating value sets the object's sticky flag.
// The code goes through D::store before becoming an int. For example, step(1.5) on a default
// F32ToUQ15 saturates to 32767 and returns 65535, the value steps writes into its uint16 output.
template <class D>
PyObject* quant_step(ov_ext::Object<QuantT<D>>* self, PyObject* arg) {
    float x;
    if (!PyArg_Parse(arg, "f", &x))
        return nullptr;
    cvt_quantiser_t* q = self->core;
    return PyLong_FromLongLong(D::store(cvt_q15_quantise(q->scale, x, &q->clipped)));
}

// Turns the core's integer clip flag into a Python bool; any non-zero value reads True.
bool q_clipped(const cvt_quantiser_t* q) { return q->clipped != 0; }

// Builds the type object by value from one descriptor. steps reads a float32 input and fills an
// array of D::out_t of the same length through D::steps_fn, and the getset table exposes only the
// clip flag.
template <class D>
PyTypeObject quant_type() {
    using T = QuantT<D>;
    return ov_ext::type_object<T>(
        ov_ext::methods(
            ov_ext::onearg<T, quant_step<D>>(
                "step", "step($self, x, /)\n--\n\nQuantise one value `x` (as float32); returns the stored code as "
                        "an int.\nMoves the clip flag exactly as steps() does."),
            ov_ext::same_length_method<T, float, typename D::out_t, D::steps_fn>(
                "steps", "steps($self, /, x, out=None)\n--\n\nQuantise every element of `x`; returns one code "
                         "per input. " OV_CVT_FLOAT32_INPUT_DOC "\n`out`, if given, is a writable C-contiguous "
                         "array of the output dtype and of len(x),\nand is returned."),
            ov_ext::method_of<T, D::reset_fn>("reset", kQuantResetDoc),
            ov_ext::state_blob<T>(),
            ov_ext::lifecycle<T>()),
        ov_ext::getset(ov_ext::getter<T, &q_clipped>(
            "clipped", "True if any sample has been saturated since the last reset().")));
}

// ---- dequantisers ----------------------------------------------------------------------------
// `held` turns the parsed argument of `step` into the signed code the core
// reads from its input type.

#define OV_DEQUANT_DESC(Desc, Type, prefix, In, dtype, default_text, code, Arg, held_expr)          \
    struct Desc {                                                                                   \
        using in_t = In;                                                                            \
        using arg_t = Arg;                                                                          \
        static constexpr const char* name = "cvt." #Type;                                           \
        static constexpr const char* steps_doc =                                                    \
            "steps($self, /, x, out=None)\n--\n\nDequantise every element of `x`; returns float32. "     \
            "`x` is a " dtype "\narray, an array NumPy casts to " dtype " without loss or a list of ints; "  \
            "another\ninteger array (int64, NumPy's default) raises TypeError: pass x.astype(np." dtype    \
            ").\n`out`, if given, is a writable C-contiguous float32 array of len(x) and is returned.";  \
        static constexpr const char* create_name = #prefix "_create";                               \
        static constexpr const char* doc =                                                          \
            #Type "(scale=" default_text ")\n--\n\nCreate a " #prefix " instance.";                 \
        static constexpr const char* format = code;                                                 \
        static constexpr auto create_fn = &prefix##_create;                                         \
        static constexpr auto destroy_fn = &prefix##_destroy;                                       \
        static constexpr auto reset_fn = &prefix##_reset;                                           \
        static constexpr auto steps_fn = &prefix##_steps;                                           \
        static int32_t held(Arg v) { return (held_expr); }                                          \
    };

// Each held rule keeps the input type's width of low bits and reads them as signed. Examples:
// I16ToF32 maps 40000 to 40000 - 65536 = -24536 and I8ToF32 maps 200 to -56. I32ToF32 maps
// 3000000000 to -1294967296 where long is 64-bit. The U32 and U64 forms read only the low 16 bits,
// and UQ15ToF32 removes the offset, so 0 becomes -32768 and 65535 becomes 32767. The three
// descriptors with unsigned argument types never use their format string, since dequant_step takes
// its unsigned branch for them.
OV_DEQUANT_DESC(I16ToF32D, I16ToF32, i16_to_f32, int16_t, "int16", "32768.0", "i", int,
                static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xFFFFu)))
OV_DEQUANT_DESC(I32ToF32D, I32ToF32, i32_to_f32, int32_t, "int32", "2147483648.0", "l", long,
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v))))
OV_DEQUANT_DESC(I8ToF32D, I8ToF32, i8_to_f32, int8_t, "int8", "128.0", "i", int,
                static_cast<int8_t>(static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu)))
OV_DEQUANT_DESC(I16U32ToF32D, I16U32ToF32, i16u32_to_f32, uint32_t, "uint32", "32768.0", "k", unsigned long,
                static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFFu)))
OV_DEQUANT_DESC(I16U64ToF32D, I16U64ToF32, i16u64_to_f32, uint64_t, "uint64", "32768.0", "K", unsigned long long,
                static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFFu)))
OV_DEQUANT_DESC(UQ15ToF32D, UQ15ToF32, uq15_to_f32, uint16_t, "uint16", "32768.0", "I", unsigned int,
                static_cast<int32_t>(v & 0xFFFFu) - 32768)
#undef OV_DEQUANT_DESC

template <class D>
struct DequantT {
    using core_t = cvt_dequantiser_t;
    // Dequantisers share cvt_dequantiser_t and name no state functions, so their types get reset
    // and lifecycle methods but no state methods or attributes.
    static constexpr const char* name = D::name;
    static constexpr const char* doc = D::doc;
    static constexpr auto destroy = D::destroy_fn;
    static constexpr ov_ext::Create<D::create_fn> create{D::create_name, D::doc};
};

// Picks the parse at compile time. Unsigned argument types go through ov_ext::unsigned_value into
// an unsigned long long, and signed ones through PyArg_Parse with the descriptor's format. The
// held code and the core's iscale then go to the same inline dequantise rule steps uses, and the
// result is returned as a Python float.
template <class D>
PyObject* dequant_step(ov_ext::Object<DequantT<D>>* self, PyObject* arg) {
    typename D::arg_t v;
    if constexpr (std::is_unsigned_v<typename D::arg_t>) {
        // A code: its low bits are read, so any integer is taken modulo 2**width.
        unsigned long long u = 0;
        if (!ov_ext::unsigned_value(arg, "x", ~0ULL, ov_ext::Unsigned::bits, &u))
            return nullptr;
        // Narrowing to arg_t keeps low bits, and held masks further; for I16U32ToF32, for
        // instance, only the low 16 bits reach the core.
        v = static_cast<typename D::arg_t>(u);
    } else if (!PyArg_Parse(arg, D::format, &v)) {
        return nullptr;
    }
    return PyFloat_FromDouble(cvt_dequantise(D::held(v), self->core->iscale));
}

// The getset table is null, so a dequantiser has no attributes. steps reads D::in_t and writes
// float.
template <class D>
PyTypeObject dequant_type() {
    using T = DequantT<D>;
    return ov_ext::type_object<T>(
        ov_ext::methods(
            ov_ext::onearg<T, dequant_step<D>>(
                "step", "step($self, x, /)\n--\n\nDequantise one code `x` (its low bits read as the held code); "
                        "returns a float."),
            ov_ext::same_length_method<T, typename D::in_t, float, D::steps_fn>("steps", D::steps_doc),
            ov_ext::method_of<T, D::reset_fn>("reset", kDequantResetDoc),
            ov_ext::lifecycle<T>()),
        nullptr);
}

// Built once during static initialisation of this file, before PyInit_cvt runs and registers them.
// Each template instance is a distinct Python type.
PyTypeObject F32ToI16ObjType = quant_type<F32ToI16D>();
PyTypeObject I16ToF32ObjType = dequant_type<I16ToF32D>();
PyTypeObject I32ToF32ObjType = dequant_type<I32ToF32D>();
PyTypeObject I8ToF32ObjType = dequant_type<I8ToF32D>();
PyTypeObject F32ToI16U32ObjType = quant_type<F32ToI16U32D>();
PyTypeObject F32ToI16U64ObjType = quant_type<F32ToI16U64D>();
PyTypeObject I16U32ToF32ObjType = dequant_type<I16U32ToF32D>();
PyTypeObject I16U64ToF32ObjType = dequant_type<I16U64ToF32D>();
PyTypeObject F32ToUQ15ObjType = quant_type<F32ToUQ15D>();
PyTypeObject UQ15ToF32ObjType = dequant_type<UQ15ToF32D>();

// ---- ADC -------------------------------------------------------------------------------------
// The constructor's keywords (bits, dbfs, dithering) are not in the core's
// parameter order (bits, dithering, dbfs), so it is written out.

struct AdcT {
    using core_t = adc_t;
    static constexpr const char* name = "cvt.ADC";
    static constexpr const char* doc = "ADC(bits=16, dbfs=-10.0, dithering=0)\n--\n\nCreate an ADC instance.";
    static constexpr auto destroy = &adc_destroy;
    // Parses the keywords in the Python order bits, dbfs, dithering, with defaults 16, -10.0 and
    // 0, and passes them in the core's order bits, dithering, dbfs. A null from adc_create is
    // reported under the name adc_create.
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"bits", "dbfs", "dithering", nullptr};
        int bits = 16, dithering = 0;
        float dbfs = -10.0f;
        // "|ifi" lines up with kws: int bits, float dbfs, int dithering, all optional.
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|ifi", const_cast<char**>(kws), &bits, &dbfs, &dithering))
            return nullptr;
        // A negative width becomes a huge unsigned one, which adc_create refuses.
        ov::clear_refusal();  // the conversions above may have run Python code
        core_t* a = adc_create(static_cast<uint32_t>(bits), dithering, dbfs);
        return a ? a : ov_ext::create_failed("adc_create");
    }
    static constexpr auto reset = &adc_reset;
    static constexpr auto state_bytes = &adc_state_bytes;
    static constexpr auto get_state = &adc_get_state;
    static constexpr auto set_state = &adc_set_state;
};

// An out-of-line wrapper gives method_of a plain function of (adc_t*, float) returning int64_t,
// from which the one-argument step and its int result are derived.
int64_t adc_step_one(adc_t* a, float x) { return adc_step(a, x); }
// Reads the core's integer clip flag as a bool.
bool adc_clipped(const adc_t* a) { return a->clipped != 0; }

// Exposes clipped, scale and bits. scale is the derived code of 1.0 given in the module docstring;
// for the defaults it is 2**15 * 10**0.5, about 103621.
PyTypeObject ADCObjType = ov_ext::type_object<AdcT>(
    ov_ext::methods(
        ov_ext::method_of<AdcT, &adc_step_one>(
            "step", "step($self, x, /)\n--\n\nConvert one sample `x` (as float32); returns the signed 64-bit "
                    "code.\nMoves the clip flag and the dither exactly as steps() does."),
        ov_ext::same_length_method<AdcT, float, int64_t, &adc_steps>(
            "steps", "steps($self, /, x, out=None)\n--\n\nConvert every element of `x`; returns int64 codes. "
                     OV_CVT_FLOAT32_INPUT_DOC "\n`out`, if given, is a writable C-contiguous int64 array of "
                     "len(x) and is returned."),
        ov_ext::method_of<AdcT, &adc_reset>("reset", kAdcResetDoc),
        ov_ext::state_blob<AdcT>(),
        ov_ext::lifecycle<AdcT>()),
    ov_ext::getset(ov_ext::getter<AdcT, &adc_clipped>("clipped", "Clipped."),
                   ov_ext::field<AdcT, &adc_t::scale>("scale", "Scale."),
                   ov_ext::field<AdcT, &adc_t::bits>("bits", "Bits.")));

// In the doctest, 1.5 exceeds full scale, so it saturates to 32767 and sets clipped.
// Round-tripping 0.5 gives 16384, and 16384 / 32768 = 0.5.
constexpr const char kCvtModuleDoc[] =
    "Sample converters between float32 and the integer sample formats (Q15 as int16, as the\n"
    "16-bit pattern in uint32 or uint64, offset-binary UQ15, int32 and int8), and an N-bit\n"
    "ADC model with optional TPDF dither."
    "\n\n"
    "The type docstrings are one line each; their parameters are these. `scale` (> 0) is\n"
    "the code of 1.0: a quantiser writes x * scale rounded to the nearest code (halves away\n"
    "from zero) and saturated to the code range, a dequantiser returns code / scale; the\n"
    "default is 32768 (2**31 for I32ToF32, 128 for I8ToF32). ADC(bits=16, dbfs=-10.0,\n"
    "dithering=0) is a bits-bit converter (1 to 64) whose full scale an input of amplitude\n"
    "10**(dbfs/20) reaches: 1.0 maps to 2**(bits-1) * 10**(-dbfs/20) codes (the `scale`\n"
    "property), so by default 0.316 is full scale, 0.1 reads -10 dBFS and 1.0 clips.\n"
    "dithering non-zero adds triangular dither of up to +-1 code before rounding, from a\n"
    "fixed generator that reset() restarts; 0 adds none. A refused value (scale <= 0; bits\n"
    "outside 1..64, dithering < 0) raises orvane.ArgumentError (a ValueError and a MemoryError)\n"
    "naming it: \"scale must be > 0 (f32_to_i16_create returned NULL)\"."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> from orvane import cvt\n"
    ">>> q = cvt.F32ToI16()\n"
    ">>> q.steps([0.5, -0.25, 1.5]), q.clipped\n"
    "(array([16384, -8192, 32767], dtype=int16), True)\n"
    ">>> cvt.I16ToF32().steps(q.steps([0.5, -0.25]))\n"
    "array([ 0.5 , -0.25], dtype=float32)";

// A null methods table: the module has no functions, only the eleven types.
PyModuleDef cvt_moduledef = ov_ext::module_def("cvt", kCvtModuleDoc, nullptr);

} // namespace

// Registers all eleven type objects with the module made from cvt_moduledef.
PyMODINIT_FUNC PyInit_cvt(void) {
    return ov_ext::init_module(
        &cvt_moduledef,
        {&F32ToI16ObjType, &I16ToF32ObjType, &I32ToF32ObjType, &I8ToF32ObjType, &F32ToI16U32ObjType,
         &F32ToI16U64ObjType, &I16U32ToF32ObjType, &I16U64ToF32ObjType, &F32ToUQ15ObjType, &UQ15ToF32ObjType,
         &ADCObjType});
}
