// orvane.cvt: the ten sample converters and the ADC model, one type each,
// with a one-value `step` beside the same-length block method `steps`.
//
// `step` applies the core's own inline rule (cvt_q15_quantise,
// cvt_dequantise, adc_step) to the object's fields, so one value at a time
// moves the clip flag and the dither exactly as `steps` does.
//
// Argument codes: besides the binding pattern's codes, `step` parses with the
// interpreter's "l" (I32ToF32: range-checked to a C long) and "I" (UQ15ToF32:
// unsigned int, low bits kept without an overflow check).
#include "ov_ext.h"

#include "cvt/adc_core.h"
#include "cvt/cvt_core.h"

namespace {

constexpr const char kQuantResetDoc[] =
    "reset($self, /)\n--\n\nClear the sticky clip flag, starting a fresh saturation history.";
constexpr const char kDequantResetDoc[] =
    "reset($self, /)\n--\n\nNo-op reset, provided only for lifecycle symmetry.";
constexpr const char kAdcResetDoc[] =
    "reset($self, /)\n--\n\nClear the clip flag and re-seed the dither PRNG for a reproducible run.";

// ---- quantisers ------------------------------------------------------------------------------
// One descriptor per converter: its names, its core functions and how the
// code is stored.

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

OV_QUANT_DESC(F32ToI16D, F32ToI16, f32_to_i16, int16_t, code)
OV_QUANT_DESC(F32ToI16U32D, F32ToI16U32, f32_to_i16u32, uint32_t, static_cast<uint32_t>(code) & 0xFFFFu)
OV_QUANT_DESC(F32ToI16U64D, F32ToI16U64, f32_to_i16u64, uint64_t, static_cast<uint32_t>(code) & 0xFFFFu)
OV_QUANT_DESC(F32ToUQ15D, F32ToUQ15, f32_to_uq15, uint16_t, static_cast<uint32_t>(code + 32768) & 0xFFFFu)
#undef OV_QUANT_DESC

template <class D>
struct QuantT {
    using core_t = cvt_quantiser_t;
    static constexpr const char* name = D::name;
    static void destroy(core_t* c) { D::destroy_fn(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"scale", nullptr};
        float scale = 32768.0f;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|f", const_cast<char**>(kws), &scale))
            return nullptr;
        core_t* q = D::create_fn(scale);
        return q ? q : ov_ext::create_failed(D::create_name);
    }
    static constexpr auto reset = D::reset_fn;
    static constexpr auto state_bytes = D::state_bytes_fn;
    static constexpr auto get_state = D::get_state_fn;
    static constexpr auto set_state = D::set_state_fn;
};

template <class D>
PyObject* quant_step(ov_ext::Object<QuantT<D>>* self, PyObject* arg) {
    float x;
    if (!PyArg_Parse(arg, "f", &x))
        return nullptr;
    cvt_quantiser_t* q = self->core;
    return PyLong_FromLongLong(D::store(cvt_q15_quantise(q->scale, x, &q->clipped)));
}

template <class D>
PyObject* quant_steps(ov_ext::Object<QuantT<D>>* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::same_length<float, typename D::out_t>(
        x, out, [&](const float* in, typename D::out_t* o, size_t n) { D::steps_fn(self->core, in, o, n); });
}

template <class D>
PyObject* quant_reset(ov_ext::Object<QuantT<D>>* self) {
    D::reset_fn(self->core);
    Py_RETURN_NONE;
}

bool q_clipped(const cvt_quantiser_t* q) { return q->clipped != 0; }

template <class D>
struct QuantTables {
    using T = QuantT<D>;
    static inline PyMethodDef methods[] = {
        ov_ext::onearg<T, quant_step<D>>(
            "step", "step($self, x, /)\n--\n\nQuantise one value `x` (as float32); returns the stored code as an int.\n"
                    "Moves the clip flag exactly as steps() does."),
        ov_ext::kwargs<T, quant_steps<D>>(
            "steps", "steps($self, /, x, out=None)\n--\n\nQuantise every element of `x` (converted to float32); "
                     "returns one code per input.\n`out`, if given, is a writable C-contiguous array of the output "
                     "dtype and of len(x),\nand is returned."),
        ov_ext::noargs<T, quant_reset<D>>("reset", kQuantResetDoc),
        ov_ext::state_bytes_method<T>(),
        ov_ext::get_state_method<T>(),
        ov_ext::set_state_method<T>(),
        ov_ext::destroy_method<T>(),
        ov_ext::enter_method<T>(),
        ov_ext::exit_method<T>(),
        ov_ext::end_methods(),
    };
    static inline PyGetSetDef getset[] = {
        ov_ext::getter<T, q_clipped>("clipped", "True if any sample has been saturated since the last reset()."),
        ov_ext::end_getset(),
    };
    static inline PyTypeObject type = ov_ext::type_object<T>(methods, getset, D::doc);
};

// ---- dequantisers ----------------------------------------------------------------------------
// `held` turns the parsed argument of `step` into the signed code the core
// reads from its input type.

#define OV_DEQUANT_DESC(Desc, Type, prefix, In, default_scale, default_text, code, Arg, held_expr)  \
    struct Desc {                                                                                   \
        using in_t = In;                                                                            \
        using arg_t = Arg;                                                                          \
        static constexpr const char* name = "cvt." #Type;                                           \
        static constexpr const char* create_name = #prefix "_create";                               \
        static constexpr const char* doc =                                                          \
            #Type "(scale=" default_text ")\n--\n\nCreate a " #prefix " instance.";                 \
        static constexpr float scale = default_scale;                                               \
        static constexpr const char* format = code;                                                 \
        static constexpr auto create_fn = &prefix##_create;                                         \
        static constexpr auto destroy_fn = &prefix##_destroy;                                       \
        static constexpr auto reset_fn = &prefix##_reset;                                           \
        static constexpr auto steps_fn = &prefix##_steps;                                           \
        static int32_t held(Arg v) { return (held_expr); }                                          \
    };

OV_DEQUANT_DESC(I16ToF32D, I16ToF32, i16_to_f32, int16_t, 32768.0f, "32768.0", "i", int,
                static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xFFFFu)))
OV_DEQUANT_DESC(I32ToF32D, I32ToF32, i32_to_f32, int32_t, 2147483648.0f, "2147483648.0", "l", long,
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v))))
OV_DEQUANT_DESC(I8ToF32D, I8ToF32, i8_to_f32, int8_t, 128.0f, "128.0", "i", int,
                static_cast<int8_t>(static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFFu)))
OV_DEQUANT_DESC(I16U32ToF32D, I16U32ToF32, i16u32_to_f32, uint32_t, 32768.0f, "32768.0", "k", unsigned long,
                static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFFu)))
OV_DEQUANT_DESC(I16U64ToF32D, I16U64ToF32, i16u64_to_f32, uint64_t, 32768.0f, "32768.0", "K", unsigned long long,
                static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFFu)))
OV_DEQUANT_DESC(UQ15ToF32D, UQ15ToF32, uq15_to_f32, uint16_t, 32768.0f, "32768.0", "I", unsigned int,
                static_cast<int32_t>(v & 0xFFFFu) - 32768)
#undef OV_DEQUANT_DESC

template <class D>
struct DequantT {
    using core_t = cvt_dequantiser_t;
    static constexpr const char* name = D::name;
    static void destroy(core_t* c) { D::destroy_fn(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"scale", nullptr};
        float scale = D::scale;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|f", const_cast<char**>(kws), &scale))
            return nullptr;
        core_t* d = D::create_fn(scale);
        return d ? d : ov_ext::create_failed(D::create_name);
    }
};

template <class D>
PyObject* dequant_step(ov_ext::Object<DequantT<D>>* self, PyObject* arg) {
    typename D::arg_t v;
    if (!PyArg_Parse(arg, D::format, &v))
        return nullptr;
    return PyFloat_FromDouble(cvt_dequantise(D::held(v), self->core->iscale));
}

template <class D>
PyObject* dequant_steps(ov_ext::Object<DequantT<D>>* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::same_length<typename D::in_t, float>(
        x, out, [&](const typename D::in_t* in, float* o, size_t n) { D::steps_fn(self->core, in, o, n); });
}

template <class D>
PyObject* dequant_reset(ov_ext::Object<DequantT<D>>* self) {
    D::reset_fn(self->core);
    Py_RETURN_NONE;
}

template <class D>
struct DequantTables {
    using T = DequantT<D>;
    static inline PyMethodDef methods[] = {
        ov_ext::onearg<T, dequant_step<D>>(
            "step", "step($self, x, /)\n--\n\nDequantise one code `x` (its low bits read as the held code); "
                    "returns a float."),
        ov_ext::kwargs<T, dequant_steps<D>>(
            "steps", "steps($self, /, x, out=None)\n--\n\nDequantise every element of `x` (converted to the "
                     "input dtype); returns float32.\n`out`, if given, is a writable C-contiguous float32 array "
                     "of len(x) and is returned."),
        ov_ext::noargs<T, dequant_reset<D>>("reset", kDequantResetDoc),
        ov_ext::destroy_method<T>(),
        ov_ext::enter_method<T>(),
        ov_ext::exit_method<T>(),
        ov_ext::end_methods(),
    };
    static inline PyTypeObject type = ov_ext::type_object<T>(methods, nullptr, D::doc);
};

// ---- ADC -------------------------------------------------------------------------------------

struct AdcT {
    using core_t = adc_t;
    static constexpr const char* name = "cvt.ADC";
    static void destroy(core_t* c) { adc_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"bits", "dbfs", "dithering", nullptr};
        int bits = 16, dithering = 0;
        float dbfs = -10.0f;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|ifi", const_cast<char**>(kws), &bits, &dbfs, &dithering))
            return nullptr;
        core_t* a = adc_create(static_cast<uint32_t>(bits), dithering, dbfs);
        return a ? a : ov_ext::create_failed("adc_create");
    }
    static constexpr auto reset = &adc_reset;
    static constexpr auto state_bytes = &adc_state_bytes;
    static constexpr auto get_state = &adc_get_state;
    static constexpr auto set_state = &adc_set_state;
};
using AdcObj = ov_ext::Object<AdcT>;

PyObject* adc_step_py(AdcObj* self, PyObject* arg) {
    float x;
    if (!PyArg_Parse(arg, "f", &x))
        return nullptr;
    return PyLong_FromLongLong(adc_step(self->core, x));
}

PyObject* adc_steps_py(AdcObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::same_length<float, int64_t>(
        x, out, [&](const float* in, int64_t* o, size_t n) { adc_steps(self->core, in, o, n); });
}

PyObject* adc_reset_py(AdcObj* self) {
    adc_reset(self->core);
    Py_RETURN_NONE;
}

bool adc_clipped(const adc_t* a) { return a->clipped != 0; }
double adc_scale(const adc_t* a) { return a->scale; }
uint32_t adc_bits(const adc_t* a) { return a->bits; }

PyMethodDef AdcObj_methods[] = {
    ov_ext::onearg<AdcT, adc_step_py>(
        "step", "step($self, x, /)\n--\n\nConvert one sample `x` (as float32); returns the signed 64-bit code.\n"
                "Moves the clip flag and the dither exactly as steps() does."),
    ov_ext::kwargs<AdcT, adc_steps_py>(
        "steps", "steps($self, /, x, out=None)\n--\n\nConvert every element of `x` (converted to float32); "
                 "returns int64 codes.\n`out`, if given, is a writable C-contiguous int64 array of len(x) and "
                 "is returned."),
    ov_ext::noargs<AdcT, adc_reset_py>("reset", kAdcResetDoc),
    ov_ext::state_bytes_method<AdcT>(),
    ov_ext::get_state_method<AdcT>(),
    ov_ext::set_state_method<AdcT>(),
    ov_ext::destroy_method<AdcT>(),
    ov_ext::enter_method<AdcT>(),
    ov_ext::exit_method<AdcT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Adc_getset[] = {
    ov_ext::getter<AdcT, adc_clipped>("clipped", "Clipped."),
    ov_ext::getter<AdcT, adc_scale>("scale", "Scale."),
    ov_ext::getter<AdcT, adc_bits>("bits", "Bits."),
    ov_ext::end_getset(),
};

PyTypeObject AdcObjType = ov_ext::type_object<AdcT>(
    AdcObj_methods, Adc_getset, "ADC(bits=16, dbfs=-10.0, dithering=0)\n--\n\nCreate an ADC instance.");

PyModuleDef cvt_moduledef = ov_ext::module_def(
    "cvt",
    "Sample converters between float32 and the integer sample formats (Q15 as int16, as the\n"
    "16-bit pattern in uint32 or uint64, offset-binary UQ15, int32 and int8), and an N-bit\n"
    "ADC model with optional TPDF dither.",
    nullptr);

} // namespace

PyMODINIT_FUNC PyInit_cvt(void) {
    return ov_ext::init_module(
        &cvt_moduledef,
        {&QuantTables<F32ToI16D>::type, &DequantTables<I16ToF32D>::type, &DequantTables<I32ToF32D>::type,
         &DequantTables<I8ToF32D>::type, &QuantTables<F32ToI16U32D>::type, &QuantTables<F32ToI16U64D>::type,
         &DequantTables<I16U32ToF32D>::type, &DequantTables<I16U64ToF32D>::type, &QuantTables<F32ToUQ15D>::type,
         &DequantTables<UQ15ToF32D>::type, &AdcObjType});
}
