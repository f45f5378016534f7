// orvane.telemetry: the telemetry context as `Telemetry`, its captures as `MemoryCapture` and
// `Capture`, and the `TelemetryStats` record. A Telemetry hands out the capsule
// "orvane.telemetry.ov_tlm" that instrumented objects of other modules attach to.
#include "ov_ext.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "ov_tlm/ov_tlm_capture.h"
#include "ov_tlm/ov_tlm_core.h"
#include "timing/timing_core.h"

namespace {

using ov_ext::kTlmCapsule;
constexpr const char kClockCapsule[] = "orvane.wfm.ov_sample_clock";

// A ring below the page minimum is taken and raised to it: the text says so rather than refuse it.
constexpr const char kRingText[] =
    "ring_records must be a power of two (one below the page minimum, 256 records on 4 KiB pages, is "
    "raised to it); read the granted size back from Telemetry.capacity";
constexpr const char kProbeText[] =
    "probe: name is NULL or too long, decim is 0, or the table is full";
constexpr const char kOpenText[] =
    "capture could not be opened: attach every probe BEFORE opening (the ring is sized from the "
    "probe table, so no probes means no bound), pass a non-zero block_samples, use a context with "
    "no capture already open, and \xe2\x80\x94 for the file flavour \xe2\x80\x94 a writable path";
constexpr const char kHoleText[] =
    "the capture has a hole: records were dropped, which the block bound makes impossible unless "
    "a step ran longer than block_samples or no boundary was reached at all \xe2\x80\x94 see "
    "Capture.dropped";

// ---- shared pieces --------------------------------------------------------------------------

// The record dtype: n u8 @0, value f4 @8, probe u2 @12, flags u2 @14, itemsize 16. Built once.
PyArray_Descr* record_descr() {
    static PyArray_Descr* descr = nullptr;
    if (descr)
        return descr;
    PyObject* spec = Py_BuildValue("{s:[ssss],s:[ssss],s:[iiii],s:i}", "names", "n", "value",
                                   "probe", "flags", "formats", "<u8", "<f4", "<u2", "<u2",
                                   "offsets", 0, 8, 12, 14, "itemsize", 16);
    if (!spec)
        return nullptr;
    PyArray_Descr* d = nullptr;
    const int ok = PyArray_DescrConverter(spec, &d);
    Py_DECREF(spec);
    if (!ok)
        return nullptr;
    descr = d;  // kept for the life of the process
    return descr;
}

// A new 1-D record array of n records.
PyArrayObject* new_records(uint64_t n) {
    PyArray_Descr* d = record_descr();
    if (!d)
        return nullptr;
    if (n > static_cast<uint64_t>(NPY_MAX_INTP)) {
        PyErr_NoMemory();
        return nullptr;
    }
    Py_INCREF(d);  // stolen
    npy_intp dim = static_cast<npy_intp>(n);
    return reinterpret_cast<PyArrayObject*>(
        PyArray_NewFromDescr(&PyArray_Type, d, 1, &dim, nullptr, nullptr, 0, nullptr));
}

// Shrinks a record array in place to n records and returns it (the reference is passed on).
PyObject* shrink_records(PyArrayObject* arr, uint64_t n) {
    if (static_cast<uint64_t>(PyArray_SIZE(arr)) != n) {
        npy_intp dim = static_cast<npy_intp>(n);
        PyArray_Dims shape = {&dim, 1};
        PyObject* r = PyArray_Resize(arr, &shape, 0, NPY_CORDER);
        if (!r) {
            Py_DECREF(arr);
            return nullptr;
        }
        Py_DECREF(r);
    }
    return reinterpret_cast<PyObject*>(arr);
}

// A probe name as str. Names are bytes from the core; a name that is not valid UTF-8 still
// decodes (and round-trips) instead of making the whole table unreadable.
PyObject* probe_name_str(const char* name) {
    return PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)),
                                "surrogateescape");
}

// {name: float32 values} or {name: (uint64 indices, float32 values)} for every probe of `ctx` in
// id order, from `n` records. `who` prefixes the error texts.
PyObject* demux_dict(const ov_tlm* ctx, const ov_tlm_record_t* recs, uint64_t n, bool index) {
    const uint64_t count = ov_tlm_probe_count(ctx);
    std::vector<uint64_t> counts(count, 0);
    std::vector<float*> values(count, nullptr);
    std::vector<uint64_t*> indices(count, nullptr);
    if (count)
        ov_tlm_demux_counts(recs, n, counts.data(), count);

    PyObject* dict = PyDict_New();
    if (!dict)
        return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const char* name = ov_tlm_probe_name(ctx, i);
        if (!name) {
            Py_DECREF(dict);
            PyErr_Format(PyExc_RuntimeError, "read_dict: ov_tlm_probe_name returned NULL at %zu",
                         static_cast<size_t>(i));
            return nullptr;
        }
        PyObject* key = probe_name_str(name);
        if (!key) {
            Py_DECREF(dict);
            return nullptr;
        }
        const int dup = PyDict_Contains(dict, key);
        if (dup != 0) {
            if (dup > 0)
                PyErr_Format(PyExc_RuntimeError, "read_dict: two probes are both named '%s'",
                             name);
            Py_DECREF(key);
            Py_DECREF(dict);
            return nullptr;
        }
        npy_intp dim = static_cast<npy_intp>(counts[i]);
        PyObject* vals = PyArray_SimpleNew(1, &dim, NPY_FLOAT32);
        PyObject* idx = (vals && index) ? PyArray_SimpleNew(1, &dim, NPY_UINT64) : nullptr;
        PyObject* item = nullptr;
        if (vals && (!index || idx)) {
            values[i] = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(vals)));
            if (index) {
                indices[i] =
                    static_cast<uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(idx)));
                item = PyTuple_Pack(2, idx, vals);
            } else {
                item = vals;
                Py_INCREF(item);
            }
        }
        Py_XDECREF(vals);
        Py_XDECREF(idx);
        if (!item || PyDict_SetItem(dict, key, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(key);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(item);
        Py_DECREF(key);
    }
    // The arrays are referenced by the dict, so their buffers stay put while demux fills them.
    if (count)
        ov_tlm_demux(recs, n, values.data(), index ? indices.data() : nullptr, counts.data(),
                     count);
    return dict;
}

// ---- Telemetry ------------------------------------------------------------------------------

struct TelemetryT {
    using core_t = ov_tlm;
    static constexpr const char* name = "telemetry.Telemetry";
    // The object holds a hub: the objects attached to its context and the calls writing into it.
    static constexpr bool telemetry_context = true;
    static void destroy(core_t* c) {
        // An attached capture would go on using the context; leak it rather than free it under
        // the capture (destroy() refuses this case with an error; only teardown gets here).
        if (c->hook)
            return;
        ov_tlm_destroy(c);
    }
    static int init(ov_ext::Object<TelemetryT>* self, PyObject* args, PyObject* kw);
};
using TelemetryObj = ov_ext::Object<TelemetryT>;

bool capture_attached(const ov_tlm* ctx, const char* what) {
    if (!ctx->hook)
        return false;
    PyErr_Format(PyExc_RuntimeError,
                 "%s: a capture is open on this context and is its only reader; close the "
                 "capture first or read from it",
                 what);
    return true;
}

// Whether the context may end now (destroy, __exit__, a new __init__): not while another
// thread's call writes into it or runs on an object attached to it, nor while a capture is open
// on it. false with RuntimeError.
bool may_end(TelemetryObj* self, const char* what) {
    if (ov_ext::hub_busy_elsewhere(&self->hub)) {
        ov_ext::refuse_busy<TelemetryT>(what);
        return false;
    }
    return !capture_attached(self->core, what);
}

// Ends the context: every attached object is detached (it keeps working and may attach again),
// then the context is released and `fresh` (or nothing) takes its place. -1 with MemoryError,
// nothing changed, when the detach cannot be prepared.
int end_context(TelemetryObj* self, ov_tlm* fresh) {
    PyObject* kept = ov_ext::hub_detach_all(&self->hub);
    if (!kept)
        return -1;
    ov_tlm_destroy(self->core);
    self->core = fresh;
    self->hub.ctx = fresh;  // capsules of the old context are stale from here on
    Py_DECREF(kept);        // last: dropping what the objects kept may run Python code
    return 0;
}

int TelemetryT::init(TelemetryObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"ring_records", nullptr};
    ov_ext::UnsignedArg ring{"ring_records", 16384};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&", const_cast<char**>(kws), ov_ext::to_count, &ring))
        return -1;
    // The conversion may have run Python code and let another thread start a call on this
    // object: the context stays while it runs.
    if (self->core && (ov_ext::busy_refused(self, "__init__") || !may_end(self, "__init__")))
        return -1;
    ov::clear_refusal();  // the conversions above may have run Python code
    ov_tlm* fresh = ov_tlm_create(ring.value);
    if (!fresh) {
        ov_ext::refused_create(kRingText, PyExc_ValueError);
        return -1;
    }
    if (!self->core) {
        self->hub.magic = ov_ext::kTlmHubMagic;
        self->hub.owner = reinterpret_cast<PyObject*>(self);
        self->core = fresh;
        self->hub.ctx = fresh;
        return 0;
    }
    if (end_context(self, fresh) < 0) {
        ov_tlm_destroy(fresh);
        return -1;
    }
    return 0;
}

PyObject* Telemetry_destroy(TelemetryObj* self) {
    if (self->core) {
        if (ov_ext::busy_refused(self, "destroy") || !may_end(self, "destroy") ||
            end_context(self, nullptr) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* Telemetry_exit(TelemetryObj* self, PyObject*) {
    if (self->core) {
        if (ov_ext::busy_refused(self, "__exit__") || !may_end(self, "__exit__") ||
            end_context(self, nullptr) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* Telemetry_read(TelemetryObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"n", nullptr};
    ov_ext::UnsignedArg n_arg{"n", 0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&", const_cast<char**>(kws), ov_ext::to_count, &n_arg))
        return nullptr;
    const unsigned long long n = n_arg.value;
    if (capture_attached(self->core, "read"))
        return nullptr;
    const uint64_t avail = ov_tlm_avail(self->core);
    PyArrayObject* arr = new_records(avail);
    if (!arr)
        return nullptr;
    const uint64_t got = ov_tlm_read(
        self->core, n, static_cast<ov_tlm_record_t*>(PyArray_DATA(arr)), avail);
    return shrink_records(arr, got);
}

PyObject* Telemetry_read_dict(TelemetryObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"n", "index", nullptr};
    ov_ext::UnsignedArg n_arg{"n", 0};
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&p", const_cast<char**>(kws), ov_ext::to_count, &n_arg, &index))
        return nullptr;
    const unsigned long long n = n_arg.value;
    if (capture_attached(self->core, "read_dict"))
        return nullptr;
    const uint64_t avail = ov_tlm_avail(self->core);
    ov_tlm_record_t* tmp = nullptr;
    if (avail) {
        tmp = static_cast<ov_tlm_record_t*>(std::malloc(avail * sizeof(ov_tlm_record_t)));
        if (!tmp)
            return PyErr_NoMemory();
    }
    const uint64_t got = tmp ? ov_tlm_read(self->core, n, tmp, avail) : 0;
    PyObject* d = demux_dict(self->core, tmp, got, index != 0);
    std::free(tmp);
    return d;
}

PyObject* Telemetry_probe(TelemetryObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"name", "decim", nullptr};
    const char* name;
    ov_ext::UnsignedArg decim{"decim", 1, UINT32_MAX};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s|O&", const_cast<char**>(kws), &name, ov_ext::to_count, &decim))
        return nullptr;
    ov::clear_refusal();
    const int id = ov_tlm_probe(self->core, name, static_cast<uint32_t>(decim.value));
    if (id < 0)
        return ov_ext::status_error(kProbeText, id);
    return PyLong_FromLong(id);
}

PyObject* Telemetry_probe_id(TelemetryObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"name", nullptr};
    const char* name;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char**>(kws), &name))
        return nullptr;
    ov::clear_refusal();
    const int id = ov_tlm_probe_id(self->core, name);
    if (id < 0)
        return ov_ext::status_error("no probe by that name", id, PyExc_KeyError);
    return PyLong_FromLong(id);
}

// An id outside 32 bits names no probe; narrowing it would write to some other probe.
int tlm_emit(ov_tlm* c, long id, double v) {
    if (id < INT_MIN || id > INT_MAX)
        return ov::refuse_status(OV_ERR_INVALID, "id %ld names no probe", id);
    return ov_tlm_emit_checked(c, static_cast<int>(id), v);
}

PyStructSequence_Field kStatsFields[] = {
    {"dropped", "records lost to ring overrun, over the context's lifetime"},
    {"emitted", "records written, summed over every probe"},
    {"capacity", "ring capacity in records"},
    {"probes", "registered probes"},
    {nullptr, nullptr},
};
ov_ext::RecordType StatsRecord("orvane.telemetry.TelemetryStats",
                               "Counters of a telemetry context.", kStatsFields);

PyObject* Telemetry_stats(TelemetryObj* self, PyObject*) {
    const ov_tlm_stats_t s = ov_tlm_stats(self->core);
    return StatsRecord.make(s.dropped, s.emitted, s.capacity, s.probes);
}

PyObject* Telemetry_probe_names(TelemetryObj* self) {
    PyObject* dict = PyDict_New();
    if (!dict)
        return nullptr;
    const uint64_t count = ov_tlm_probe_count(self->core);
    for (uint64_t i = 0; i < count; ++i) {
        const char* name = ov_tlm_probe_name(self->core, i);
        if (!name) {
            Py_DECREF(dict);
            PyErr_Format(PyExc_RuntimeError,
                         "probe_names: ov_tlm_probe_name returned NULL at index %zu",
                         static_cast<size_t>(i));
            return nullptr;
        }
        PyObject* key = probe_name_str(name);
        PyObject* val = key ? PyLong_FromUnsignedLongLong(i) : nullptr;
        if (!val || PyDict_SetItem(dict, key, val) < 0) {
            Py_XDECREF(key);
            Py_XDECREF(val);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(key);
        Py_DECREF(val);
    }
    return dict;
}

void release_hub_capsule(PyObject* cap) {
    if (auto* hub = static_cast<ov_ext::TlmHub*>(PyCapsule_GetContext(cap)))
        Py_DECREF(hub->owner);
}

// The capsule carries this Telemetry's hub as its capsule context and keeps the Telemetry alive
// while it exists, so a capsule taken from a temporary object, or held by a capture or an
// attached object, never points into a freed hub; the hub tells whether the context it names is
// still the live one.
PyObject* Telemetry_capsule(TelemetryObj* self) {
    PyObject* cap = PyCapsule_New(self->core, kTlmCapsule, release_hub_capsule);
    if (!cap)
        return nullptr;
    Py_INCREF(self);
    if (PyCapsule_SetContext(cap, &self->hub) < 0) {
        Py_DECREF(self);
        Py_DECREF(cap);
        return nullptr;
    }
    return cap;
}

PyMethodDef* TelemetryObj_methods = ov_ext::methods(
    ov_ext::kwargs<TelemetryT, Telemetry_read>(
        "read",
        "read($self, /, n=0)\n--\n\nDrain up to n records (0: all available) from the ring as a "
        "record array\n(fields n, value, probe, flags)."),
    ov_ext::kwargs<TelemetryT, Telemetry_read_dict>(
        "read_dict",
        "read_dict($self, /, n=0, index=False)\n--\n\nDrain like read() and split per probe: "
        "{name: float32 values}, or with index\n{name: (uint64 sample indices, float32 values)}. "
        "Every probe is listed, in id order."),
    ov_ext::kwargs<TelemetryT, Telemetry_probe>(
        "probe",
        "probe($self, /, name, decim=1)\n--\n\nRegister (or retune) a probe emitting every "
        "decim-th event; returns its id."),
    ov_ext::kwargs<TelemetryT, Telemetry_probe_id>(
        "probe_id", "probe_id($self, /, name)\n--\n\nId of the probe with this name; KeyError "
                    "when there is none."),
    ov_ext::status_method_of<TelemetryT, &ov_tlm_set_decim>(
        "set_decim", "set_decim($self, /, name, decim)\n--\n\nRetune a registered probe. A name that "
                     "no probe has, or decim 0, raises\nValueError \"set_decim failed (rc=-4)\"."),
    ov_ext::status_method_of<TelemetryT, &tlm_emit, 'l'>(
        "emit", "emit($self, /, id, v)\n--\n\nEmit value v on registered probe id (subject to "
                "its decimation). An id that is no\nregistered probe's raises ValueError \"emit failed "
                "(rc=-4)\". The ring has one writer:\nrefused with RuntimeError while a call "
                "on another thread writes into it.",
        ov_ext::Named::no, ov_ext::Access::produce),
    ov_ext::method_of<TelemetryT, &ov_tlm_set_now>(
        "set_now", "set_now($self, /, n)\n--\n\nStart a block at sample index n: an attached "
                   "capture first drains the block\njust finished, then n stamps the following "
                   "records. Refused with RuntimeError while a call\non another thread writes "
                   "into the context.",
        ov_ext::Named::no, ov_ext::Access::produce),
    ov_ext::method_of<TelemetryT, &ov_tlm_emitted>(
        "emitted", "emitted($self, /, id)\n--\n\nRecords probe id has written into the ring "
                   "(0 for an unregistered id)."),
    ov_ext::varargs<TelemetryT, Telemetry_stats>(
        "stats", "stats($self, /, *args)\n--\n\nThe context's counters as a TelemetryStats "
                 "record."),
    ov_ext::noargs_any<TelemetryT, Telemetry_destroy>(
        "destroy",
        "destroy($self, /)\n--\n\nRelease this Telemetry's context now. Every object still "
        "attached to it is detached first:\nit stops emitting, keeps working and may attach "
        "again. Idempotent; afterwards every method\nand property except destroy, __enter__ and "
        "__exit__ raises RuntimeError(\"destroyed\"), and its\nolder capsules are refused. "
        "Refused with RuntimeError, nothing released, while a capture is\nopen on it or a call "
        "is still running on it or, on another thread, on an attached object."),
    ov_ext::enter_method<TelemetryT>(),
    ov_ext::varargs_any<TelemetryT, Telemetry_exit>(
        "__exit__", "__exit__($self, /, *args)\n--\n\nLeave a context manager: destroys this "
                    "Telemetry as destroy() does (detaching every\nobject still attached, refused "
                    "likewise) and returns None, so exceptions propagate."));

PyGetSetDef* Telemetry_getset = ov_ext::getset(
    ov_ext::getter_obj<TelemetryT, Telemetry_probe_names>(
        "probe_names", "{name: id} of the registered probes, in registration order."),
    ov_ext::getter<TelemetryT, &ov_tlm_capacity>("capacity", "Ring capacity in records."),
    ov_ext::getter<TelemetryT, &ov_tlm_dropped>(
        "dropped", "Records lost to ring overrun over the context's lifetime."),
    ov_ext::getter<TelemetryT, &ov_tlm_probe_count>("probe_count", "Registered probes."),
    ov_ext::getter<TelemetryT, &ov_tlm_avail>("avail", "Records waiting in the ring."),
    ov_ext::getter_obj<TelemetryT, Telemetry_capsule>(
        "_capsule", "A new \"orvane.telemetry.ov_tlm\" capsule over this context."));

PyTypeObject TelemetryObjType = ov_ext::type_object<TelemetryT>(
    TelemetryObj_methods, Telemetry_getset,
    "Telemetry(ring_records=16384)\n--\n\n"
    "A telemetry context: up to 64 named probes, each emitting (sample index, value) records\n"
    "into a lock-free ring of ring_records records: a power of two, and one below the page\n"
    "minimum (256 records of 16 bytes on 4 KiB pages) is raised to it, so Telemetry(1) and\n"
    "Telemetry(16) both give 256 (read capacity); another value raises ValueError.\n"
    "Instrumented objects attach to it with their set_telemetry (ending the Telemetry detaches\n"
    "them); read the ring with read()/read_dict() or open a MemoryCapture or Capture on it for a\n"
    "lossless record. The ring has one writer thread at a time: calls that would make a second\n"
    "one are refused with RuntimeError.");

// ---- captures -------------------------------------------------------------------------------

// A capture dropped while another thread writes into its context: closed, and its references
// dropped, once that call is back (closing drains the ring and may grow it).
struct DeferredCapture {
    ov_tlm_capture* core;
    PyObject* refs[3];
};
using DeferredCaptures = std::vector<DeferredCapture>;

void close_deferred(ov_ext::TlmHub* hub) {
    auto* list = static_cast<DeferredCaptures*>(std::exchange(hub->deferred, nullptr));
    if (!list)
        return;
    // Runs on the way out of another object's call, whose result or error must survive it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (const DeferredCapture& d : *list)
        (void)ov_tlm_capture_destroy(d.core);
    for (const DeferredCapture& d : *list)
        for (PyObject* r : d.refs)
            Py_XDECREF(r);
    delete list;
    PyErr_Restore(type, value, tb);
}

template <bool File>
struct CaptureT {
    using core_t = ov_tlm_capture;
    static constexpr const char* name = File ? "telemetry.Capture" : "telemetry.MemoryCapture";
    // The objects given as tlm and clock, and tlm's capsule (whose hub says whether the context
    // is still live and who writes into it).
    static constexpr int n_refs = 3;
    static void destroy(core_t* c) { (void)ov_tlm_capture_destroy(c); }
    static int init(ov_ext::Object<CaptureT>* self, PyObject* args, PyObject* kw);
    static ov_ext::TlmHub* hub_of(ov_ext::Object<CaptureT>* self) {
        return self->refs[2] ? ov_ext::hub_of_capsule(self->refs[2]) : nullptr;
    }
    // Deallocation cannot be refused: while another thread writes into the context, the capture
    // is handed to the hub and closed when that call is back.
    static void finalize(ov_ext::Object<CaptureT>* self) {
        ov_ext::TlmHub* hub = hub_of(self);
        if (!hub || !ov_ext::claim_held_elsewhere(hub->producer, ov_ext::this_thread())) {
            destroy(self->core);
            return;
        }
        DeferredCapture d{self->core, {self->refs[0], self->refs[1], self->refs[2]}};
        self->refs = {nullptr, nullptr, nullptr};  // moved (or, failing below, leaked)
        try {
            auto* list = static_cast<DeferredCaptures*>(hub->deferred);
            if (!list)
                list = new DeferredCaptures;
            hub->deferred = list;
            list->push_back(d);
            hub->idle = close_deferred;
        } catch (const std::bad_alloc&) {
            // Out of memory: the capture stays open and its references stay held, which is
            // safe, only never released.
        }
    }
};
using MemoryCaptureT = CaptureT<false>;
using FileCaptureT = CaptureT<true>;

template <bool File>
int CaptureT<File>::init(ov_ext::Object<CaptureT>* self, PyObject* args, PyObject* kw) {
    PyObject* tlm;
    ov_ext::UnsignedArg block_arg{"block_samples", 0};
    PyObject* clock;
    PyObject* path = nullptr;  // bytes from the file-system path converter
    if constexpr (File) {
        static const char* kws[] = {"tlm", "block_samples", "path", "clock", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kw, "OO&O&O", const_cast<char**>(kws), &tlm, ov_ext::to_count,
                                         &block_arg, PyUnicode_FSConverter, &path, &clock))
            return -1;
    } else {
        static const char* kws[] = {"tlm", "block_samples", "clock", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kw, "OO&O", const_cast<char**>(kws), &tlm, ov_ext::to_count,
                                         &block_arg, &clock))
            return -1;
    }
    const unsigned long long block_samples = block_arg.value;
    struct PathRef {
        PyObject* p;
        ~PathRef() { Py_XDECREF(p); }
    } path_ref{path};

    if (tlm == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "tlm is required and cannot be None; pass the orvane.telemetry.ov_tlm "
                        "capsule or an object exposing it as ._capsule");
        return -1;
    }
    ov_ext::TlmArg arg;
    if (ov_ext::take_telemetry(tlm, arg, false,
                               "tlm must be the orvane.telemetry.ov_tlm capsule or an object exposing "
                               "it as ._capsule, not %s") < 0)
        return -1;
    ov_sample_clock* clk = nullptr;
    if (ov_ext::take_capsule(clock, kClockCapsule, &clk, true,
                             "clock must be the orvane.wfm.ov_sample_clock capsule or an object "
                             "exposing it as ._capsule, not %s") < 0)
        return -1;
    // The conversions above may have run Python code and let another thread start a call on
    // this capture: the old capture stays while it runs.
    if (self->core && ov_ext::busy_refused(self, "__init__"))
        return -1;
    // Opening sizes the context's ring, and closing the old capture drains its own: neither
    // while another thread writes into one of them.
    if ((self->core && ov_ext::hub_busy_elsewhere(hub_of(self))) || ov_ext::hub_busy_elsewhere(arg.hub)) {
        ov_ext::refuse_hub_busy<CaptureT>("__init__");
        return -1;
    }

    // A context takes one capture at a time, so a re-initialised capture gives up its old one
    // before opening the new one (and stays destroyed if that open fails).
    if (self->core) {
        (void)ov_tlm_capture_destroy(self->core);
        self->core = nullptr;
    }
    ov::clear_refusal();  // the conversions above may have run Python code
    ov_tlm_capture* cap;
    if constexpr (File)
        cap = ov_tlm_capture_open(arg.ctx, block_samples, PyBytes_AS_STRING(path), clk);
    else
        cap = ov_tlm_capture_open_memory(arg.ctx, block_samples, clk);
    if (!cap) {
        ov_ext::refused_create(kOpenText, PyExc_ValueError);
        return -1;
    }
    self->core = cap;
    Py_INCREF(tlm);
    Py_INCREF(clock);
    Py_XSETREF(self->refs[0], tlm);
    Py_XSETREF(self->refs[1], clock);
    Py_XSETREF(self->refs[2], std::exchange(arg.cap, nullptr));
    return 0;
}

// The context of a capture, or NULL when its Telemetry has been destroyed or initialised again
// since (the context is then freed and must not be touched).
template <class T>
ov_tlm* live_context(ov_ext::Object<T>* self) {
    ov_tlm* ctx = ov_tlm_capture_context(self->core);
    const ov_ext::TlmHub* hub = T::hub_of(self);
    return ctx && (!hub || hub->ctx == ctx) ? ctx : nullptr;
}

template <class T>
PyObject* Capture_block(ov_ext::Object<T>* self) {
    ov::clear_refusal();  // a reason recorded from here on is this call's
    const int rc = ov_tlm_capture_block(self->core);
    if (rc != 0)
        return ov_ext::status_error("block failed", rc);
    Py_RETURN_NONE;
}

template <class T>
PyObject* Capture_close(ov_ext::Object<T>* self) {
    ov::clear_refusal();
    const int verdict = ov_tlm_capture_close(self->core);
    if (verdict != 0)
        return ov_ext::status_error(kHoleText, verdict);
    Py_RETURN_NONE;
}

template <class T>
PyObject* Capture_destroy(ov_ext::Object<T>* self) {
    if (!self->core)
        Py_RETURN_NONE;
    if (ov_ext::busy_refused(self, "destroy"))
        return nullptr;
    if (ov_ext::hub_busy_elsewhere(T::hub_of(self)))
        return ov_ext::refuse_hub_busy<T>("destroy");
    const int verdict = ov_tlm_capture_destroy(self->core);
    self->core = nullptr;
    if (verdict != 0)
        return ov_ext::value_error(kHoleText);
    Py_RETURN_NONE;
}

template <class T>
PyObject* Capture_exit(ov_ext::Object<T>* self, PyObject*) {
    if (!self->core)
        Py_RETURN_NONE;
    ov_ext::Call<T> call;
    if (!call.enter(self, ov_ext::Access::produce, "__exit__"))
        return nullptr;
    return Capture_close(self);
}

PyObject* MemoryCapture_records(ov_ext::Object<MemoryCaptureT>* self, PyObject* args,
                                PyObject* kw) {
    static const char* kws[] = {"n", nullptr};
    ov_ext::UnsignedArg n_arg{"n", 0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&", const_cast<char**>(kws), ov_ext::to_count, &n_arg))
        return nullptr;
    const unsigned long long n = n_arg.value;
    uint64_t m = ov_tlm_capture_read_max_out(self->core);
    if (n != 0 && n < m)
        m = n;
    PyArrayObject* arr = new_records(m);
    if (!arr)
        return nullptr;
    const uint64_t got = ov_tlm_capture_read(
        self->core, n, static_cast<ov_tlm_record_t*>(PyArray_DATA(arr)), m);
    return shrink_records(arr, got);
}

PyObject* MemoryCapture_read_dict(ov_ext::Object<MemoryCaptureT>* self, PyObject* args,
                                  PyObject* kw) {
    static const char* kws[] = {"n", "index", nullptr};
    ov_ext::UnsignedArg n_arg{"n", 0};
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&p", const_cast<char**>(kws), ov_ext::to_count, &n_arg, &index))
        return nullptr;
    const unsigned long long n = n_arg.value;
    ov_tlm* ctx = live_context(self);
    if (!ctx) {
        PyErr_SetString(PyExc_RuntimeError, "read_dict: no context");
        return nullptr;
    }
    uint64_t m = ov_tlm_capture_read_max_out(self->core);
    if (n != 0 && n < m)
        m = n;
    return demux_dict(ctx, ov_tlm_capture_records(self->core), m, index != 0);
}

// block, close, destroy, __enter__, __exit__: the methods both capture types share. `kind` names
// what close() finishes ("memory" or "file").
template <class T>
ov_ext::Pack capture_methods(const char* kind) {
    static const std::string close_doc =
        std::string("close($self, /)\n--\n\nDrain what is left, finish the capture and detach it. "
                    "Raises ValueError\nwhen records were lost (or the ") +
        kind + " failed); a second close repeats the verdict.";
    // Draining may grow the context's ring: these write into the context.
    return {{ov_ext::noargs<T, Capture_block<T>, ov_ext::Access::produce>(
                 "block", "block($self, /)\n--\n\nRun the boundary work now: drain the ring into the "
                          "capture."),
             ov_ext::noargs<T, Capture_close<T>, ov_ext::Access::produce>("close", close_doc.c_str()),
             ov_ext::noargs_any<T, Capture_destroy<T>>(
                 "destroy", "destroy($self, /)\n--\n\nClose if needed and release the capture. "
                            "Raises ValueError after releasing\nit when the capture has a hole."),
             ov_ext::enter_method<T>(),
             ov_ext::varargs_any<T, Capture_exit<T>>(
                 "__exit__", "__exit__($self, /, *args)\n--\n\nLeave a context manager: close() "
                             "the capture (it stays readable until destroy).")},
            5};
}

template <class T>
PyGetSetDef* capture_getset() {
    return ov_ext::getset(
        ov_ext::getter<T, &ov_tlm_capture_count>("count", "Records taken from the ring so far."),
        ov_ext::getter<T, &ov_tlm_capture_dropped>(
            "dropped", "Records the ring dropped during this capture (known from close on)."));
}

PyMethodDef* MemoryCaptureObj_methods = ov_ext::methods(
    ov_ext::kwargs<MemoryCaptureT, MemoryCapture_records>(
        "records", "records($self, /, n=0)\n--\n\nA copy of the first n (0: all) accumulated "
                   "records as a record array;\nnothing is consumed. Records still staged "
                   "appear at the next boundary or at close."),
    ov_ext::kwargs<MemoryCaptureT, MemoryCapture_read_dict>(
        "read_dict", "read_dict($self, /, n=0, index=False)\n--\n\nAs Telemetry.read_dict, "
                     "from the first n (0: all) accumulated records,\nwithout consuming them."),
    capture_methods<MemoryCaptureT>("memory"));
PyGetSetDef* MemoryCapture_getset = capture_getset<MemoryCaptureT>();

PyMethodDef* CaptureObj_methods = ov_ext::methods(capture_methods<FileCaptureT>("file"));
PyGetSetDef* Capture_getset = capture_getset<FileCaptureT>();

PyTypeObject MemoryCaptureObjType = ov_ext::type_object<MemoryCaptureT>(
    MemoryCaptureObj_methods, MemoryCapture_getset,
    "MemoryCapture(tlm, block_samples, clock)\n--\n\n"
    "A lossless in-memory capture of a Telemetry context (tlm: the Telemetry or its capsule).\n"
    "Register every probe first; call tlm.set_now() at the top of each block of at most\n"
    "block_samples samples; clock is a sample-clock capsule or None.");

PyTypeObject CaptureObjType = ov_ext::type_object<FileCaptureT>(
    CaptureObj_methods, Capture_getset,
    "Capture(tlm, block_samples, path, clock)\n--\n\n"
    "A lossless capture of a Telemetry context into the raw record file `path`, with a JSON\n"
    "sidecar \"<path>-meta\" written at close. Otherwise as MemoryCapture.");

constexpr const char kTelemetryModuleDoc[] =
    "Telemetry context, probes and lossless captures.\n\n"
    "Telemetry is the context instrumented objects emit into; MemoryCapture and Capture drain it\n"
    "at block boundaries into memory or a record file."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> from orvane import telemetry\n"
    ">>> tlm = telemetry.Telemetry()\n"
    ">>> pid = tlm.probe(\"demo.level\", 1)\n"
    ">>> tlm.set_now(0)\n"
    ">>> tlm.emit(pid, 0.5)\n"
    ">>> tlm.emit(pid, 0.25)\n"
    ">>> tlm.read_dict()\n"
    "{'demo.level': array([0.5 , 0.25], dtype=float32)}";

PyModuleDef telemetry_moduledef = ov_ext::module_def("telemetry", kTelemetryModuleDoc, nullptr);

}  // namespace

PyMODINIT_FUNC PyInit_telemetry(void) {
    return ov_ext::init_module(&telemetry_moduledef,
                               {&TelemetryObjType, &MemoryCaptureObjType, &CaptureObjType});
}
