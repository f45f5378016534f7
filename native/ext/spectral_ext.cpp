// orvane.spectral: the FFT objects (FFT, FFT2D), the correlators (Corr, Corr2D), the streaming
// correlation detectors (CorrDetector, CorrDetector2D), the averaging PSD estimator (PSD) and the
// window and spectrum helper functions. No call releases the interpreter lock.
#include "ov_ext.h"

#include <cstdlib>
#include <memory>

#include "corr/corr_core.h"
#include "detector/detector_core.h"
#include "fft/fft_core.h"
#include "ov/ov_checked.h"
#include "psd/psd_core.h"
#include "window/window_core.h"

namespace {

// ---- shared pieces ---------------------------------------------------------------------------

// Every execute that transforms or correlates a whole frame reads `need` samples from x whatever
// its length, so a shorter x is refused rather than read past.
bool long_enough(size_t have, size_t need, const char* what) {
    if (have >= need)
        return true;
    PyErr_Format(PyExc_ValueError, "%s has %zu elements, need >= %zu", what, have, need);
    return false;
}

// Form (b) over complex64/complex128 input that must hold `need` samples. With none_on_zero a call
// that produced nothing (a correlator call without a dump) returns None.
template <class E, class Core>
PyObject* framed(PyObject* args, PyObject* kw, size_t need, size_t max_out, bool none_on_zero, Core&& core) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    ov_ext::Input<E> in;
    if (!in.open(x) || !long_enough(in.size(), need, "x"))
        return nullptr;
    ov_ext::SizedOut<E> res;
    if (!res.open(out, static_cast<Py_ssize_t>(in.size()), max_out))
        return nullptr;
    if (!in.detach_from(res.data(), res.capacity() * sizeof(E)))
        return nullptr;
    const size_t n = core(in.data(), in.size(), res.data(), res.capacity());
    if (n == 0 && none_on_zero)
        Py_RETURN_NONE;
    return res.finish(n);
}

// Form (b) without a length requirement (the copy-then-transform executes zero-fill).
template <class E, class Core>
PyObject* block(PyObject* args, PyObject* kw, size_t max_out, Core&& core) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::bounded<E, E>(x, out, max_out, core);
}

// The converted reference of Corr2D and CorrDetector2D: exactly two dimensions (rows, columns).
class Ref2d {
public:
    bool open(PyObject* obj, const char* text) {
        PyArray_Descr* d = PyArray_DescrFromType(NPY_COMPLEX64); // stolen below
        if (!d)
            return false;
        arr_.reset(reinterpret_cast<PyArrayObject*>(
            PyArray_FromAny(obj, d, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr)));
        if (!arr_)
            return false;
        if (PyArray_NDIM(arr_.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, text);
            return false;
        }
        return true;
    }
    const ov_cf32* data() const { return static_cast<const ov_cf32*>(PyArray_DATA(arr_.get())); }
    uint64_t rows() const { return static_cast<uint64_t>(PyArray_DIM(arr_.get(), 0)); }
    uint64_t cols() const { return static_cast<uint64_t>(PyArray_DIM(arr_.get(), 1)); }

private:
    ov_ext::ArrayRef arr_;
};

// ---- FFT -------------------------------------------------------------------------------------

constexpr const char kFftDoc[] =
    "FFT(n=1024, sign=-1, nthreads=1)\n--\n\n"
    "Fixed-length complex transform of n samples. A negative sign is the forward transform\n"
    "X[k] = sum x[m] exp(-2j pi k m / n), anything else the backward one; neither scales.\n"
    "nthreads is accepted and ignored.";

struct FftT {
    using core_t = fft_t;
    static constexpr const char* name = "spectral.FFT";
    static void destroy(core_t* c) { fft_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"n", "sign", "nthreads", nullptr};
        unsigned long long n = 1024;
        int sign = -1, nthreads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kii", const_cast<char**>(kws), &n, &sign, &nthreads))
            return nullptr;
        core_t* f = fft_create(n, sign, nthreads);
        return f ? f : ov_ext::create_failed("fft_create");
    }
    static constexpr auto reset = &fft_reset;
};
using FftObj = ov_ext::Object<FftT>;

template <class E, uint64_t (*Exec)(fft_t*, const E*, uint64_t, E*, uint64_t)>
PyObject* fft_exec_py(FftObj* self, PyObject* args, PyObject* kw) {
    const size_t n = fft_n(self->core);
    return framed<E>(args, kw, n, n, false, [&](const E* in, size_t len, E* buf, size_t cap) {
        return Exec(self->core, in, len, buf, cap);
    });
}

template <class E, uint64_t (*Exec)(fft_t*, const E*, uint64_t, E*, uint64_t)>
PyObject* fft_copy_py(FftObj* self, PyObject* args, PyObject* kw) {
    return block<E>(args, kw, fft_n(self->core), [&](const E* in, size_t len, E* buf, size_t cap) {
        return Exec(self->core, in, len, buf, cap);
    });
}

// Integer I/Q pairs: 2n values are read, n bins returned; no `out`.
template <class I, uint64_t (*Exec)(fft_t*, const I*, uint64_t, ov_cf32*, uint64_t)>
PyObject* fft_int_py(FftObj* self, PyObject* iq) {
    ov_ext::Input<I> in;
    const size_t n = fft_n(self->core);
    if (!in.open(iq) || !long_enough(in.size(), 2 * n, "iq"))
        return nullptr;
    npy_intp dim = static_cast<npy_intp>(n);
    PyObject* res = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    if (!res)
        return nullptr;
    auto* buf = static_cast<ov_cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res)));
    Exec(self->core, in.data(), in.size() / 2, buf, n);
    return res;
}

constexpr const char kExecDoc[] =
    "($self, /, x, out=None)\n--\n\nTransform of the first n samples of x (which must hold at least n); returns "
    "the n bins.\n`out`, if given, must be a writable C-contiguous array of at least max(len(x), n) "
    "elements;\nthe result is then a view of its first n.";

PyMethodDef FftObj_methods[] = {
    ov_ext::kwargs<FftT, fft_exec_py<ov_cf64, &fft_execute_cf64>>(
        "execute_cf64", "execute_cf64($self, /, x, out=None)\n--\n\ncomplex128 transform of the first n "
                        "samples of x (x must hold at least n); returns n bins.\n`out` needs at least "
                        "max(len(x), n) elements; the result is then a view of it."),
    ov_ext::kwargs<FftT, fft_exec_py<ov_cf32, &fft_execute_cf32>>(
        "execute_cf32", "execute_cf32($self, /, x, out=None)\n--\n\ncomplex64 transform of the first n "
                        "samples of x (x must hold at least n); returns n bins.\n`out` needs at least "
                        "max(len(x), n) elements; the result is then a view of it."),
    ov_ext::kwargs<FftT, fft_copy_py<ov_cf64, &fft_execute_inplace_cf64>>(
        "execute_inplace_cf64", "execute_inplace_cf64($self, /, x, out=None)\n--\n\ncomplex128 transform of "
                                "min(len(x), n) samples, zero-extended to n, computed in the\nresult "
                                "buffer; returns n bins."),
    ov_ext::kwargs<FftT, fft_copy_py<ov_cf32, &fft_execute_inplace_cf32>>(
        "execute_inplace_cf32", "execute_inplace_cf32($self, /, x, out=None)\n--\n\ncomplex64 transform of "
                                "min(len(x), n) samples, zero-extended to n, computed in the\nresult "
                                "buffer; returns n bins."),
    ov_ext::onearg<FftT, fft_int_py<int16_t, &fft_execute_ci16>>(
        "execute_ci16", "execute_ci16($self, iq, /)\n--\n\nTransform of n int16 I/Q pairs scaled by 2**-15 "
                        "(iq must hold at least 2n values);\nreturns n complex64 bins."),
    ov_ext::onearg<FftT, fft_int_py<int8_t, &fft_execute_ci8>>(
        "execute_ci8", "execute_ci8($self, iq, /)\n--\n\nTransform of n int8 I/Q pairs scaled by 2**-7 "
                       "(iq must hold at least 2n values);\nreturns n complex64 bins."),
    ov_ext::max_out_method<FftT, &fft_execute_cf64_max_out>("execute_cf64"),
    ov_ext::max_out_method<FftT, &fft_execute_cf32_max_out>("execute_cf32"),
    ov_ext::max_out_method<FftT, &fft_execute_inplace_cf64_max_out>("execute_inplace_cf64"),
    ov_ext::max_out_method<FftT, &fft_execute_inplace_cf32_max_out>("execute_inplace_cf32"),
    ov_ext::reset_method<FftT>(),
    ov_ext::destroy_method<FftT>(),
    ov_ext::enter_method<FftT>(),
    ov_ext::exit_method<FftT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Fft_getset[] = {
    ov_ext::getter<FftT, &fft_n>("n", "Transform length."),
    ov_ext::getter<FftT, &fft_sign>("sign", "Sign given at creation (negative: forward)."),
    ov_ext::end_getset(),
};

PyTypeObject FftObjType = ov_ext::type_object<FftT>(FftObj_methods, Fft_getset, kFftDoc);

// ---- FFT2D -----------------------------------------------------------------------------------

constexpr const char kFft2dDoc[] =
    "FFT2D(ny=64, nx=64, sign=-1, nthreads=1)\n--\n\n"
    "Fixed-shape 2-D complex transform of ny rows of nx samples, row-major. A negative sign\n"
    "is the forward transform; neither direction scales. nthreads is accepted and ignored.";

struct Fft2dT {
    using core_t = fft2d_t;
    static constexpr const char* name = "spectral.FFT2D";
    static void destroy(core_t* c) { fft2d_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"ny", "nx", "sign", "nthreads", nullptr};
        unsigned long long ny = 64, nx = 64;
        int sign = -1, nthreads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKii", const_cast<char**>(kws), &ny, &nx, &sign, &nthreads))
            return nullptr;
        core_t* f = fft2d_create(ny, nx, sign, nthreads);
        return f ? f : ov_ext::create_failed("fft2d_create");
    }
    static constexpr auto reset = &fft2d_reset;
};
using Fft2dObj = ov_ext::Object<Fft2dT>;

template <class E, uint64_t (*Exec)(fft2d_t*, const E*, uint64_t, E*, uint64_t)>
PyObject* fft2d_exec_py(Fft2dObj* self, PyObject* args, PyObject* kw) {
    const size_t n = fft2d_execute_cf32_max_out(self->core);
    return framed<E>(args, kw, n, n, false, [&](const E* in, size_t len, E* buf, size_t cap) {
        return Exec(self->core, in, len, buf, cap);
    });
}

template <class E, uint64_t (*Exec)(fft2d_t*, const E*, uint64_t, E*, uint64_t)>
PyObject* fft2d_copy_py(Fft2dObj* self, PyObject* args, PyObject* kw) {
    return block<E>(args, kw, fft2d_execute_cf32_max_out(self->core),
                    [&](const E* in, size_t len, E* buf, size_t cap) { return Exec(self->core, in, len, buf, cap); });
}

PyMethodDef Fft2dObj_methods[] = {
    ov_ext::kwargs<Fft2dT, fft2d_exec_py<ov_cf64, &fft2d_execute_cf64>>(
        "execute_cf64", "execute_cf64($self, /, x, out=None)\n--\n\ncomplex128 2-D transform of the first "
                        "ny*nx samples of x (row-major; x must hold\nat least ny*nx); returns ny*nx bins, "
                        "flat."),
    ov_ext::kwargs<Fft2dT, fft2d_exec_py<ov_cf32, &fft2d_execute_cf32>>(
        "execute_cf32", "execute_cf32($self, /, x, out=None)\n--\n\ncomplex64 2-D transform of the first "
                        "ny*nx samples of x (row-major; x must hold\nat least ny*nx); returns ny*nx bins, "
                        "flat."),
    ov_ext::kwargs<Fft2dT, fft2d_copy_py<ov_cf64, &fft2d_execute_inplace_cf64>>(
        "execute_inplace_cf64", "execute_inplace_cf64($self, /, x, out=None)\n--\n\ncomplex128 2-D transform "
                                "of min(len(x), ny*nx) samples, zero-extended."),
    ov_ext::kwargs<Fft2dT, fft2d_copy_py<ov_cf32, &fft2d_execute_inplace_cf32>>(
        "execute_inplace_cf32", "execute_inplace_cf32($self, /, x, out=None)\n--\n\ncomplex64 2-D transform "
                                "of min(len(x), ny*nx) samples, zero-extended."),
    ov_ext::max_out_method<Fft2dT, &fft2d_execute_cf64_max_out>("execute_cf64"),
    ov_ext::max_out_method<Fft2dT, &fft2d_execute_cf32_max_out>("execute_cf32"),
    ov_ext::max_out_method<Fft2dT, &fft2d_execute_inplace_cf64_max_out>("execute_inplace_cf64"),
    ov_ext::max_out_method<Fft2dT, &fft2d_execute_inplace_cf32_max_out>("execute_inplace_cf32"),
    ov_ext::reset_method<Fft2dT>(),
    ov_ext::destroy_method<Fft2dT>(),
    ov_ext::enter_method<Fft2dT>(),
    ov_ext::exit_method<Fft2dT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Fft2d_getset[] = {
    ov_ext::getter<Fft2dT, &fft2d_ny>("ny", "Rows."),
    ov_ext::getter<Fft2dT, &fft2d_nx>("nx", "Samples per row."),
    ov_ext::getter<Fft2dT, &fft2d_sign>("sign", "Sign given at creation (negative: forward)."),
    ov_ext::end_getset(),
};

PyTypeObject Fft2dObjType = ov_ext::type_object<Fft2dT>(Fft2dObj_methods, Fft2d_getset, kFft2dDoc);

// ---- Corr ------------------------------------------------------------------------------------

constexpr const char kCorrDoc[] =
    "Corr(ref, dwell=1, nthreads=1, n_out=0)\n--\n\n"
    "Frequency-domain cross-correlator with coherent integrate-and-dump against the fixed\n"
    "reference `ref` (complex64, any shape, flattened; its size is the frame length n).\n"
    "Every dwell-th execute returns n_out values (0 means n; n_out > n interpolates).";

struct CorrT {
    using core_t = corr_state_t;
    static constexpr const char* name = "spectral.Corr";
    static void destroy(core_t* c) { corr_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"ref", "dwell", "nthreads", "n_out", nullptr};
        PyObject* ref;
        unsigned long long dwell = 1, n_out = 0;
        int nthreads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KiK", const_cast<char**>(kws), &ref, &dwell, &nthreads,
                                         &n_out))
            return nullptr;
        ov_ext::Input<ov_cf32> r;
        if (!r.open(ref))
            return nullptr;
        core_t* c = corr_create(r.data(), r.size(), dwell, nthreads, n_out);
        return c ? c : ov_ext::create_failed("corr_create");
    }
    static constexpr auto reset = &corr_reset;
    static constexpr auto state_bytes = &corr_state_bytes;
    static constexpr auto get_state = &corr_get_state;
    static constexpr auto set_state = &corr_set_state;
};
using CorrObj = ov_ext::Object<CorrT>;

PyObject* corr_execute_py(CorrObj* self, PyObject* args, PyObject* kw) {
    return framed<ov_cf32>(args, kw, corr_n(self->core), corr_execute_max_out(self->core), true,
                           [&](const ov_cf32* in, size_t len, ov_cf32* buf, size_t cap) {
                               return corr_execute(self->core, in, len, buf, cap);
                           });
}

PyMethodDef CorrObj_methods[] = {
    ov_ext::kwargs<CorrT, corr_execute_py>(
        "execute", "execute($self, /, x, out=None)\n--\n\nFolds one frame (the first n samples of x, which "
                   "must hold at least n) into the\ncoherent sum. Returns None, except on every dwell-th call: "
                   "then the n_out correlation\nvalues, and the sum restarts."),
    ov_ext::max_out_method<CorrT, &corr_execute_max_out>("execute"),
    ov_ext::reset_method<CorrT>(),
    ov_ext::state_bytes_method<CorrT>(),
    ov_ext::get_state_method<CorrT>(),
    ov_ext::set_state_method<CorrT>(),
    ov_ext::destroy_method<CorrT>(),
    ov_ext::enter_method<CorrT>(),
    ov_ext::exit_method<CorrT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Corr_getset[] = {
    ov_ext::getter<CorrT, &corr_n>("n", "Frame and reference length."),
    ov_ext::getter<CorrT, &corr_n_out>("n_out", "Values per dump."),
    ov_ext::getter<CorrT, &corr_dwell>("dwell", "Frames per dump (0: never dumps)."),
    ov_ext::getter<CorrT, &corr_count>("count", "Frames accumulated since the last dump."),
    ov_ext::end_getset(),
};

PyTypeObject CorrObjType = ov_ext::type_object<CorrT>(CorrObj_methods, Corr_getset, kCorrDoc);

// ---- Corr2D ----------------------------------------------------------------------------------

constexpr const char kCorr2dDoc[] =
    "Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0)\n--\n\n"
    "2-D cross-correlator with coherent integrate-and-dump against the 2-D reference `ref`\n"
    "(ny rows of nx samples). Every dwell-th execute returns ny_out*nx_out values, flat and\n"
    "row-major (0 means ny or nx). A reference with only its first row non-zero, and no row\n"
    "padding, correlates row by row.";

struct Corr2dT {
    using core_t = corr2d_state_t;
    static constexpr const char* name = "spectral.Corr2D";
    static void destroy(core_t* c) { corr2d_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"ref", "dwell", "nthreads", "ny_out", "nx_out", nullptr};
        PyObject* ref;
        unsigned long long dwell = 1, ny_out = 0, nx_out = 0;
        int nthreads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KiKK", const_cast<char**>(kws), &ref, &dwell, &nthreads,
                                         &ny_out, &nx_out))
            return nullptr;
        Ref2d r;
        if (!r.open(ref, "ref must be a 2-D (ny, nx) array"))
            return nullptr;
        core_t* c = corr2d_create(r.data(), r.rows(), r.cols(), dwell, nthreads, ny_out, nx_out);
        return c ? c : ov_ext::create_failed("corr2d_create");
    }
    static constexpr auto reset = &corr2d_reset;
    static constexpr auto state_bytes = &corr2d_state_bytes;
    static constexpr auto get_state = &corr2d_get_state;
    static constexpr auto set_state = &corr2d_set_state;
};
using Corr2dObj = ov_ext::Object<Corr2dT>;

PyObject* corr2d_execute_py(Corr2dObj* self, PyObject* args, PyObject* kw) {
    const size_t n = corr2d_ny(self->core) * corr2d_nx(self->core);
    return framed<ov_cf32>(args, kw, n, corr2d_execute_max_out(self->core), true,
                           [&](const ov_cf32* in, size_t len, ov_cf32* buf, size_t cap) {
                               return corr2d_execute(self->core, in, len, buf, cap);
                           });
}

PyMethodDef Corr2dObj_methods[] = {
    ov_ext::kwargs<Corr2dT, corr2d_execute_py>(
        "execute", "execute($self, /, x, out=None)\n--\n\nFolds one frame (the first ny*nx samples of x, "
                   "row-major) into the coherent sum.\nReturns None, except on every dwell-th call: then the "
                   "ny_out*nx_out correlation\nvalues as a flat array."),
    ov_ext::max_out_method<Corr2dT, &corr2d_execute_max_out>("execute"),
    ov_ext::reset_method<Corr2dT>(),
    ov_ext::state_bytes_method<Corr2dT>(),
    ov_ext::get_state_method<Corr2dT>(),
    ov_ext::set_state_method<Corr2dT>(),
    ov_ext::destroy_method<Corr2dT>(),
    ov_ext::enter_method<Corr2dT>(),
    ov_ext::exit_method<Corr2dT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Corr2d_getset[] = {
    ov_ext::getter<Corr2dT, &corr2d_ny>("ny", "Frame rows."),
    ov_ext::getter<Corr2dT, &corr2d_nx>("nx", "Frame columns."),
    ov_ext::getter<Corr2dT, &corr2d_ny_out>("ny_out", "Output rows."),
    ov_ext::getter<Corr2dT, &corr2d_nx_out>("nx_out", "Output columns."),
    ov_ext::getter<Corr2dT, &corr2d_n_out>("n_out", "Values per dump (ny_out * nx_out)."),
    ov_ext::getter<Corr2dT, &corr2d_dwell>("dwell", "Frames per dump (0: never dumps)."),
    ov_ext::getter<Corr2dT, &corr2d_count>("count", "Frames accumulated since the last dump."),
    ov_ext::end_getset(),
};

PyTypeObject Corr2dObjType = ov_ext::type_object<Corr2dT>(Corr2dObj_methods, Corr2d_getset, kCorr2dDoc);

// ---- CorrDetector and CorrDetector2D ---------------------------------------------------------
//
// `last_corr` views the detector's last-correlation buffer, and the view's base is the Python
// detector, so the object outlives every view. The core does not: destroy() and a second
// __init__ replace it. When a view of the current core's buffer has been handed out, that buffer
// is taken over from the core before it is destroyed and kept, owned by a capsule in refs[0] (a
// list), until the object itself goes; a view then keeps showing the last values it saw, never
// freed memory. refs[1] marks that the current core's buffer has been viewed.

constexpr const char* kNoiseModes[] = {"mean", "median", "min", "max"};
constexpr const char kKeptName[] = "orvane.spectral.last_corr";

void free_kept(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kKeptName)); }

template <class T>
void retire(ov_ext::Object<T>* self) {
    auto* core = self->core;
    if (!core)
        return;
    if (self->refs[1] && core->last_corr) {
        PyObject* kept = PyCapsule_New(core->last_corr, kKeptName, free_kept);
        if (!self->refs[0])
            self->refs[0] = PyList_New(0);
        if (kept && self->refs[0] && PyList_Append(self->refs[0], kept) == 0) {
            core->last_corr = nullptr; // owned by the capsule now
        } else {
            // No room to keep it: leave it allocated rather than free memory a view shows.
            PyErr_Clear();
            if (kept)
                PyCapsule_SetDestructor(kept, nullptr);
            core->last_corr = nullptr;
        }
        Py_XDECREF(kept);
    }
    Py_CLEAR(self->refs[1]);
    T::destroy(core);
    self->core = nullptr;
}

template <class T>
int detector_init(ov_ext::Object<T>* self, PyObject* args, PyObject* kw) {
    auto* fresh = T::create(args, kw);
    if (!fresh)
        return -1; // a refused re-init keeps the current detector
    retire(self);
    self->core = fresh;
    return 0;
}

template <class T>
PyObject* detector_destroy_py(ov_ext::Object<T>* self) {
    retire(self);
    Py_RETURN_NONE;
}

template <class T>
PyObject* detector_exit_py(ov_ext::Object<T>* self, PyObject*) {
    return detector_destroy_py(self);
}

template <class T>
PyObject* last_corr_py(ov_ext::Object<T>* self) {
    auto* core = self->core;
    if (!core->valid)
        Py_RETURN_NONE;
    npy_intp dim = static_cast<npy_intp>(core->n);
    PyObject* view = PyArray_New(&PyArray_Type, 1, &dim, NPY_COMPLEX64, nullptr, core->last_corr, 0,
                                 NPY_ARRAY_CARRAY, nullptr);
    if (!view)
        return nullptr;
    Py_INCREF(self);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), reinterpret_cast<PyObject*>(self)) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    if (!self->refs[1]) {
        Py_INCREF(Py_True);
        self->refs[1] = Py_True;
    }
    return view;
}

// Every record of one push: the core stops at a full result area and reports how much of x it
// took, so the push goes on with the rest (and once more with nothing, for frames left buffered)
// until all of x is consumed and the area is no longer filled.
template <class Rec, class Push, class Make>
PyObject* push_all(PyObject* x, Push&& push, Make&& make) {
    ov_ext::Input<ov_cf32> in;
    if (!in.open(x))
        return nullptr;
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    constexpr uint64_t kArea = 64;
    Rec area[kArea];
    const ov_cf32* p = in.data();
    uint64_t left = in.size();
    for (;;) {
        uint64_t took = 0;
        const uint64_t k = push(p, left, area, kArea, &took);
        for (uint64_t i = 0; i < k; ++i) {
            PyObject* t = make(area[i]);
            if (!t || PyList_Append(list, t) < 0) {
                Py_XDECREF(t);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(t);
        }
        p += took;
        left -= took;
        if (left == 0 && k < kArea)
            return list;
    }
}

constexpr const char kDetDoc[] =
    "CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, noise_mode=\"mean\", "
    "threshold=0.0, nthreads=1)\n--\n\n"
    "Streaming correlation detector: pushed samples are cut into consecutive frames of n =\n"
    "ref.size samples and correlated with `ref` (dwell frames per dump). Every dump's peak\n"
    "is compared with the noise over lags noise_lo..noise_hi (clamped to n-1 and ordered),\n"
    "estimated by noise_mode (\"mean\", \"median\", \"min\", \"max\"); a dump whose peak/noise\n"
    "exceeds threshold (or every dump when it is 0.0) is reported.";

struct DetT {
    using core_t = detector_t;
    static constexpr const char* name = "spectral.CorrDetector";
    static constexpr int n_refs = 2;
    static void destroy(core_t* c) { detector_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold",
                                    "nthreads", nullptr};
        PyObject* ref;
        unsigned long long dwell = 1, lo = 0, hi = UINT64_MAX;
        const char* mode_word = "mean";
        float threshold = 0.0f;
        int nthreads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKKsfi", const_cast<char**>(kws), &ref, &dwell, &lo, &hi,
                                         &mode_word, &threshold, &nthreads))
            return nullptr;
        const int mode = ov_ext::parse_enum(mode_word, "noise_mode", kNoiseModes);
        if (mode < 0)
            return nullptr;
        ov_ext::Input<ov_cf32> r;
        if (!r.open(ref))
            return nullptr;
        core_t* d = detector_create(r.data(), r.size(), dwell, lo, hi, static_cast<det_noise_mode_t>(mode),
                                    threshold, nthreads);
        return d ? d : ov_ext::create_failed("detector_create");
    }
    static int init(ov_ext::Object<DetT>* self, PyObject* args, PyObject* kw) { return detector_init(self, args, kw); }
    static constexpr auto reset = &detector_reset;
    static constexpr auto state_bytes = &detector_state_bytes;
    static constexpr auto get_state = &detector_get_state;
    static constexpr auto set_state = &detector_set_state;
};
using DetObj = ov_ext::Object<DetT>;

PyObject* det_push_py(DetObj* self, PyObject* x) {
    return push_all<det_result_t>(
        x,
        [&](const ov_cf32* p, uint64_t len, det_result_t* area, uint64_t cap, uint64_t* took) {
            return detector_push_ex(self->core, p, len, area, cap, took);
        },
        [](const det_result_t& r) {
            return Py_BuildValue("(Kfff)", static_cast<unsigned long long>(r.lag), static_cast<double>(r.peak_mag),
                                 static_cast<double>(r.noise_est), static_cast<double>(r.test_stat));
        });
}

uint64_t det_dwell(const detector_t* d) { return corr_dwell(d->corr); }
uint64_t det_count(const detector_t* d) { return corr_count(d->corr); }
uint64_t det_n(const detector_t* d) { return d->n; }
uint64_t det_ring_cap(const detector_t* d) { return d->ring_cap; }
uint64_t det_noise_lo(const detector_t* d) { return d->noise_lo; }
uint64_t det_noise_hi(const detector_t* d) { return d->noise_hi; }
float det_threshold(const detector_t* d) { return d->threshold; }

constexpr const char kPushDoc[] =
    "push($self, x, /)\n--\n\nBuffers the complex64 samples of x (any length and shape, flattened) and "
    "runs every\ncompleted frame. Returns the list of detections, each (lag, peak_mag, noise_est,\n"
    "test_stat); all of x is consumed and every detection returned.";

PyMethodDef DetObj_methods[] = {
    ov_ext::onearg<DetT, det_push_py>("push", kPushDoc),
    ov_ext::reset_method<DetT>(),
    ov_ext::state_bytes_method<DetT>(),
    ov_ext::get_state_method<DetT>(),
    ov_ext::set_state_method<DetT>(),
    ov_ext::noargs_any<DetT, detector_destroy_py<DetT>>("destroy", ov_ext::std_doc<DetT>(ov_ext::StdDoc::destroy)),
    ov_ext::enter_method<DetT>(),
    ov_ext::varargs_any<DetT, detector_exit_py<DetT>>("__exit__", ov_ext::std_doc<DetT>(ov_ext::StdDoc::exit)),
    ov_ext::end_methods(),
};

constexpr const char kLastCorrDoc[] =
    "None until the first dump; then the last dump's correlation as a writable complex64 view\n"
    "(no copy) whose base is this detector. Later dumps overwrite the values it shows.";

PyGetSetDef Det_getset[] = {
    ov_ext::getter<DetT, &det_n>("n", "Frame and reference length."),
    ov_ext::getter<DetT, &det_dwell>("dwell", "Frames per dump."),
    ov_ext::getter<DetT, &det_count>("count", "Frames the correlator has accumulated since its last dump."),
    ov_ext::getter<DetT, &det_ring_cap>("ring_cap", "Ring capacity in samples."),
    ov_ext::getter<DetT, &det_noise_lo>("noise_lo", "First lag of the noise window (after clamping and ordering)."),
    ov_ext::getter<DetT, &det_noise_hi>("noise_hi", "Last lag of the noise window (after clamping and ordering)."),
    ov_ext::getter<DetT, &det_threshold>("threshold", "Detection threshold on peak / noise."),
    ov_ext::getter_obj<DetT, last_corr_py<DetT>>("last_corr", kLastCorrDoc),
    ov_ext::end_getset(),
};

PyTypeObject DetObjType = ov_ext::type_object<DetT>(DetObj_methods, Det_getset, kDetDoc);

constexpr const char kDet2dDoc[] =
    "CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, noise_mode=\"mean\", "
    "threshold=0.0, nthreads=1)\n--\n\n"
    "Streaming 2-D correlation detector: pushed samples are cut into consecutive frames of\n"
    "ny*nx samples (the shape of the 2-D `ref`, row-major) and correlated with `ref`. The noise\n"
    "window is given in flat row-major indices; detections report the peak's row and column.";

struct Det2dT {
    using core_t = detector2d_t;
    static constexpr const char* name = "spectral.CorrDetector2D";
    static constexpr int n_refs = 2;
    static void destroy(core_t* c) { detector2d_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold",
                                    "nthreads", nullptr};
        PyObject* ref;
        unsigned long long dwell = 1, lo = 0, hi = UINT64_MAX;
        const char* mode_word = "mean";
        float threshold = 0.0f;
        int nthreads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKKsfi", const_cast<char**>(kws), &ref, &dwell, &lo, &hi,
                                         &mode_word, &threshold, &nthreads))
            return nullptr;
        const int mode = ov_ext::parse_enum(mode_word, "noise_mode", kNoiseModes);
        if (mode < 0)
            return nullptr;
        Ref2d r;
        if (!r.open(ref, "ref must be a 2-D array"))
            return nullptr;
        core_t* d = detector2d_create(r.data(), r.rows(), r.cols(), dwell, lo, hi,
                                      static_cast<det_noise_mode_t>(mode), threshold, nthreads);
        return d ? d : ov_ext::create_failed("detector2d_create");
    }
    static int init(ov_ext::Object<Det2dT>* self, PyObject* args, PyObject* kw) {
        return detector_init(self, args, kw);
    }
    static constexpr auto reset = &detector2d_reset;
    static constexpr auto state_bytes = &detector2d_state_bytes;
    static constexpr auto get_state = &detector2d_get_state;
    static constexpr auto set_state = &detector2d_set_state;
};
using Det2dObj = ov_ext::Object<Det2dT>;

PyObject* det2d_push_py(Det2dObj* self, PyObject* x) {
    return push_all<det_result2d_t>(
        x,
        [&](const ov_cf32* p, uint64_t len, det_result2d_t* area, uint64_t cap, uint64_t* took) {
            return detector2d_push_ex(self->core, p, len, area, cap, took);
        },
        [](const det_result2d_t& r) {
            return Py_BuildValue("(KKfff)", static_cast<unsigned long long>(r.row),
                                 static_cast<unsigned long long>(r.col), static_cast<double>(r.peak_mag),
                                 static_cast<double>(r.noise_est), static_cast<double>(r.test_stat));
        });
}

uint64_t det2_dwell(const detector2d_t* d) { return corr2d_dwell(d->corr); }
uint64_t det2_count(const detector2d_t* d) { return corr2d_count(d->corr); }
uint64_t det2_ny(const detector2d_t* d) { return d->ny; }
uint64_t det2_nx(const detector2d_t* d) { return d->nx; }
uint64_t det2_n(const detector2d_t* d) { return d->n; }
uint64_t det2_ring_cap(const detector2d_t* d) { return d->ring_cap; }
uint64_t det2_noise_lo(const detector2d_t* d) { return d->noise_lo; }
uint64_t det2_noise_hi(const detector2d_t* d) { return d->noise_hi; }
float det2_threshold(const detector2d_t* d) { return d->threshold; }

PyMethodDef Det2dObj_methods[] = {
    ov_ext::onearg<Det2dT, det2d_push_py>(
        "push", "push($self, x, /)\n--\n\nBuffers the complex64 samples of x (any length and shape, "
                "flattened) and runs every\ncompleted frame. Returns the list of detections, each (row, col, "
                "peak_mag, noise_est,\ntest_stat); all of x is consumed and every detection returned."),
    ov_ext::reset_method<Det2dT>(),
    ov_ext::state_bytes_method<Det2dT>(),
    ov_ext::get_state_method<Det2dT>(),
    ov_ext::set_state_method<Det2dT>(),
    ov_ext::noargs_any<Det2dT, detector_destroy_py<Det2dT>>("destroy",
                                                            ov_ext::std_doc<Det2dT>(ov_ext::StdDoc::destroy)),
    ov_ext::enter_method<Det2dT>(),
    ov_ext::varargs_any<Det2dT, detector_exit_py<Det2dT>>("__exit__", ov_ext::std_doc<Det2dT>(ov_ext::StdDoc::exit)),
    ov_ext::end_methods(),
};

PyGetSetDef Det2d_getset[] = {
    ov_ext::getter<Det2dT, &det2_ny>("ny", "Frame rows."),
    ov_ext::getter<Det2dT, &det2_nx>("nx", "Frame columns."),
    ov_ext::getter<Det2dT, &det2_n>("n", "Samples per frame (ny * nx)."),
    ov_ext::getter<Det2dT, &det2_dwell>("dwell", "Frames per dump."),
    ov_ext::getter<Det2dT, &det2_count>("count", "Frames the correlator has accumulated since its last dump."),
    ov_ext::getter<Det2dT, &det2_ring_cap>("ring_cap", "Ring capacity in samples."),
    ov_ext::getter<Det2dT, &det2_noise_lo>("noise_lo", "First flat index of the noise window."),
    ov_ext::getter<Det2dT, &det2_noise_hi>("noise_hi", "Last flat index of the noise window."),
    ov_ext::getter<Det2dT, &det2_threshold>("threshold", "Detection threshold on peak / noise."),
    ov_ext::getter_obj<Det2dT, last_corr_py<Det2dT>>("last_corr", kLastCorrDoc),
    ov_ext::end_getset(),
};

PyTypeObject Det2dObjType = ov_ext::type_object<Det2dT>(Det2dObj_methods, Det2d_getset, kDet2dDoc);

// ---- PSD -------------------------------------------------------------------------------------

constexpr const char* kWindows[] = {"hann", "kaiser", "blackman-harris"};
constexpr const char* kModes[] = {"mean", "exp", "maxhold", "minhold"};

constexpr const char kPsdDoc[] =
    "PSD(n=1024, fs=1.0, window=\"hann\", beta=0.0, pad=1, full_scale=1.0, bits=0, mode=\"mean\", "
    "alpha=0.1)\n--\n\n"
    "Averaging power-spectrum estimator: frames of n samples, windowed (\"hann\", \"kaiser\" with\n"
    "beta, \"blackman-harris\"), zero-padded to nfft (the next power of two of n*pad) and\n"
    "averaged by mode (\"mean\", \"exp\" with alpha, \"maxhold\", \"minhold\"). Spectra are\n"
    "DC-centred (bin nfft/2 is DC). bits != 0 sets full_scale to 2**(bits-1).";

struct PsdT {
    using core_t = psd_t;
    static constexpr const char* name = "spectral.PSD";
    static void destroy(core_t* c) { psd_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"n", "fs", "window", "beta", "pad", "full_scale", "bits", "mode", "alpha",
                                    nullptr};
        unsigned long long n = 1024, pad = 1, bits = 0;
        double fs = 1.0, full_scale = 1.0, alpha = 0.1;
        const char* window = "hann";
        const char* mode = "mean";
        float beta = 0.0f;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|KdsfKdKsd", const_cast<char**>(kws), &n, &fs, &window, &beta,
                                         &pad, &full_scale, &bits, &mode, &alpha))
            return nullptr;
        const int w = ov_ext::parse_enum(window, "window", kWindows);
        if (w < 0)
            return nullptr;
        const int m = ov_ext::parse_enum(mode, "mode", kModes);
        if (m < 0)
            return nullptr;
        core_t* p = psd_create(n, fs, static_cast<psd_window_t>(w), beta, pad, full_scale, bits,
                               static_cast<acc_trace_mode_t>(m), alpha);
        return p ? p : ov_ext::create_failed("psd_create");
    }
    static constexpr auto reset = &psd_reset;
    static constexpr auto state_bytes = &psd_state_bytes;
    static constexpr auto get_state = &psd_get_state;
    static constexpr auto set_state = &psd_set_state;
};
using PsdObj = ov_ext::Object<PsdT>;

template <class E, uint64_t (*Acc)(psd_t*, const E*, uint64_t)>
PyObject* psd_accumulate_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", nullptr};
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &x))
        return nullptr;
    ov_ext::Input<E> in;
    if (!in.open(x))
        return nullptr;
    Acc(self->core, in.data(), in.size());
    Py_RETURN_NONE;
}

// Form (a) with float32 results; None while no frame has been folded.
template <uint64_t (*Read)(psd_t*, uint64_t, float*, uint64_t), uint64_t (*MaxOut)(const psd_t*)>
PyObject* psd_readout_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kws), &count, &out))
        return nullptr;
    ov_ext::SizedOut<float> res;
    if (!res.open(out, count, MaxOut(self->core)))
        return nullptr;
    const uint64_t n = Read(self->core, static_cast<uint64_t>(count), res.data(), res.capacity());
    if (n == 0)
        Py_RETURN_NONE;
    return res.finish(n);
}

PyObject* psd_band_power_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"bands", "out", nullptr};
    PyObject *bands, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &bands, &out))
        return nullptr;
    return ov_ext::bounded<double, float>(bands, out, psd_band_power_max_out(self->core),
                                          [&](const double* in, size_t len, float* buf, size_t cap) {
                                              return psd_band_power(self->core, in, len, buf, cap);
                                          });
}

PyObject* psd_total_band_power_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"bands", nullptr};
    PyObject* bands;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &bands))
        return nullptr;
    ov_ext::Input<double> in;
    if (!in.open(bands))
        return nullptr;
    return PyFloat_FromDouble(psd_total_band_power(self->core, in.data(), in.size()));
}

PyObject* psd_occupied_bw_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"fraction", nullptr};
    double frac;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", const_cast<char**>(kws), &frac))
        return nullptr;
    return PyFloat_FromDouble(psd_occupied_bw(self->core, frac));
}

PyObject* psd_noise_floor_py(PsdObj* self) { return PyFloat_FromDouble(psd_noise_floor(self->core)); }

PyObject* psd_snr_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"lo_hz", "hi_hz", nullptr};
    double lo, hi;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", const_cast<char**>(kws), &lo, &hi))
        return nullptr;
    return PyFloat_FromDouble(psd_snr(self->core, lo, hi));
}

PyObject* psd_sfdr_py(PsdObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"min_db", nullptr};
    float min_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "f", const_cast<char**>(kws), &min_db))
        return nullptr;
    return PyFloat_FromDouble(psd_sfdr(self->core, min_db));
}

PyMethodDef PsdObj_methods[] = {
    ov_ext::kwargs<PsdT, psd_accumulate_py<ov_cf32, &psd_accumulate>>(
        "accumulate", "accumulate($self, /, x)\n--\n\nFolds floor(len(x) / n) complex64 frames of x into the "
                      "average; the rest of x is\ndropped. Returns None."),
    ov_ext::kwargs<PsdT, psd_accumulate_py<float, &psd_accumulate_real>>(
        "accumulate_real", "accumulate_real($self, /, x)\n--\n\nFolds floor(len(x) / n) float32 frames of x "
                           "into the average. Returns None."),
    ov_ext::kwargs<PsdT, psd_readout_py<&psd_psd_db, &psd_psd_db_max_out>>(
        "psd_db", "psd_db($self, /, count=1, out=None)\n--\n\nAveraged power in dB relative to full scale, "
                  "nfft float32 values, DC-centred;\nNone before the first frame."),
    ov_ext::kwargs<PsdT, psd_readout_py<&psd_psd_dbhz, &psd_psd_dbhz_max_out>>(
        "psd_dbhz", "psd_dbhz($self, /, count=1, out=None)\n--\n\nThe dB spectrum per hertz of resolution "
                    "bandwidth; None before the first frame."),
    ov_ext::kwargs<PsdT, psd_readout_py<&psd_power_twosided, &psd_power_twosided_max_out>>(
        "power_twosided", "power_twosided($self, /, count=1, out=None)\n--\n\nAveraged power per bin "
                          "normalised by the window's coherent gain, nfft values,\nDC-centred; None before "
                          "the first frame."),
    ov_ext::kwargs<PsdT, psd_readout_py<&psd_power_onesided, &psd_power_onesided_max_out>>(
        "power_onesided", "power_onesided($self, /, count=1, out=None)\n--\n\nDC, the positive and negative "
                          "bins summed, then Nyquist: nfft/2 + 1 values;\nNone before the first frame."),
    ov_ext::kwargs<PsdT, psd_band_power_py>(
        "band_power", "band_power($self, /, bands, out=None)\n--\n\nPower in dBFS of each (lo, hi) pair of "
                      "`bands` (Hz from the centre, float64);\nreturns floor(len(bands) / 2) float32 values, "
                      "empty before the first frame."),
    ov_ext::kwargs<PsdT, psd_total_band_power_py>(
        "total_band_power", "total_band_power($self, /, bands)\n--\n\nPower in dBFS over all (lo, hi) pairs "
                            "of `bands`; -200.0 before the first frame."),
    ov_ext::kwargs<PsdT, psd_occupied_bw_py>(
        "occupied_bw", "occupied_bw($self, /, fraction)\n--\n\nBandwidth in Hz holding `fraction` of the "
                       "power; 0.0 before the first frame."),
    ov_ext::noargs<PsdT, psd_noise_floor_py>(
        "noise_floor", "noise_floor($self, /)\n--\n\nMedian of the dB spectrum; 0.0 before the first frame."),
    ov_ext::kwargs<PsdT, psd_snr_py>(
        "snr", "snr($self, /, lo_hz, hi_hz)\n--\n\nLargest dB value in the band minus the median; 0.0 before "
               "the first frame."),
    ov_ext::kwargs<PsdT, psd_sfdr_py>(
        "sfdr", "sfdr($self, /, min_db)\n--\n\nHighest peak above min_db minus the second highest (dB); 0.0 "
                "with fewer than\ntwo peaks or before the first frame."),
    ov_ext::max_out_method<PsdT, &psd_psd_db_max_out>("psd_db"),
    ov_ext::max_out_method<PsdT, &psd_psd_dbhz_max_out>("psd_dbhz"),
    ov_ext::max_out_method<PsdT, &psd_power_twosided_max_out>("power_twosided"),
    ov_ext::max_out_method<PsdT, &psd_power_onesided_max_out>("power_onesided"),
    ov_ext::max_out_method<PsdT, &psd_band_power_max_out>("band_power"),
    ov_ext::reset_method<PsdT>(),
    ov_ext::state_bytes_method<PsdT>(),
    ov_ext::get_state_method<PsdT>(),
    ov_ext::set_state_method<PsdT>(),
    ov_ext::destroy_method<PsdT>(),
    ov_ext::enter_method<PsdT>(),
    ov_ext::exit_method<PsdT>(),
    ov_ext::end_methods(),
};

double psd_rbw(const psd_t* p) { return psd_enbw(p) * psd_fs(p) / static_cast<double>(psd_n(p)); }
int psd_mode_int(const psd_t* p) { return static_cast<int>(psd_mode(p)); }

PyGetSetDef Psd_getset[] = {
    ov_ext::getter<PsdT, &psd_n>("n", "Samples per frame."),
    ov_ext::getter<PsdT, &psd_nfft>("nfft", "Transform length (a power of two)."),
    ov_ext::getter<PsdT, &psd_fs>("fs", "Sample rate, Hz."),
    ov_ext::getter<PsdT, &psd_full_scale>("full_scale", "Amplitude reading 0 dB (after the bits rule)."),
    ov_ext::getter<PsdT, &psd_bits>("bits", "Converter width as given (0: not used)."),
    ov_ext::getter<PsdT, &psd_enbw>("enbw", "Equivalent noise bandwidth of the window, bins."),
    ov_ext::getter<PsdT, &psd_rbw>("rbw", "Resolution bandwidth, Hz (enbw * fs / n)."),
    ov_ext::getter<PsdT, &psd_count>("count", "Frames folded since creation or reset."),
    ov_ext::getter<PsdT, &psd_mode_int>("mode", "Averaging mode: 0 mean, 1 exp, 2 maxhold, 3 minhold."),
    ov_ext::end_getset(),
};

PyTypeObject PsdObjType = ov_ext::type_object<PsdT>(PsdObj_methods, Psd_getset, kPsdDoc);

// ---- module functions ------------------------------------------------------------------------

constexpr const char kWText[] = "w must be a writable, C-contiguous ndarray of the output dtype";

// The caller's float32 array, filled in place.
template <class Fill>
PyObject* fill_window(PyObject* w, Fill&& fill) {
    if (!ov_ext::out_writable<float>(w)) {
        PyErr_SetString(PyExc_TypeError, kWText);
        return nullptr;
    }
    // A merely misaligned w is filled through an aligned scratch, as `out=` is.
    auto* a = reinterpret_cast<PyArrayObject*>(w);
    ov_ext::OutScratch<float> buf;
    if (!buf.open(a))
        return nullptr;
    const auto n = static_cast<uint64_t>(PyArray_SIZE(a));
    fill(buf.data(), n);
    buf.copy_back(n);
    Py_RETURN_NONE;
}

PyObject* _bind_kaiser_enbw(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"w", nullptr};
    PyObject* w;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &w))
        return nullptr;
    // Any real window is taken, converted to float32 (a float64 one included).
    ov_ext::Input<float> in;
    if (!in.open(w, true))
        return nullptr;
    return PyFloat_FromDouble(kaiser_enbw(in.data(), in.size()));
}

PyObject* _bind_kaiser_window(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"w", "beta", nullptr};
    PyObject* w;
    float beta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Of", const_cast<char**>(kws), &w, &beta))
        return nullptr;
    return fill_window(w, [&](float* p, uint64_t n) { kaiser_window(p, n, beta); });
}

PyObject* _bind_kaiser_beta_for_sidelobe(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"atten_db", nullptr};
    double a;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", const_cast<char**>(kws), &a))
        return nullptr;
    return PyFloat_FromDouble(kaiser_beta_for_sidelobe(a));
}

template <void (*Window)(float*, uint64_t)>
PyObject* _bind_window(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"w", nullptr};
    PyObject* w;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &w))
        return nullptr;
    return fill_window(w, [](float* p, uint64_t n) { Window(p, n); });
}

template <class E, class Floor, const char* Format>
PyObject* magnitude_db(PyObject* args, PyObject* kw, void (*core)(const E*, uint64_t, float*, Floor, float)) {
    static const char* kws[] = {"x", "lin_floor", "offset_db", nullptr};
    PyObject* x;
    Floor lin_floor;
    float offset;
    if (!PyArg_ParseTupleAndKeywords(args, kw, Format, const_cast<char**>(kws), &x, &lin_floor, &offset))
        return nullptr;
    ov_ext::Input<E> in;
    if (!in.open(x))
        return nullptr;
    npy_intp dim = static_cast<npy_intp>(in.size());
    PyObject* res = PyArray_SimpleNew(1, &dim, NPY_FLOAT32);
    if (!res)
        return nullptr;
    core(in.data(), in.size(), static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res))),
         lin_floor, offset);
    return res;
}

constexpr char kFormatOff[] = "Off";
constexpr char kFormatOdf[] = "Odf";

PyObject* _bind_magnitude_db_cf32(PyObject*, PyObject* args, PyObject* kw) {
    return magnitude_db<ov_cf32, float, kFormatOff>(args, kw, &magnitude_db_cf32);
}

PyObject* _bind_magnitude_db_cf64(PyObject*, PyObject* args, PyObject* kw) {
    return magnitude_db<ov_cf64, double, kFormatOdf>(args, kw, &magnitude_db_cf64);
}

PyObject* _bind_find_peaks_f32(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"db", "n_peaks", "min_db", nullptr};
    PyObject* db;
    unsigned long long n_peaks;
    float min_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OKf", const_cast<char**>(kws), &db, &n_peaks, &min_db))
        return nullptr;
    ov_ext::Input<float> in;
    if (!in.open(db))
        return nullptr;
    // Room for n_peaks records before the search; a count whose size cannot even be formed is
    // refused like an allocation that fails.
    uint64_t bytes;
    if (!ov::checked_mul<uint64_t>(n_peaks, sizeof(ov_peak_t), &bytes) || bytes > PY_SSIZE_T_MAX)
        return PyErr_NoMemory();
    std::unique_ptr<ov_peak_t, decltype(&std::free)> room(
        static_cast<ov_peak_t*>(std::malloc(bytes ? bytes : 1)), &std::free);
    if (!room)
        return PyErr_NoMemory();
    const uint64_t k = find_peaks_f32(in.data(), in.size(), n_peaks, room.get(), min_db);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(k));
    if (!list)
        return nullptr;
    for (uint64_t i = 0; i < k; ++i) {
        PyObject* t = Py_BuildValue("(dd)", static_cast<double>(room.get()[i].freq_norm),
                                    static_cast<double>(room.get()[i].level));
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

PyObject* _bind_obw_from_power(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"pwr", "fs", "frac", nullptr};
    PyObject* pwr;
    double fs, frac;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odd", const_cast<char**>(kws), &pwr, &fs, &frac))
        return nullptr;
    ov_ext::Input<double> in;
    if (!in.open(pwr))
        return nullptr;
    return PyFloat_FromDouble(obw_from_power(in.data(), in.size(), fs, frac));
}

PyObject* _bind_noise_floor_db(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"db", nullptr};
    PyObject* db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &db))
        return nullptr;
    ov_ext::Input<float> in;
    if (!in.open(db))
        return nullptr;
    return PyFloat_FromDouble(noise_floor_db(in.data(), in.size()));
}

PyMethodDef spectral_module_methods[] = {
    ov_ext::function<_bind_kaiser_enbw>(
        "kaiser_enbw", "kaiser_enbw(w)\n--\n\nEquivalent noise bandwidth in bins of the window w "
                       "(converted to float32):\nn * sum(w**2) / sum(w)**2."),
    ov_ext::function<_bind_kaiser_window>(
        "kaiser_window", "kaiser_window(w, beta)\n--\n\nFills the float32 array w with the symmetric Kaiser "
                         "window of shape beta. Returns None."),
    ov_ext::function<_bind_kaiser_beta_for_sidelobe>(
        "kaiser_beta_for_sidelobe", "kaiser_beta_for_sidelobe(atten_db)\n--\n\nKaiser beta whose window's "
                                    "peak sidelobe lies atten_db below its main lobe."),
    ov_ext::function<_bind_window<&hann_window>>(
        "hann_window", "hann_window(w)\n--\n\nFills the float32 array w with the symmetric Hann window. "
                       "Returns None."),
    ov_ext::function<_bind_window<&blackman_harris_window>>(
        "blackman_harris_window", "blackman_harris_window(w)\n--\n\nFills the float32 array w with the "
                                  "symmetric 4-term Blackman-Harris window.\nReturns None."),
    ov_ext::function<_bind_magnitude_db_cf32>(
        "magnitude_db_cf32", "magnitude_db_cf32(x, lin_floor, offset_db)\n--\n\n20*log10(max(|x|, lin_floor)) "
                             "+ offset_db per complex64 sample, as float32."),
    ov_ext::function<_bind_magnitude_db_cf64>(
        "magnitude_db_cf64", "magnitude_db_cf64(x, lin_floor, offset_db)\n--\n\n20*log10(max(|x|, lin_floor)) "
                             "+ offset_db per complex128 sample (in double),\nas float32."),
    ov_ext::function<_bind_find_peaks_f32>(
        "find_peaks_f32", "find_peaks_f32(db, n_peaks, min_db)\n--\n\nLocal maxima above min_db of a "
                          "DC-centred dB spectrum, interpolated: a list of\n(freq_norm, level), highest first, "
                          "at most n_peaks."),
    ov_ext::function<_bind_obw_from_power>(
        "obw_from_power", "obw_from_power(pwr, fs, frac)\n--\n\nBandwidth in Hz holding the fraction frac of "
                          "the power in pwr (float64 bins over fs)."),
    ov_ext::function<_bind_noise_floor_db>(
        "noise_floor_db", "noise_floor_db(db)\n--\n\nMedian of the dB values (mean of the middle pair for an "
                          "even count)."),
    ov_ext::end_methods(),
};

PyModuleDef spectral_moduledef = ov_ext::module_def(
    "spectral",
    "Spectral analysis: FFT objects (FFT, FFT2D), frequency-domain correlators (Corr, Corr2D),\n"
    "streaming correlation detectors (CorrDetector, CorrDetector2D), the averaging PSD\n"
    "estimator (PSD), and window and spectrum helper functions.",
    spectral_module_methods);

} // namespace

PyMODINIT_FUNC PyInit_spectral(void) {
    return ov_ext::init_module(&spectral_moduledef, {&FftObjType, &Fft2dObjType, &CorrObjType, &Corr2dObjType,
                                                      &DetObjType, &Det2dObjType, &PsdObjType});
}
