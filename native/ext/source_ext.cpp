// orvane.source: the integer-phase NCO (NCO), the table oscillator (LO) and
// the complex Gaussian noise generator (AWGN).
#include "ov_ext.h"

#include "awgn/awgn_core.h"
#include "lo/lo_core.h"
#include "nco/nco_core.h"

namespace {

// ---- NCO -------------------------------------------------------------------------------------

struct NcoT {
    using core_t = nco_t;
    // NcoT bundles the type's Python name, its docstring and the nco_* core entry points; the
    // ov_ext templates below (Object, methods, getset, type_object) are all instantiated with it,
    // so each NCO binding takes its core calls from here.
    static constexpr const char* name = "source.NCO";
    static constexpr const char* doc =
        "NCO(norm_freq=0.0, nmax=0)\n--\n\n"
        "Integer-phase NCO: a 32-bit phase accumulator advancing norm_freq cycles per sample,\n"
        "read as raw phase words, as words mapped onto [0, nmax), or with cycle-crossing flags.";
    static constexpr auto destroy = &nco_destroy;
    // create is keyed on nco_create itself and carries the name string and the type's doc;
    // destroy, reset and the three state entries around it are plain pointers to the matching
    // nco_* calls.
    static constexpr ov_ext::Create<&nco_create> create{"nco_create", doc};
    static constexpr auto reset = &nco_reset;
    static constexpr auto state_bytes = &nco_state_bytes;
    static constexpr auto get_state = &nco_get_state;
    static constexpr auto set_state = &nco_set_state;
};
using NcoObj = ov_ext::Object<NcoT>;

// Both buffers in nco_pair use this as their floor: a count of 10 still gets room for 65536 phases
// and 65536 flags, a count of 100000 gets 100000 of each, and finish then cuts both to what the
// core wrote.
constexpr size_t kNcoDefaultOut = 65536; // the steppers' _max_out figure

// The two tuple results: phases and flags sized max(want, 65536), cut to the
// count written.
template <class Core>
PyObject* nco_pair(Py_ssize_t want, Core&& core) {
    // The phase and flag buffers are opened with the same want and floor so their capacities
    // agree; the core is given only ph.capacity() as the room for both arrays, so the flag buffer
    // must never be the smaller one.
    ov_ext::SizedOut<uint32_t> ph;
    ov_ext::SizedOut<uint8_t> fl;
    // The || short-circuits: when the phase buffer cannot open, the flag buffer is never tried and
    // nullptr goes straight back to Python.
    if (!ph.open(nullptr, want, kNcoDefaultOut) || !fl.open(nullptr, want, kNcoDefaultOut))
        return nullptr;
    // The core writes at most cap phase/flag pairs and returns how many it wrote; that one count n
    // cuts both arrays, so phases[i] and flags[i] always describe the same sample.
    const size_t n = core(ph.data(), fl.data(), ph.capacity());
    PyObject* a = ph.finish(n);
    if (!a)
        return nullptr;
    // The phase array already exists here, so a failure of the flag array must release it before
    // returning, or it would leak.
    PyObject* b = fl.finish(n);
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    // PyTuple_Pack takes its own references to a and b, so this function's references are dropped
    // afterwards whether or not the tuple was built; a failed pack leaves t as nullptr with the
    // error set.
    PyObject* t = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return t;
}

PyObject* nco_steps_u32_ovf_py(NcoObj* self, PyObject* args) {
    Py_ssize_t count = 1;
    // A negative count is refused here, before the static_cast to size_t below would turn, say, -1
    // into 2**64 - 1 samples; the count is positional only and defaults to 1.
    if (!PyArg_ParseTuple(args, "|n", &count) || !ov_ext::count_not_negative(count))
        return nullptr;
    // The lambda captures self and count by reference, which holds because nco_pair calls it
    // before returning; count is also passed as want, so both buffers hold at least count entries.
    return nco_pair(count, [&](uint32_t* ph, uint8_t* fl, size_t cap) {
        return nco_steps_u32_ovf(self->core, static_cast<size_t>(count), ph, fl, cap);
    });
}

// The control variant yields one phase and one flag per control value, so the output length comes
// from ctrl rather than from a count argument.
PyObject* nco_steps_u32_ovf_ctrl_py(NcoObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"ctrl", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &obj))
        return nullptr;
    // Input<double> converts ctrl to float64 samples; ctrl stays alive across the nco_pair call,
    // so its data pointer is valid inside the lambda.
    ov_ext::Input<double> ctrl;
    if (!ctrl.open(obj))
        return nullptr;
    // want is the control count: 5 control values mean buffers of max(5, 65536) entries, cut back
    // to the count the core reports.
    return nco_pair(static_cast<Py_ssize_t>(ctrl.size()), [&](uint32_t* ph, uint8_t* fl, size_t cap) {
        return nco_steps_u32_ovf_ctrl(self->core, ctrl.data(), ctrl.size(), ph, fl, cap);
    });
}

// Each max_out_method exposes the matching stepper's *_max_out with kMaxOutFloor; the two flag
// variants, bound through varargs and kwargs, get none and size their outputs through nco_pair's
// own 65536 floor instead.
PyMethodDef* NcoObj_methods = ov_ext::methods(
    ov_ext::reset_method<NcoT>(),
    ov_ext::generate_method<NcoT, uint32_t, &nco_steps_u32, &nco_steps_u32_max_out>(
        "steps_u32", "steps_u32($self, /, count=1, out=None)\n--\n\nThe next `count` phase words (uint32), "
                     "each taken before its advance."),
    ov_ext::generate_method<NcoT, uint32_t, &nco_steps_u32_scaled, &nco_steps_u32_scaled_max_out>(
        "steps_u32_scaled", "steps_u32_scaled($self, /, count=1, out=None)\n--\n\nThe next `count` phases "
                            "mapped onto [0, nmax) as (phase * nmax) >> 32 (uint32);\nthe raw phase when nmax "
                            "is 0."),
    ov_ext::varargs<NcoT, nco_steps_u32_ovf_py>(
        "steps_u32_ovf", "steps_u32_ovf($self, count=1, /)\n--\n\nThe next `count` phases with a wrap flag: "
                         "(uint32 phases, uint8 flags),\na flag 1 where the 32-bit phase addition wrapped."),
    ov_ext::bounded_method<NcoT, double, uint32_t, &nco_steps_u32_ctrl, &nco_steps_u32_ctrl_max_out>(
        "steps_u32_ctrl", "steps_u32_ctrl($self, /, ctrl, out=None)\n--\n\nOne phase per control value "
                          "(float64, cycles per sample), each control adding to\nits own sample's advance only."),
    ov_ext::bounded_method<NcoT, double, uint32_t, &nco_steps_u32_scaled_ctrl, &nco_steps_u32_scaled_ctrl_max_out>(
        "steps_u32_scaled_ctrl", "steps_u32_scaled_ctrl($self, /, ctrl, out=None)\n--\n\nAs steps_u32_ctrl, "
                                 "with the phases mapped onto [0, nmax)."),
    ov_ext::kwargs<NcoT, nco_steps_u32_ovf_ctrl_py>(
        "steps_u32_ovf_ctrl", "steps_u32_ovf_ctrl($self, /, ctrl)\n--\n\nOne phase per control value with a "
                              "crossing flag: (uint32 phases, uint8 flags),\na flag 1 where the signed advance "
                              "ctrl + norm_freq crossed a cycle boundary\n(forwards or backwards)."),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_max_out>("steps_u32", ov_ext::kMaxOutFloor),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_scaled_max_out>("steps_u32_scaled", ov_ext::kMaxOutFloor),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_ctrl_max_out>("steps_u32_ctrl", ov_ext::kMaxOutFloor),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_scaled_ctrl_max_out>("steps_u32_scaled_ctrl",
                                                                     ov_ext::kMaxOutFloor),
    ov_ext::state_blob<NcoT>(),
    ov_ext::lifecycle<NcoT>());

// norm_freq and phase are read and written through core getters and setters, while phase_inc has
// only a getter, so Python cannot set it.
PyGetSetDef* Nco_getset = ov_ext::getset(
    ov_ext::property<NcoT, &nco_get_norm_freq, 'd', &nco_set_norm_freq>(
        "norm_freq", "Frequency in cycles per sample (float); a new value keeps the phase."),
    ov_ext::property<NcoT, &nco_get_phase, 'B', &nco_set_phase>(
        "phase", "The 32-bit phase accumulator (int); written values keep their low 32 bits."),
    ov_ext::getter<NcoT, &nco_get_phase_inc>("phase_inc", "Per-sample phase increment (int)."));

// The type object joins the NcoT traits with the method and property tables above; PyInit_source
// registers it as source.NCO.
PyTypeObject NCOObjType = ov_ext::type_object<NcoT>(NcoObj_methods, Nco_getset);

// ---- LO --------------------------------------------------------------------------------------

struct LoT {
    using core_t = lo_t;
    // LoT follows the NcoT layout with the lo_* entry points; its constructor takes only
    // norm_freq, as the LO has no nmax.
    static constexpr const char* name = "source.LO";
    static constexpr const char* doc =
        "LO(norm_freq=0.0)\n--\n\n"
        "Local oscillator: unit phasors from a 65536-entry sine table indexed by a 32-bit phase\n"
        "accumulator advancing norm_freq cycles per sample.";
    static constexpr auto destroy = &lo_destroy;
    static constexpr ov_ext::Create<&lo_create> create{"lo_create", doc};
    static constexpr auto reset = &lo_reset;
    static constexpr auto state_bytes = &lo_state_bytes;
    static constexpr auto get_state = &lo_get_state;
    static constexpr auto set_state = &lo_set_state;
};

// The LO binds only the plain and the per-sample-control steppers, both yielding complex64 phasors
// and no wrap flags, so it needs no tuple helper like nco_pair.
PyMethodDef* LoObj_methods = ov_ext::methods(
    ov_ext::reset_method<LoT>(),
    ov_ext::generate_method<LoT, ov_cf32, &lo_steps, &lo_steps_max_out>(
        "steps", "steps($self, /, count=1, out=None)\n--\n\nThe next `count` unit phasors (complex64), each "
                 "taken before its advance."),
    ov_ext::bounded_method<LoT, double, ov_cf32, &lo_steps_ctrl, &lo_steps_ctrl_max_out>(
        "steps_ctrl", "steps_ctrl($self, /, ctrl, out=None)\n--\n\nOne phasor per control value (float64, "
                      "cycles per sample), each control adding to\nits own sample's advance only."),
    ov_ext::max_out_method<LoT, &lo_steps_max_out>("steps", ov_ext::kMaxOutFloor),
    ov_ext::max_out_method<LoT, &lo_steps_ctrl_max_out>("steps_ctrl", ov_ext::kMaxOutFloor),
    ov_ext::state_blob<LoT>(),
    ov_ext::lifecycle<LoT>());

PyGetSetDef* Lo_getset = ov_ext::getset(
    ov_ext::property<LoT, &lo_get_norm_freq, 'd', &lo_set_norm_freq>(
        "norm_freq", "Frequency in cycles per sample (float); a new value keeps the phase."),
    ov_ext::property<LoT, &lo_get_phase, 'B', &lo_set_phase>(
        "phase", "The 32-bit phase accumulator (int); written values keep their low 32 bits."),
    ov_ext::getter<LoT, &lo_get_phase_inc>("phase_inc", "Per-sample phase increment (int)."));

PyTypeObject LOObjType = ov_ext::type_object<LoT>(LoObj_methods, Lo_getset);

// ---- AWGN ------------------------------------------------------------------------------------

struct AwgnT {
    using core_t = awgn_t;
    static constexpr const char* name = "source.AWGN";
    static constexpr const char* doc =
        "AWGN(seed=0, amplitude=1.0)\n--\n\n"
        "Complex white Gaussian noise, reproducible from its seed; reset replays the stream.";
    static constexpr auto destroy = &awgn_destroy;
    // The 'B' code is given both here and to reseed below, so the seed argument is converted the
    // same way in both, modulo 2**64 as reseed's doc states.
    static constexpr ov_ext::Create<&awgn_create, 'B'> create{"awgn_create", doc};
    static constexpr auto reset = &awgn_reset;
    static constexpr auto state_bytes = &awgn_state_bytes;
    static constexpr auto get_state = &awgn_get_state;
    static constexpr auto set_state = &awgn_set_state;
};

// reseed restarts from a new seed and keeps the amplitude, whereas reset replays the stream from
// the seed already held.
PyMethodDef* AwgnObj_methods = ov_ext::methods(
    ov_ext::reset_method<AwgnT>(),
    ov_ext::generate_method<AwgnT, ov_cf32, &awgn_generate, &awgn_generate_max_out>(
        "generate", "generate($self, /, count=1, out=None)\n--\n\nThe next `count` complex Gaussian samples "
                    "(complex64), each component with standard\ndeviation `amplitude`."),
    ov_ext::max_out_method<AwgnT, &awgn_generate_max_out>("generate", ov_ext::kMaxOutFloor),
    ov_ext::method_of<AwgnT, &awgn_reseed, 'B'>(
        "reseed", "reseed($self, /, seed)\n--\n\nRestart the stream from `seed`; the amplitude is kept. seed "
                  "is taken modulo 2**64\nwithout a check, as by the constructor: reseed(-1) is "
                  "reseed(2**64 - 1)."),
    ov_ext::state_blob<AwgnT>(),
    ov_ext::lifecycle<AwgnT>());

// The amplitude is exchanged as a float ('f'), so a Python value is rounded to single precision on
// write and reads back rounded.
PyGetSetDef* Awgn_getset = ov_ext::getset(ov_ext::property<AwgnT, &awgn_get_amplitude, 'f', &awgn_set_amplitude>(
    "amplitude", "Per-component standard deviation (float, stored in single precision)."));

PyTypeObject AWGNObjType = ov_ext::type_object<AwgnT>(AwgnObj_methods, Awgn_getset);

// Checking the examples: at norm_freq 0.25 each step adds a quarter cycle, so the phasors run 1,
// 1j, -1, -1j; with amplitude 0.5 per component, the mean of |z|**2 over the two components is 2 *
// 0.5**2 = 0.5.
constexpr const char kSourceModuleDoc[] =
    "Sample sources: the integer-phase NCO (NCO), the table oscillator (LO) and complex\n"
    "Gaussian noise (AWGN)."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import source\n"
    ">>> lo = source.LO(norm_freq=0.25)\n"
    ">>> bool(np.allclose(lo.steps(4), [1, 1j, -1, -1j], atol=1e-4))\n"
    "True\n"
    ">>> noise = source.AWGN(seed=7, amplitude=0.5).generate(100000)\n"
    ">>> round(float(np.mean(np.abs(noise) ** 2)), 2)\n"
    "0.5";

// The nullptr method table means the module has no plain functions; everything it offers is on its
// three types.
PyModuleDef source_moduledef = ov_ext::module_def("source", kSourceModuleDoc, nullptr);

} // namespace

PyMODINIT_FUNC PyInit_source(void) {
    // init_module builds the module from the definition above and adds NCO, LO and AWGN as its
    // types.
    return ov_ext::init_module(&source_moduledef, {&NCOObjType, &LOObjType, &AWGNObjType});
}
