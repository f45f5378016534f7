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
    static constexpr const char* name = "source.NCO";
    static void destroy(core_t* c) { nco_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"norm_freq", "nmax", nullptr};
        double f = 0.0;
        unsigned long nmax = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|dk", const_cast<char**>(kws), &f, &nmax))
            return nullptr;
        core_t* n = nco_create(f, static_cast<uint32_t>(nmax));
        return n ? n : ov_ext::create_failed("nco_create");
    }
    static constexpr auto reset = &nco_reset;
    static constexpr auto state_bytes = &nco_state_bytes;
    static constexpr auto get_state = &nco_get_state;
    static constexpr auto set_state = &nco_set_state;
};
using NcoObj = ov_ext::Object<NcoT>;

constexpr size_t kNcoDefaultOut = 65536; // the steppers' _max_out figure

// Generator-form steppers: method(count=1, out=None).
template <size_t (*Step)(nco_t*, size_t, uint32_t*, size_t), size_t (*MaxOut)(const nco_t*)>
PyObject* nco_gen_py(NcoObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kws), &count, &out))
        return nullptr;
    return ov_ext::generate<uint32_t>(count, out, MaxOut(self->core), [&](size_t n, uint32_t* buf, size_t cap) {
        return Step(self->core, n, buf, cap);
    });
}

// Bounded-form control steppers: method(ctrl, out=None).
template <size_t (*Step)(nco_t*, const double*, size_t, uint32_t*, size_t), size_t (*MaxOut)(const nco_t*)>
PyObject* nco_ctrl_py(NcoObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"ctrl", "out", nullptr};
    PyObject *ctrl, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &ctrl, &out))
        return nullptr;
    return ov_ext::bounded<double, uint32_t>(
        ctrl, out, MaxOut(self->core),
        [&](const double* c, size_t n, uint32_t* buf, size_t cap) { return Step(self->core, c, n, buf, cap); });
}

// The two tuple results: phases and flags sized max(want, 65536) (an unsigned
// comparison, so a negative count is refused by the allocation), cut to the
// count written.
template <class Core>
PyObject* nco_pair(Py_ssize_t want, Core&& core) {
    ov_ext::SizedOut<uint32_t> ph;
    ov_ext::SizedOut<uint8_t> fl;
    if (!ph.open(nullptr, want, kNcoDefaultOut) || !fl.open(nullptr, want, kNcoDefaultOut))
        return nullptr;
    const size_t n = core(ph.data(), fl.data(), ph.capacity());
    PyObject* a = ph.finish(n);
    if (!a)
        return nullptr;
    PyObject* b = fl.finish(n);
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    PyObject* t = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return t;
}

PyObject* nco_steps_u32_ovf_py(NcoObj* self, PyObject* args) {
    Py_ssize_t count = 1;
    if (!PyArg_ParseTuple(args, "|n", &count))
        return nullptr;
    return nco_pair(count, [&](uint32_t* ph, uint8_t* fl, size_t cap) {
        return nco_steps_u32_ovf(self->core, static_cast<size_t>(count), ph, fl, cap);
    });
}

PyObject* nco_steps_u32_ovf_ctrl_py(NcoObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"ctrl", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &obj))
        return nullptr;
    ov_ext::Input<double> ctrl;
    if (!ctrl.open(obj))
        return nullptr;
    return nco_pair(static_cast<Py_ssize_t>(ctrl.size()), [&](uint32_t* ph, uint8_t* fl, size_t cap) {
        return nco_steps_u32_ovf_ctrl(self->core, ctrl.data(), ctrl.size(), ph, fl, cap);
    });
}

PyMethodDef NcoObj_methods[] = {
    ov_ext::reset_method<NcoT>(),
    ov_ext::kwargs<NcoT, nco_gen_py<nco_steps_u32, nco_steps_u32_max_out>>(
        "steps_u32", "steps_u32($self, /, count=1, out=None)\n--\n\nThe next `count` phase words (uint32), "
                     "each taken before its advance."),
    ov_ext::kwargs<NcoT, nco_gen_py<nco_steps_u32_scaled, nco_steps_u32_scaled_max_out>>(
        "steps_u32_scaled", "steps_u32_scaled($self, /, count=1, out=None)\n--\n\nThe next `count` phases "
                            "mapped onto [0, nmax) as (phase * nmax) >> 32 (uint32);\nthe raw phase when nmax "
                            "is 0."),
    ov_ext::varargs<NcoT, nco_steps_u32_ovf_py>(
        "steps_u32_ovf", "steps_u32_ovf($self, count=1, /)\n--\n\nThe next `count` phases with a wrap flag: "
                         "(uint32 phases, uint8 flags),\na flag 1 where the 32-bit phase addition wrapped."),
    ov_ext::kwargs<NcoT, nco_ctrl_py<nco_steps_u32_ctrl, nco_steps_u32_ctrl_max_out>>(
        "steps_u32_ctrl", "steps_u32_ctrl($self, /, ctrl, out=None)\n--\n\nOne phase per control value "
                          "(float64, cycles per sample), each control adding to\nits own sample's advance only."),
    ov_ext::kwargs<NcoT, nco_ctrl_py<nco_steps_u32_scaled_ctrl, nco_steps_u32_scaled_ctrl_max_out>>(
        "steps_u32_scaled_ctrl", "steps_u32_scaled_ctrl($self, /, ctrl, out=None)\n--\n\nAs steps_u32_ctrl, "
                                 "with the phases mapped onto [0, nmax)."),
    ov_ext::kwargs<NcoT, nco_steps_u32_ovf_ctrl_py>(
        "steps_u32_ovf_ctrl", "steps_u32_ovf_ctrl($self, /, ctrl)\n--\n\nOne phase per control value with a "
                              "crossing flag: (uint32 phases, uint8 flags),\na flag 1 where the signed advance "
                              "ctrl + norm_freq crossed a cycle boundary\n(forwards or backwards)."),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_max_out>("steps_u32"),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_scaled_max_out>("steps_u32_scaled"),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_ctrl_max_out>("steps_u32_ctrl"),
    ov_ext::max_out_method<NcoT, &nco_steps_u32_scaled_ctrl_max_out>("steps_u32_scaled_ctrl"),
    ov_ext::state_bytes_method<NcoT>(),
    ov_ext::get_state_method<NcoT>(),
    ov_ext::set_state_method<NcoT>(),
    ov_ext::destroy_method<NcoT>(),
    ov_ext::enter_method<NcoT>(),
    ov_ext::exit_method<NcoT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Nco_getset[] = {
    ov_ext::property<NcoT, nco_get_norm_freq, 'd', nco_set_norm_freq>(
        "norm_freq", "Frequency in cycles per sample (float); a new value keeps the phase."),
    ov_ext::property<NcoT, nco_get_phase, 'k', nco_set_phase>(
        "phase", "The 32-bit phase accumulator (int); written values keep their low 32 bits."),
    ov_ext::getter<NcoT, nco_get_phase_inc>("phase_inc", "Per-sample phase increment (int)."),
    ov_ext::end_getset(),
};

constexpr const char kNcoDoc[] =
    "NCO(norm_freq=0.0, nmax=0)\n--\n\n"
    "Integer-phase NCO: a 32-bit phase accumulator advancing norm_freq cycles per sample,\n"
    "read as raw phase words, as words mapped onto [0, nmax), or with cycle-crossing flags.";

PyTypeObject NcoObjType = ov_ext::type_object<NcoT>(NcoObj_methods, Nco_getset, kNcoDoc);

// ---- LO --------------------------------------------------------------------------------------

struct LoT {
    using core_t = lo_t;
    static constexpr const char* name = "source.LO";
    static void destroy(core_t* c) { lo_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"norm_freq", nullptr};
        double f = 0.0;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|d", const_cast<char**>(kws), &f))
            return nullptr;
        core_t* lo = lo_create(f);
        return lo ? lo : ov_ext::create_failed("lo_create");
    }
    static constexpr auto reset = &lo_reset;
    static constexpr auto state_bytes = &lo_state_bytes;
    static constexpr auto get_state = &lo_get_state;
    static constexpr auto set_state = &lo_set_state;
};
using LoObj = ov_ext::Object<LoT>;

PyObject* lo_steps_py(LoObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kws), &count, &out))
        return nullptr;
    return ov_ext::generate<ov_cf32>(count, out, lo_steps_max_out(self->core),
                                     [&](size_t n, ov_cf32* buf, size_t cap) { return lo_steps(self->core, n, buf, cap); });
}

PyObject* lo_steps_ctrl_py(LoObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"ctrl", "out", nullptr};
    PyObject *ctrl, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &ctrl, &out))
        return nullptr;
    return ov_ext::bounded<double, ov_cf32>(ctrl, out, lo_steps_ctrl_max_out(self->core),
                                            [&](const double* c, size_t n, ov_cf32* buf, size_t cap) {
                                                return lo_steps_ctrl(self->core, c, n, buf, cap);
                                            });
}

PyMethodDef LoObj_methods[] = {
    ov_ext::reset_method<LoT>(),
    ov_ext::kwargs<LoT, lo_steps_py>("steps", "steps($self, /, count=1, out=None)\n--\n\nThe next `count` "
                                              "unit phasors (complex64), each taken before its advance."),
    ov_ext::kwargs<LoT, lo_steps_ctrl_py>(
        "steps_ctrl", "steps_ctrl($self, /, ctrl, out=None)\n--\n\nOne phasor per control value (float64, "
                      "cycles per sample), each control adding to\nits own sample's advance only."),
    ov_ext::max_out_method<LoT, &lo_steps_max_out>("steps"),
    ov_ext::max_out_method<LoT, &lo_steps_ctrl_max_out>("steps_ctrl"),
    ov_ext::state_bytes_method<LoT>(),
    ov_ext::get_state_method<LoT>(),
    ov_ext::set_state_method<LoT>(),
    ov_ext::destroy_method<LoT>(),
    ov_ext::enter_method<LoT>(),
    ov_ext::exit_method<LoT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Lo_getset[] = {
    ov_ext::property<LoT, lo_get_norm_freq, 'd', lo_set_norm_freq>(
        "norm_freq", "Frequency in cycles per sample (float); a new value keeps the phase."),
    ov_ext::property<LoT, lo_get_phase, 'k', lo_set_phase>(
        "phase", "The 32-bit phase accumulator (int); written values keep their low 32 bits."),
    ov_ext::getter<LoT, lo_get_phase_inc>("phase_inc", "Per-sample phase increment (int)."),
    ov_ext::end_getset(),
};

constexpr const char kLoDoc[] =
    "LO(norm_freq=0.0)\n--\n\n"
    "Local oscillator: unit phasors from a 65536-entry sine table indexed by a 32-bit phase\n"
    "accumulator advancing norm_freq cycles per sample.";

PyTypeObject LoObjType = ov_ext::type_object<LoT>(LoObj_methods, Lo_getset, kLoDoc);

// ---- AWGN ------------------------------------------------------------------------------------

struct AwgnT {
    using core_t = awgn_t;
    static constexpr const char* name = "source.AWGN";
    static void destroy(core_t* c) { awgn_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"seed", "amplitude", nullptr};
        unsigned long long seed = 0;
        float amplitude = 1.0f;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kf", const_cast<char**>(kws), &seed, &amplitude))
            return nullptr;
        core_t* g = awgn_create(seed, amplitude);
        return g ? g : ov_ext::create_failed("awgn_create");
    }
    static constexpr auto reset = &awgn_reset;
    static constexpr auto state_bytes = &awgn_state_bytes;
    static constexpr auto get_state = &awgn_get_state;
    static constexpr auto set_state = &awgn_set_state;
};
using AwgnObj = ov_ext::Object<AwgnT>;

PyObject* awgn_generate_py(AwgnObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kws), &count, &out))
        return nullptr;
    return ov_ext::generate<ov_cf32>(count, out, awgn_generate_max_out(self->core),
                                     [&](size_t n, ov_cf32* buf, size_t cap) { return awgn_generate(self->core, n, buf, cap); });
}

PyObject* awgn_reseed_py(AwgnObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"seed", nullptr};
    unsigned long long seed;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kws), &seed))
        return nullptr;
    awgn_reseed(self->core, seed);
    Py_RETURN_NONE;
}

PyMethodDef AwgnObj_methods[] = {
    ov_ext::reset_method<AwgnT>(),
    ov_ext::kwargs<AwgnT, awgn_generate_py>(
        "generate", "generate($self, /, count=1, out=None)\n--\n\nThe next `count` complex Gaussian samples "
                    "(complex64), each component with standard\ndeviation `amplitude`."),
    ov_ext::max_out_method<AwgnT, &awgn_generate_max_out>("generate"),
    ov_ext::kwargs<AwgnT, awgn_reseed_py>(
        "reseed", "reseed($self, /, seed)\n--\n\nRestart the stream from `seed` (unsigned 64-bit); the "
                  "amplitude is kept."),
    ov_ext::state_bytes_method<AwgnT>(),
    ov_ext::get_state_method<AwgnT>(),
    ov_ext::set_state_method<AwgnT>(),
    ov_ext::destroy_method<AwgnT>(),
    ov_ext::enter_method<AwgnT>(),
    ov_ext::exit_method<AwgnT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Awgn_getset[] = {
    ov_ext::property<AwgnT, awgn_get_amplitude, 'f', awgn_set_amplitude>(
        "amplitude", "Per-component standard deviation (float, stored in single precision)."),
    ov_ext::end_getset(),
};

constexpr const char kAwgnDoc[] =
    "AWGN(seed=0, amplitude=1.0)\n--\n\n"
    "Complex white Gaussian noise, reproducible from its seed; reset replays the stream.";

PyTypeObject AwgnObjType = ov_ext::type_object<AwgnT>(AwgnObj_methods, Awgn_getset, kAwgnDoc);

PyModuleDef source_moduledef = ov_ext::module_def(
    "source", "Sample sources: the integer-phase NCO (NCO), the table oscillator (LO) and complex\n"
              "Gaussian noise (AWGN).",
    nullptr);

} // namespace

PyMODINIT_FUNC PyInit_source(void) {
    return ov_ext::init_module(&source_moduledef, {&NcoObjType, &LoObjType, &AwgnObjType});
}
