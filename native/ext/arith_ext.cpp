// orvane.arith: the fixed-point accumulators AccQ15 and AccQ8 and the
// fourteen Q15/Q8/int64 kernels as module functions. Each array function
// returns a new array of len(a); with a shorter b only the first len(b)
// elements are computed and the rest are 0.
//
// Argument codes: besides the binding pattern's codes, the accumulators parse
// with the interpreter's "L" (AccQ15, range-checked to long long) and "l"
// (AccQ8, range-checked to a C long, of which the low 32 bits are kept).
#include "ov_ext.h"

#include <climits>
#include <cstring>

#include "arith/acc_fixed.h"
#include "arith/arith_kernels.h"

namespace {

// ---- accumulators ----------------------------------------------------------------------------
// One template for both registers: Q15 sums int16 into 64 bits, Q8 sums int8
// into 32 bits that wrap. Constructor, set_acc and the getters are rows on
// the core functions; AccQ8's "l" keeps the low 32 bits of a C long.

struct AccQ15D {
    using core_t = acc_q15_t;
    using sample_t = int16_t;
    static constexpr const char* name = "arith.AccQ15";
    static constexpr const char* doc =
        "AccQ15(acc=0)\n--\n\nExact running sum of Q15 samples and Q15 x Q15 products in a signed 64-bit register.";
    static constexpr ov_ext::Create<&acc_q15_create> create{"acc_q15_create", doc};
    static constexpr char value_code = 'L';
    static constexpr auto destroy_fn = &acc_q15_destroy;
    static constexpr auto reset_fn = &acc_q15_reset;
    static constexpr auto steps_fn = &acc_q15_steps;
    static constexpr auto madd_fn = &acc_q15_madd;
    static constexpr auto get_acc_fn = &acc_q15_get_acc;
    static constexpr auto get_fn = &acc_q15_get;
    static constexpr auto set_acc_fn = &acc_q15_set_acc;
    static constexpr auto dump_fn = &acc_q15_dump;
    static constexpr auto state_bytes_fn = &acc_q15_state_bytes;
    static constexpr auto get_state_fn = &acc_q15_get_state;
    static constexpr auto set_state_fn = &acc_q15_set_state;
};

struct AccQ8D {
    using core_t = acc_q8_t;
    using sample_t = int8_t;
    static constexpr const char* name = "arith.AccQ8";
    static constexpr const char* doc =
        "AccQ8(acc=0)\n--\n\nRunning sum of Q8 samples and Q8 x Q8 products in a signed 32-bit register that\n"
        "wraps modulo 2^32.";
    static constexpr ov_ext::Create<&acc_q8_create, 'l'> create{"acc_q8_create", doc};
    static constexpr char value_code = 'l';
    static constexpr auto destroy_fn = &acc_q8_destroy;
    static constexpr auto reset_fn = &acc_q8_reset;
    static constexpr auto steps_fn = &acc_q8_steps;
    static constexpr auto madd_fn = &acc_q8_madd;
    static constexpr auto get_acc_fn = &acc_q8_get_acc;
    static constexpr auto get_fn = &acc_q8_get;
    static constexpr auto set_acc_fn = &acc_q8_set_acc;
    static constexpr auto dump_fn = &acc_q8_dump;
    static constexpr auto state_bytes_fn = &acc_q8_state_bytes;
    static constexpr auto get_state_fn = &acc_q8_get_state;
    static constexpr auto set_state_fn = &acc_q8_set_state;
};

template <class D>
struct AccT {
    using core_t = typename D::core_t;
    static constexpr const char* name = D::name;
    static constexpr const char* doc = D::doc;
    static constexpr auto destroy = D::destroy_fn;
    static constexpr auto create = D::create;
    static constexpr auto reset = D::reset_fn;
    static constexpr auto state_bytes = D::state_bytes_fn;
    static constexpr auto get_state = D::get_state_fn;
    static constexpr auto set_state = D::set_state_fn;
};

template <class D>
using AccObj = ov_ext::Object<AccT<D>>;

// step(x), "i": the low 16 (Q15) or 8 (Q8) bits of x read as a signed sample.
template <class D>
void acc_step_one(typename D::core_t* c, int x) {
    const auto s = static_cast<typename D::sample_t>(static_cast<unsigned>(x));
    D::steps_fn(c, &s, 1);
}

template <class D>
PyObject* acc_steps(AccObj<D>* self, PyObject* arg) {
    ov_ext::Input<typename D::sample_t> x;
    if (!x.open(arg))
        return nullptr;
    D::steps_fn(self->core, x.data(), x.size());
    Py_RETURN_NONE;
}

template <class D>
PyObject* acc_madd(AccObj<D>* self, PyObject* args) {
    PyObject *oa, *ob;
    if (!PyArg_ParseTuple(args, "OO", &oa, &ob))
        return nullptr;
    ov_ext::Input<typename D::sample_t> a, b;
    if (!a.open(oa) || !b.open(ob))
        return nullptr;
    D::madd_fn(self->core, a.data(), a.size(), b.data(), b.size());
    Py_RETURN_NONE;
}

// The method table of AccQ15 or AccQ8, in the order the types list them.
template <class D>
PyMethodDef* acc_methods() {
    using T = AccT<D>;
    return ov_ext::methods(
        ov_ext::method_of<T, &acc_step_one<D>>(
            "step", "step($self, x, /)\n--\n\nAdd one sample: the low bits of the int `x` read as a signed "
                    "sample."),
        ov_ext::onearg<T, acc_steps<D>>("steps", "steps($self, x, /)\n--\n\nAdd every element of `x` "
                                                 "(converted to the sample dtype). Returns None."),
        ov_ext::varargs<T, acc_madd<D>>("madd", "madd($self, a, b, /)\n--\n\nAdd the products a[i]*b[i] "
                                                "over min(len(a), len(b)) elements."),
        ov_ext::method_of<T, D::get_acc_fn>("get_acc", "get_acc($self, /)\n--\n\nThe accumulator as an int."),
        ov_ext::method_of<T, D::get_fn>("get", "get($self, /)\n--\n\nThe accumulator as an int (same as "
                                               "get_acc)."),
        ov_ext::method_of<T, D::set_acc_fn, D::value_code>("set_acc",
                                                          "set_acc($self, value, /)\n--\n\nSet the accumulator."),
        ov_ext::method_of<T, D::dump_fn>("dump", "dump($self, /)\n--\n\nReturn the accumulator and set it to 0."),
        ov_ext::method_of<T, D::reset_fn>("reset", "reset($self, /)\n--\n\nSet the accumulator to 0 (not to "
                                                   "its initial value)."),
        ov_ext::state_blob<T>(),
        ov_ext::lifecycle<T>());
}

PyTypeObject AccQ15Type = ov_ext::type_object<AccT<AccQ15D>>(acc_methods<AccQ15D>(), nullptr);
PyTypeObject AccQ8Type = ov_ext::type_object<AccT<AccQ8D>>(acc_methods<AccQ8D>(), nullptr);

// ---- module functions ------------------------------------------------------------------------

constexpr const char* kw_ab[] = {"a", "b", nullptr};
constexpr const char* kw_an[] = {"a", "n", nullptr};

// A new 1-D array of n elements of E.
template <class E>
PyArrayObject* new_array(size_t n) {
    npy_intp dim = static_cast<npy_intp>(n);
    return reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &dim, ov_ext::npy_type<E>()));
}

// The calls come in the vectorcall convention. Two positional arguments (and
// for the shifts an exact int within int's range) go straight to the work;
// anything else (keywords, a wrong count, another kind of shift) is parsed by
// the interpreter's own parser with the "OO" or "Oi" format, so every value
// and error text is the parser's.
PyObject* as_tuple_and_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** kw) {
    *kw = nullptr;
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        *kw = PyDict_New();
        if (!*kw) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(*kw, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                Py_DECREF(tuple);
                Py_CLEAR(*kw);
                return nullptr;
            }
    }
    return tuple;
}

// (a, b) -> array of len(a): Fn over min(len(a), len(b)), zeros beyond.
template <class E, void (*Fn)(const E*, size_t, const E*, size_t, E*)>
PyObject* binary(PyObject* oa, PyObject* ob) {
    ov_ext::Input<E> a, b;
    if (!a.open(oa) || !b.open(ob))
        return nullptr;
    PyArrayObject* r = new_array<E>(a.size());
    if (!r)
        return nullptr;
    E* out = static_cast<E*>(PyArray_DATA(r));
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    Fn(a.data(), a.size(), b.data(), b.size(), out);
    if (a.size() > n)
        std::memset(out + n, 0, (a.size() - n) * sizeof(E));
    return reinterpret_cast<PyObject*>(r);
}

// (a, b) -> int: the raw inner product.
template <class E, class R, R (*Fn)(const E*, size_t, const E*, size_t)>
PyObject* dot(PyObject* oa, PyObject* ob) {
    ov_ext::Input<E> a, b;
    if (!a.open(oa) || !b.open(ob))
        return nullptr;
    return PyLong_FromLongLong(Fn(a.data(), a.size(), b.data(), b.size()));
}

// (a, n) -> array of len(a) shifted by n.
template <class E, void (*Fn)(const E*, size_t, E*, int)>
PyObject* shift(PyObject* oa, int n) {
    ov_ext::Input<E> a;
    if (!a.open(oa))
        return nullptr;
    PyArrayObject* r = new_array<E>(a.size());
    if (!r)
        return nullptr;
    Fn(a.data(), a.size(), static_cast<E*>(PyArray_DATA(r)), n);
    return reinterpret_cast<PyObject*>(r);
}

// The two-array functions: (a, b).
template <PyObject* (*Work)(PyObject*, PyObject*)>
PyObject* bind_ab(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 2 && !kwnames)
        return Work(args[0], args[1]);
    PyObject* kw;
    PyObject* tuple = as_tuple_and_dict(args, nargs, kwnames, &kw);
    if (!tuple)
        return nullptr;
    PyObject *oa, *ob;
    PyObject* r = nullptr;
    if (PyArg_ParseTupleAndKeywords(tuple, kw, "OO", const_cast<char**>(kw_ab), &oa, &ob))
        r = Work(oa, ob);
    Py_DECREF(tuple);
    Py_XDECREF(kw);
    return r;
}

// The shifts: (a, n), n parsed as "i".
template <PyObject* (*Work)(PyObject*, int)>
PyObject* bind_an(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 2 && !kwnames && PyLong_CheckExact(args[1])) {
        int overflow;
        const long v = PyLong_AsLongAndOverflow(args[1], &overflow);
        if (!overflow && v >= INT_MIN && v <= INT_MAX)
            return Work(args[0], static_cast<int>(v));
    }
    PyObject* kw;
    PyObject* tuple = as_tuple_and_dict(args, nargs, kwnames, &kw);
    if (!tuple)
        return nullptr;
    PyObject* oa;
    int n;
    PyObject* r = nullptr;
    if (PyArg_ParseTupleAndKeywords(tuple, kw, "Oi", const_cast<char**>(kw_an), &oa, &n))
        r = Work(oa, n);
    Py_DECREF(tuple);
    Py_XDECREF(kw);
    return r;
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyMethodDef fastcall(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(F)), METH_FASTCALL | METH_KEYWORDS,
            doc};
}

// The elementwise pairs run over min(len(a), len(b)) and keep len(a): a shorter b does not
// leave a as it was but zeroes the tail, which nothing else would tell the caller.
#define OV_SHORT_B_DOC                                                                              \
    "\nPast len(b), when b is the shorter, the result is 0, not a; b's elements past len(a) are "    \
    "ignored."

PyMethodDef arith_module_methods[] = {
    fastcall<bind_ab<binary<int16_t, add_q15>>>(
        "add_q15", "add_q15(a, b)\n--\n\nSaturating Q15 sum a + b (int16); a new int16 array of len(a)."
                   OV_SHORT_B_DOC),
    fastcall<bind_ab<binary<int16_t, sub_q15>>>(
        "sub_q15", "sub_q15(a, b)\n--\n\nSaturating Q15 difference a - b (int16); a new int16 array of len(a)."
                   OV_SHORT_B_DOC),
    fastcall<bind_ab<binary<int16_t, mul_q15>>>(
        "mul_q15", "mul_q15(a, b)\n--\n\nQ15 product rounded half up, (a*b + 2^14) >> 15, saturating; a new int16 "
                   "array of len(a)." OV_SHORT_B_DOC),
    fastcall<bind_ab<dot<int16_t, int64_t, dot_q15>>>(
        "dot_q15", "dot_q15(a, b)\n--\n\nRaw Q30 inner product of two int16 arrays (signed 64-bit), over\n"
                   "min(len(a), len(b)) elements."),
    fastcall<bind_an<shift<int16_t, shl_q15>>>(
        "shl_q15", "shl_q15(a, n)\n--\n\nSaturating left shift of int16 by n (n <= 0 copies); a new int16 array."),
    fastcall<bind_an<shift<int16_t, shr_q15>>>(
        "shr_q15", "shr_q15(a, n)\n--\n\nRight shift of int16 by n, rounded half up for n up to 15; a new int16 array."),
    fastcall<bind_ab<binary<int8_t, add_q8>>>(
        "add_q8", "add_q8(a, b)\n--\n\nSaturating Q8 sum a + b (int8); a new int8 array of len(a)." OV_SHORT_B_DOC),
    fastcall<bind_ab<binary<int8_t, sub_q8>>>(
        "sub_q8", "sub_q8(a, b)\n--\n\nSaturating Q8 difference a - b (int8); a new int8 array of len(a)."
                   OV_SHORT_B_DOC),
    fastcall<bind_ab<binary<int8_t, mul_q8>>>(
        "mul_q8", "mul_q8(a, b)\n--\n\nQ8 product rounded half up, (a*b + 64) >> 7, saturating; a new int8 array "
                  "of len(a)." OV_SHORT_B_DOC),
    fastcall<bind_ab<dot<int8_t, int32_t, dot_q8>>>(
        "dot_q8", "dot_q8(a, b)\n--\n\nRaw Q14 inner product of two int8 arrays (signed 32-bit, wrapping), over\n"
                  "min(len(a), len(b)) elements."),
    fastcall<bind_an<shift<int8_t, shl_q8>>>(
        "shl_q8", "shl_q8(a, n)\n--\n\nSaturating left shift of int8 by n (n <= 0 copies); a new int8 array."),
    fastcall<bind_an<shift<int8_t, shr_q8>>>(
        "shr_q8", "shr_q8(a, n)\n--\n\nRight shift of int8 by n, rounded half up for n up to 7; a new int8 array."),
    fastcall<bind_an<shift<int64_t, shl_i64>>>(
        "shl_i64", "shl_i64(a, n)\n--\n\nLeft shift of int64 by n: for n of 1 to 62, a * 2**n modulo 2**64 (bits "
                   "shifted out are\nlost, no saturation); from n = 63 on every element is 0, which is not the "
                   "modulo value\n(1 << 63 would be -2**63); n <= 0 copies. A new int64 array."),
    fastcall<bind_an<shift<int64_t, shr_i64>>>(
        "shr_i64", "shr_i64(a, n)\n--\n\nRight shift of int64 by n, rounded half up for n up to 62; a new int64 "
                   "array."),
    ov_ext::end_methods(),
};
#undef OV_SHORT_B_DOC

constexpr const char kArithModuleDoc[] =
    "Bit-true fixed-point arithmetic: saturating Q15 and Q8 add, subtract and multiply, inner\n"
    "products and shifts, 64-bit shifts, and the AccQ15 and AccQ8 accumulators."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import arith\n"
    ">>> acc = arith.AccQ15()\n"
    ">>> acc.madd(np.array([16384, 16384], np.int16), np.array([16384, -8192], np.int16))\n"
    ">>> acc.get() / 2**30\n"
    "0.125\n"
    ">>> arith.add_q15(np.array([30000], np.int16), np.array([10000], np.int16))\n"
    "array([32767], dtype=int16)";

PyModuleDef arith_moduledef = ov_ext::module_def("arith", kArithModuleDoc, arith_module_methods);

} // namespace

PyMODINIT_FUNC PyInit_arith(void) {
    return ov_ext::init_module(&arith_moduledef, {&AccQ15Type, &AccQ8Type});
}
