// orvane.impairment: the Doppler channel (DopplerChannel).
#include "ov_ext.h"

#include <cstdio>

#include "doppler/doppler_channel.h"
#include "ov/ov_status.h"

namespace {

// Traits that ov_ext::Object reads to build the DopplerChannel type. core_t is the channel handle
// the object owns. Each static member hands a core entry point (create, destroy, reset, and the
// size, read and write of the saved state) to the generic wrapper.
struct DopplerT {
    using core_t = doppler_channel_t;
    static constexpr const char* name = "impairment.DopplerChannel";
    // The signature line followed by "--" and a blank line is CPython's text-signature form, so
    // inspect.signature can read the constructor's keywords from this text.
    static constexpr const char* doc =
        "DopplerChannel(fs=1e6, carrier_hz=0.0, doppler_ppm=0.0, doppler_rate_ppm_s=0.0)\n--\n\n"
        "Doppler channel: dilates the stream's time axis by 1 + d(t), d(t) = (doppler_ppm +\n"
        "doppler_rate_ppm_s * t) * 1e-6, and rotates it by the carrier phase that Doppler\n"
        "accumulates. Every parameter must be finite, fs > 0 and 1 + d(0) > 0.";
    static constexpr auto destroy = &doppler_channel_destroy;
    static constexpr ov_ext::Create<&doppler_channel_create> create{"doppler_channel_create", doc};
    static constexpr auto reset = &doppler_channel_reset;
    static constexpr auto state_bytes = &doppler_channel_state_bytes;
    static constexpr auto get_state = &doppler_channel_get_state;
    static constexpr auto set_state = &doppler_channel_set_state;
};
using DopplerObj = ov_ext::Object<DopplerT>;

// Bounded form whose room covers every 65536-input chunk of the call, so a
// long block at a rate above 1 loses no input; a room beyond what memory can
// hold is a MemoryError. The object is busy during the unlocked core call, so
// another thread's destroy() is refused rather than freeing the channel.
PyObject* doppler_execute_py(DopplerObj* self, PyObject* args, PyObject* kw) {
    // x is required and out is optional. When out is not passed it stays nullptr and goes to
    // res.open that way.
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    ov_ext::Input<ov_cf32> in;
    if (!in.open(x))
        return nullptr;
    // The room depends on the channel's present position as well as the input length, because 1 +
    // d(t) changes as the ramp advances. The test below divides the size limit by the element size
    // instead of multiplying room by it, so the check itself cannot overflow.
    const uint64_t room = doppler_channel_execute_room(self->core, in.size());
    if (room > static_cast<uint64_t>(PY_SSIZE_T_MAX) / sizeof(ov_cf32))
        return PyErr_NoMemory();
    ov_ext::SizedOut<ov_cf32> res;
    // Both the input length and the room go to res, so a caller's out is measured against them
    // here. On refusal an exception is already set.
    if (!res.open(out, static_cast<Py_ssize_t>(in.size()), static_cast<size_t>(room)))
        return nullptr;
    // The byte span handed over is the full capacity, not the input length, because the core may
    // write up to cap outputs into buf.
    if (!in.detach_from(res.data(), res.capacity() * sizeof(ov_cf32)))
        return nullptr;
    // The handle, pointers and sizes are copied into locals before the lock is released, so the
    // lambda reads no Python object while other threads run.
    doppler_channel_t* ch = self->core;
    const ov_cf32* src = in.data();
    const size_t len = in.size();
    ov_cf32* buf = res.data();
    const size_t cap = res.capacity();
    uint64_t n = 0;
    // rc tells whether the core stopped. n counts the outputs written in either case, and finish
    // keeps only those n.
    const int rc = ov_ext::call_core<ov_ext::Gil::release>(
        [&] { return doppler_channel_execute_ex(ch, src, len, buf, cap, &n); });
    PyObject* r = res.finish(static_cast<size_t>(n)); // a caller's `out` keeps what came before a stop
    // A null r from finish carries its own exception, so it is returned before the stop message
    // could replace it.
    if (rc == OV_OK || !r)
        return r;
    // On a stop the partial array is released and a ValueError is raised instead. A
    // caller-supplied out still holds the n outputs.
    Py_DECREF(r);
    // Read after the call so the message reports where the channel stopped. For example, 250000
    // inputs taken at fs 1e6 give t = 0.25 s.
    const double fs = doppler_channel_get_fs(ch);
    const uint64_t at = doppler_channel_get_n_in(ch);
    // snprintf never writes past these 320 bytes and always ends the text with a null, cutting a
    // longer message short.
    char text[320];
    std::snprintf(text, sizeof text,
                  "1 + d(t) = %.9g at t = %.9g s (input %llu) is below %g: the Doppler ramp has stopped the "
                  "channel's time axis; %llu outputs came before it and nothing after it was taken",
                  doppler_channel_get_dilation(ch), static_cast<double>(at) / fs, static_cast<unsigned long long>(at),
                  DOPPLER_CHANNEL_MIN_DILATION, static_cast<unsigned long long>(n));
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
}

PyMethodDef* DopplerObj_methods = ov_ext::methods(
    ov_ext::kwargs<DopplerT, doppler_execute_py>(
        "execute", "execute($self, /, x, out=None)\n--\n\nRun a block of complex64 samples through the channel "
                   "and return the outputs\n(about len(x)/(1 + d) of them). `out`, if given, must hold the room "
                   "every 65536-sample\nchunk of x can need (execute_max_out() for a block of at most 65536); the "
                   "result\nis then a view of it. Releases the interpreter lock.\n\n"
                   "Where the ramp takes 1 + d(t) below 1e-6 (to 0 and beyond, where time would stand\n"
                   "still and run backwards), the channel stops at that input: ValueError names the time\n"
                   "and 1 + d(t) there, the outputs before it stay counted in elapsed_s (and in `out`,\n"
                   "when given), and that input and all later ones are left untaken, in this call and\n"
                   "every later one."),
    ov_ext::max_out_method<DopplerT, &doppler_channel_execute_max_out>(
        "execute", "Most values one execute() of at most 65536 samples can produce from the channel's\n"
                   "present position; an `out` array of the larger of this and len(x) takes such a block\n"
                   "(a longer block needs the room of each of its 65536-sample chunks; see execute)."),
    ov_ext::state<DopplerT>(),
    ov_ext::lifecycle<DopplerT>());

// Each getter is a read-only property that calls the named core accessor on the object's channel.
// elapsed_s advances with every execute.
PyGetSetDef* DopplerChannel_getset = ov_ext::getset(
    ov_ext::getter<DopplerT, &doppler_channel_get_fs>("fs", "Sample rate, Hz."),
    ov_ext::getter<DopplerT, &doppler_channel_get_carrier_hz>("carrier_hz", "Carrier frequency, Hz (0: no rotation)."),
    ov_ext::getter<DopplerT, &doppler_channel_get_doppler_ppm>("doppler_ppm", "Doppler at t = 0, ppm."),
    ov_ext::getter<DopplerT, &doppler_channel_get_doppler_rate_ppm_s>("doppler_rate_ppm_s",
                                                                       "Doppler rate, ppm per second."),
    ov_ext::getter<DopplerT, &doppler_channel_get_elapsed_s>("elapsed_s", "Output samples so far over fs, seconds."),
    ov_ext::getter<DopplerT, &doppler_channel_get_offset_hz>(
        "offset_hz", "Carrier offset carrier_hz * d(t) at the receive time elapsed_s, Hz."));

PyTypeObject DopplerChannelObjType = ov_ext::type_object<DopplerT>(DopplerObj_methods, DopplerChannel_getset);

// In the example the offset is carrier_hz times 5 ppm: 2.2e9 * 5e-6 = 11000 Hz. It stays constant
// because the rate is 0.
constexpr const char kImpairmentModuleDoc[] =
    "Channel impairments: the Doppler channel (DopplerChannel)."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import impairment\n"
    ">>> ch = impairment.DopplerChannel(fs=1e6, carrier_hz=2.2e9, doppler_ppm=5.0)\n"
    ">>> y = ch.execute(np.ones(100000, np.complex64))\n"
    ">>> len(y), round(ch.offset_hz)\n"
    "(100000, 11000)";

// nullptr: the module has no functions of its own, only the type.
PyModuleDef impairment_moduledef = ov_ext::module_def("impairment", kImpairmentModuleDoc, nullptr);

} // namespace

PyMODINIT_FUNC PyInit_impairment(void) { return ov_ext::init_module(&impairment_moduledef, {&DopplerChannelObjType}); }
