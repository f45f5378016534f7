// Test-only extension module (never installed): small toy cores bound through ov_ext.h so the
// tests can drive every path of the binding pattern that no shipped module reaches on its own:
// the three array forms, the state triple, enumerations, writable properties, records, capsules
// and a method that releases the interpreter lock.
#include "ov_ext.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "ov/ov_refuse.h"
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

// A zero limit returns a bare nullptr before any other check, while a max_out above 1ull << 40
// (1099511627776) goes through ov::refuse; a max_out exactly equal to that bound is accepted.
gen_t* gen_create(uint64_t max_out, uint64_t limit, double gain, int mode) {
    if (limit == 0)
        return nullptr;  // says nothing: reads as memory that ran out
    if (max_out > (1ull << 40))
        return ov::refuse("max_out must be <= 2**40");
    // The ramp starts at value 0, no run has happened yet (last_cap 0), and no telemetry is
    // attached (tlm null, id -1); a failed nothrow allocation returns nullptr, which GenT::create
    // reports through create_failed.
    auto* g = new (std::nothrow) gen_t{0, max_out, limit, gain, mode, 0, nullptr, -1};
    return g;
}
void gen_destroy(gen_t* g) { delete g; }
void gen_reset(gen_t* g) { g->counter = 0; }
uint64_t gen_max_out(const gen_t* g) { return g->max_out; }
// Produces min(count, cap, limit) values, so with count 10, cap 6 and limit 4 it writes values 0
// to 3 and the next call starts at 4; cap is recorded before anything else so tests can read what
// the binding passed.
size_t gen_run(gen_t* g, size_t count, ov_cf32* out, size_t cap) {
    g->last_cap = cap;
    size_t n = count < cap ? count : cap;
    if (n > g->limit)
        n = g->limit;
    // The counter advances together with i, so it always equals the number of values produced
    // since the last reset or set_state.
    for (size_t i = 0; i < n; ++i, ++g->counter) {
        const float k = static_cast<float>(g->counter);
        // The counter is converted to float first, so the real part is k * gain and the imaginary
        // part is -k when mode is nonzero; counter 3, gain 2 and mode down give (6, -3).
        out[i] = {static_cast<float>(k * g->gain), g->mode ? -k : k};
        ov_tlm_emit(g->tlm, g->tlm_id, k);
    }
    return n;
}
// The four-byte tag written into the state header; gen_set_state rejects a blob whose header does
// not carry this tag and version 1.
constexpr char kGenTag[4] = {'G', 'E', 'N', '_'};
// The blob is the shared header plus one uint64_t, the counter.
uint64_t gen_state_bytes(const gen_t*) { return ov::kStateHeaderBytes + 8; }
void gen_get_state(const gen_t* g, void* buf) {
    ov::StateWriter w(buf, gen_state_bytes(g), kGenTag, 1);
    w.put<uint64_t>(g->counter);
}
// Only the counter is restored; gain, limit and mode keep their current values, and a header that
// fails the check returns -4 without touching the core.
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
// Takes unsigned long long to match the 'K' format of the limit property, and stores the value as
// given.
void gen_set_limit(gen_t* g, unsigned long long v) { g->limit = v; }
uint64_t gen_counter(const gen_t* g) { return g->counter; }
uint64_t gen_last_cap(const gen_t* g) { return g->last_cap; }
// -5 says why it failed; any other status says nothing.
int gen_check(const gen_t*, int rc) { return rc == -5 ? ov::refuse_status(rc, "rc %d asks for a reason", rc) : rc; }
// A null context detaches telemetry but leaves tlm_id as it was; when probe registration fails,
// its negative status is returned and the previous attachment is left as it was.
int gen_set_telemetry(gen_t* g, ov_tlm* ctx, const char* prefix, uint32_t decim) {
    if (!ctx) {
        g->tlm = nullptr;
        return 0;
    }
    char name[OV_TLM_NAME_MAX];
    // The probe name is built from the caller's prefix and "count" into a buffer of
    // OV_TLM_NAME_MAX bytes.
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
    // Used only by dsp_scale.
    float factor;
    // Bounds the decimate output; it is passed both to ov_ext::bounded in Dsp_decimate and to
    // SizedOut::open in Dsp_both.
    uint64_t max_out;
};
// Copies inputs 0, 2, 4 and so on until either the input or the capacity runs out: len 5 with cap
// 10 gives 3 values (in[0], in[2], in[4]), and with cap 2 it gives 2.
size_t dsp_decimate(dsp_t*, const ov_cf32* in, size_t len, ov_cf32* out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; i < len && n < cap; i += 2)
        out[n++] = in[i];
    return n;
}
void dsp_scale(const dsp_t* d, const ov_cf32* in, ov_cf32* out, size_t len) {
    // Reads the sample ahead before writing, so a shared input/output buffer would show.
    for (size_t i = 0; i < len; ++i) {
        // The input sample is copied before out[i] is written, so a buffer shared between input
        // and output only affects what is read ahead.
        ov_cf32 v = in[i];
        if (i + 1 < len)
            v.re += 0.0f * in[i + 1].re;
        out[i] = {v.re * d->factor, v.im * d->factor};
    }
}
// Takes no core argument, so Dsp_magsq passes it straight to same_length as a plain function.
void dsp_magsq(const ov_cf32* in, float* out, size_t len) {
    for (size_t i = 0; i < len; ++i)
        out[i] = in[i].re * in[i].re + in[i].im * in[i].im;
}

// ---- Gen ------------------------------------------------------------------------------------

constexpr const char* kModes[] = {"up", "down"};

// The traits type that ov_ext::Object reads: the core type, the Python type name, how to create
// and destroy a core, and the reset, state and telemetry hooks that the packaged methods below
// call.
struct GenT {
    using core_t = gen_t;
    static constexpr const char* name = "bindcheck.Gen";
    static constexpr auto set_telemetry = &gen_set_telemetry;
    static void destroy(core_t* c) { gen_destroy(c); }
    static constexpr auto reset = &gen_reset;
    static constexpr auto state_bytes = &gen_state_bytes;
    static constexpr auto get_state = &gen_get_state;
    static constexpr auto set_state = &gen_set_state;

    // Every argument is optional; max_out and limit go through ov_ext::to_count into UnsignedArg,
    // and the limit default 1u << 20 is the 1048576 shown in the type docstring.
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"max_out", "limit", "gain", "mode", nullptr};
        ov_ext::UnsignedArg max_out{"max_out", 0}, limit{"limit", 1u << 20};
        double gain = 1.0;
        const char* mode = "up";
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&ds", const_cast<char**>(kws), ov_ext::to_count,
                                         &max_out, ov_ext::to_count, &limit, &gain, &mode))
            return nullptr;
        // A negative index from parse_enum makes create return nullptr before any core exists.
        const int m = ov_ext::parse_enum(mode, "mode", kModes);
        if (m < 0)
            return nullptr;
        ov::clear_refusal();  // the conversions above may have run Python code
        core_t* c = gen_create(max_out.value, limit.value, gain, m);
        // Covers both failures of gen_create, the silent zero limit and the refused max_out.
        if (!c)
            return ov_ext::create_failed("gen_create");
        return c;
    }
};
using GenObj = ov_ext::Object<GenT>;

// count defaults to 1 and out to None; generate is bounded by the core's max_out, and gen_run may
// return fewer values than asked when limit or the capacity is smaller.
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
    // PyLong_AsLong returns -1 both for a real -1 and on error, so PyErr_Occurred separates the
    // two.
    const long rc = PyLong_AsLong(arg);
    if (rc == -1 && PyErr_Occurred())
        return nullptr;
    ov::clear_refusal();  // a reason recorded from here on is this call's
    const int st = gen_check(self->core, static_cast<int>(rc));
    // Any negative status, with or without a recorded reason, goes to ov_ext::failed; zero or a
    // positive status returns None.
    if (st < 0)
        return ov_ext::failed("check", st);
    Py_RETURN_NONE;
}

// Three fields plus the null terminator; their order is the order of the values passed to
// GenStatsRecord.make in Gen_stats.
PyStructSequence_Field kGenStatsFields[] = {
    {"counter", "values produced so far (unsigned)"},
    {"gain", "real-part gain"},
    {"delta", "a signed figure: -counter"},
    {nullptr, nullptr},
};
ov_ext::RecordType GenStatsRecord("orvane.bindcheck.GenStats", "Generator figures.",
                                  kGenStatsFields);

// delta is the counter negated as a signed 64-bit value, so the record holds an unsigned, a
// floating-point and a negative figure.
PyObject* Gen_stats(GenObj* self, PyObject*) {
    return GenStatsRecord.make(gen_counter(self->core), gen_gain(self->core),
                               -static_cast<int64_t>(gen_counter(self->core)));
}

// The capsule holds the core pointer itself, not a copy, under the name "orvane.bindcheck.gen",
// which is the name _bind_peek asks take_capsule for.
PyObject* Gen_capsule(GenObj* self) {
    return ov_ext::make_capsule(self->core, "orvane.bindcheck.gen");
}

// max_out_method is tied to the name "run", the generator method whose output it bounds; the
// remaining rows are the lifecycle and state methods generated from GenT.
PyMethodDef GenObj_methods[] = {
    ov_ext::kwargs<GenT, Gen_run>("run", "run($self, /, count=1, out=None)\n--\n\nRamp values."),
    ov_ext::onearg<GenT, Gen_check>("check", "check($self, rc, /)\n--\n\nRaise for rc < 0."),
    ov_ext::varargs<GenT, Gen_stats>("stats", "stats($self, /, *args)\n--\n\nA GenStats record."),
    ov_ext::max_out_method<GenT, &gen_max_out>("run"),
    ov_ext::set_telemetry_method<GenT>(),
    ov_ext::destroy_method<GenT>(),
    ov_ext::enter_method<GenT>(),
    ov_ext::exit_method<GenT>(),
    ov_ext::reset_method<GenT>(),
    ov_ext::state_bytes_method<GenT>(),
    ov_ext::get_state_method<GenT>(),
    ov_ext::set_state_method<GenT>(),
    ov_ext::end_methods(),
};

// The format letters match the setter parameter types: 'd' for the double gain and 'K' for the
// unsigned long long limit; counter and last_cap have getters only.
PyGetSetDef Gen_getset[] = {
    ov_ext::property<GenT, &gen_gain, 'd', &gen_set_gain>("gain", "Real-part gain."),
    ov_ext::property<GenT, &gen_limit, 'K', &gen_set_limit>("limit", "Most values per call."),
    ov_ext::getter<GenT, &gen_counter>("counter", "Values produced so far."),
    ov_ext::getter<GenT, &gen_last_cap>("last_cap", "Capacity given to the last run."),
    ov_ext::getter_obj<GenT, Gen_capsule>("_capsule", "Borrowed-pointer capsule."),
    ov_ext::end_getset(),
};

// The docstring's defaults repeat those in GenT::create, so the two must be changed together.
PyTypeObject GenObjType = ov_ext::type_object<GenT>(
    GenObj_methods, Gen_getset,
    "Gen(max_out=0, limit=1048576, gain=1.0, mode=\"up\")\n--\n\nA ramp generator.");

// ---- Dsp ------------------------------------------------------------------------------------

struct DspT {
    using core_t = dsp_t;
    static constexpr const char* name = "bindcheck.Dsp";
    static void destroy(core_t* c) { delete c; }
    // 'f' parses factor as a float and 'K' parses max_out as an unsigned long long; with no
    // arguments the factor is 1 and max_out is 0.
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

// x is required and out is optional; the bounded form gets its output limit from the core's
// max_out.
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

// Same-length form: the output has as many samples as x.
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

// Uses no core state, so the self argument is unnamed.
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
    // Input::open fails for an x that cannot be read as complex samples, and the call returns
    // nullptr.
    ov_ext::Input<ov_cf32> in;
    if (!in.open(x))
        return nullptr;
    ov_ext::SizedOut<ov_cf32> dec;
    ov_ext::SameOut<float> mag;
    // Both outputs are allocated by the binding (null out): the decimated one sized from the input
    // length and the core's max_out, the magnitude one with exactly in.size() floats.
    if (!dec.open(nullptr, static_cast<Py_ssize_t>(in.size()), self->core->max_out) ||
        !mag.open(nullptr, in.size()))
        return nullptr;
    // Both core calls read the same input, and the squared magnitudes cover the whole input, not
    // the decimated part.
    const size_t n = dsp_decimate(self->core, in.data(), in.size(), dec.data(), dec.capacity());
    dsp_magsq(in.data(), mag.data(), in.size());
    // finish(n) trims the decimated array to the n values actually written.
    PyObject* a = dec.finish(n);
    if (!a)
        return nullptr;
    PyObject* b = mag.finish();
    // If the second output cannot be finished, the first is released so the call leaks nothing.
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    // PyTuple_Pack takes its own references, so the local ones are dropped either way, including
    // when packing fails and t is null.
    PyObject* t = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return t;
}

// scale and magsq are the rows marked Access::read; decimate and both use the default.
PyMethodDef DspObj_methods[] = {
    ov_ext::kwargs<DspT, Dsp_decimate>("decimate", "decimate($self, /, x, out=None)\n--\n\n"),
    ov_ext::kwargs<DspT, Dsp_scale, ov_ext::Access::read>("scale", "scale($self, /, x, out=None)\n--\n\n"),
    ov_ext::kwargs<DspT, Dsp_magsq, ov_ext::Access::read>("magsq", "magsq($self, /, x, out=None)\n--\n\n"),
    ov_ext::kwargs<DspT, Dsp_both>("both", "both($self, /, x)\n--\n\n"),
    ov_ext::destroy_method<DspT>(),
    ov_ext::enter_method<DspT>(),
    ov_ext::exit_method<DspT>(),
    ov_ext::end_methods(),
};

// Dsp exposes no properties; the table holds only its terminator.
PyGetSetDef Dsp_getset[] = {ov_ext::end_getset()};

PyTypeObject DspObjType = ov_ext::type_object<DspT>(DspObj_methods, Dsp_getset);

// ---- Acc: the guide's complete small type, bound with rows and packs only ----------------------

// A leaky accumulator: y = decay * y + gain * x. Its mode word picks the sign of the input.
struct acc_t {
    // Multiplies each input before accumulation; changed by configure and by the gain property.
    double gain;
    // Weight of the previous output in each new one.
    double decay;
    // Decimation period; acc_create refuses 0 and acc_configure turns 0 into 1.
    uint32_t window;
    int mode;  // 0 "add", 1 "sub"
    // Last output; 0 after create or reset.
    double y;
    // Inputs stepped since create or reset, counted across calls; decimate and set_mode both
    // depend on it.
    uint64_t n;
};
// A zero window returns a bare nullptr with no reason recorded.
acc_t* acc_create(double gain, double decay, uint32_t window, int mode) {
    if (window == 0)
        return nullptr;
    return new (std::nothrow) acc_t{gain, decay, window, mode, 0.0, 0};
}
void acc_destroy(acc_t* a) { delete a; }
void acc_reset(acc_t* a) {
    a->y = 0.0;
    a->n = 0;
}
// With decay 0.5, gain 1 and mode add, inputs 2 then 0 give outputs 2 and then 1.
double acc_step(acc_t* a, double x) {
    a->y = a->decay * a->y + a->gain * (a->mode ? -x : x);
    ++a->n;
    return a->y;
}
// Steps every input in order, so outputs depend on the state left by earlier calls.
void acc_steps(acc_t* a, const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i)
        y[i] = acc_step(a, x[i]);
}
// Every window-th output of the block (bounded form; at most n / window + 1 values).
size_t acc_decimate(acc_t* a, const double* x, size_t n, double* out, size_t cap) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const double y = acc_step(a, x[i]);
        // n counts steps across calls, so the kept positions continue from earlier blocks: window
        // 4, 3 earlier steps and 10 new inputs keep steps 4, 8 and 12, three values, which is 10 /
        // 4 + 1.
        if (a->n % a->window == 0 && k < cap)
            out[k++] = y;
    }
    return k;
}
// The + 1 covers a block that begins just before a multiple of the window, as in the 3-of-10
// example above.
uint64_t acc_decimate_max_out(const acc_t* a, size_t n) { return n / a->window + 1; }
// The impulse response, `count` values (generator form).
size_t acc_impulse(acc_t* a, size_t count, double* out, size_t cap) {
    // The impulse is the first input of this call, not of the stream, so any earlier output still
    // decays into it; from a fresh state with gain 1 and decay 0.5, count 3 gives 1, 0.5 and 0.25.
    size_t k = 0;
    for (; k < count && k < cap; ++k)
        out[k] = acc_step(a, k == 0 ? 1.0 : 0.0);
    return k;
}
// Replaces the coefficients without touching y or n; a zero window becomes 1 here, whereas
// acc_create refuses it.
void acc_configure(acc_t* a, double gain, double decay, uint32_t window) {
    a->gain = gain;
    a->decay = decay;
    a->window = window ? window : 1;
}
// Returns -5 once any input has been stepped; reset, or a set_state that restores n as 0, makes
// the mode changeable again.
int acc_set_mode(acc_t* a, int mode) {
    if (a->n != 0)
        return -5;  // only before the first step
    a->mode = mode;
    return 0;
}
// Sleeps without the interpreter lock, so tests can hold a call open while another thread works.
double acc_hold(acc_t* a, double ms) {
    // The whole wait is placed in the nanosecond field, with ms scaled by 1e6.
    struct timespec ts = {0, static_cast<long>(ms * 1e6)};
    nanosleep(&ts, nullptr);
    return a->y;
}
constexpr char kAccTag[4] = {'A', 'C', 'C', '_'};
// Header plus a double (y) and a uint64_t (n), 16 bytes of payload.
uint64_t acc_state_bytes(const acc_t*) { return ov::kStateHeaderBytes + 16; }
// y is written before n, and acc_set_state reads them back in that order.
void acc_get_state(const acc_t* a, void* buf) {
    ov::StateWriter w(buf, acc_state_bytes(a), kAccTag, 1);
    w.put<double>(a->y);
    w.put<uint64_t>(a->n);
}
// A header with the wrong tag, version or size returns -4; otherwise y and n are replaced, and
// gain, decay, window and mode are kept.
int acc_set_state(acc_t* a, const void* blob) {
    const uint64_t s = acc_state_bytes(a);
    if (!ov::state_header_ok(blob, s, kAccTag, 1))
        return -4;
    ov::StateReader r(blob, s);
    a->y = r.get<double>();
    a->n = r.get<uint64_t>();
    return 0;
}
double acc_y(const acc_t* a) { return a->y; }
uint64_t acc_n(const acc_t* a) { return a->n; }
double acc_gain(const acc_t* a) { return a->gain; }
void acc_set_gain(acc_t* a, double g) { a->gain = g; }
// With x 1, k 2, i 3, u 4, l 0 and q 16, s is 2 + 3 + 4 + 0 + 16 = 25, and neg gives -25.
double acc_scale(double x, float k, int32_t i, uint32_t u, int64_t l, uint64_t q, bool neg) {
    const double s = x * k + i + u + static_cast<double>(l) + static_cast<double>(q);
    return neg ? -s : s;
}

// Each word's index is the mode value stored in acc_t, so "add" is 0 and "sub" is 1.
constexpr const char* kAccModeWords[] = {"add", "sub"};
constexpr ov_ext::Enum kAccMode = ov_ext::enum_of(kAccModeWords);

// Unlike GenT, every hook here, create included, is given as a constant or a function pointer
// rather than written out by hand.
struct AccT {
    using core_t = acc_t;
    static constexpr const char* name = "bindcheck.Acc";
    static constexpr const char* doc =
        "Acc(gain=1.0, decay=0.5, window=4, mode=\"add\")\n--\n\nA leaky accumulator.";
    static constexpr auto destroy = &acc_destroy;
    static constexpr ov_ext::Create<&acc_create, 0, 0, 0, &kAccMode> create{"acc_create", doc};
    static constexpr auto reset = &acc_reset;
    static constexpr auto state_bytes = &acc_state_bytes;
    static constexpr auto get_state = &acc_get_state;
    static constexpr auto set_state = &acc_set_state;
};

// Hand-written, through the older pieces: the busy mark covers them too.
PyObject* Acc_hold(ov_ext::Object<AccT>* self, PyObject* arg) {
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on error, so PyErr_Occurred separates
    // the two.
    const double ms = PyFloat_AsDouble(arg);
    if (ms == -1.0 && PyErr_Occurred())
        return nullptr;
    // The core pointer is taken while the interpreter lock is still held, so the lambda that runs
    // without it reads only C values.
    acc_t* a = self->core;
    return ov_ext::to_py(ov_ext::call_core<ov_ext::Gil::release>([&] { return acc_hold(a, ms); }));
}

// Both hold and hold_row sleep through acc_hold without the interpreter lock, one written by hand
// and one bound as a row; state and lifecycle add the rows generated from AccT.
PyMethodDef* AccObj_methods = ov_ext::methods(
    ov_ext::method_of<AccT, &acc_step>("step", "step($self, x, /)\n--\n\nOne input; the output."),
    ov_ext::same_length_method<AccT, double, double, &acc_steps>(
        "steps", "steps($self, /, x, out=None)\n--\n\nOne output per input."),
    ov_ext::bounded_method<AccT, double, double, &acc_decimate, &acc_decimate_max_out>(
        "decimate", "decimate($self, /, x, out=None)\n--\n\nEvery window-th output."),
    ov_ext::generate_method<AccT, double, &acc_impulse>(
        "impulse", "impulse($self, /, count=1, out=None)\n--\n\nThe impulse response."),
    ov_ext::method_of<AccT, &acc_configure>(
        "configure", "configure($self, /, gain, decay=0.5, window=4)\n--\n\nNew coefficients."),
    ov_ext::status_method_of<AccT, &acc_set_mode, &kAccMode>(
        "set_mode", "set_mode($self, /, mode)\n--\n\nNew mode word, before the first step."),
    ov_ext::onearg<AccT, Acc_hold>(
        "hold", "hold($self, ms, /)\n--\n\nSleep ms milliseconds without the interpreter lock."),
    ov_ext::method_of_unlocked<AccT, &acc_hold>(
        "hold_row", "hold_row($self, /, ms)\n--\n\nAs hold, bound as a row."),
    ov_ext::state<AccT>(),
    ov_ext::lifecycle<AccT>());

// Only gain is writable; y and n are read-only views of the accumulator state.
PyGetSetDef* Acc_getset = ov_ext::getset(
    ov_ext::property<AccT, &acc_gain, 'd', &acc_set_gain>("gain", "Input gain."),
    ov_ext::getter<AccT, &acc_y>("y", "Last output."),
    ov_ext::getter<AccT, &acc_n>("n", "Inputs so far."));

PyTypeObject AccObjType = ov_ext::type_object<AccT>(AccObj_methods, Acc_getset);

// ---- module functions -----------------------------------------------------------------------

// Reads the counter through a capsule (or an object exposing one), None allowed.
PyObject* _bind_peek(PyObject*, PyObject* args, PyObject* kw) {
    // src is any object; take_capsule is given true as its last argument, and a null core pointer
    // on success is reported as -1.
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

// Input arrays in a signature: (const E*, count) pairs are one argument each.
double weighted(const double* x, size_t n, double scale, const int32_t* w, uint64_t nw) {
    // Weights past nw count as 1, and the 0.5 is added only when w is null: x = [1, 2, 3] with w =
    // [2] gives 2 + 2 + 3 = 7, and without w gives 6 + 0.5.
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += x[i] * (i < nw ? w[i] : 1);
    return s * scale + (w ? 0.0 : 0.5);
}

// Records a refusal that no one reports (a core function whose invalid result is a value).
int refuse_quietly(int rc) { return ov::refuse_status(rc, "an old refusal nobody reported"); }

// Same-length form: one output per input.
void negate_all(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i)
        y[i] = -x[i];
}

// scale_named uses Named::yes with the positional-only and keyword-only markers of its docstring;
// in scale_bits the 'B' letters fall at the positions of u and q.
PyMethodDef bindcheck_module_methods[] = {
    ov_ext::function<_bind_peek>("peek", "peek(src)\n--\n\nCounter of the generator behind src."),
    ov_ext::function_of<&acc_scale>(
        "scale", "scale(x, k, i, u, l=0, q=0x10, neg=False)\n--\n\nx*k + i + u + l + q, negated when neg."),
    ov_ext::function_of<&acc_scale, 0, 0, 0, 0, 0, 0, 0>(
        "scale_named", "scale_named(x, k, /, i, u, *, l=-3, q=0, neg=True)\n--\n\nAs scale.",
        ov_ext::Named::yes),
    ov_ext::function_of<&acc_scale, 0, 0, 0, 'B', 0, 'B'>(
        "scale_bits", "scale_bits(x, k, i, u, l=0, q=0, neg=False)\n--\n\nAs scale, u and q bit patterns."),
    ov_ext::function_of<&refuse_quietly>("refuse_quietly", "refuse_quietly(rc)\n--\n\nrc, its reason unreported."),
    ov_ext::same_length_function<double, double, &negate_all>("negate", "negate(x)\n--\n\n-x."),
    ov_ext::function_of<&weighted>(
        "weighted", "weighted(x, scale=1.0, w=None)\n--\n\nsum(x * w) * scale (+0.5 without w)."),
    ov_ext::end_methods(),
};

PyModuleDef bindcheck_moduledef =
    ov_ext::module_def("bindcheck", "Binding-pattern test module.", bindcheck_module_methods);

}  // namespace

// The three types are registered together with the module's functions.
PyMODINIT_FUNC PyInit_bindcheck(void) {
    return ov_ext::init_module(&bindcheck_moduledef, {&GenObjType, &DspObjType, &AccObjType});
}
