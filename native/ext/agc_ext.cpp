// orvane.agc: the automatic gain control (AGC) and its settling estimate.
#include "ov_ext.h"

#include <climits>

#include "agc/agc_core.h"

namespace {

struct AgcT {
    using core_t = agc_t;
    static constexpr const char* name = "agc.AGC";
    static void destroy(core_t* c) { agc_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"ref_db", "loop_bw", "alpha", nullptr};
        double ref_db = 0.0, loop_bw = 0.0025, alpha = 0.05;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char**>(kws), &ref_db, &loop_bw, &alpha))
            return nullptr;
        core_t* a = agc_create(ref_db, loop_bw, alpha);
        return a ? a : ov_ext::create_failed("agc_create");
    }
    static constexpr auto reset = &agc_reset;
    static constexpr auto state_bytes = &agc_state_bytes;
    static constexpr auto get_state = &agc_get_state;
    static constexpr auto set_state = &agc_set_state;
    // refs[0]: the attached Telemetry, kept alive while attached.
    static constexpr int n_refs = 1;
};
using AgcObj = ov_ext::Object<AgcT>;

PyObject* agc_step_py(AgcObj* self, PyObject* arg) {
    Py_complex x;
    if (!PyArg_Parse(arg, "D", &x))
        return nullptr;
    const ov_cf32 y = agc_step(self->core, ov_cf32{static_cast<float>(x.real), static_cast<float>(x.imag)});
    return PyComplex_FromDoubles(y.re, y.im);
}

PyObject* agc_steps_py(AgcObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::same_length<ov_cf32, ov_cf32>(
        x, out, [&](const ov_cf32* in, ov_cf32* o, size_t n) { agc_steps(self->core, in, o, n); });
}

// set_telemetry(tlm, prefix, decim=1), "Os|k". The core takes decim as an
// int: a value that does not fit is refused rather than wrapped.
PyObject* agc_set_telemetry_py(AgcObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm;
    const char* prefix;
    unsigned long decim = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|k", const_cast<char**>(kws), &tlm, &prefix, &decim))
        return nullptr;
    ov_tlm* ctx = nullptr;
    if (ov_ext::take_capsule(tlm, "orvane.telemetry.ov_tlm", &ctx, true) < 0)
        return nullptr;
    const int rc = decim > static_cast<unsigned long>(INT_MAX)
                       ? OV_ERR_INVALID
                       : agc_set_telemetry(self->core, ctx, prefix, static_cast<int>(decim));
    if (rc != 0)
        return ov_ext::failed("set_telemetry", rc);
    PyObject* keep = ctx ? tlm : nullptr;
    Py_XINCREF(keep);
    Py_XSETREF(self->refs[0], keep);
    Py_RETURN_NONE;
}

double agc_gain_db_of(const agc_t* a) { return a->gain_db; }
double agc_ref_db_of(const agc_t* a) { return a->ref_db; }
void agc_set_ref_db(agc_t* a, double v) { a->ref_db = v; }
double agc_loop_bw_of(const agc_t* a) { return a->loop_bw; }
void agc_set_loop_bw(agc_t* a, double v) { a->loop_bw = v; }
double agc_alpha_of(const agc_t* a) { return a->alpha; }
void agc_set_alpha(agc_t* a, double v) { a->alpha = v; }
uint64_t agc_decim_of(const agc_t* a) { return a->decim; }
void agc_set_decim(agc_t* a, unsigned long long v) { a->decim = v; }
double agc_clip_db_of(const agc_t* a) { return a->clip_db; }
void agc_set_clip_db(agc_t* a, double v) { a->clip_db = v; }
uint64_t agc_period_of(const agc_t* a) { return a->gain_update_period; }
void agc_set_period(agc_t* a, unsigned long long v) { a->gain_update_period = v; }

PyMethodDef AgcObj_methods[] = {
    ov_ext::reset_method<AgcT>(),
    ov_ext::onearg<AgcT, agc_step_py>(
        "step", "step($self, x, /)\n--\n\nOne sample through the per-sample path: the gain is held for "
                "gain_update_period\nsamples between loop updates. x's parts are rounded to float32; returns "
                "complex."),
    ov_ext::kwargs<AgcT, agc_steps_py>(
        "steps", "steps($self, /, x, out=None)\n--\n\nA block through the block path (complex64): one loop "
                 "update per chunk of `decim`\nsamples, the gain ramped linearly inside each chunk. `out`, if "
                 "given, is a writable\ncomplex64 array of len(x) (it may be x itself) and is returned."),
    ov_ext::kwargs<AgcT, agc_set_telemetry_py>(
        "set_telemetry",
        "set_telemetry($self, /, tlm, prefix, decim=1)\n--\n\nAttach to a telemetry context (a Telemetry or its "
        "capsule; None detaches): the probes\n\"<prefix>.gain_db\" and \"<prefix>.level_db\" emit every decim-th "
        "loop update. The AGC keeps a\nreference to `tlm` until it detaches or is destroyed; destroying the "
        "Telemetry\n(Telemetry.destroy()) while it is attached is an error the caller must avoid."),
    ov_ext::state_bytes_method<AgcT>(),
    ov_ext::get_state_method<AgcT>(),
    ov_ext::set_state_method<AgcT>(),
    ov_ext::destroy_method<AgcT>(),
    ov_ext::enter_method<AgcT>(),
    ov_ext::exit_method<AgcT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Agc_getset[] = {
    ov_ext::getter<AgcT, agc_gain_db_of>("gain_db", "The loop's commanded gain, dB."),
    ov_ext::getter<AgcT, agc_get_applied_gain_db>("applied_gain_db", "The gain the latest sample saw, dB."),
    ov_ext::property<AgcT, agc_ref_db_of, 'd', agc_set_ref_db>("ref_db", "Reference output power, dB."),
    ov_ext::property<AgcT, agc_loop_bw_of, 'd', agc_set_loop_bw>(
        "loop_bw", "Loop bandwidth; the integrator gain is 4*loop_bw per sample."),
    ov_ext::property<AgcT, agc_alpha_of, 'd', agc_set_alpha>(
        "alpha", "Detector smoothing factor; 1 or more means no smoothing."),
    ov_ext::property<AgcT, agc_decim_of, 'K', agc_set_decim>("decim",
                                                             "Chunk length of steps() (int; 0 acts as 1)."),
    ov_ext::property<AgcT, agc_clip_db_of, 'd', agc_set_clip_db>("clip_db",
                                                                 "Output clip level, dB of amplitude."),
    ov_ext::property<AgcT, agc_period_of, 'K', agc_set_period>(
        "gain_update_period", "Samples between loop updates of step() (int; 0 acts as 1)."),
    ov_ext::end_getset(),
};

constexpr const char kAgcDoc[] =
    "AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n--\n\n"
    "Log-domain feedback automatic gain control for complex samples: the gained signal's\n"
    "smoothed power is driven to ref_db. step() runs the per-sample path, steps() the\n"
    "block path; both clip each output component at clip_db.";

PyTypeObject AgcObjType = ov_ext::type_object<AgcT>(AgcObj_methods, Agc_getset, kAgcDoc);

PyObject* _bind_agc_settling_samples(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};
    double loop_bw, alpha, err, tol;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", const_cast<char**>(kws), &loop_bw, &alpha, &err, &tol))
        return nullptr;
    return PyLong_FromUnsignedLongLong(agc_settling_samples(loop_bw, alpha, err, tol));
}

PyMethodDef agc_module_methods[] = {
    ov_ext::function<_bind_agc_settling_samples>(
        "settling_samples",
        "settling_samples(loop_bw, alpha, gain_err_db, tol_db)\n--\n\nSamples the per-sample loop (ref 0 dB) "
        "needs to take an input gain_err_db below the\nreference to within tol_db; 0 for invalid arguments or "
        "a loop that does not settle\nwithin its budget (16/loop_bw samples, at most 10**8)."),
    ov_ext::end_methods(),
};

PyModuleDef agc_moduledef = ov_ext::module_def(
    "agc", "Automatic gain control: the AGC type and the settling_samples design helper.", agc_module_methods);

} // namespace

PyMODINIT_FUNC PyInit_agc(void) { return ov_ext::init_module(&agc_moduledef, {&AgcObjType}); }
