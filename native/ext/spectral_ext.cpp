// orvane.spectral: the FFT objects (FFT, FFT2D), the correlators (Corr, Corr2D), the streaming
// correlation detectors (CorrDetector, CorrDetector2D), the averaging PSD estimator (PSD) and the
// window and spectrum helper functions. No call releases the interpreter lock.
//
// Every execute that transforms or correlates a whole frame reads the frame from x whatever its
// length, so its row refuses a shorter x rather than read past it; a correlator call that made no
// dump, and a PSD readout before the first frame, return None.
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

using ov_ext::Empty;
using ov_ext::Gil;

// The converted reference of Corr2D and CorrDetector2D: exactly two dimensions (rows, columns).
class Ref2d {
public:
    // open converts obj to a C-contiguous, aligned complex64 array of any rank and then refuses
    // every rank but 2 with a ValueError carrying text; rows() and cols() read dimensions 0 and 1,
    // so they rely on that check having passed.
    bool open(PyObject* obj, const char* text) {
        // PyArray_FromAny takes over this descriptor reference even when the conversion fails, so
        // d is not released here on any path.
        PyArray_Descr* d = PyArray_DescrFromType(NPY_COMPLEX64); // stolen below
        if (!d)
            return false;
        arr_.reset(reinterpret_cast<PyArrayObject*>(
            PyArray_FromAny(obj, d, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr)));
        // A failed conversion leaves NumPy's error set and arr_ empty, and false tells the caller
        // to return nullptr.
        if (!arr_)
            return false;
        // A 1-D (n,) or 3-D reference is refused here even though it converted; the message comes
        // from the caller, so Corr2D and CorrDetector2D word it differently.
        if (PyArray_NDIM(arr_.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, text);
            return false;
        }
        return true;
    }
    // data() points into the array arr_ holds, so it stays valid only while this Ref2d lives and
    // only after a successful open.
    const ov_cf32* data() const { return static_cast<const ov_cf32*>(PyArray_DATA(arr_.get())); }
    uint64_t rows() const { return static_cast<uint64_t>(PyArray_DIM(arr_.get(), 0)); }
    uint64_t cols() const { return static_cast<uint64_t>(PyArray_DIM(arr_.get(), 1)); }

private:
    ov_ext::ArrayRef arr_;
};

// ---- FFT -------------------------------------------------------------------------------------

struct FftT {
    using core_t = fft_t;
    // FftT lists no state_bytes, get_state or set_state, and the FFT's method table accordingly
    // has no state entry.
    static constexpr const char* name = "spectral.FFT";
    static constexpr const char* doc =
        "FFT(n=1024, sign=-1, nthreads=1)\n--\n\n"
        "Fixed-length complex transform of n samples. A negative sign is the forward transform\n"
        "X[k] = sum x[m] exp(-2j pi k m / n), anything else the backward one; neither scales.\n"
        "nthreads is accepted and ignored.";
    static constexpr auto destroy = &fft_destroy;
    static constexpr ov_ext::Create<&fft_create> create{"fft_create", doc};
    static constexpr auto reset = &fft_reset;
};

// Integer I/Q pairs: 2n values are read, n bins returned; no `out`.
template <class I, uint64_t (*Exec)(fft_t*, const I*, uint64_t, ov_cf32*, uint64_t)>
PyObject* fft_int(fft_t* f, const I* iq, uint64_t len) {
    const size_t n = fft_n(f);
    if (!ov_ext::long_enough(len, 2 * n, "iq"))
        return nullptr;
    npy_intp dim = static_cast<npy_intp>(n);
    // The result is always a fresh one-dimensional complex64 array of n bins; these integer paths
    // take no out buffer.
    PyObject* res = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    if (!res)
        return nullptr;
    auto* buf = static_cast<ov_cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res)));
    // len / 2 counts the complete I/Q pairs (len 2049 gives 1024 pairs, the odd value dropped);
    // the core's return count is not used, since the array already has its fixed length of n.
    Exec(f, iq, len / 2, buf, n);
    return res;
}

// The two non-inplace executes pass Gil::hold, Empty::array and fft_n, so an x shorter than n is
// refused; the inplace ones pass none of these and accept any length, zero-extended to n as their
// docs say.
PyTypeObject FFTObjType = ov_ext::type_object<FftT>(
    ov_ext::methods(
        ov_ext::bounded_method<FftT, ov_cf64, ov_cf64, &fft_execute_cf64, &fft_execute_cf64_max_out, Gil::hold,
                               Empty::array, &fft_n>(
            "execute_cf64", "execute_cf64($self, /, x, out=None)\n--\n\ncomplex128 transform of the first n "
                            "samples of x (x must hold at least n); returns n bins.\n`out` needs at least "
                            "max(len(x), n) elements; the result is then a view of it."),
        ov_ext::bounded_method<FftT, ov_cf32, ov_cf32, &fft_execute_cf32, &fft_execute_cf32_max_out, Gil::hold,
                               Empty::array, &fft_n>(
            "execute_cf32", "execute_cf32($self, /, x, out=None)\n--\n\ncomplex64 transform of the first n "
                            "samples of x (x must hold at least n); returns n bins.\n`out` needs at least "
                            "max(len(x), n) elements; the result is then a view of it."),
        ov_ext::bounded_method<FftT, ov_cf64, ov_cf64, &fft_execute_inplace_cf64, &fft_execute_inplace_cf64_max_out>(
            "execute_inplace_cf64", "execute_inplace_cf64($self, /, x, out=None)\n--\n\ncomplex128 transform of "
                                    "min(len(x), n) samples, zero-extended to n, computed in the\nresult "
                                    "buffer; returns n bins."),
        ov_ext::bounded_method<FftT, ov_cf32, ov_cf32, &fft_execute_inplace_cf32, &fft_execute_inplace_cf32_max_out>(
            "execute_inplace_cf32", "execute_inplace_cf32($self, /, x, out=None)\n--\n\ncomplex64 transform of "
                                    "min(len(x), n) samples, zero-extended to n, computed in the\nresult "
                                    "buffer; returns n bins."),
        ov_ext::method_of<FftT, &fft_int<int16_t, &fft_execute_ci16>>(
            "execute_ci16", "execute_ci16($self, iq, /)\n--\n\nTransform of n int16 I/Q pairs scaled by 2**-15 "
                            "(iq must hold at least 2n values);\nreturns n complex64 bins."),
        ov_ext::method_of<FftT, &fft_int<int8_t, &fft_execute_ci8>>(
            "execute_ci8", "execute_ci8($self, iq, /)\n--\n\nTransform of n int8 I/Q pairs scaled by 2**-7 "
                           "(iq must hold at least 2n values);\nreturns n complex64 bins."),
        ov_ext::max_out_method<FftT, &fft_execute_cf64_max_out>("execute_cf64"),
        ov_ext::max_out_method<FftT, &fft_execute_cf32_max_out>("execute_cf32"),
        ov_ext::max_out_method<FftT, &fft_execute_inplace_cf64_max_out>("execute_inplace_cf64"),
        ov_ext::max_out_method<FftT, &fft_execute_inplace_cf32_max_out>("execute_inplace_cf32"),
        ov_ext::reset_method<FftT>(),
        ov_ext::lifecycle<FftT>()),
    ov_ext::getset(ov_ext::getter<FftT, &fft_n>("n", "Transform length."),
                   ov_ext::getter<FftT, &fft_sign>("sign", "Sign given at creation (negative: forward).")));

// ---- FFT2D -----------------------------------------------------------------------------------

struct Fft2dT {
    using core_t = fft2d_t;
    static constexpr const char* name = "spectral.FFT2D";
    static constexpr const char* doc =
        "FFT2D(ny=64, nx=64, sign=-1, nthreads=1)\n--\n\n"
        "Fixed-shape 2-D complex transform of ny rows of nx samples, row-major. A negative sign\n"
        "is the forward transform; neither direction scales. nthreads is accepted and ignored.";
    static constexpr auto destroy = &fft2d_destroy;
    static constexpr ov_ext::Create<&fft2d_create> create{"fft2d_create", doc};
    static constexpr auto reset = &fft2d_reset;
};

// The whole ny*nx frame, which is also every execute's max_out.
uint64_t fft2d_frame(const fft2d_t* f) { return fft2d_execute_cf32_max_out(f); }

PyTypeObject FFT2DObjType = ov_ext::type_object<Fft2dT>(
    ov_ext::methods(
        ov_ext::bounded_method<Fft2dT, ov_cf64, ov_cf64, &fft2d_execute_cf64, &fft2d_execute_cf64_max_out, Gil::hold,
                               Empty::array, &fft2d_frame>(
            "execute_cf64", "execute_cf64($self, /, x, out=None)\n--\n\ncomplex128 2-D transform of the first "
                            "ny*nx samples of x (row-major; x must hold\nat least ny*nx); returns ny*nx bins, "
                            "flat."),
        ov_ext::bounded_method<Fft2dT, ov_cf32, ov_cf32, &fft2d_execute_cf32, &fft2d_execute_cf32_max_out, Gil::hold,
                               Empty::array, &fft2d_frame>(
            "execute_cf32", "execute_cf32($self, /, x, out=None)\n--\n\ncomplex64 2-D transform of the first "
                            "ny*nx samples of x (row-major; x must hold\nat least ny*nx); returns ny*nx bins, "
                            "flat."),
        ov_ext::bounded_method<Fft2dT, ov_cf64, ov_cf64, &fft2d_execute_inplace_cf64,
                               &fft2d_execute_inplace_cf64_max_out>(
            "execute_inplace_cf64", "execute_inplace_cf64($self, /, x, out=None)\n--\n\ncomplex128 2-D transform "
                                    "of min(len(x), ny*nx) samples, zero-extended."),
        ov_ext::bounded_method<Fft2dT, ov_cf32, ov_cf32, &fft2d_execute_inplace_cf32,
                               &fft2d_execute_inplace_cf32_max_out>(
            "execute_inplace_cf32", "execute_inplace_cf32($self, /, x, out=None)\n--\n\ncomplex64 2-D transform "
                                    "of min(len(x), ny*nx) samples, zero-extended."),
        ov_ext::max_out_method<Fft2dT, &fft2d_execute_cf64_max_out>("execute_cf64"),
        ov_ext::max_out_method<Fft2dT, &fft2d_execute_cf32_max_out>("execute_cf32"),
        ov_ext::max_out_method<Fft2dT, &fft2d_execute_inplace_cf64_max_out>("execute_inplace_cf64"),
        ov_ext::max_out_method<Fft2dT, &fft2d_execute_inplace_cf32_max_out>("execute_inplace_cf32"),
        ov_ext::reset_method<Fft2dT>(),
        ov_ext::lifecycle<Fft2dT>()),
    ov_ext::getset(ov_ext::getter<Fft2dT, &fft2d_ny>("ny", "Rows."),
                   ov_ext::getter<Fft2dT, &fft2d_nx>("nx", "Samples per row."),
                   ov_ext::getter<Fft2dT, &fft2d_sign>("sign", "Sign given at creation (negative: forward).")));

// ---- Corr ------------------------------------------------------------------------------------

struct CorrT {
    using core_t = corr_state_t;
    // CorrT, unlike FftT, supplies the three state calls, and the correlator's method table
    // includes ov_ext::state<CorrT>() to match.
    static constexpr const char* name = "spectral.Corr";
    static constexpr const char* doc =
        "Corr(ref, dwell=1, nthreads=1, n_out=0)\n--\n\n"
        "Frequency-domain cross-correlator with coherent integrate-and-dump against the fixed\n"
        "reference `ref` (complex64, any shape, flattened; its size is the frame length n).\n"
        "Every dwell-th execute returns n_out values (0 means n; n_out > n interpolates).";
    static constexpr auto destroy = &corr_destroy;
    static constexpr ov_ext::Create<&corr_create> create{"corr_create", doc};
    static constexpr auto reset = &corr_reset;
    static constexpr auto state_bytes = &corr_state_bytes;
    static constexpr auto get_state = &corr_get_state;
    static constexpr auto set_state = &corr_set_state;
};

// Empty::none makes a call that produced no dump return None rather than an empty array; corr_n is
// the shortest x accepted, so a frame is never read past the end of x.
PyTypeObject CorrObjType = ov_ext::type_object<CorrT>(
    ov_ext::methods(
        ov_ext::bounded_method<CorrT, ov_cf32, ov_cf32, &corr_execute, &corr_execute_max_out, Gil::hold, Empty::none,
                               &corr_n>(
            "execute", "execute($self, /, x, out=None)\n--\n\nFolds one frame (the first n samples of x, which "
                       "must hold at least n) into the\ncoherent sum. Returns None, except on every dwell-th call: "
                       "then the n_out correlation\nvalues, and the sum restarts."),
        ov_ext::max_out_method<CorrT, &corr_execute_max_out>("execute"),
        ov_ext::state<CorrT>(),
        ov_ext::lifecycle<CorrT>()),
    ov_ext::getset(ov_ext::getter<CorrT, &corr_n>("n", "Frame and reference length."),
                   ov_ext::getter<CorrT, &corr_n_out>("n_out", "Values per dump."),
                   ov_ext::getter<CorrT, &corr_dwell>("dwell", "Frames per dump (0: never dumps)."),
                   ov_ext::getter<CorrT, &corr_count>("count", "Frames accumulated since the last dump.")));

// ---- Corr2D ----------------------------------------------------------------------------------

// The 2-D reference gives the frame's rows and columns.
corr2d_state_t* corr2d_create_py(PyObject* ref, uint64_t dwell, int nthreads, uint64_t ny_out, uint64_t nx_out) {
    // r owns the converted reference until this function returns, so r.data() stays valid
    // throughout the corr2d_create call.
    Ref2d r;
    if (!r.open(ref, "ref must be a 2-D (ny, nx) array"))
        return nullptr;
    ov::clear_refusal();  // converting ref may have run Python code
    // Dimension 0 becomes ny and dimension 1 nx: a (32, 128) reference gives frames of 32 rows of
    // 128 samples, 4096 in all.
    return corr2d_create(r.data(), r.rows(), r.cols(), dwell, nthreads, ny_out, nx_out);
}

struct Corr2dT {
    using core_t = corr2d_state_t;
    static constexpr const char* name = "spectral.Corr2D";
    static constexpr const char* doc =
        "Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0)\n--\n\n"
        "2-D cross-correlator with coherent integrate-and-dump against the 2-D reference `ref`\n"
        "(ny rows of nx samples). Every dwell-th execute returns ny_out*nx_out values, flat and\n"
        "row-major (0 means ny or nx). A reference with only its first row non-zero, and no row\n"
        "padding, correlates row by row.";
    static constexpr auto destroy = &corr2d_destroy;
    // create is keyed on the Python-facing wrapper rather than on corr2d_create, so converting ref
    // and checking its shape happen inside construction; the string still names corr2d_create.
    static constexpr ov_ext::Create<&corr2d_create_py> create{"corr2d_create", doc};
    static constexpr auto reset = &corr2d_reset;
    static constexpr auto state_bytes = &corr2d_state_bytes;
    static constexpr auto get_state = &corr2d_get_state;
    static constexpr auto set_state = &corr2d_set_state;
};

// The whole-frame length, given to execute as the shortest x accepted: ny = 32 and nx = 128 need
// 4096 samples.
uint64_t corr2d_frame(const corr2d_state_t* c) { return corr2d_ny(c) * corr2d_nx(c); }

PyTypeObject Corr2DObjType = ov_ext::type_object<Corr2dT>(
    ov_ext::methods(
        ov_ext::bounded_method<Corr2dT, ov_cf32, ov_cf32, &corr2d_execute, &corr2d_execute_max_out, Gil::hold,
                               Empty::none, &corr2d_frame>(
            "execute", "execute($self, /, x, out=None)\n--\n\nFolds one frame (the first ny*nx samples of x, "
                       "row-major) into the coherent sum.\nReturns None, except on every dwell-th call: then the "
                       "ny_out*nx_out correlation\nvalues as a flat array."),
        ov_ext::max_out_method<Corr2dT, &corr2d_execute_max_out>("execute"),
        ov_ext::state<Corr2dT>(),
        ov_ext::lifecycle<Corr2dT>()),
    ov_ext::getset(ov_ext::getter<Corr2dT, &corr2d_ny>("ny", "Frame rows."),
                   ov_ext::getter<Corr2dT, &corr2d_nx>("nx", "Frame columns."),
                   ov_ext::getter<Corr2dT, &corr2d_ny_out>("ny_out", "Output rows."),
                   ov_ext::getter<Corr2dT, &corr2d_nx_out>("nx_out", "Output columns."),
                   ov_ext::getter<Corr2dT, &corr2d_n_out>("n_out", "Values per dump (ny_out * nx_out)."),
                   ov_ext::getter<Corr2dT, &corr2d_dwell>("dwell", "Frames per dump (0: never dumps)."),
                   ov_ext::getter<Corr2dT, &corr2d_count>("count", "Frames accumulated since the last dump.")));

// ---- CorrDetector and CorrDetector2D ---------------------------------------------------------
//
// `last_corr` views the detector's last-correlation buffer, and the view's base is the Python
// detector, so the object outlives every view. The core does not: destroy() and a second
// __init__ replace it. When a view of the current core's buffer has been handed out, that buffer
// is taken over from the core before it is destroyed and kept, owned by a capsule in refs[0] (a
// list), until the object itself goes; a view then keeps showing the last values it saw, never
// freed memory. refs[1] marks that the current core's buffer has been viewed.

constexpr const char* kNoiseModeWords[] = {"mean", "median", "min", "max"};
// enum_of builds the accepted noise_mode words; both detector types pass it to Create at the fifth
// position, matching the noise_mode parameter of their create wrappers.
constexpr ov_ext::Enum kNoiseMode = ov_ext::enum_of(kNoiseModeWords);
// The same name is given when the capsule is made and when free_kept fetches its pointer;
// PyCapsule_GetPointer returns nullptr on a name mismatch, so the two uses must stay identical.
constexpr const char kKeptName[] = "orvane.spectral.last_corr";

// Runs when a capsule holding a kept last_corr buffer is released, which happens when the refs[0]
// list goes, and frees the buffer with std::free.
void free_kept(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kKeptName)); }

template <class T>
void retire(ov_ext::Object<T>* self) {
    auto* core = self->core;
    if (!core)
        return;
    // A buffer is kept only when refs[1] says a view of this core's buffer was handed out and the
    // core still has one; otherwise the core is destroyed together with its buffer.
    if (self->refs[1] && core->last_corr) {
        PyObject* kept = PyCapsule_New(core->last_corr, kKeptName, free_kept);
        // The keeping list is created on first use; a failed PyList_New leaves refs[0] null and
        // falls to the else branch.
        if (!self->refs[0])
            self->refs[0] = PyList_New(0);
        // PyList_Append adds its own reference to the capsule, and nulling last_corr stops
        // T::destroy from freeing memory the capsule now owns.
        if (kept && self->refs[0] && PyList_Append(self->refs[0], kept) == 0) {
            core->last_corr = nullptr; // owned by the capsule now
        } else {
            // No room to keep it: leave it allocated rather than free memory a view shows.
            PyErr_Clear();
            // With the destructor cleared, releasing the capsule below frees nothing; the error
            // was cleared because retire returns nothing and its callers carry on.
            if (kept)
                PyCapsule_SetDestructor(kept, nullptr);
            // Nulled on this path too, so T::destroy never frees a buffer a view may still show.
            core->last_corr = nullptr;
        }
        // Drops this function's capsule reference: on success the list keeps the capsule alive, on
        // failure it goes without freeing the buffer; kept may be null, hence the X form.
        Py_XDECREF(kept);
    }
    // The next core's buffer has not been viewed yet, so the flag goes with the old core.
    Py_CLEAR(self->refs[1]);
    T::destroy(core);
    // With core null, a later retire returns at once, so destroy may be called again without
    // freeing twice.
    self->core = nullptr;
}

template <class T>
int detector_init(ov_ext::Object<T>* self, PyObject* args, PyObject* kw) {
    // The new core is built first, while the old one is still untouched.
    auto* fresh = T::create(args, kw);
    if (!fresh)
        return -1; // a refused re-init keeps the current detector
    // Converting the arguments may have let another thread start a push on this detector.
    if (self->core && ov_ext::busy_refused(self, "__init__")) {
        T::destroy(fresh);
        return -1;
    }
    // The old core is retired before the new one is installed, so a viewed buffer of the old core
    // is kept and refs[1] starts clear for the new one.
    retire(self);
    self->core = fresh;
    return 0;
}

// A push converting its input (which may run Python code) keeps the detector busy: the core is
// not retired under it.
template <class T>
PyObject* detector_destroy_py(ov_ext::Object<T>* self) {
    // Without a core no push can be using it, so the busy check is skipped and retire simply
    // returns.
    if (self->core && ov_ext::busy_refused(self, "destroy"))
        return nullptr;
    retire(self);
    Py_RETURN_NONE;
}

template <class T>
PyObject* detector_exit_py(ov_ext::Object<T>* self, PyObject*) {
    // Checked here so the error names __exit__; detector_destroy_py then checks again and passes
    // the same way.
    if (self->core && ov_ext::busy_refused(self, "__exit__"))
        return nullptr;
    return detector_destroy_py(self);
}

// The lifecycle pack with the detectors' own destroy and __exit__.
template <class T>
ov_ext::Pack detector_lifecycle() {
    // The 3 counts the methods before end_methods(): destroy, __enter__ and __exit__.
    return {{ov_ext::noargs_any<T, detector_destroy_py<T>>("destroy", ov_ext::std_doc<T>(ov_ext::StdDoc::destroy)),
             ov_ext::enter_method<T>(),
             ov_ext::varargs_any<T, detector_exit_py<T>>("__exit__", ov_ext::std_doc<T>(ov_ext::StdDoc::exit)),
             ov_ext::end_methods()},
            3};
}

template <class T>
PyObject* last_corr_py(ov_ext::Object<T>* self) {
    auto* core = self->core;
    // Before the first dump there are no values to show, so the getter returns None rather than a
    // view.
    if (!core->valid)
        Py_RETURN_NONE;
    npy_intp dim = static_cast<npy_intp>(core->n);
    // The view wraps core->last_corr directly as n complex64 elements with NPY_ARRAY_CARRAY flags
    // (C-contiguous, aligned, writeable); no copy is made, so later dumps change what it shows.
    PyObject* view = PyArray_New(&PyArray_Type, 1, &dim, NPY_COMPLEX64, nullptr, core->last_corr, 0,
                                 NPY_ARRAY_CARRAY, nullptr);
    if (!view)
        return nullptr;
    // PyArray_SetBaseObject takes over a reference to its base even when it fails, so the detector
    // is increfed first and only the view is released on failure; the base then keeps the Python
    // object alive as long as the view.
    Py_INCREF(self);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), reinterpret_cast<PyObject*>(self)) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    // Marks this core's buffer as viewed so retire keeps it rather than letting the core free it;
    // Py_True is stored once and reused by later views.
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
PyObject* push_all(const ov_cf32* p, uint64_t left, Push&& push, Make&& make) {
    // All records from this push go into one list, even when the core needs several calls.
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    // The core fills at most 64 records per call into this stack area.
    constexpr uint64_t kArea = 64;
    Rec area[kArea];
    for (;;) {
        uint64_t took = 0;
        // took reports how much of the remaining input the call consumed; it is zeroed before each
        // call.
        const uint64_t k = push(p, left, area, kArea, &took);
        for (uint64_t i = 0; i < k; ++i) {
            PyObject* t = make(area[i]);
            // On any failure the partial list is dropped and nullptr returned; t may be null here,
            // hence Py_XDECREF.
            if (!t || PyList_Append(list, t) < 0) {
                Py_XDECREF(t);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(t);
        }
        p += took;
        left -= took;
        // Stops only when all input is taken and the area came back short: with 150 records
        // pending, calls return 64, 64 and 22, stopping on the third; with exactly 64, one more
        // call with nothing left returns 0 and ends the loop.
        if (left == 0 && k < kArea)
            return list;
    }
}

// The noise mode's word is checked before the reference is converted.
detector_t* detector_create_py(PyObject* ref, uint64_t dwell, uint64_t noise_lo, uint64_t noise_hi,
                               det_noise_mode_t noise_mode, float threshold, int nthreads) {
    // Input<ov_cf32> accepts a reference of any shape, flattened, so its element count becomes the
    // frame length n.
    ov_ext::Input<ov_cf32> r;
    if (!r.open(ref))
        return nullptr;
    ov::clear_refusal();  // converting ref may have run Python code
    // A 255-element reference gives frames of 255 samples.
    return detector_create(r.data(), r.size(), dwell, noise_lo, noise_hi, noise_mode, threshold, nthreads);
}

struct DetT {
    using core_t = detector_t;
    static constexpr const char* name = "spectral.CorrDetector";
    static constexpr const char* doc =
        "CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, noise_mode=\"mean\", "
        "threshold=0.0, nthreads=1)\n--\n\n"
        "Streaming correlation detector: pushed samples are cut into consecutive frames of n =\n"
        "ref.size samples and correlated with `ref` (dwell frames per dump). Every dump's peak\n"
        "is compared with the noise over lags noise_lo..noise_hi (clamped to n-1 and ordered),\n"
        "estimated by noise_mode (\"mean\", \"median\", \"min\", \"max\"); a dump whose peak/noise\n"
        "exceeds threshold (or every dump when it is 0.0) is reported.\n\n"
        "threshold is that ratio, |correlation| at the peak of n lags over the noise estimate,\n"
        "not detection.det_threshold(pfa): that is one lag's envelope threshold in units of the\n"
        "noise's per-component deviation, and used here it misses pfa widely (17 times in the\n"
        "example below, more for longer references). For a false-alarm probability pfa per\n"
        "dump, on white Gaussian noise alone (any level, any dwell), a reference whose lags\n"
        "are uncorrelated (a PN code; one whose autocorrelation spreads over neighbouring lags\n"
        "gives fewer false alarms) and the default window of all n lags:\n\n"
        "    eta = detection.det_threshold(1 - (1 - pfa) ** (1 / n))   # per lag\n"
        "    \"mean\":   a = eta / sqrt(pi/2 * (1 - eta**2 * (4 - pi) / (pi * (n - 1))))\n"
        "              threshold = n * a / (n - 1 + a)   # the mean counts the peak too\n"
        "    \"median\": threshold = eta / sqrt(2*log(2) * (1 - eta**2 / (4 * log(2)**2 * n)))\n\n"
        "The square roots allow for the estimate's own scatter; from 255 lags up these hold\n"
        "the rate within about 20% of pfa (the median's a little below). For \"min\" and \"max\"\n"
        "(their estimate is itself an extreme of the window, and \"max\" over a window that\n"
        "holds the peak never exceeds 1), for another window, or to check: push noise alone\n"
        "at threshold 0.0 and take np.quantile of the test_stat values at 1 - pfa, over well\n"
        "more than 10/pfa dumps. Example: a 255-chip PN code, pfa 1e-2 per dump, \"mean\":\n"
        "threshold 3.596, where det_threshold(1e-2) = 3.035 reports about 17 times as many\n"
        "noise dumps.";
    // Two refs slots: refs[0] holds the list of kept last_corr capsules and refs[1] the flag that
    // the current core's buffer has been viewed.
    static constexpr int n_refs = 2;
    static constexpr auto destroy = &detector_destroy;
    // The zeros and &kNoiseMode line up with detector_create_py's parameters: ref, dwell, noise_lo
    // and noise_hi take no word list, noise_mode takes kNoiseMode.
    static constexpr ov_ext::Create<&detector_create_py, 0, 0, 0, 0, &kNoiseMode> create{"detector_create", doc};
    // __init__ goes through detector_init, so a re-init retires the old core and keeps any viewed
    // buffer.
    static int init(ov_ext::Object<DetT>* self, PyObject* args, PyObject* kw) { return detector_init(self, args, kw); }
    static constexpr auto reset = &detector_reset;
    static constexpr auto state_bytes = &detector_state_bytes;
    static constexpr auto get_state = &detector_get_state;
    static constexpr auto set_state = &detector_set_state;
};

// Each det_result_t becomes (lag, peak_mag, noise_est, test_stat); the lag is passed as unsigned
// long long for 'K' and the floats are widened to double, which 'f' reads.
PyObject* det_push(detector_t* d, const ov_cf32* x, uint64_t len) {
    return push_all<det_result_t>(
        x, len,
        [&](const ov_cf32* p, uint64_t left, det_result_t* area, uint64_t cap, uint64_t* took) {
            return detector_push_ex(d, p, left, area, cap, took);
        },
        [](const det_result_t& r) {
            return Py_BuildValue("(Kfff)", static_cast<unsigned long long>(r.lag), static_cast<double>(r.peak_mag),
                                 static_cast<double>(r.noise_est), static_cast<double>(r.test_stat));
        });
}

// dwell and count live in the detector's inner correlator and are read through the corr getters.
uint64_t det_dwell(const detector_t* d) { return corr_dwell(d->corr); }
uint64_t det_count(const detector_t* d) { return corr_count(d->corr); }

constexpr const char kLastCorrDoc[] =
    "None until the first dump; then the last dump's correlation as a writable complex64 view\n"
    "(no copy) whose base is this detector. Later dumps overwrite the values it shows.";

// The table holds push, the state methods and the detectors' own lifecycle pack, which routes
// destroy and __exit__ through retire.
PyTypeObject CorrDetectorObjType = ov_ext::type_object<DetT>(
    ov_ext::methods(
        ov_ext::method_of<DetT, &det_push>(
            "push", "push($self, x, /)\n--\n\nBuffers the complex64 samples of x (any length and shape, flattened) "
                    "and runs every\ncompleted frame. Returns the list of detections, each (lag, peak_mag, "
                    "noise_est,\ntest_stat); all of x is consumed and every detection returned."),
        ov_ext::state<DetT>(),
        detector_lifecycle<DetT>()),
    ov_ext::getset(
        ov_ext::field<DetT, &detector_t::n>("n", "Frame and reference length."),
        ov_ext::getter<DetT, &det_dwell>("dwell", "Frames per dump."),
        ov_ext::getter<DetT, &det_count>("count", "Frames the correlator has accumulated since its last dump."),
        ov_ext::field<DetT, &detector_t::ring_cap>("ring_cap", "Ring capacity in samples."),
        ov_ext::field<DetT, &detector_t::noise_lo>("noise_lo",
                                                  "First lag of the noise window (after clamping and ordering)."),
        ov_ext::field<DetT, &detector_t::noise_hi>("noise_hi",
                                                  "Last lag of the noise window (after clamping and ordering)."),
        ov_ext::field<DetT, &detector_t::threshold>("threshold", "Detection threshold on peak / noise."),
        ov_ext::getter_obj<DetT, last_corr_py<DetT>>("last_corr", kLastCorrDoc)));

// As detector_create_py, the reference with exactly two dimensions.
detector2d_t* detector2d_create_py(PyObject* ref, uint64_t dwell, uint64_t noise_lo, uint64_t noise_hi,
                                   det_noise_mode_t noise_mode, float threshold, int nthreads) {
    Ref2d r;
    // The same conversion as Corr2D's, with its own message.
    if (!r.open(ref, "ref must be a 2-D array"))
        return nullptr;
    ov::clear_refusal();  // converting ref may have run Python code
    // Rows and columns come from dimensions 0 and 1; the noise window bounds are flat row-major
    // indices over ny*nx.
    return detector2d_create(r.data(), r.rows(), r.cols(), dwell, noise_lo, noise_hi, noise_mode, threshold,
                             nthreads);
}

struct Det2dT {
    using core_t = detector2d_t;
    static constexpr const char* name = "spectral.CorrDetector2D";
    static constexpr const char* doc =
        "CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=18446744073709551615, noise_mode=\"mean\", "
        "threshold=0.0, nthreads=1)\n--\n\n"
        "Streaming 2-D correlation detector: pushed samples are cut into consecutive frames of\n"
        "ny*nx samples (the shape of the 2-D `ref`, row-major) and correlated with `ref`. The noise\n"
        "window is given in flat row-major indices; detections report the peak's row and column.\n"
        "threshold for a false-alarm probability: as for CorrDetector, with n = ny*nx lags.";
    static constexpr int n_refs = 2;
    static constexpr auto destroy = &detector2d_destroy;
    static constexpr ov_ext::Create<&detector2d_create_py, 0, 0, 0, 0, &kNoiseMode> create{"detector2d_create",
                                                                                           doc};
    // As for DetT, __init__ goes through detector_init.
    static int init(ov_ext::Object<Det2dT>* self, PyObject* args, PyObject* kw) {
        return detector_init(self, args, kw);
    }
    static constexpr auto reset = &detector2d_reset;
    static constexpr auto state_bytes = &detector2d_state_bytes;
    static constexpr auto get_state = &detector2d_get_state;
    static constexpr auto set_state = &detector2d_set_state;
};

PyObject* det2d_push(detector2d_t* d, const ov_cf32* x, uint64_t len) {
    return push_all<det_result2d_t>(
        x, len,
        [&](const ov_cf32* p, uint64_t left, det_result2d_t* area, uint64_t cap, uint64_t* took) {
            return detector2d_push_ex(d, p, left, area, cap, took);
        },
        [](const det_result2d_t& r) {
            // The 2-D detector reports row and column instead of a flat lag, both as unsigned long
            // long.
            return Py_BuildValue("(KKfff)", static_cast<unsigned long long>(r.row),
                                 static_cast<unsigned long long>(r.col), static_cast<double>(r.peak_mag),
                                 static_cast<double>(r.noise_est), static_cast<double>(r.test_stat));
        });
}

// As det_dwell and det_count, through the 2-D correlator.
uint64_t det2_dwell(const detector2d_t* d) { return corr2d_dwell(d->corr); }
uint64_t det2_count(const detector2d_t* d) { return corr2d_count(d->corr); }

PyTypeObject CorrDetector2DObjType = ov_ext::type_object<Det2dT>(
    ov_ext::methods(
        ov_ext::method_of<Det2dT, &det2d_push>(
            "push", "push($self, x, /)\n--\n\nBuffers the complex64 samples of x (any length and shape, "
                    "flattened) and runs every\ncompleted frame. Returns the list of detections, each (row, col, "
                    "peak_mag, noise_est,\ntest_stat); all of x is consumed and every detection returned."),
        ov_ext::state<Det2dT>(),
        detector_lifecycle<Det2dT>()),
    ov_ext::getset(
        ov_ext::field<Det2dT, &detector2d_t::ny>("ny", "Frame rows."),
        ov_ext::field<Det2dT, &detector2d_t::nx>("nx", "Frame columns."),
        ov_ext::field<Det2dT, &detector2d_t::n>("n", "Samples per frame (ny * nx)."),
        ov_ext::getter<Det2dT, &det2_dwell>("dwell", "Frames per dump."),
        ov_ext::getter<Det2dT, &det2_count>("count", "Frames the correlator has accumulated since its last dump."),
        ov_ext::field<Det2dT, &detector2d_t::ring_cap>("ring_cap", "Ring capacity in samples."),
        ov_ext::field<Det2dT, &detector2d_t::noise_lo>("noise_lo", "First flat index of the noise window."),
        ov_ext::field<Det2dT, &detector2d_t::noise_hi>("noise_hi", "Last flat index of the noise window."),
        ov_ext::field<Det2dT, &detector2d_t::threshold>("threshold", "Detection threshold on peak / noise."),
        ov_ext::getter_obj<Det2dT, last_corr_py<Det2dT>>("last_corr", kLastCorrDoc)));

// ---- PSD -------------------------------------------------------------------------------------

constexpr const char kBandPowerMaxOutDoc[] =
    "Always 0: the core sets no bound of its own. One call writes floor(len(bands) / 2)\n"
    "values, but an `out` array must hold len(bands) elements.";

// The window words for PSD's third constructor argument.
constexpr const char* kWindowWords[] = {"hann", "kaiser", "blackman-harris"};
constexpr ov_ext::Enum kWindow = ov_ext::enum_of(kWindowWords);
// The averaging mode words; the mode getter reports the chosen mode as 0 to 3 in this order.
constexpr const char* kModeWords[] = {"mean", "exp", "maxhold", "minhold"};
constexpr ov_ext::Enum kMode = ov_ext::enum_of(kModeWords);

struct PsdT {
    using core_t = psd_t;
    static constexpr const char* name = "spectral.PSD";
    static constexpr const char* doc =
        "PSD(n=1024, fs=1.0, window=\"hann\", beta=0.0, pad=1, full_scale=1.0, bits=0, mode=\"mean\", "
        "alpha=0.1)\n--\n\n"
        "Averaging power-spectrum estimator: frames of n samples, windowed (\"hann\", \"kaiser\" with\n"
        "beta, \"blackman-harris\"), zero-padded to nfft (the next power of two of n*pad) and\n"
        "averaged by mode (\"mean\", \"exp\" with alpha, \"maxhold\", \"minhold\"). Spectra are\n"
        "DC-centred (bin nfft/2 is DC). bits != 0 sets full_scale to 2**(bits-1).";
    static constexpr auto destroy = &psd_destroy;
    // The template arguments follow psd_create's parameters in order (n, fs, window, beta, pad,
    // full_scale, bits, mode, alpha as the doc lists them): window third and mode eighth are the
    // only two taking words.
    static constexpr ov_ext::Create<&psd_create, 0, 0, &kWindow, 0, 0, 0, 0, &kMode> create{"psd_create", doc};
    static constexpr auto reset = &psd_reset;
    static constexpr auto state_bytes = &psd_state_bytes;
    static constexpr auto get_state = &psd_get_state;
    static constexpr auto set_state = &psd_set_state;
};

// Folds the whole frames of x; the count folded is not returned.
template <class E, uint64_t (*Acc)(psd_t*, const E*, uint64_t)>
void psd_fold(psd_t* p, const E* x, uint64_t len) {
    // The core's count of folded frames is discarded, so accumulate and accumulate_real return
    // None; the count getter shows the running total.
    Acc(p, x, len);
}

// Resolution bandwidth divides by n, the frame length, not nfft: an enbw of 1.5 bins at fs = 1e6
// and n = 1024 gives about 1464.8 Hz.
double psd_rbw(const psd_t* p) { return psd_enbw(p) * psd_fs(p) / static_cast<double>(psd_n(p)); }
// The mode enum becomes a plain int for the getter.
int psd_mode_int(const psd_t* p) { return static_cast<int>(psd_mode(p)); }

// The four spectrum readouts pass Empty::none so they return None before the first frame, while
// band_power keeps the default and returns an empty array then.
PyTypeObject PSDObjType = ov_ext::type_object<PsdT>(
    ov_ext::methods(
        ov_ext::method_of<PsdT, &psd_fold<ov_cf32, &psd_accumulate>>(
            "accumulate", "accumulate($self, /, x)\n--\n\nFolds floor(len(x) / n) complex64 frames of x into the "
                          "average; the rest of x is\ndropped. Returns None."),
        ov_ext::method_of<PsdT, &psd_fold<float, &psd_accumulate_real>>(
            "accumulate_real", "accumulate_real($self, /, x)\n--\n\nFolds floor(len(x) / n) float32 frames of x "
                               "into the average; the rest of x is\ndropped. Returns None."),
        ov_ext::generate_method<PsdT, float, &psd_psd_db, &psd_psd_db_max_out, Gil::hold, Empty::none>(
            "psd_db", "psd_db($self, /, count=1, out=None)\n--\n\nAveraged power in dB relative to full scale, "
                      "nfft float32 values, DC-centred;\nNone before the first frame."),
        ov_ext::generate_method<PsdT, float, &psd_psd_dbhz, &psd_psd_dbhz_max_out, Gil::hold, Empty::none>(
            "psd_dbhz", "psd_dbhz($self, /, count=1, out=None)\n--\n\nThe dB spectrum per hertz of resolution "
                        "bandwidth; None before the first frame."),
        ov_ext::generate_method<PsdT, float, &psd_power_twosided, &psd_power_twosided_max_out, Gil::hold,
                                Empty::none>(
            "power_twosided", "power_twosided($self, /, count=1, out=None)\n--\n\nAveraged power per bin "
                              "normalised by the window's coherent gain, nfft values,\nDC-centred; None before "
                              "the first frame."),
        ov_ext::generate_method<PsdT, float, &psd_power_onesided, &psd_power_onesided_max_out, Gil::hold,
                                Empty::none>(
            "power_onesided", "power_onesided($self, /, count=1, out=None)\n--\n\nDC, the positive and negative "
                              "bins summed, then Nyquist: nfft/2 + 1 values;\nNone before the first frame."),
        ov_ext::bounded_method<PsdT, double, float, &psd_band_power, &psd_band_power_max_out>(
            "band_power", "band_power($self, /, bands, out=None)\n--\n\nPower in dBFS of each (lo, hi) pair of "
                          "`bands` (Hz from the centre, float64);\nreturns floor(len(bands) / 2) float32 values, "
                          "empty before the first frame."),
        ov_ext::method_of<PsdT, &psd_total_band_power>(
            "total_band_power", "total_band_power($self, /, bands)\n--\n\nPower in dBFS over all (lo, hi) pairs "
                                "of `bands`; -200.0 before the first frame."),
        ov_ext::method_of<PsdT, &psd_occupied_bw>(
            "occupied_bw", "occupied_bw($self, /, fraction)\n--\n\nBandwidth in Hz holding `fraction` of the "
                           "power; 0.0 before the first frame."),
        ov_ext::method_of<PsdT, &psd_noise_floor>(
            "noise_floor", "noise_floor($self, /)\n--\n\nMedian of the dB spectrum; 0.0 before the first frame."),
        ov_ext::method_of<PsdT, &psd_snr>(
            "snr", "snr($self, /, lo_hz, hi_hz)\n--\n\nLargest dB value in the band minus the median; 0.0 before "
                   "the first frame."),
        ov_ext::method_of<PsdT, &psd_sfdr>(
            "sfdr", "sfdr($self, /, min_db)\n--\n\nHighest peak above min_db minus the second highest (dB); 0.0 "
                    "with fewer than\ntwo peaks or before the first frame."),
        ov_ext::max_out_method<PsdT, &psd_psd_db_max_out>("psd_db"),
        ov_ext::max_out_method<PsdT, &psd_psd_dbhz_max_out>("psd_dbhz"),
        ov_ext::max_out_method<PsdT, &psd_power_twosided_max_out>("power_twosided"),
        ov_ext::max_out_method<PsdT, &psd_power_onesided_max_out>("power_onesided"),
        ov_ext::max_out_method<PsdT, &psd_band_power_max_out>("band_power", kBandPowerMaxOutDoc),
        ov_ext::state<PsdT>(),
        ov_ext::lifecycle<PsdT>()),
    ov_ext::getset(
        ov_ext::getter<PsdT, &psd_n>("n", "Samples per frame."),
        ov_ext::getter<PsdT, &psd_nfft>("nfft", "Transform length (a power of two)."),
        ov_ext::getter<PsdT, &psd_fs>("fs", "Sample rate, Hz."),
        ov_ext::getter<PsdT, &psd_full_scale>("full_scale", "Amplitude reading 0 dB (after the bits rule)."),
        ov_ext::getter<PsdT, &psd_bits>("bits", "Converter width as given (0: not used)."),
        ov_ext::getter<PsdT, &psd_enbw>("enbw", "Equivalent noise bandwidth of the window, bins."),
        ov_ext::getter<PsdT, &psd_rbw>("rbw", "Resolution bandwidth, Hz (enbw * fs / n)."),
        ov_ext::getter<PsdT, &psd_count>("count", "Frames folded since creation or reset."),
        ov_ext::getter<PsdT, &psd_mode_int>("mode", "Averaging mode: 0 mean, 1 exp, 2 maxhold, 3 minhold.")));

// ---- module functions ------------------------------------------------------------------------

constexpr const char kWText[] = "w must be a writable, C-contiguous ndarray of the output dtype";

// The caller's float32 array, filled in place.
template <class Fill>
PyObject* fill_window(PyObject* w, Fill&& fill) {
    // w is filled in place, so it must already be a writable C-contiguous float32 ndarray;
    // anything else is a TypeError rather than a conversion.
    if (!ov_ext::out_writable<float>(w)) {
        PyErr_SetString(PyExc_TypeError, kWText);
        return nullptr;
    }
    // A merely misaligned w is filled through an aligned scratch, as `out=` is.
    auto* a = reinterpret_cast<PyArrayObject*>(w);
    // buf works on w directly or, for a misaligned w, on an aligned scratch.
    ov_ext::OutScratch<float> buf;
    if (!buf.open(a))
        return nullptr;
    // The window length is every element of w, whatever its shape: a (4, 256) array gets one
    // 1024-point window.
    const auto n = static_cast<uint64_t>(PyArray_SIZE(a));
    fill(buf.data(), n);
    // copy_back carries the filled values from the scratch into w, so it must follow fill.
    buf.copy_back(n);
    Py_RETURN_NONE;
}

PyObject* kaiser_window_py(PyObject* w, float beta) {
    // beta is captured by reference; fill_window calls the lambda before returning.
    return fill_window(w, [&](float* p, uint64_t n) { kaiser_window(p, n, beta); });
}

template <void (*Window)(float*, uint64_t)>
PyObject* window_py(PyObject* w) {
    return fill_window(w, [](float* p, uint64_t n) { Window(p, n); });
}

// Any real window is taken, converted to float32 (a float64 one included).
PyObject* kaiser_enbw_py(PyObject* w) {
    // Unlike the fill functions, this takes any real array and converts it, so a float64 window is
    // rounded to float32 first.
    ov_ext::Input<float> in;
    if (!in.open(w, true))
        return nullptr;
    // A rectangular window of four ones gives 4 * 4 / 4**2 = 1 bin.
    return PyFloat_FromDouble(kaiser_enbw(in.data(), in.size()));
}

// A new float32 array of one value per sample.
template <class E, class Floor, void (*Core)(const E*, uint64_t, float*, Floor, float)>
PyObject* magnitude_db(const E* x, uint64_t n, Floor lin_floor, float offset_db) {
    // A fresh array of n float32 values; the core writes each sample's dB value straight into it.
    npy_intp dim = static_cast<npy_intp>(n);
    PyObject* res = PyArray_SimpleNew(1, &dim, NPY_FLOAT32);
    if (!res)
        return nullptr;
    Core(x, n, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res))), lin_floor, offset_db);
    return res;
}

PyObject* find_peaks_py(const float* db, uint64_t n, uint64_t n_peaks, float min_db) {
    // Room for n_peaks records before the search; a count whose size cannot even be formed is
    // refused like an allocation that fails.
    uint64_t bytes;
    // n_peaks times the record size must fit uint64 and Py_ssize_t; either overflow gives
    // MemoryError, as a failed malloc does.
    if (!ov::checked_mul<uint64_t>(n_peaks, sizeof(ov_peak_t), &bytes) || bytes > PY_SSIZE_T_MAX)
        return PyErr_NoMemory();
    // Asking for at least one byte keeps n_peaks = 0 from a malloc(0) that may return null and be
    // read as failure; unique_ptr frees room on every return.
    std::unique_ptr<ov_peak_t, decltype(&std::free)> room(
        static_cast<ov_peak_t*>(std::malloc(bytes ? bytes : 1)), &std::free);
    if (!room)
        return PyErr_NoMemory();
    // k records were written, highest first per the doc, and the list is sized to exactly k.
    const uint64_t k = find_peaks_f32(db, n, n_peaks, room.get(), min_db);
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
        // PyList_SET_ITEM takes over t's reference; after an earlier failure the unset slots are
        // null, which releasing the list tolerates.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

// kaiser_beta_for_sidelobe, obw_from_power and noise_floor_db are bound to core functions
// directly, the rest through the wrappers above.
PyMethodDef spectral_module_methods[] = {
    ov_ext::function_of<&kaiser_enbw_py>(
        "kaiser_enbw", "kaiser_enbw(w)\n--\n\nEquivalent noise bandwidth in bins of the window w "
                       "(converted to float32):\nn * sum(w**2) / sum(w)**2."),
    ov_ext::function_of<&kaiser_window_py>(
        "kaiser_window", "kaiser_window(w, beta)\n--\n\nFills the float32 array w with the symmetric Kaiser "
                         "window of shape beta. Returns None."),
    ov_ext::function_of<&kaiser_beta_for_sidelobe>(
        "kaiser_beta_for_sidelobe", "kaiser_beta_for_sidelobe(atten_db)\n--\n\nKaiser beta whose window's "
                                    "peak sidelobe lies atten_db below its main lobe."),
    ov_ext::function_of<&window_py<&hann_window>>(
        "hann_window", "hann_window(w)\n--\n\nFills the float32 array w with the symmetric Hann window. "
                       "Returns None."),
    ov_ext::function_of<&window_py<&blackman_harris_window>>(
        "blackman_harris_window", "blackman_harris_window(w)\n--\n\nFills the float32 array w with the "
                                  "symmetric 4-term Blackman-Harris window.\nReturns None."),
    ov_ext::function_of<&magnitude_db<ov_cf32, float, &magnitude_db_cf32>>(
        "magnitude_db_cf32", "magnitude_db_cf32(x, lin_floor, offset_db)\n--\n\n20*log10(max(|x|, lin_floor)) "
                             "+ offset_db per complex64 sample, as float32."),
    ov_ext::function_of<&magnitude_db<ov_cf64, double, &magnitude_db_cf64>>(
        "magnitude_db_cf64", "magnitude_db_cf64(x, lin_floor, offset_db)\n--\n\n20*log10(max(|x|, lin_floor)) "
                             "+ offset_db per complex128 sample (in double),\nas float32."),
    ov_ext::function_of<&find_peaks_py>(
        "find_peaks_f32", "find_peaks_f32(db, n_peaks, min_db)\n--\n\nLocal maxima above min_db of a "
                          "DC-centred dB spectrum, interpolated: a list of\n(freq_norm, level), highest first, "
                          "at most n_peaks."),
    ov_ext::function_of<&obw_from_power>(
        "obw_from_power", "obw_from_power(pwr, fs, frac)\n--\n\nBandwidth in Hz holding the fraction frac of "
                          "the power in pwr (float64 bins over fs)."),
    ov_ext::function_of<&noise_floor_db>(
        "noise_floor_db", "noise_floor_db(db)\n--\n\nMedian of the dB values (mean of the middle pair for an "
                          "even count)."),
    ov_ext::end_methods(),
};

// Checking the example: 4096 samples at n = 1024 fold 4 frames; nfft is 1024, DC sits at bin 512,
// and the tone at 0.125 cycles per sample peaks 128 bins above it, so (640 - 512) * 1e6 / 1024 =
// 125000 Hz.
constexpr const char kSpectralModuleDoc[] =
    "Spectral analysis: FFT objects (FFT, FFT2D), frequency-domain correlators (Corr, Corr2D),\n"
    "streaming correlation detectors (CorrDetector, CorrDetector2D), the averaging PSD\n"
    "estimator (PSD), and window and spectrum helper functions."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import spectral\n"
    ">>> x = np.exp(2j * np.pi * 0.125 * np.arange(4096)).astype(np.complex64)\n"
    ">>> psd = spectral.PSD(n=1024, fs=1e6)\n"
    ">>> psd.accumulate(x)\n"
    ">>> db = psd.psd_db()\n"
    ">>> psd.count, float((np.argmax(db) - psd.nfft // 2) * psd.fs / psd.nfft)\n"
    "(4, 125000.0)";

// Unlike source, this module also carries the plain function table.
PyModuleDef spectral_moduledef = ov_ext::module_def("spectral", kSpectralModuleDoc, spectral_module_methods);

} // namespace

PyMODINIT_FUNC PyInit_spectral(void) {
    // All seven types are registered under spectral.
    return ov_ext::init_module(&spectral_moduledef, {&FFTObjType, &FFT2DObjType, &CorrObjType, &Corr2DObjType,
                                                      &CorrDetectorObjType, &CorrDetector2DObjType, &PSDObjType});
}
