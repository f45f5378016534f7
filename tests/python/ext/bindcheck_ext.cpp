// Test-only extension module (never installed): small toy cores bound through ov_ext.h so the
// tests can drive every path of the binding pattern that no shipped module reaches on its own:
// the three array forms, the state triple, enumerations, writable properties, records, capsules
// and a method that releases the interpreter lock.
#include "ov_ext.h"

#include <cstdlib>
#include <new>

#include "ov/ov_state.h"
#include "ov_tlm/ov_tlm_core.h"

namespace {

// ---- toy cores ----------------------------------------------------------------------------

// A ramp generator: value k is (k * gain, sign * k); at most `limit` values per call.
struct gen_t {
    uint64_t counter;
    uint64_t max_out;
    uint64_t limit;
    double gain;
    int mode;          // 0 "up", 1 "down"
    uint64_t last_cap;  // capacity passed to the last run, so tests can see what the binding gave
    ov_tlm* tlm;        // attached telemetry context (borrowed) and its probe
    int tlm_id;
};

gen_t* gen_create(uint64_t max_out, uint64_t limit, double gain, int mode) {
    if (limit == 0)
        return nullptr;
    auto* g = new (std::nothrow) gen_t{0, max_out, limit, gain, mode, 0, nullptr, -1};
    return g;
}
void gen_destroy(gen_t* g) { delete g; }
void gen_reset(gen_t* g) { g->counter = 0; }
uint64_t gen_max_out(const gen_t* g) { return g->max_out; }
size_t gen_run(gen_t* g, size_t count, ov_cf32* out, size_t cap) {
    g->last_cap = cap;
    size_t n = count < cap ? count : cap;
    if (n > g->limit)
        n = g->limit;
    for (size_t i = 0; i < n; ++i, ++g->counter) {
        const float k = static_cast<float>(g->counter);
        out[i] = {static_cast<float>(k * g->gain), g->mode ? -k : k};
        ov_tlm_emit(g->tlm, g->tlm_id, k);
    }
    return n;
}
constexpr char kGenTag[4] = {'G', 'E', 'N', '_'};
uint64_t gen_state_bytes(const gen_t*) { return ov::kStateHeaderBytes + 8; }
void gen_get_state(const gen_t* g, void* buf) {
    ov::StateWriter w(buf, gen_state_bytes(g), kGenTag, 1);
    w.put<uint64_t>(g->counter);
}
int gen_set_state(gen_t* g, const void* blob) {
    const uint64_t s = gen_state_bytes(g);
    if (!ov::state_header_ok(blob, s, kGenTag, 1))
        return -4;
    ov::StateReader r(blob, s);
    g->counter = r.get<uint64_t>();
    return 0;
}
double gen_gain(const gen_t* g) { return g->gain; }
void gen_set_gain(gen_t* g, double v) { g->gain = v; }
uint64_t gen_limit(const gen_t* g) { return g->limit; }
void gen_set_limit(gen_t* g, unsigned long long v) { g->limit = v; }
uint64_t gen_counter(const gen_t* g) { return g->counter; }
uint64_t gen_last_cap(const gen_t* g) { return g->last_cap; }
int gen_check(const gen_t*, int rc) { return rc; }
int gen_set_telemetry(gen_t* g, ov_tlm* ctx, const char* prefix, uint32_t decim) {
    if (!ctx) {
        g->tlm = nullptr;
        return 0;
    }
    char name[OV_TLM_NAME_MAX];
    ov::tlm_probe_name(name, prefix, "count");
    const int id = ov_tlm_probe(ctx, name, decim);
    if (id < 0)
        return id;
    g->tlm = ctx;
    g->tlm_id = id;
    return 0;
}

// Keeps every other input sample (bounded block) and scales by a factor (same length).
struct dsp_t {
    float factor;
    uint64_t max_out;
};
size_t dsp_decimate(dsp_t*, const ov_cf32* in, size_t len, ov_cf32* out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; i < len && n < cap; i += 2)
        out[n++] = in[i];
    return n;
}
void dsp_scale(const dsp_t* d, const ov_cf32* in, ov_cf32* out, size_t len) {
    // Reads the sample ahead before writing, so a shared input/output buffer would show.
    for (size_t i = 0; i < len; ++i) {
        ov_cf32 v = in[i];
        if (i + 1 < len)
            v.re += 0.0f * in[i + 1].re;
        out[i] = {v.re * d->factor, v.im * d->factor};
    }
}
void dsp_magsq(const ov_cf32* in, float* out, size_t len) {
    for (size_t i = 0; i < len; ++i)
        out[i] = in[i].re * in[i].re + in[i].im * in[i].im;
}

// ---- Gen ------------------------------------------------------------------------------------

constexpr const char* kModes[] = {"up", "down"};

struct GenT {
    using core_t = gen_t;
    static constexpr const char* name = "bindcheck.Gen";
    static constexpr int n_refs = 1;  // the attached telemetry object
    static void destroy(core_t* c) { gen_destroy(c); }
    static constexpr auto reset = &gen_reset;
    static constexpr auto state_bytes = &gen_state_bytes;
    static constexpr auto get_state = &gen_get_state;
    static constexpr auto set_state = &gen_set_state;

    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"max_out", "limit", "gain", "mode", nullptr};
        unsigned long long max_out = 0, limit = 1u << 20;
        double gain = 1.0;
        const char* mode = "up";
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKds", const_cast<char**>(kws), &max_out,
                                         &limit, &gain, &mode))
            return nullptr;
        const int m = ov_ext::parse_enum(mode, "mode", kModes);
        if (m < 0)
            return nullptr;
        core_t* c = gen_create(max_out, limit, gain, m);
        if (!c)
            return ov_ext::create_failed("gen_create");
        return c;
    }
};
using GenObj = ov_ext::Object<GenT>;

PyObject* Gen_run(GenObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", const_cast<char**>(kws), &count, &out))
        return nullptr;
    return ov_ext::generate<ov_cf32>(count, out, gen_max_out(self->core),
                                     [&](size_t n, ov_cf32* buf, size_t cap) {
                                         return gen_run(self->core, n, buf, cap);
                                     });
}

PyObject* Gen_check(GenObj* self, PyObject* arg) {
    const long rc = PyLong_AsLong(arg);
    if (rc == -1 && PyErr_Occurred())
        return nullptr;
    const int st = gen_check(self->core, static_cast<int>(rc));
    if (st < 0)
        return ov_ext::failed("check", st);
    Py_RETURN_NONE;
}

PyStructSequence_Field kGenStatsFields[] = {
    {"counter", "values produced so far (unsigned)"},
    {"gain", "real-part gain"},
    {"delta", "a signed figure: -counter"},
    {nullptr, nullptr},
};
ov_ext::RecordType GenStatsRecord("orvane.bindcheck.GenStats", "Generator figures.",
                                  kGenStatsFields);

PyObject* Gen_stats(GenObj* self, PyObject*) {
    return GenStatsRecord.make(gen_counter(self->core), gen_gain(self->core),
                               -static_cast<int64_t>(gen_counter(self->core)));
}

PyObject* Gen_capsule(GenObj* self) {
    return ov_ext::make_capsule(self->core, "orvane.bindcheck.gen");
}

PyMethodDef GenObj_methods[] = {
    ov_ext::kwargs<GenT, Gen_run>("run", "run($self, /, count=1, out=None)\n--\n\nRamp values."),
    ov_ext::onearg<GenT, Gen_check>("check", "check($self, rc, /)\n--\n\nRaise for rc < 0."),
    ov_ext::varargs<GenT, Gen_stats>("stats", "stats($self, /, *args)\n--\n\nA GenStats record."),
    ov_ext::max_out_method<GenT, &gen_max_out>("run"),
    ov_ext::set_telemetry_method<GenT, &gen_set_telemetry>(),
    ov_ext::destroy_method<GenT>(),
    ov_ext::enter_method<GenT>(),
    ov_ext::exit_method<GenT>(),
    ov_ext::reset_method<GenT>(),
    ov_ext::state_bytes_method<GenT>(),
    ov_ext::get_state_method<GenT>(),
    ov_ext::set_state_method<GenT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Gen_getset[] = {
    ov_ext::property<GenT, &gen_gain, 'd', &gen_set_gain>("gain", "Real-part gain."),
    ov_ext::property<GenT, &gen_limit, 'K', &gen_set_limit>("limit", "Most values per call."),
    ov_ext::getter<GenT, &gen_counter>("counter", "Values produced so far."),
    ov_ext::getter<GenT, &gen_last_cap>("last_cap", "Capacity given to the last run."),
    ov_ext::getter_obj<GenT, Gen_capsule>("_capsule", "Borrowed-pointer capsule."),
    ov_ext::end_getset(),
};

PyTypeObject GenObjType = ov_ext::type_object<GenT>(
    GenObj_methods, Gen_getset,
    "Gen(max_out=0, limit=1048576, gain=1.0, mode=\"up\")\n--\n\nA ramp generator.");

// ---- Dsp ------------------------------------------------------------------------------------

struct DspT {
    using core_t = dsp_t;
    static constexpr const char* name = "bindcheck.Dsp";
    static void destroy(core_t* c) { delete c; }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"factor", "max_out", nullptr};
        float factor = 1.0f;
        unsigned long long max_out = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|fK", const_cast<char**>(kws), &factor,
                                         &max_out))
            return nullptr;
        core_t* c = new (std::nothrow) dsp_t{factor, max_out};
        if (!c)
            return ov_ext::create_failed("dsp_create");
        return c;
    }
};
using DspObj = ov_ext::Object<DspT>;

PyObject* Dsp_decimate(DspObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject* x;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::bounded<ov_cf32, ov_cf32>(
        x, out, self->core->max_out,
        [&](const ov_cf32* in, size_t len, ov_cf32* buf, size_t cap) {
            return dsp_decimate(self->core, in, len, buf, cap);
        });
}

PyObject* Dsp_scale(DspObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject* x;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    // Releases the interpreter lock around the core call.
    return ov_ext::same_length<ov_cf32, ov_cf32, ov_ext::Gil::release>(
        x, out, [&](const ov_cf32* in, ov_cf32* buf, size_t len) {
            dsp_scale(self->core, in, buf, len);
        });
}

PyObject* Dsp_magsq(DspObj*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject* x;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::same_length<ov_cf32, float>(x, out, dsp_magsq);
}

// Two outputs: the decimated block (form b) and the squared magnitudes of the input (form c).
PyObject* Dsp_both(DspObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", nullptr};
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &x))
        return nullptr;
    ov_ext::Input<ov_cf32> in;
    if (!in.open(x))
        return nullptr;
    ov_ext::SizedOut<ov_cf32> dec;
    ov_ext::SameOut<float> mag;
    if (!dec.open(nullptr, static_cast<Py_ssize_t>(in.size()), self->core->max_out) ||
        !mag.open(nullptr, in.size()))
        return nullptr;
    const size_t n = dsp_decimate(self->core, in.data(), in.size(), dec.data(), dec.capacity());
    dsp_magsq(in.data(), mag.data(), in.size());
    PyObject* a = dec.finish(n);
    if (!a)
        return nullptr;
    PyObject* b = mag.finish();
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    PyObject* t = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return t;
}

PyMethodDef DspObj_methods[] = {
    ov_ext::kwargs<DspT, Dsp_decimate>("decimate", "decimate($self, /, x, out=None)\n--\n\n"),
    ov_ext::kwargs<DspT, Dsp_scale>("scale", "scale($self, /, x, out=None)\n--\n\n"),
    ov_ext::kwargs<DspT, Dsp_magsq>("magsq", "magsq($self, /, x, out=None)\n--\n\n"),
    ov_ext::kwargs<DspT, Dsp_both>("both", "both($self, /, x)\n--\n\n"),
    ov_ext::destroy_method<DspT>(),
    ov_ext::enter_method<DspT>(),
    ov_ext::exit_method<DspT>(),
    ov_ext::end_methods(),
};

PyGetSetDef Dsp_getset[] = {ov_ext::end_getset()};

PyTypeObject DspObjType = ov_ext::type_object<DspT>(DspObj_methods, Dsp_getset);

// ---- module functions -----------------------------------------------------------------------

// Reads the counter through a capsule (or an object exposing one), None allowed.
PyObject* _bind_peek(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"src", nullptr};
    PyObject* src;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &src))
        return nullptr;
    gen_t* g = nullptr;
    if (ov_ext::take_capsule(src, "orvane.bindcheck.gen", &g, true) < 0)
        return nullptr;
    if (!g)
        return PyLong_FromLong(-1);
    return PyLong_FromUnsignedLongLong(g->counter);
}

PyMethodDef bindcheck_module_methods[] = {
    ov_ext::function<_bind_peek>("peek", "peek(src)\n--\n\nCounter of the generator behind src."),
    ov_ext::end_methods(),
};

PyModuleDef bindcheck_moduledef =
    ov_ext::module_def("bindcheck", "Binding-pattern test module.", bindcheck_module_methods);

}  // namespace

PyMODINIT_FUNC PyInit_bindcheck(void) {
    return ov_ext::init_module(&bindcheck_moduledef, {&GenObjType, &DspObjType});
}
