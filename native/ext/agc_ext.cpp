// orvane.agc: the automatic gain control (AGC) and its settling estimate.
#include "ov_ext.h"

#include <cmath>

#include "agc/agc_core.h"

namespace {

// The core takes any numbers; what has no meaning as an AGC is refused here, by name. A loop_bw
// of 0 holds the gain (the block path's own rule for it), so it is taken.
agc_t* agc_create_checked(double ref_db, double loop_bw, double alpha) {
    // The three checks run in order and stop at the first failure, so a call with several bad
    // arguments names only the first of ref_db, loop_bw and alpha. Each refusal goes through
    // ov::refuse, which the class doc says surfaces as orvane.ArgumentError.
    if (!std::isfinite(ref_db))
        return ov::refuse("ref_db must be finite");
    // The negated comparison is false for NaN as well as for negatives, so NaN is refused here,
    // and std::isfinite catches +inf. -0.0 compares equal to 0.0 and passes, holding the gain like
    // 0.
    if (!(loop_bw >= 0.0) || !std::isfinite(loop_bw))
        return ov::refuse("loop_bw must be finite and >= 0 (a negative one drives the gain away from ref_db)");
    // Same pattern with a strict bound: 0 and NaN fail the comparison and +inf fails isfinite,
    // while any positive finite value passes, from 1e-300 to values of 1 or more.
    if (!(alpha > 0.0) || !std::isfinite(alpha))
        return ov::refuse("alpha must be finite and > 0 (at 0 the detector never moves)");
    // Only values that passed all three checks reach the core.
    return agc_create(ref_db, loop_bw, alpha);
}

// Traits read by ov_ext::Object and the table builders below, binding the core type and its entry
// points at compile time.
struct AgcT {
    using core_t = agc_t;
    static constexpr const char* name = "agc.AGC";
    static constexpr const char* doc =
        "AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n--\n\n"
        "Log-domain feedback automatic gain control for complex samples: the gained signal's\n"
        "smoothed power is driven to ref_db. step() runs the per-sample path, steps() the\n"
        "block path; both clip each output component at clip_db, as the loop's own dB-to-amplitude\n"
        "approximation has it: +-999451.5 at the default 120 dB (not 10**(120/20) = 1e6), which is\n"
        "also what an infinite input component comes out as. The detector measures the\n"
        "clipped output, so it saturates at the clip level: one huge sample counts no more\n"
        "than a sample at the clip level.\n\n"
        "ref_db must be finite, loop_bw finite and >= 0 (0 holds the gain where it is: 0 dB\n"
        "from construction), alpha finite and > 0 (1 or more: no smoothing); anything else\n"
        "raises orvane.ArgumentError naming it. The properties take any value.";
    static constexpr auto destroy = &agc_destroy;
    // Construction runs through agc_create_checked, so Python arguments are checked before the
    // core sees them. The class doc string travels with create here, whereas the analyser passes
    // its doc to type_object.
    static constexpr ov_ext::Create<&agc_create_checked> create{"agc_create", doc};
    static constexpr auto reset = &agc_reset;
    static constexpr auto state_bytes = &agc_state_bytes;
    static constexpr auto get_state = &agc_get_state;
    static constexpr auto set_state = &agc_set_state;
    static constexpr auto set_telemetry = &agc_set_telemetry;
};
using AgcObj = ov_ext::Object<AgcT>;

// Per-sample path: the "D" format yields a complex argument's two doubles, and each part is
// narrowed to float32, so a real part of 0.1 enters as about 0.10000000149.
PyObject* agc_step_py(AgcObj* self, PyObject* arg) {
    Py_complex x;
    if (!PyArg_Parse(arg, "D", &x))
        return nullptr;
    return ov_ext::to_py(agc_step(self->core, ov_cf32{static_cast<float>(x.real), static_cast<float>(x.imag)}));
}

// In steps, Gil::hold keeps the interpreter lock for the whole block. Cast::unsafe lets the
// complex128 and real inputs named in the steps doc in, narrowed to complex64.
PyMethodDef* AgcObj_methods = ov_ext::methods(
    ov_ext::reset_method<AgcT>(),
    ov_ext::onearg<AgcT, agc_step_py>(
        "step", "step($self, x, /)\n--\n\nOne sample through the per-sample path: the gain is held for "
                "gain_update_period\nsamples between loop updates. x's parts are rounded to float32; returns "
                "complex."),
    ov_ext::same_length_method<AgcT, ov_cf32, ov_cf32, &agc_steps, ov_ext::Gil::hold, ov_ext::Cast::unsafe>(
        "steps", "steps($self, /, x, out=None)\n--\n\nA block through the block path: one loop update per chunk "
                 "of `decim` samples, the gain\nramped linearly inside each chunk. x is complex64; unlike the "
                 "other types' blocks, a\ncomplex128 or real x is taken too and narrowed to complex64 (the "
                 "precision beyond float32\nis lost). `out`, if given, is a writable complex64 array of len(x) "
                 "(it may be x itself)\nand is returned.\n\n"
                 "Blocks give the output of one block only when each block but the last is a multiple\nof "
                 "decim (8 by default) long: every call cuts its chunks from its own first sample,\nand a "
                 "shorter last chunk updates the loop early, so any other split shifts the chunks\nand changes "
                 "every later sample (a one-sample first block, by up to a few percent)."),
    ov_ext::set_telemetry_method<AgcT>(
        "the probes \"<prefix>.gain_db\" and \"<prefix>.level_db\" emit every decim-th loop update."),
    ov_ext::state_blob<AgcT>(),
    ov_ext::lifecycle<AgcT>());

// Fields read and write the core struct directly and skip agc_create_checked's checks, as the
// class doc's "properties take any value" says. applied_gain_db is read through a core getter
// rather than a stored field.
PyGetSetDef* Agc_getset = ov_ext::getset(
    ov_ext::field<AgcT, &agc_t::gain_db>("gain_db", "The loop's commanded gain, dB."),
    ov_ext::getter<AgcT, &agc_get_applied_gain_db>("applied_gain_db", "The gain the latest sample saw, dB."),
    ov_ext::field<AgcT, &agc_t::ref_db, 'd'>("ref_db", "Reference output power, dB."),
    ov_ext::field<AgcT, &agc_t::loop_bw, 'd'>("loop_bw", "Loop bandwidth; the integrator gain is 4*loop_bw per "
                                                         "sample."),
    ov_ext::field<AgcT, &agc_t::alpha, 'd'>("alpha", "Detector smoothing factor; 1 or more means no smoothing."),
    ov_ext::field<AgcT, &agc_t::decim, 'K'>("decim", "Chunk length of steps() (int; 0 acts as 1)."),
    ov_ext::field<AgcT, &agc_t::clip_db, 'd'>(
        "clip_db", "Output clip level, dB of amplitude (120 clips at 999451.5, the loop's approximation)."),
    ov_ext::field<AgcT, &agc_t::gain_update_period, 'K'>(
        "gain_update_period", "Samples between loop updates of step() (int; 0 acts as 1)."));

// No doc argument is passed here; the class doc comes in through AgcT::create.
PyTypeObject AGCObjType = ov_ext::type_object<AgcT>(AgcObj_methods, Agc_getset);

// settling_samples maps straight onto agc_settling_samples, so an invalid argument gives a
// returned 0, not an exception.
PyMethodDef agc_module_methods[] = {
    ov_ext::function_of<&agc_settling_samples>(
        "settling_samples",
        "settling_samples(loop_bw, alpha, gain_err_db, tol_db)\n--\n\nSamples the per-sample loop (ref 0 dB) "
        "needs to take an input gain_err_db below the\nreference to within tol_db; 0 for invalid arguments or "
        "a loop that does not settle\nwithin its budget (16/loop_bw samples, at most 10**8)."),
    ov_ext::end_methods(),
};

// In the example the input amplitude 0.01 is 20*log10(0.01) = -40 dB. With ref_db 0 the loop
// settles at a gain of 40 dB, and the last output magnitude rounds to 1.0.
constexpr const char kAgcModuleDoc[] =
    "Automatic gain control: the AGC type and the settling_samples design helper."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import agc\n"
    ">>> x = (0.01 * np.exp(2j * np.pi * 0.01 * np.arange(20000))).astype(np.complex64)\n"
    ">>> g = agc.AGC(ref_db=0.0, loop_bw=0.01)\n"
    ">>> y = g.steps(x)\n"
    ">>> round(g.gain_db, 1), round(float(np.abs(y[-1])), 2)\n"
    "(40.0, 1.0)";

PyModuleDef agc_moduledef = ov_ext::module_def("agc", kAgcModuleDoc, agc_module_methods);

} // namespace

// Registers AGCObjType on the module built from agc_moduledef.
PyMODINIT_FUNC PyInit_agc(void) { return ov_ext::init_module(&agc_moduledef, {&AGCObjType}); }
