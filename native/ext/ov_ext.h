/* ov_ext.h: the one binding pattern every orvane extension module follows.
 *
 * Header-only. Include it as the FIRST include of exactly one translation unit per module
 * (native/ext/<mod>_ext.cpp); it pulls in Python.h and NumPy's array API, whose import routine is
 * a static function in that unit. A module is then mostly tables:
 *
 * 1. A traits struct per type. `core_t`, the type name, and how to free the core:
 *
 *        struct LockDetT {
 *            using core_t = lockdet_t;
 *            static constexpr const char* name = "detection.LockDet";      // "<module>.<Type>"
 *            static void destroy(core_t* c) { lockdet_destroy(c); }
 *            // init, one of:
 *            static core_t* create(PyObject* args, PyObject* kw);         // create-then-swap re-init
 *            // static int init(ov_ext::Object<LockDetT>* self, PyObject* args, PyObject* kw);
 *            // state-keeping types also give:
 *            static constexpr auto reset = &lockdet_reset;
 *            static constexpr auto state_bytes = &lockdet_state_bytes;
 *            static constexpr auto get_state = &lockdet_get_state;
 *            static constexpr auto set_state = &lockdet_set_state;
 *            // types that keep Python references (captures: tlm and clock; instrumented types:
 *            // the attached telemetry object, see 6):
 *            // static constexpr int n_refs = 2;
 *        };
 *        using LockDetObj = ov_ext::Object<LockDetT>;   // header, core pointer [, refs[n_refs]]
 *
 *    `create` parses with PyArg_ParseTupleAndKeywords and the module's format, converts enumerations
 *    (ov_ext::parse_enum) and arrays, calls the core, and on NULL returns
 *    ov_ext::create_failed("lockdet_create") (MemoryError "lockdet_create returned NULL") or raises
 *    the module's domain ValueError.  The new core is stored only after it exists; the old one is
 *    destroyed then, so a failing re-init leaves the object as it was.
 *
 * 2. Methods. Write `PyObject* fn(LockDetObj* self[, PyObject* arg | args, kw])` and list it:
 *
 *        static PyMethodDef LockDetObj_methods[] = {
 *            ov_ext::kwargs<LockDetT, lockdet_steps_py>("steps", "steps($self, /, x, out=None)\n--\n\n..."),
 *            ov_ext::onearg<LockDetT, lockdet_step_py>("step", "..."),       // METH_O
 *            ov_ext::noargs<LockDetT, fn>("name", "..."),                     // METH_NOARGS
 *            ov_ext::varargs<LockDetT, fn>("stats", "..."),                   // METH_VARARGS, args ignored
 *            ov_ext::max_out_method<LockDetT, &lockdet_steps_max_out>("steps"),  // steps_max_out()
 *            ov_ext::destroy_method<LockDetT>(),
 *            ov_ext::enter_method<LockDetT>(),
 *            ov_ext::exit_method<LockDetT>(),       // __exit__ = destroy
 *            ov_ext::reset_method<LockDetT>(),      // these four need the state traits
 *            ov_ext::state_bytes_method<LockDetT>(),
 *            ov_ext::get_state_method<LockDetT>(),
 *            ov_ext::set_state_method<LockDetT>(),
 *            ov_ext::end_methods(),
 *        };
 *
 *    Every wrapper raises RuntimeError "destroyed" on a destroyed object BEFORE your function runs,
 *    so `fn` never parses arguments of a dead object and `self->core` is always live inside it.
 *    Docstrings of the standard methods are built once per type with the type's name inserted.
 *
 * 3. Properties:
 *
 *        static PyGetSetDef LockDet_getset[] = {
 *            ov_ext::getter<LockDetT, &lockdet_locked>("locked", "doc"),  // fn(core) -> int/float/bool
 *            ov_ext::getter_obj<LockDetT, fn>("names", "doc"),            // fn(self) -> PyObject*
 *            ov_ext::property<LockDetT, &lockdet_thresh, 'd', &lockdet_set_thresh>("thresh", "doc"),
 *            ov_ext::end_getset(),
 *        };
 *
 *    A writable property converts the value with its one format code ('d','f','i','k','K','n','p')
 *    and refuses deletion with TypeError.
 *
 * 4. The type object and the module:
 *
 *        static PyTypeObject LockDetObjType =
 *            ov_ext::type_object<LockDetT>(LockDetObj_methods, LockDet_getset, ctor_doc_or_nullptr);
 *        static PyModuleDef detection_moduledef =
 *            ov_ext::module_def("detection", "module doc", detection_module_methods_or_nullptr);
 *        PyMODINIT_FUNC PyInit_detection(void) {
 *            return ov_ext::init_module(&detection_moduledef, {&LockDetObjType, &SyncFinderObjType});
 *        }
 *
 *    init_module runs NumPy's import, readies the types in the order given, creates the module with
 *    API version 1013 and adds each type under its bare name.  Module functions
 *    (`PyObject* _bind_<core function>(PyObject* module, PyObject* args, PyObject* kw)`) are listed
 *    as `ov_ext::function<_bind_crc16>("crc16", doc)` in `<module>_module_methods`, ending with
 *    `ov_ext::end_methods()`.
 *
 * 5. Block methods: the three array forms. Element types are C++ types (ov_cf32, float, double,
 *    int32_t, uint8_t, uint32_t, uint64_t, ...); pass ov_ext::Gil::release to drop the interpreter
 *    lock around the core call only (every conversion and check is done before).
 *
 *        // (a) generator, method(count=1, out=None), format "|nO"
 *        return ov_ext::generate<ov_cf32>(count, out, core_max_out,
 *            [&](size_t n, ov_cf32* buf, size_t cap) { return x_generate(self->core, n, buf, cap); });
 *        // (b) bounded block, method(x, out=None), format "O|O"
 *        return ov_ext::bounded<ov_cf32, ov_cf32, ov_ext::Gil::release>(x, out, core_max_out,
 *            [&](const ov_cf32* in, size_t len, ov_cf32* buf, size_t cap) { return x_run(self->core, in, len, buf, cap); });
 *        // (c) same length, method(x, out=None), format "O|O"
 *        return ov_ext::same_length<ov_cf32, float>(x, out,
 *            [&](const ov_cf32* in, float* buf, size_t len) { x_mag(self->core, in, buf, len); });
 *
 *    Multi-output methods use the pieces directly: ov_ext::Input<E> (converted input; its
 *    open(obj, true) casts with NumPy's unsafe rule, for the rare argument specified that way),
 *    ov_ext::SizedOut<E> (form a/b result or `out`, .open/.data/.capacity/.finish) and
 *    ov_ext::SameOut<E> (form c), then PyTuple_Pack the finished arrays.
 *
 * 6. Enumerations, status codes, records, capsules:
 *
 *        static constexpr const char* kPulse[] = {"iandd", "rrc"};
 *        int pulse = ov_ext::parse_enum(word, "pulse", kPulse);     // -1: ValueError raised
 *        return ov_ext::failed("steps", rc);                        // "steps failed (rc=-4)"
 *        return ov_ext::status_error("no probe by that name", rc, PyExc_KeyError);  // "%s (rc=%lld)"
 *
 *        static PyStructSequence_Field kSyncHitFields[] = {{"index", "doc"}, ..., {nullptr, nullptr}};
 *        static ov_ext::RecordType SyncHitRecord("orvane.detection.SyncHit", "doc", kSyncHitFields);
 *        if (!SyncHitRecord.ready()) return nullptr;                // before releasing the GIL
 *        return SyncHitRecord.make(hit.index, hit.score);           // ints keep their signedness
 *
 *        ov_ext::make_capsule(ptr, "orvane.wfm.ov_sample_clock");   // borrowed pointer, new each time
 *        ov_ext::make_owned_capsule(ptr, name, self);               // ... that also keeps self alive
 *        ov_tlm* ctx; if (ov_ext::take_capsule(obj, "orvane.telemetry.ov_tlm", &ctx, true) < 0) ...
 *
 *    Instrumented types list `ov_ext::set_telemetry_method<CostasT, &costas_set_telemetry>()`
 *    ("Os|k": tlm, prefix, decim=1). Give their traits `static constexpr int n_refs = 1;` to keep the
 *    attached Telemetry alive while attached (refs[0]; dropped on detach and dealloc).
 *
 * 7. Things the pattern fixes for every module: the destroyed check precedes argument parsing; a
 *    refused (re-)init keeps the current core; `out=` must also be aligned and in native byte
 *    order (same TypeError); an input sharing memory with `out` is read from a copy; results of
 *    forms (a)/(b) over `out` are views whose base keeps `out`'s memory alive (NumPy collapses the
 *    base to the array owning the memory).
 */
#ifndef OV_EXT_H
#define OV_EXT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "ov/ov_api.h"

// Built against NumPy 2 headers at the 1.23 feature level: NumPy's own import routine then refuses
// an ABI above 0x2000000 and a C-API feature level below 16, which is what every module must check.
static_assert(NPY_VERSION == 0x02000000, "extension modules are built against NumPy 2 headers");
static_assert(NPY_FEATURE_VERSION == 0x10, "build with NPY_TARGET_VERSION=NPY_1_23_API_VERSION");

struct ov_tlm;  // the telemetry context, carried between modules as a capsule

namespace ov_ext {

// ---------------------------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------------------------
inline constexpr const char kDestroyed[] = "destroyed";
inline constexpr const char kOutTextAB[] =
    "out must be a writable, C-contiguous ndarray of the output dtype";
inline constexpr const char kOutTextC[] = "out must be a writable ndarray of the output dtype";

// The module API version every module is created with (Python 3.11's PYTHON_API_VERSION).
inline constexpr int kModuleApiVersion = 1013;

// Flags 0: not subclassable, no GC, no __dict__, no weakrefs. (Py_TPFLAGS_DEFAULT's version-tag
// bit made no measurable difference to call cost on 3.11.)
inline constexpr unsigned long kTypeFlags = 0;

// ---------------------------------------------------------------------------------------------
// Instance layout
// ---------------------------------------------------------------------------------------------
template <class T>
constexpr int n_refs_of() {
    if constexpr (requires { T::n_refs; })
        return T::n_refs;
    else
        return 0;
}

template <class T, int N>
struct ObjectLayout {
    PyObject_HEAD
    typename T::core_t* core;
    PyObject* refs[N];  // owned; NULL until set
};

template <class T>
struct ObjectLayout<T, 0> {
    PyObject_HEAD
    typename T::core_t* core;
};

// The instance of a type with traits T. (The layout is picked when the object is used, so traits
// may name Object<T> in their own declarations.)
template <class T>
struct Object : ObjectLayout<T, n_refs_of<T>()> {};

// Short type name: the part of "<module>.<Type>" after the last dot.
inline const char* short_name(const char* tp_name) {
    const char* dot = std::strrchr(tp_name, '.');
    return dot ? dot + 1 : tp_name;
}

inline PyObject* raise_destroyed() {
    PyErr_SetString(PyExc_RuntimeError, kDestroyed);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Python values from C values
// ---------------------------------------------------------------------------------------------
template <class V>
PyObject* to_py(V v) {
    if constexpr (std::is_same_v<V, bool>)
        return PyBool_FromLong(v ? 1 : 0);
    else if constexpr (std::is_floating_point_v<V>)
        return PyFloat_FromDouble(static_cast<double>(v));
    else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
        return PyLong_FromLongLong(static_cast<long long>(v));
    else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>)
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    else
        static_assert(sizeof(V) == 0, "no Python conversion for this type");
}

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------
// MemoryError "<core>_create returned NULL".
inline std::nullptr_t create_failed(const char* create_fn) {
    PyErr_Format(PyExc_MemoryError, "%s returned NULL", create_fn);
    return nullptr;
}

// ValueError "<what> failed (rc=%d)".
inline PyObject* failed(const char* what, int rc) {
    PyErr_Format(PyExc_ValueError, "%s failed (rc=%d)", what, rc);
    return nullptr;
}

// "<text> (rc=%lld)" as ValueError, or as the exception given (KeyError for lookups by name).
inline PyObject* status_error(const char* text, long long rc, PyObject* exc = PyExc_ValueError) {
    PyErr_Format(exc, "%s (rc=%lld)", text, rc);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------------------------
// Index of `word` in `words` (exact, case-sensitive), or -1 with
// ValueError '<param> must be one of "a", "b", got '<word>''.
template <size_t N>
int parse_enum(const char* word, const char* param, const char* const (&words)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(word, words[i]) == 0)
            return static_cast<int>(i);
    std::string msg = std::string(param) + " must be one of ";
    for (size_t i = 0; i < N; ++i) {
        if (i)
            msg += ", ";
        msg += '"';
        msg += words[i];
        msg += '"';
    }
    msg += ", got '";
    msg += word;
    msg += '\'';
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Interpreter lock
// ---------------------------------------------------------------------------------------------
enum class Gil { hold, release };

// Releases the interpreter lock for its scope. Touch no Python object inside.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

template <Gil G, class F>
decltype(auto) call_core(F&& f) {
    if constexpr (G == Gil::release) {
        NoGil unlocked;
        return f();
    } else {
        return f();
    }
}

// ---------------------------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------------------------
template <class E>
constexpr int npy_type() {
    if constexpr (std::is_same_v<E, ov_cf32>) return NPY_COMPLEX64;
    else if constexpr (std::is_same_v<E, ov_cf64>) return NPY_COMPLEX128;
    else if constexpr (std::is_same_v<E, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<E, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<E, int8_t>) return NPY_INT8;
    else if constexpr (std::is_same_v<E, uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<E, int16_t>) return NPY_INT16;
    else if constexpr (std::is_same_v<E, uint16_t>) return NPY_UINT16;
    else if constexpr (std::is_same_v<E, int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<E, uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<E, int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<E, uint64_t>) return NPY_UINT64;
    else static_assert(sizeof(E) == 0, "no NumPy type for this element type");
}

// An owned reference to an array; released on scope exit.
class ArrayRef {
public:
    ArrayRef() = default;
    explicit ArrayRef(PyObject* o) : a_(reinterpret_cast<PyArrayObject*>(o)) {}
    ~ArrayRef() { Py_XDECREF(a_); }
    ArrayRef(const ArrayRef&) = delete;
    ArrayRef& operator=(const ArrayRef&) = delete;
    ArrayRef(ArrayRef&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    ArrayRef& operator=(ArrayRef&& o) noexcept {
        std::swap(a_, o.a_);
        return *this;
    }
    PyArrayObject* get() const { return a_; }
    PyArrayObject* release() { return std::exchange(a_, nullptr); }
    void reset(PyArrayObject* a) {
        Py_XDECREF(a_);
        a_ = a;
    }
    explicit operator bool() const { return a_ != nullptr; }

private:
    PyArrayObject* a_ = nullptr;
};

// Any array-like as a C-contiguous, aligned, native-order array of E. NumPy's safe-cast rule
// decides what is accepted (a float64 or complex128 ndarray is refused for complex64); the length
// is the total element count whatever the shape (2-D input is read flattened, row-major).
template <class E>
class Input {
public:
    // false with NumPy's exception set. force_cast: NumPy's unsafe rule instead (narrowing
    // complex128 to complex64, say), for the rare argument whose module Part asks for it.
    bool open(PyObject* obj, bool force_cast = false) {
        PyArray_Descr* d = PyArray_DescrFromType(npy_type<E>());  // stolen below
        if (!d)
            return false;
        const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                          (force_cast ? NPY_ARRAY_FORCECAST : 0);
        arr_.reset(reinterpret_cast<PyArrayObject*>(
            PyArray_FromAny(obj, d, 0, 0, flags, nullptr)));
        return static_cast<bool>(arr_);
    }
    const E* data() const { return static_cast<const E*>(PyArray_DATA(arr_.get())); }
    size_t size() const { return static_cast<size_t>(PyArray_SIZE(arr_.get())); }

    // When the input shares memory with an output buffer, read from a private copy instead, so a
    // core that writes as it reads never consumes its own output.
    bool detach_from(const void* buf, size_t bytes) {
        const char* lo = static_cast<const char*>(PyArray_DATA(arr_.get()));
        const char* hi = lo + size() * sizeof(E);
        const char* olo = static_cast<const char*>(buf);
        const char* ohi = olo + bytes;
        if (size() == 0 || bytes == 0 || hi <= olo || ohi <= lo)
            return true;
        PyObject* copy = PyArray_NewCopy(arr_.get(), NPY_CORDER);
        if (!copy)
            return false;
        arr_.reset(reinterpret_cast<PyArrayObject*>(copy));
        return true;
    }

private:
    ArrayRef arr_;
};

// True when `out` is an ndarray (or subclass) of exactly E's type number, writeable, C-contiguous,
// aligned and in native byte order: a byte-swapped or misaligned buffer would receive wrong values.
template <class E>
bool out_usable(PyObject* out) {
    if (!PyArray_Check(out))
        return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
    return PyArray_TYPE(a) == npy_type<E>() && PyArray_ISWRITEABLE(a) &&
           PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a);
}

// Result buffer of forms (a) and (b): a fresh array sized max(want, max_out) (max_out only when
// non-zero and not smaller, unsigned comparison) that is shrunk in place, or the caller's `out`,
// used whole as capacity and answered with a view of its first n elements.
template <class E>
class SizedOut {
public:
    // `want` is count (form a) or the input length (form b), as the caller's signed size.
    bool open(PyObject* out, Py_ssize_t want, size_t max_out) {
        const size_t uwant = static_cast<size_t>(want);
        if (out == nullptr || out == Py_None) {
            npy_intp size = (max_out != 0 && max_out >= uwant) ? static_cast<npy_intp>(max_out)
                                                                : static_cast<npy_intp>(want);
            // A negative count reaches NumPy as a negative dimension and is refused there.
            arr_.reset(reinterpret_cast<PyArrayObject*>(
                PyArray_SimpleNew(1, &size, npy_type<E>())));
            user_ = false;
            return static_cast<bool>(arr_);
        }
        if (!out_usable<E>(out)) {
            PyErr_SetString(PyExc_TypeError, kOutTextAB);
            return false;
        }
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
        const size_t have = static_cast<size_t>(PyArray_SIZE(a));
        const size_t need = uwant > max_out ? uwant : max_out;
        if (have < need) {
            PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, need);
            return false;
        }
        Py_INCREF(out);
        arr_.reset(a);
        user_ = true;
        return true;
    }
    E* data() const { return static_cast<E*>(PyArray_DATA(arr_.get())); }
    size_t capacity() const { return static_cast<size_t>(PyArray_SIZE(arr_.get())); }

    // The result holding the first n values: the shrunk array, or a view whose base is `out`.
    PyObject* finish(size_t n) {
        if (n > capacity())
            n = capacity();  // a core never writes past its capacity; never claim more than that
        if (!user_) {
            if (n < capacity()) {
                npy_intp dim = static_cast<npy_intp>(n);
                PyArray_Dims shape = {&dim, 1};
                PyObject* r = PyArray_Resize(arr_.get(), &shape, 0, NPY_CORDER);
                if (!r)
                    return nullptr;
                Py_DECREF(r);  // None
            }
            return reinterpret_cast<PyObject*>(arr_.release());
        }
        PyArrayObject* out = arr_.get();
        PyArray_Descr* d = PyArray_DESCR(out);
        Py_INCREF(d);  // stolen by NewFromDescr
        npy_intp dim = static_cast<npy_intp>(n);
        PyObject* view = PyArray_NewFromDescr(&PyArray_Type, d, 1, &dim, nullptr, PyArray_DATA(out),
                                              NPY_ARRAY_CARRAY, nullptr);
        if (!view)
            return nullptr;
        // SetBaseObject steals the reference this object holds on `out`.
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view),
                                  reinterpret_cast<PyObject*>(arr_.release())) < 0) {
            Py_DECREF(view);
            return nullptr;
        }
        return view;
    }

private:
    ArrayRef arr_;
    bool user_ = false;
};

// Result buffer of form (c): a fresh array of exactly `len`, or the caller's `out` of that length,
// which is then returned itself.
template <class E>
class SameOut {
public:
    bool open(PyObject* out, size_t len, const char* out_text = kOutTextC) {
        if (out == nullptr || out == Py_None) {
            npy_intp n = static_cast<npy_intp>(len);
            arr_.reset(reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &n, npy_type<E>())));
            return static_cast<bool>(arr_);
        }
        if (!out_usable<E>(out)) {
            PyErr_SetString(PyExc_TypeError, out_text);
            return false;
        }
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
        const Py_ssize_t have = PyArray_SIZE(a);
        if (have != static_cast<Py_ssize_t>(len)) {
            PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", have,
                         static_cast<Py_ssize_t>(len));
            return false;
        }
        Py_INCREF(out);
        arr_.reset(a);
        return true;
    }
    E* data() const { return static_cast<E*>(PyArray_DATA(arr_.get())); }
    size_t size() const { return static_cast<size_t>(PyArray_SIZE(arr_.get())); }
    PyObject* finish() { return reinterpret_cast<PyObject*>(arr_.release()); }

private:
    ArrayRef arr_;
};

// (a) Generator form. core(count, buffer, capacity) -> count written.
template <class Out, Gil G = Gil::hold, class Core>
PyObject* generate(Py_ssize_t count, PyObject* out, size_t max_out, Core&& core) {
    SizedOut<Out> res;
    if (!res.open(out, count, max_out))
        return nullptr;
    Out* buf = res.data();
    const size_t cap = res.capacity();
    const size_t n = call_core<G>([&] { return core(static_cast<size_t>(count), buf, cap); });
    return res.finish(n);
}

// (b) Bounded-block form. core(input, length, buffer, capacity) -> count written.
template <class In, class Out, Gil G = Gil::hold, class Core>
PyObject* bounded(PyObject* x, PyObject* out, size_t max_out, Core&& core) {
    Input<In> in;
    if (!in.open(x))
        return nullptr;
    SizedOut<Out> res;
    if (!res.open(out, static_cast<Py_ssize_t>(in.size()), max_out))
        return nullptr;
    if (!in.detach_from(res.data(), res.capacity() * sizeof(Out)))
        return nullptr;
    const In* src = in.data();
    const size_t len = in.size();
    Out* buf = res.data();
    const size_t cap = res.capacity();
    const size_t n = call_core<G>([&] { return core(src, len, buf, cap); });
    return res.finish(n);
}

// (c) Same-length form. core(input, output, length).
template <class In, class Out, Gil G = Gil::hold, class Core>
PyObject* same_length(PyObject* x, PyObject* out, Core&& core, const char* out_text = kOutTextC) {
    Input<In> in;
    if (!in.open(x))
        return nullptr;
    SameOut<Out> res;
    if (!res.open(out, in.size(), out_text))
        return nullptr;
    if (!in.detach_from(res.data(), res.size() * sizeof(Out)))
        return nullptr;
    const In* src = in.data();
    Out* buf = res.data();
    const size_t len = in.size();
    call_core<G>([&] { core(src, buf, len); });
    return res.finish();
}

// ---------------------------------------------------------------------------------------------
// Records (struct sequences), created on first use and kept for the life of the process
// ---------------------------------------------------------------------------------------------
class RecordType {
public:
    // `fields` ends with {nullptr, nullptr}; every field is in the visible sequence.
    RecordType(const char* name, const char* doc, PyStructSequence_Field* fields) {
        int n = 0;
        while (fields[n].name)
            ++n;
        desc_ = {name, doc, fields, n};
    }
    // Creates the type if needed; false with the interpreter's exception. Call before releasing
    // the interpreter lock.
    bool ready() {
        if (!type_)
            type_ = PyStructSequence_NewType(&desc_);
        return type_ != nullptr;
    }
    PyTypeObject* type() { return ready() ? type_ : nullptr; }

    template <class... V>
    PyObject* make(V... values) {
        if (!ready())
            return nullptr;
        if (static_cast<int>(sizeof...(V)) != desc_.n_in_sequence) {
            PyErr_SetString(PyExc_SystemError, "record field count mismatch");
            return nullptr;
        }
        PyObject* rec = PyStructSequence_New(type_);
        if (!rec)
            return nullptr;
        int i = 0;
        bool ok = true;
        (
            [&] {
                PyObject* item = ok ? to_py(values) : nullptr;
                if (!item)
                    ok = false;
                PyStructSequence_SetItem(rec, i++, item);
            }(),
            ...);
        if (!ok) {
            Py_DECREF(rec);  // unset items are NULL and skipped by the deallocator
            return nullptr;
        }
        return rec;
    }

private:
    PyStructSequence_Desc desc_{};
    PyTypeObject* type_ = nullptr;  // never released
};

// ---------------------------------------------------------------------------------------------
// Capsules
// ---------------------------------------------------------------------------------------------
// A new capsule over a borrowed pointer; `name` must be a static string.
inline PyObject* make_capsule(void* ptr, const char* name) {
    return PyCapsule_New(ptr, name, nullptr);
}

namespace detail {
inline void release_capsule_owner(PyObject* cap) {
    Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(cap)));
}
}  // namespace detail

// A new capsule over a borrowed pointer that also keeps `owner` alive while the capsule lives, so a
// capsule taken from a temporary object never outlives the object it points into.
inline PyObject* make_owned_capsule(void* ptr, const char* name, PyObject* owner) {
    PyObject* cap = PyCapsule_New(ptr, name, detail::release_capsule_owner);
    if (!cap)
        return nullptr;
    Py_INCREF(owner);
    if (PyCapsule_SetContext(cap, owner) < 0) {
        Py_DECREF(owner);
        Py_DECREF(cap);
        return nullptr;
    }
    return cap;
}

// The capsule an argument stands for: the object itself when it is exactly a capsule, else its
// attribute "_capsule". New reference, or NULL with the interpreter's exception (AttributeError
// when the attribute is missing).
inline PyObject* capsule_of(PyObject* obj) {
    if (PyCapsule_CheckExact(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    return PyObject_GetAttrString(obj, "_capsule");
}

// The pointer carried by `obj` (see capsule_of), the capsule's name checked. With allow_none, None
// gives a null pointer. 0, or -1 with the interpreter's exception.
template <class C>
int take_capsule(PyObject* obj, const char* name, C** out, bool allow_none) {
    if (allow_none && obj == Py_None) {
        *out = nullptr;
        return 0;
    }
    PyObject* cap = capsule_of(obj);
    if (!cap)
        return -1;
    void* p = PyCapsule_GetPointer(cap, name);
    Py_DECREF(cap);
    if (!p)
        return -1;
    *out = static_cast<C*>(p);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Method wrappers: the destroyed check comes before the method sees its arguments
// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T, auto Fn>
PyObject* live_noargs(PyObject* self, PyObject*) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return Fn(o);
}

template <class T, auto Fn>
PyObject* live_onearg(PyObject* self, PyObject* arg) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return Fn(o, arg);
}

template <class T, auto Fn>
PyObject* live_varargs(PyObject* self, PyObject* args) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return Fn(o, args);
}

template <class T, auto Fn>
PyObject* live_kwargs(PyObject* self, PyObject* args, PyObject* kw) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return Fn(o, args, kw);
}

// Unchecked variants, for destroy, __enter__ and __exit__ (callable on a destroyed object).
template <class T, auto Fn>
PyObject* any_noargs(PyObject* self, PyObject*) {
    return Fn(reinterpret_cast<Object<T>*>(self));
}

template <class T, auto Fn>
PyObject* any_varargs(PyObject* self, PyObject* args) {
    return Fn(reinterpret_cast<Object<T>*>(self), args);
}

}  // namespace detail

// METH_NOARGS: PyObject* fn(Object<T>*)
template <class T, auto Fn>
PyMethodDef noargs(const char* name, const char* doc) {
    return {name, detail::live_noargs<T, Fn>, METH_NOARGS, doc};
}

// METH_O: PyObject* fn(Object<T>*, PyObject* arg)
template <class T, auto Fn>
PyMethodDef onearg(const char* name, const char* doc) {
    return {name, detail::live_onearg<T, Fn>, METH_O, doc};
}

// METH_VARARGS: PyObject* fn(Object<T>*, PyObject* args)
template <class T, auto Fn>
PyMethodDef varargs(const char* name, const char* doc) {
    return {name, detail::live_varargs<T, Fn>, METH_VARARGS, doc};
}

// METH_VARARGS | METH_KEYWORDS: PyObject* fn(Object<T>*, PyObject* args, PyObject* kw)
template <class T, auto Fn>
PyMethodDef kwargs(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(detail::live_kwargs<T, Fn>)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// The same conventions without the destroyed check (for methods that must work on a destroyed
// object, such as a type's own destroy or __exit__).
template <class T, auto Fn>
PyMethodDef noargs_any(const char* name, const char* doc) {
    return {name, detail::any_noargs<T, Fn>, METH_NOARGS, doc};
}

template <class T, auto Fn>
PyMethodDef varargs_any(const char* name, const char* doc) {
    return {name, detail::any_varargs<T, Fn>, METH_VARARGS, doc};
}

// A module function `_bind_<core function>`: PyObject* fn(PyObject* module, PyObject* args,
// PyObject* kw), positional-and-keyword convention.
template <auto Fn>
PyMethodDef function(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Fn)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

constexpr PyMethodDef end_methods() { return {nullptr, nullptr, 0, nullptr}; }

// ---------------------------------------------------------------------------------------------
// Standard methods
// ---------------------------------------------------------------------------------------------
enum class StdDoc { destroy, enter, exit, reset, state_bytes, get_state, set_state };

// Docstrings of the standard methods, the type's name inserted, built once per type.
template <class T>
const char* std_doc(StdDoc which) {
    static const std::string built[7] = {
        "destroy($self, /)\n--\n\nRelease this " + std::string(short_name(T::name)) +
            "'s native object now. Idempotent; afterwards every method and property except\n"
            "destroy, __enter__ and __exit__ raises RuntimeError(\"destroyed\").",
        "__enter__($self, /)\n--\n\nEnter a context manager, returning this object.",
        "__exit__($self, /, *args)\n--\n\nLeave a context manager: destroys this " +
            std::string(short_name(T::name)) + " and returns None, so exceptions propagate.",
        "reset($self, /)\n--\n\nReturn this " + std::string(short_name(T::name)) +
            " to its state just after construction, configuration kept.",
        "state_bytes($self, /)\n--\n\nSize in bytes of this object's serialized state.\n\n"
        "The length of every blob get_state() returns for this " +
            std::string(short_name(T::name)) + ".",
        "get_state($self, /)\n--\n\nSerialize this object's mutable state to bytes.\n\n"
        "The blob restores into a " +
            std::string(short_name(T::name)) + " created with the same parameters.",
        "set_state($self, blob, /)\n--\n\nRestore mutable state from a `get_state()` blob.\n\n"
        "`blob` must be bytes of state_bytes() length taken from a " +
            std::string(short_name(T::name)) +
            " created with the same parameters;\n"
            "a refused blob leaves this object unchanged.",
    };
    return built[static_cast<int>(which)].c_str();
}

namespace detail {

template <class T>
PyObject* std_destroy(Object<T>* self) {
    if (self->core) {
        T::destroy(self->core);
        self->core = nullptr;
    }
    Py_RETURN_NONE;
}

template <class T>
PyObject* std_enter(Object<T>* self) {
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(self);
}

template <class T>
PyObject* std_exit(Object<T>* self, PyObject*) {
    return std_destroy<T>(self);
}

template <class T>
PyObject* std_reset(Object<T>* self) {
    T::reset(self->core);
    Py_RETURN_NONE;
}

template <class T>
PyObject* std_state_bytes(Object<T>* self) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(T::state_bytes(self->core)));
}

template <class T>
PyObject* std_get_state(Object<T>* self) {
    const unsigned long long n = T::state_bytes(self->core);
    if (n > static_cast<unsigned long long>(PY_SSIZE_T_MAX))
        return PyErr_NoMemory();
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b)
        return nullptr;
    T::get_state(self->core, PyBytes_AS_STRING(b));
    return b;
}

template <class T>
PyObject* std_set_state(Object<T>* self, PyObject* blob) {
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    const unsigned long long want = T::state_bytes(self->core);
    if (static_cast<unsigned long long>(PyBytes_GET_SIZE(blob)) != want) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    if (T::set_state(self->core, PyBytes_AS_STRING(blob)) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <class T, auto MaxOut>
PyObject* std_max_out(Object<T>* self) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(MaxOut(self->core)));
}

}  // namespace detail

template <class T>
PyMethodDef destroy_method() {
    return noargs_any<T, detail::std_destroy<T>>("destroy", std_doc<T>(StdDoc::destroy));
}
template <class T>
PyMethodDef enter_method() {
    return noargs_any<T, detail::std_enter<T>>("__enter__", std_doc<T>(StdDoc::enter));
}
template <class T>
PyMethodDef exit_method() {
    return varargs_any<T, detail::std_exit<T>>("__exit__", std_doc<T>(StdDoc::exit));
}
template <class T>
PyMethodDef reset_method() {
    return noargs<T, detail::std_reset<T>>("reset", std_doc<T>(StdDoc::reset));
}
template <class T>
PyMethodDef state_bytes_method() {
    return noargs<T, detail::std_state_bytes<T>>("state_bytes", std_doc<T>(StdDoc::state_bytes));
}
template <class T>
PyMethodDef get_state_method() {
    return noargs<T, detail::std_get_state<T>>("get_state", std_doc<T>(StdDoc::get_state));
}
template <class T>
PyMethodDef set_state_method() {
    return onearg<T, detail::std_set_state<T>>("set_state", std_doc<T>(StdDoc::set_state));
}

// `<method>_max_out()`: MaxOut(core) is the core's _max_out figure for <method>.
template <class T, auto MaxOut>
PyMethodDef max_out_method(const char* method) {
    // Names and docs live for the process: one allocation per method, never freed.
    std::string* name = new std::string(std::string(method) + "_max_out");
    std::string* doc = new std::string(
        *name + "($self, /)\n--\n\nMost values one " + method + "() call can produce; an `out` "
        "array must hold at least this many.");
    return noargs<T, detail::std_max_out<T, MaxOut>>(name->c_str(), doc->c_str());
}

// `set_telemetry(tlm, prefix, decim=1)`, format "Os|k": tlm is None (detach) or the
// "orvane.telemetry.ov_tlm" capsule (or an object exposing it as ._capsule). SetTlm is the core's
// `<core>_set_telemetry(core, ctx or NULL, prefix, decim)`; non-zero -> ValueError
// "set_telemetry failed (rc=%d)". A type whose traits declare `n_refs = 1` also keeps the object
// given in refs[0] while attached, so the context cannot be freed under it.
template <class T, auto SetTlm>
PyMethodDef set_telemetry_method();

namespace detail {

template <class T, auto SetTlm>
PyObject* std_set_telemetry(Object<T>* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm;
    const char* prefix;
    unsigned long decim = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|k", const_cast<char**>(kws), &tlm, &prefix,
                                     &decim))
        return nullptr;
    ::ov_tlm* ctx = nullptr;
    if (take_capsule(tlm, "orvane.telemetry.ov_tlm", &ctx, true) < 0)
        return nullptr;
    const int rc = SetTlm(self->core, ctx, prefix, static_cast<uint32_t>(decim));
    if (rc != 0)
        return failed("set_telemetry", rc);
    if constexpr (n_refs_of<T>() >= 1) {
        PyObject* keep = ctx ? tlm : nullptr;
        Py_XINCREF(keep);
        Py_XSETREF(self->refs[0], keep);
    }
    Py_RETURN_NONE;
}

}  // namespace detail

template <class T, auto SetTlm>
PyMethodDef set_telemetry_method() {
    return kwargs<T, detail::std_set_telemetry<T, SetTlm>>(
        "set_telemetry",
        "set_telemetry($self, /, tlm, prefix, decim=1)\n--\n\nAttach to a telemetry context "
        "(a Telemetry or its capsule; None detaches):\nprobes named \"<prefix>.<probe>\" emit "
        "every decim-th event. Keep the Telemetry alive and\nundestroyed while attached.");
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T, auto Get>
PyObject* prop_get(PyObject* self, void*) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return to_py(Get(o->core));
}

template <class T, auto Get>
PyObject* prop_get_obj(PyObject* self, void*) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return Get(o);
}

template <char Code>
constexpr auto code_value() {
    if constexpr (Code == 'd') return double{};
    else if constexpr (Code == 'f') return float{};
    else if constexpr (Code == 'i') return int{};
    else if constexpr (Code == 'k') return static_cast<unsigned long>(0);
    else if constexpr (Code == 'K') return static_cast<unsigned long long>(0);
    else if constexpr (Code == 'n') return Py_ssize_t{};
    else if constexpr (Code == 'p') return int{};
    else static_assert(Code == 'd', "unsupported property format code");
}

template <class T, auto Set, char Code>
int prop_set(PyObject* self, PyObject* value, void* closure) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core) {
        raise_destroyed();
        return -1;
    }
    if (!value) {
        // Deletion reaches the setter as NULL; the conversion functions would call that a
        // SystemError.
        PyErr_Format(PyExc_TypeError, "cannot delete property '%s'",
                     static_cast<const char*>(closure));
        return -1;
    }
    decltype(code_value<Code>()) v{};
    static constexpr char fmt[2] = {Code, '\0'};
    if (!PyArg_Parse(value, fmt, &v))
        return -1;
    Set(o->core, v);
    return 0;
}

}  // namespace detail

// Read-only property: Get(core) -> a C number or bool.
template <class T, auto Get>
PyGetSetDef getter(const char* name, const char* doc) {
    return {name, detail::prop_get<T, Get>, nullptr, doc, nullptr};
}

// Read-only property: Get(Object<T>*) -> new reference (dicts, capsules, ...).
template <class T, auto Get>
PyGetSetDef getter_obj(const char* name, const char* doc) {
    return {name, detail::prop_get_obj<T, Get>, nullptr, doc, nullptr};
}

// Writable property: Get(core) -> value; the new value is converted with format Code and stored
// through Set(core, value).
template <class T, auto Get, char Code, auto Set>
PyGetSetDef property(const char* name, const char* doc) {
    return {name, detail::prop_get<T, Get>, detail::prop_set<T, Set, Code>, doc,
            const_cast<char*>(name)};
}

constexpr PyGetSetDef end_getset() { return {nullptr, nullptr, nullptr, nullptr, nullptr}; }

// ---------------------------------------------------------------------------------------------
// Slots and the type object
// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T>
PyObject* slot_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zero-fills: core and references start NULL.
    return type->tp_alloc(type, 0);
}

template <class T>
int slot_init(PyObject* self, PyObject* args, PyObject* kw) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if constexpr (requires { T::init; }) {
        return T::init(o, args, kw);
    } else {
        // Create first: a refused re-init keeps the object's current core.
        typename T::core_t* fresh = T::create(args, kw);
        if (!fresh)
            return -1;
        typename T::core_t* old = o->core;
        o->core = fresh;
        if (old)
            T::destroy(old);
        return 0;
    }
}

template <class T>
void slot_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (o->core) {
        T::destroy(o->core);
        o->core = nullptr;
    }
    if constexpr (n_refs_of<T>() > 0) {
        for (auto*& r : o->refs)
            Py_CLEAR(r);
    }
    Py_TYPE(self)->tp_free(self);
}

}  // namespace detail

// The static type object of T: name, basic size, dealloc, doc, methods, getset, init and new;
// nothing else. `doc` is the constructor's documentation; NULL gives "<Type> type.\n".
template <class T>
PyTypeObject type_object(PyMethodDef* methods, PyGetSetDef* getset, const char* doc = nullptr) {
    static const std::string fallback = std::string(short_name(T::name)) + " type.\n";
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = T::name;
    t.tp_basicsize = sizeof(Object<T>);
    t.tp_itemsize = 0;
    t.tp_dealloc = detail::slot_dealloc<T>;
    t.tp_flags = kTypeFlags;
    t.tp_doc = doc ? doc : fallback.c_str();
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = detail::slot_init<T>;
    t.tp_new = detail::slot_new<T>;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------------------------
inline PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* functions) {
    PyModuleDef d = {PyModuleDef_HEAD_INIT, name, doc, -1, functions,
                     nullptr, nullptr, nullptr, nullptr};
    return d;
}

// NumPy's own import routine: "numpy._core._multiarray_umath", falling back to
// "numpy.core._multiarray_umath" on ModuleNotFoundError, the "_ARRAY_API" capsule checks, the ABI,
// feature-level and byte-order checks, and on any failure the cause printed followed by
// ImportError "numpy._core.multiarray failed to import".
inline int import_numpy() {
    import_array1(-1);
    return 0;
}

// PyInit_<module>: NumPy import, types readied in order, module created with API version 1013,
// each type added under its bare name in the same order.
inline PyObject* init_module(PyModuleDef* def, std::initializer_list<PyTypeObject*> types) {
    if (import_numpy() < 0)
        return nullptr;
    for (PyTypeObject* t : types)
        if (PyType_Ready(t) < 0)
            return nullptr;
    PyObject* m = PyModule_Create2(def, kModuleApiVersion);
    if (!m)
        return nullptr;
    for (PyTypeObject* t : types) {
        if (PyModule_AddObjectRef(m, short_name(t->tp_name), reinterpret_cast<PyObject*>(t)) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

}  // namespace ov_ext

#endif  // OV_EXT_H
