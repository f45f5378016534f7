/* ov_ext.h: the one binding pattern every orvane extension module follows.
 *
 * Header-only. Include it as the FIRST include of exactly one translation unit per module
 * (native/ext/<mod>_ext.cpp); it pulls in Python.h and NumPy's array API, whose import routine is
 * a static function in that unit. A module is tables of rows: most rows are derived from the core
 * function's own C signature plus the docstring's signature line, and the standard methods come
 * in packs.
 *
 * 0. A complete small type, start to finish (detection.LockDet; copy it and rename):
 *
 *        #include "ov_ext.h"                     // first
 *        #include "lockdet/lockdet_core.h"
 *        namespace {
 *        struct LockDetT {
 *            using core_t = lockdet_t;
 *            static constexpr const char* name = "detection.LockDet";   // "<module>.<Type>"
 *            static constexpr const char* doc =                         // keywords + defaults
 *                "LockDet(up_thresh=1.0, down_thresh=1.0, n_up=1, n_down=1)\n--\n\n"
 *                "Lock detector with level and time hysteresis ...";
 *            static constexpr auto destroy = &lockdet_destroy;
 *            static constexpr ov_ext::Create<&lockdet_create> create{"lockdet_create", doc};
 *            static constexpr auto reset = &lockdet_reset;              // state-keeping types
 *            static constexpr auto state_bytes = &lockdet_state_bytes;
 *            static constexpr auto get_state = &lockdet_get_state;
 *            static constexpr auto set_state = &lockdet_set_state;
 *        };
 *        bool ld_locked(const lockdet_t* d) { return d->locked != 0; }
 *        PyMethodDef* LockDetObj_methods = ov_ext::methods(
 *            ov_ext::method_of<LockDetT, &lockdet_step>("step", "step($self, x, /)\n--\n\n..."),
 *            ov_ext::same_length_method<LockDetT, double, int32_t, &lockdet_steps>(
 *                "steps", "steps($self, /, x, out=None)\n--\n\n..."),
 *            ov_ext::method_of<LockDetT, &lockdet_configure>(
 *                "configure", "configure($self, /, up_thresh, down_thresh, n_up, n_down)\n--\n\n..."),
 *            ov_ext::state<LockDetT>(),        // reset, state_bytes, get_state, set_state
 *            ov_ext::lifecycle<LockDetT>());   // destroy, __enter__, __exit__
 *        PyGetSetDef* LockDet_getset = ov_ext::getset(
 *            ov_ext::field<LockDetT, &lockdet_t::up_thresh, 'd'>("up_thresh", "..."),  // writable
 *            ov_ext::field<LockDetT, &lockdet_t::cnt>("cnt", "..."),                  // read-only
 *            ov_ext::getter<LockDetT, &ld_locked>("locked", "True while locked."));
 *        PyTypeObject LockDetObjType = ov_ext::type_object<LockDetT>(LockDetObj_methods, LockDet_getset);
 *        PyMethodDef detection_module_methods[] = {
 *            ov_ext::function_of<&det_pd>("det_pd", "det_pd(snr, dwell, threshold)\n--\n\n..."),
 *            ov_ext::end_methods(),
 *        };
 *        PyModuleDef detection_moduledef =
 *            ov_ext::module_def("detection", "module doc", detection_module_methods);
 *        }  // namespace
 *        PyMODINIT_FUNC PyInit_detection(void) {
 *            return ov_ext::init_module(&detection_moduledef, {&LockDetObjType, &SyncFinderObjType});
 *        }
 *
 *    That is the whole binding: every name, format, default, text and check of the pattern follows.
 *
 * 1. Rows derived from signatures (numbers, words, the three array forms):
 *
 *        ov_ext::function_of<&core_fn[, codes...]>("name", doc)        // module function
 *        ov_ext::method_of<T, &core_fn[, codes...]>("name", doc)       // core_fn(self->core, ...)
 *        ov_ext::status_method_of<T, &core_fn[, codes...]>("name", doc)// rc != 0: "<name> failed (rc=%d)"
 *        ov_ext::method_of_unlocked / function_of_unlocked               // core call without the lock
 *        static constexpr ov_ext::Create<&x_create[, codes...]> create{"x_create", doc[, "domain text"]};
 *
 *    The C parameter types give the format codes: double 'd', float 'f', bool 'p', const char*
 *    's', int8..int32 'i', int64 'L', uint8..uint32 'k', uint64 and size_t 'K'. 'k' and 'K' are
 *    counts (sizes, indices, limits): anything with __index__ is taken (NumPy's integers), and a
 *    negative value or one the core's parameter cannot hold is refused by name
 *    (orvane.ArgumentError "n must not be negative, got -1"). Give 'B' for an unsigned argument
 *    that is a bit pattern (a seed, a feedback mask, a phase word): taken modulo 2**width. Where
 *    the module's documented method table gives another code, give the codes in order after the
 *    function (0 keeps the derived one): `method_of<T, &fn, 0, 'n'>`. An enumeration word is the
 *    address of a descriptor in its place:
 *        constexpr const char* kLfsrWords[] = {"galois", "fibonacci"};
 *        constexpr ov_ext::Enum kLfsr = ov_ext::enum_of(kLfsrWords);   // "s", parse_enum's text
 *        static constexpr ov_ext::Create<&pn_create, 0, 0, 0, &kLfsr> create{"pn_create", doc};
 *    The keywords, their order, positional-only ("/") and keyword-only ("*") marks and the
 *    defaults are read from the docstring's first line, the same line inspect.signature() shows:
 *    write defaults as Python literals (1.0, 0x10, True, "galois", None). One positional-only
 *    argument gives METH_O, none METH_NOARGS, all positional-only METH_FASTCALL, else FASTCALL
 *    with keywords. An input array in the core's signature, `const E*` followed by its count
 *    (`const uint8_t* marker, uint64_t n`), is ONE Python argument (format "O", converted as
 *    ov_ext::Input<E>: NumPy's safe rule, C-contiguous, flattened); with the default None it is
 *    optional and None passes (NULL, 0):
 *        static constexpr ov_ext::Create<&syncword_create> create{"syncword_create", doc,
 *            "SyncFinder: the marker must be a non-empty array of 0/1 bits, one per element"};
 *        ov_ext::function_of<&crc16>("crc16", "crc16(bits)\n--\n\n...")
 *    Pass ov_ext::Named::yes to append ":name" to the format (the interpreter's
 *    argument errors then name the call). Results: void -> None, numbers and bool through to_py.
 *    Exact floats, ints, str and bools are converted directly; anything else goes through the
 *    interpreter's own parser, so values and error texts are always the parser's. A docstring
 *    that disagrees with the core (count, order of required and optional, a default that does
 *    not parse) makes init_module raise SystemError naming the row, so it fails in every test.
 *
 *    The array forms for a core with the ordinary signature (keywords again from the doc):
 *        ov_ext::generate_method<T, Out, &x_generate, &x_generate_max_out[, G[, Empty::none]]>(...)
 *            // (a) generate(count=1, out=None); x_generate(core, count, buf, cap) -> count written;
 *            // a negative count: orvane.ArgumentError "count must not be negative, got -1"
 *        ov_ext::bounded_method<T, In, Out, &x_execute, &x_execute_max_out[, G[, E[, &x_frame]]]>(...)
 *            // (b) execute(x, out=None); x_execute(core, in, len, buf, cap) -> count written
 *        ov_ext::same_length_method<T, In, Out, &x_steps[, G[, Cast::unsafe]]>(...)
 *            // (c) steps(x, out=None); x_steps(core, in, out, len) or (core, in, len, out);
 *            // Cast::unsafe narrows any numeric x to In (complex128 or real to complex64)
 *        ov_ext::same_length_function<In, Out, &bpsk_map>("bpsk_map", "bpsk_map(bits)\n--\n\n")
 *    MaxOut is MaxOut(core) or MaxOut(core, len), or nullptr when the core has none. G is
 *    Gil::hold or Gil::release; Empty::none returns None when the core wrote nothing (a call that
 *    completed no frame); a core that reads a whole frame of x_frame(core) values whatever the
 *    length it is given refuses a shorter x ("x has 3 elements, need >= 8").
 *
 * 2. Standard methods as packs, placed where the type's documented method table puts them (the
 *    order is observable: it is the order of the type's __dict__):
 *        ov_ext::lifecycle<T>()    destroy, __enter__, __exit__ (= destroy)
 *        ov_ext::state<T>()        reset, state_bytes, get_state, set_state
 *        ov_ext::state_blob<T>()   state_bytes, get_state, set_state (reset listed elsewhere)
 *        ov_ext::max_out_method<T, &x_generate_max_out>("generate"[, meaning])  // generate_max_out()
 *            // the default docstring reads the figure as "most values one call produces"; a core
 *            // whose figure means something else passes its own words (kMaxOutNone: always 0,
 *            // kMaxOutFloor: always 65536)
 *        ov_ext::set_telemetry_method<T>([emits])   // "Os|k" tlm, prefix, decim=1 (section 7)
 *    Single standard methods stay available (destroy_method<T>(), reset_method<T>(), ...), and so
 *    do fixed arrays ending in ov_ext::end_methods() where a table has no packs.
 *
 * 3. Hand-written methods, for what a type's documented behaviour really makes different: write
 *    `PyObject* fn(ObjT* self[, PyObject* arg | args, kw])` and list it as a row:
 *        ov_ext::kwargs<T, fn>("name", doc)    // METH_VARARGS | METH_KEYWORDS
 *        ov_ext::onearg<T, fn>("name", doc)    // METH_O
 *        ov_ext::noargs<T, fn>("name", doc)    // METH_NOARGS
 *        ov_ext::varargs<T, fn>("name", doc)   // METH_VARARGS
 *        ov_ext::noargs_any / varargs_any      // callable on a destroyed object (own destroy)
 *    A hand-written row writes its object unless it says `ov_ext::kwargs<T, fn,
 *    ov_ext::Access::read>`: only a method that does nothing but read the core may run beside
 *    other threads' reads (section 4).
 *    A hand-written creation is `static core_t* create(PyObject* args, PyObject* kw)` in the traits
 *    (or `static int init(ObjT*, args, kw)` for full control), returning
 *    ov_ext::create_failed("x_create") (MemoryError "x_create returned NULL", with the core's
 *    reason first when it recorded one: section 7) or ov_ext::refused_create(kDomainText,
 *    PyExc_ValueError) on refusal. A hand-written parser takes an unsigned argument with "O&",
 *    ov_ext::to_count (or to_bits) and an ov_ext::UnsignedArg naming it, never 'k' or 'K'.
 *    Module functions written by hand are
 *    `PyObject* _bind_<fn>(PyObject* module, PyObject* args, PyObject* kw)`, listed as
 *    ov_ext::function<_bind_fn>("name", doc).
 *
 * 4. What every row and wrapper guarantees:
 *    - RuntimeError "destroyed" on a destroyed object BEFORE any argument is looked at; inside a
 *      method `self->core` is live.
 *    - A call is in progress on its object while the method runs (ov_ext::Call: its argument
 *      conversions may run Python code, its core call may run with the interpreter lock
 *      released). destroy(), __exit__ and a re-__init__ of an object with a call in progress, on
 *      any thread, raise RuntimeError "<what> refused: a call on this <Type> is still running"
 *      instead of freeing the core under it; a type's own destroy checks
 *      ov_ext::busy_refused(self, "destroy") first.
 *    - One object, one thread at a time, enforced: a method meeting another thread's call in
 *      progress on the same object is refused with that RuntimeError before it looks at its
 *      arguments, unless both only read (a row whose core takes `const core_t*`, a row given
 *      ov_ext::Access::read; get_state, state_bytes and the _max_out methods read). Calls of the
 *      same thread further up the stack (a conversion calling back into the object) never stand
 *      in the way. Property getters of one value take no part: they see an old or a new value
 *      (getter_obj reads like a method); setters write.
 *    - A telemetry context has one writer thread: every writing call of an attached object, and
 *      each row given ov_ext::Access::produce (Telemetry.emit, set_now, a capture's block and
 *      close), also claims the context, and is refused with "<what> refused: a call on this
 *      <Type>'s Telemetry is still running" while another thread writes into it.
 *    - A refused (re-)init keeps the current core (create first, then swap). A re-init is also
 *      refused when its arguments' conversions let another thread start a call on the object
 *      (checked again once the new core exists, before the old one goes); a type's own init
 *      checks ov_ext::busy_refused(self, "__init__") after its conversions too.
 *    - Docstrings of the standard methods are built once per type with the type's name.
 *
 * 5. Properties (ov_ext::getset(rows...) or a fixed array ending in ov_ext::end_getset()):
 *        ov_ext::field<T, &core_t::member[, 'd']>("name", doc)      // struct field; code: writable
 *        ov_ext::getter<T, &fn>("name", doc)                       // fn(core) -> number or bool
 *        ov_ext::getter_obj<T, fn>("name", doc)                    // fn(self) -> new reference
 *        ov_ext::property<T, &get, 'd', &set>("name", doc)         // set(core, value)
 *    A writable property converts with its one format code ('d','f','i','k','K','n','p') and
 *    refuses deletion with TypeError; setting it beside another thread's call is refused as
 *    "setting <name> refused: ..." (section 4).
 *
 * 6. The array pieces, for multi-output and special methods. Element types are C++ types (ov_cf32,
 *    float, double, int32_t, uint8_t, uint32_t, uint64_t, ...); ov_ext::Gil::release drops the
 *    interpreter lock around the core call only (every conversion and check is done before):
 *        return ov_ext::generate<Out[, G]>(count, out, max_out, [&](size_t n, Out* buf, size_t cap) {...});
 *        return ov_ext::bounded<In, Out[, G]>(x, out, max_out, [&](const In*, size_t, Out*, size_t) {...});
 *        return ov_ext::same_length<In, Out[, G]>(x, out, [&](const In*, Out*, size_t) {...});
 *        ov_ext::call_core<ov_ext::Gil::release>([&] { return x_find(core, ...); });
 *    ov_ext::Input<E> (converted input; open(obj, true) casts with NumPy's unsafe rule, for the
 *    rare argument documented to be converted so), ov_ext::SizedOut<E> (form a/b result or `out`:
 *    .open/.data/.capacity/.finish) and ov_ext::SameOut<E> (form c); PyTuple_Pack the finished
 *    arrays. Write through .data() only: for a misaligned `out` it is an aligned scratch array
 *    that finish() copies over.
 *
 * 7. Enumerations, errors, records, capsules:
 *        int pulse = ov_ext::parse_enum(word, "pulse", kPulse);     // -1: ValueError raised
 *        return ov_ext::failed("steps", rc);                        // "steps failed (rc=-4)"
 *        return ov_ext::status_error("no probe by that name", rc, PyExc_KeyError);  // "%s (rc=%lld)"
 *        return ov_ext::value_error(kFrameText);                    // the type's own ValueError text
 *        return ov_ext::create_failed("x_create");                  // MemoryError "x_create returned NULL"
 *    A refusal says what was refused: a core records why beside its null or status
 *    (`return ov::refuse("rbw must be > 0");`, ov/ov_refuse.h), and create_failed, failed and
 *    status_error put that reason first: "rbw must be > 0 (specan_create returned NULL)", as
 *    orvane.ArgumentError (ValueError and MemoryError) for a constructor. Constructors and status
 *    rows clear the reason before the core call; hand-written code calls ov::clear_refusal()
 *    before a core call whose failure it reports.
 *        if (!ov_ext::long_enough(len, 2 * n, "iq")) return nullptr; // "iq has 3 elements, need >= 16"
 *
 *        static PyStructSequence_Field kSyncHitFields[] = {{"found", "doc"}, ..., {nullptr, nullptr}};
 *        static ov_ext::RecordType SyncHitRecord("orvane.detection.SyncHit", "doc", kSyncHitFields);
 *        if (!SyncHitRecord.ready()) return nullptr;                // before releasing the lock
 *        return SyncHitRecord.make(hit.found, hit.offset, hit.inverted, hit.errors);
 *
 *        ov_ext::make_capsule(ptr, "orvane.wfm.ov_sample_clock");   // borrowed pointer, new each time
 *        void* p; if (ov_ext::take_capsule(obj, "orvane.wfm.ov_sample_clock", &p, true) < 0) ...
 *        // a missing "_capsule" as the type's own TypeError instead of AttributeError:
 *        ov_ext::take_capsule(obj, name, &ptr, false, "clock must be ... not %s");  // %s: type name
 *        ov_ext::TlmArg arg; ov_ext::take_telemetry(tlm, arg, allow_none);  // a telemetry context
 *
 *    Telemetry attachments. A Telemetry object keeps a hub beside its context (TlmHub: the objects
 *    attached to the context and the calls writing into it); its capsule carries the hub, so an
 *    instrumented object of any module finds it. Every instrumented type names its core's call in
 *    its traits, `static constexpr auto set_telemetry = &x_set_telemetry;`, and lists
 *    ov_ext::set_telemetry_method<T>(emits) (emits: what its probes are). Then:
 *    - set_telemetry keeps a reference to the object given and puts the object on the hub's
 *      list; detaching, destroy(), a re-__init__ and deallocation take it off again.
 *    - Ending the Telemetry (destroy(), __exit__, re-__init__, deallocation) first detaches every
 *      object on the list (the core forgets the context; the object keeps working and may attach
 *      again). The ending is refused with the busy RuntimeError, nothing freed, while another
 *      thread's call writes into the context or runs on an attached object, or while a capture
 *      is open.
 *    - A capsule that outlived its context (the Telemetry was destroyed or initialised again) is
 *      refused by take_telemetry, never used.
 *    The cores keep their own rule (the context outlives the attachment); the binding keeps it.
 *
 * 8. Things the pattern fixes for every module: `out=` must be in native byte order (a
 *    byte-swapped `out` holds another dtype: the form's TypeError); a writable, C-contiguous `out`
 *    that is merely misaligned is accepted and written through an aligned scratch copy; an input
 *    sharing memory with `out` is read from a copy; results of forms (a)/(b) over `out` are views
 *    whose base keeps `out`'s memory alive (NumPy collapses the base to the array owning the
 *    memory).
 *
 * 9. Where a new type goes. Its core is native/<comp>_core.cpp behind the C API of
 *    native/inc/<comp>/<comp>_core.h, tested in tests/native/test_<comp>.cpp (CMake picks up
 *    every source in those directories by itself). Its binding goes in the binding source of the
 *    module whose documented surface lists it (the module of its subject, as the README's layout
 *    paragraph maps them), native/ext/<module>_ext.cpp: traits, rows, properties and
 *    `PyTypeObject <Type>ObjType`, then the type's place in that module's init_module list, in
 *    the documented order (the order of the module's namespace). Tests that list a module's
 *    contents must learn the new name: the surface test of tests/python/test_<module>.py (its
 *    list of types, functions or methods), and, when the type releases the interpreter lock,
 *    RELEASING in tests/python/test_threads_and_lifetimes.py; each fails saying what to add to
 *    which list. Found without edits: its type object's name
 *    (tests/python/test_package.py) and, for an instrumented type, the telemetry endings
 *    (test_threads_and_lifetimes.py builds every type with set_telemetry; a required constructor
 *    argument it does not know yet goes into REQUIRED_ARGS).
 */
#ifndef OV_EXT_H
#define OV_EXT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <numpy/arrayobject.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ov/ov_api.h"
#include "ov/ov_refuse.h"

// Built against NumPy 2 headers at the 1.23 feature level: NumPy's own import routine then refuses
// an ABI above 0x2000000 and a C-API feature level below 16, which is what every module must check.
static_assert(NPY_VERSION == 0x02000000, "extension modules are built against NumPy 2 headers");
static_assert(NPY_FEATURE_VERSION == 0x10, "build with NPY_TARGET_VERSION=NPY_1_23_API_VERSION");

struct ov_tlm;  // the telemetry context, carried between modules as a capsule

namespace ov_ext {

// ---------------------------------------------------------------------------------------------
// Fixed texts
// ---------------------------------------------------------------------------------------------
inline constexpr const char kDestroyed[] = "destroyed";
inline constexpr const char kOutTextAB[] =
    "out must be a writable, C-contiguous ndarray of the output dtype";
inline constexpr const char kOutTextC[] = "out must be a writable ndarray of the output dtype";

// The module API version every module is created with (Python 3.11's PYTHON_API_VERSION).
inline constexpr int kModuleApiVersion = 1013;

// Flags 0: not subclassable, no GC, no __dict__, no weakrefs. (Py_TPFLAGS_DEFAULT's version-tag
// bit made no measurable difference to call cost on 3.11.)
inline constexpr unsigned long kTypeFlags = 0;

// ---------------------------------------------------------------------------------------------
// Instance layout and the calls in progress on an object
// ---------------------------------------------------------------------------------------------
template <class T>
constexpr int n_refs_of() {
    if constexpr (requires { T::n_refs; })
        return T::n_refs;
    else
        return 0;
}

// An instrumented type names its core's `<core>_set_telemetry` in its traits
// (`static constexpr auto set_telemetry = &x_set_telemetry;`); the telemetry context type says
// `static constexpr bool telemetry_context = true;`.
template <class T>
inline constexpr bool instrumented_v = requires { T::set_telemetry; };
template <class T>
inline constexpr bool telemetry_context_v = requires { T::telemetry_context; };

// What a call does to its object, for calls that meet one running on another thread: reads may
// run beside reads, a write runs beside nothing else. `produce` is a write into the object's
// telemetry context; every write of an attached object is one. Rows derive read or write from
// the core function (a `const core_t*` first parameter reads); hand-written rows write unless
// they say otherwise.
enum class Access { derived, read, write, produce };

// The calls in progress on an object, or on a telemetry context (TlmHub::producer): those of this
// thread further up the stack, or of another thread that released the interpreter lock or runs
// Python code in a conversion. Every write comes from one thread; reads may come from several
// (`reader` is then kSeveralThreads). Only touched under the interpreter lock.
struct Claim {
    int reads;
    int writes;
    unsigned long reader;
    unsigned long writer;
};
inline constexpr unsigned long kSeveralThreads = ~0ul;

inline unsigned long this_thread() { return PyThread_get_thread_ident(); }
inline bool claim_held(const Claim& c) { return c.reads != 0 || c.writes != 0; }
inline bool claim_held_elsewhere(const Claim& c, unsigned long me) {
    return (c.writes != 0 && c.writer != me) || (c.reads != 0 && c.reader != me);
}
inline bool claim_open_to(const Claim& c, unsigned long me, bool write) {
    return !(c.writes != 0 && c.writer != me) && !(write && c.reads != 0 && c.reader != me);
}
inline void claim_take(Claim& c, unsigned long me, bool write) {
    if (write) {
        if (c.writes++ == 0)
            c.writer = me;
    } else if (c.reads++ == 0) {
        c.reader = me;
    } else if (c.reader != me) {
        c.reader = kSeveralThreads;
    }
}
inline void claim_drop(Claim& c, bool write) {
    if (write)
        --c.writes;
    else if (--c.reads == 0)
        c.reader = 0;
}

// Telemetry attachments. A Telemetry object keeps a hub beside its context: the objects attached
// to the context and the calls writing into it. Instrumented objects of other modules reach it
// through the context's capsule (its capsule context is the hub), so the layout below is shared
// by every module built from these sources, like the context's own.
struct TlmHub;

// An instrumented object's attachment, inside the object; all zero while detached.
struct TlmLink {
    TlmLink* prev;
    TlmLink* next;
    TlmHub* hub;     // the Telemetry whose context the core writes into (null: none, or a capsule
                     // from elsewhere that no Telemetry tracks)
    PyObject* keep;  // owned: the object given as tlm (a Telemetry or its capsule keep it alive;
                     // should it die anyway, its deallocation detaches every object first)
    PyObject* obj;   // the attached object (borrowed: it detaches before it goes)
    Claim* claim;    // that object's calls in progress
    // Makes the core forget the context and unlinks; the references kept are left for the caller.
    void (*detach)(PyObject* obj);
};

inline constexpr uint64_t kTlmHubMagic = 0x4255484d4c54564full;  // "OVTLMHUB"

struct TlmHub {
    uint64_t magic;          // kTlmHubMagic once set up
    PyObject* owner;         // the Telemetry holding this hub (borrowed)
    ::ov_tlm* ctx;           // its live context; null once released, so older capsules show stale
    TlmLink* first;          // the attached objects
    Claim producer;          // the calls writing into the context (writes only: one thread)
    void (*idle)(TlmHub*);   // run once when `producer` falls free, then cleared
    void* deferred;          // the idle work's data, the telemetry module's own
};

template <int>
struct NoPart {};

template <class T>
struct Object {
    PyObject_HEAD
    typename T::core_t* core;  // NULL before a successful init and after destroy()
    // Owned references (n_refs), NULL until set.
    [[no_unique_address]] std::conditional_t<(n_refs_of<T>() > 0),
                                              std::array<PyObject*, (n_refs_of<T>() > 0 ? n_refs_of<T>() : 1)>,
                                              NoPart<0>> refs;
    Claim busy;  // the calls in progress on this object
    [[no_unique_address]] std::conditional_t<instrumented_v<T>, TlmLink, NoPart<1>> tlm;
    [[no_unique_address]] std::conditional_t<telemetry_context_v<T>, TlmHub, NoPart<2>> hub;
};

// Short type name: the part of "<module>.<Type>" after the last dot.
inline const char* short_name(const char* tp_name) {
    const char* dot = std::strrchr(tp_name, '.');
    return dot ? dot + 1 : tp_name;
}

inline PyObject* raise_destroyed() {
    PyErr_SetString(PyExc_RuntimeError, kDestroyed);
    return nullptr;
}

// RuntimeError "<what> refused: a call on this <Type> is still running".
template <class T>
std::nullptr_t refuse_busy(const char* what, const char* prefix = "") {
    PyErr_Format(PyExc_RuntimeError, "%s%s refused: a call on this %s is still running", prefix, what,
                 short_name(T::name));
    return nullptr;
}

// True, with RuntimeError "<what> refused: a call on this <Type> is still running", when any call
// is still running on `self` (on this thread further up the stack, or on another): freeing its
// core now would pull the memory from under that call.
template <class T>
bool busy_refused(Object<T>* self, const char* what) {
    if (!claim_held(self->busy))
        return false;
    refuse_busy<T>(what);
    return true;
}

// The hub of the context an object writes into: an attached object's, a Telemetry's own, or what
// the traits' `hub_of` finds (the captures); null when there is none.
template <class T>
TlmHub* hub_of(Object<T>* o) {
    if constexpr (instrumented_v<T>)
        return o->tlm.hub;
    else if constexpr (telemetry_context_v<T>)
        return &o->hub;
    else if constexpr (requires { T::hub_of(o); })
        return T::hub_of(o);
    else
        return nullptr;
}

// True when a call on another thread writes into the hub's context or runs on an object
// attached to it: the context, its ring and the probe slots those calls use must stay put.
inline bool hub_busy_elsewhere(const TlmHub* hub) {
    if (!hub)
        return false;
    const unsigned long me = this_thread();
    if (claim_held_elsewhere(hub->producer, me))
        return true;
    for (const TlmLink* l = hub->first; l; l = l->next)
        if (claim_held_elsewhere(*l->claim, me))
            return true;
    return false;
}

// RuntimeError "<what> refused: a call on this <Type>'s Telemetry is still running": another
// thread writes into the context this object writes into or reads.
template <class T>
std::nullptr_t refuse_hub_busy(const char* what, const char* prefix = "") {
    PyErr_Format(PyExc_RuntimeError, "%s%s refused: a call on this %s's Telemetry is still running", prefix,
                 what, short_name(T::name));
    return nullptr;
}

inline void hub_release_claim(TlmHub* hub) {
    claim_drop(hub->producer, true);
    if (hub->producer.writes == 0 && hub->idle) {
        void (*idle)(TlmHub*) = hub->idle;
        hub->idle = nullptr;
        idle(hub);
    }
    Py_DECREF(hub->owner);  // last: it may free the Telemetry, and the hub with it
}

// A call in progress on an object, for the scope of a method (see Access and Claim). A call that
// meets another thread's call it cannot run beside is refused with RuntimeError "<what> refused:
// a call on this <Type> is still running" before it looks at its arguments, so the one-object,
// one-thread rule is enforced rather than trusted; calls of this thread further up the stack
// (a conversion calling back into the object) never stand in the way.
template <class T>
class Call {
public:
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        if (o_)
            claim_drop(o_->busy, write_);
        if (hub_)
            hub_release_claim(hub_);
    }

    // false with the RuntimeError set. `prefix` goes before `what` ("setting ").
    bool enter(Object<T>* o, Access a, const char* what, const char* prefix = "") {
        const unsigned long me = this_thread();
        const bool write = a != Access::read;
        if (!claim_open_to(o->busy, me, write)) {
            refuse_busy<T>(what, prefix);
            return false;
        }
        if (a == Access::produce || (a == Access::write && instrumented_v<T>)) {
            // Writing into a context: one thread at a time, as the ring has one producer.
            if (TlmHub* hub = hub_of(o)) {
                if (!claim_open_to(hub->producer, me, true)) {
                    if constexpr (telemetry_context_v<T>)
                        refuse_busy<T>(what, prefix);
                    else
                        refuse_hub_busy<T>(what, prefix);
                    return false;
                }
                claim_take(hub->producer, me, true);
                Py_INCREF(hub->owner);  // the hub lives in it: kept until the claim is dropped
                hub_ = hub;
            }
        }
        claim_take(o->busy, me, write);
        o_ = o;
        write_ = write;
        return true;
    }

private:
    Object<T>* o_ = nullptr;
    TlmHub* hub_ = nullptr;
    bool write_ = false;
};

// ---------------------------------------------------------------------------------------------
// Python values from C values
// ---------------------------------------------------------------------------------------------
template <class V>
PyObject* to_py(V v) {
    if constexpr (std::is_same_v<V, PyObject*>)
        return v;  // already a new reference
    else if constexpr (std::is_same_v<V, ov_cf32> || std::is_same_v<V, ov_cf64>)
        return PyComplex_FromDoubles(static_cast<double>(v.re), static_cast<double>(v.im));
    else if constexpr (std::is_same_v<V, bool>)
        return PyBool_FromLong(v ? 1 : 0);
    else if constexpr (std::is_floating_point_v<V>)
        return PyFloat_FromDouble(static_cast<double>(v));
    else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
        return PyLong_FromLongLong(static_cast<long long>(v));
    else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>)
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    else
        static_assert(sizeof(V) == 0, "no Python conversion for this type");
}

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------
// A refusal says what was refused. The cores record which argument they refused and the limit
// it broke (ov/ov_refuse.h); the texts below put that reason first and the text the pattern or
// the type gives after it, in parentheses:
//     "rbw must be > 0 (specan_create returned NULL)"
//     "prefix ... is too long ... (set_telemetry failed (rc=-4))"
// A constructor's refusal is raised as orvane.ArgumentError, a class that is both ValueError (what
// a refused argument is) and MemoryError (what "<core>_create returned NULL" always raised, so
// callers that catch that keep working). A null with no reason recorded is memory running out:
// MemoryError "<core>_create returned NULL" alone. The recorded reason is cleared before every
// constructor and every status row's core call; hand-written code clears it (ov::clear_refusal())
// before a core call whose failure it reports through create_failed, failed or status_error.

// orvane.ArgumentError, the class the package defines, so `except orvane.ArgumentError` catches
// what every module raises. Looked up when first needed (the package is imported by then); a
// module loaded without the package (the test-only modules, on their own) makes a class of the
// same name and bases. Borrowed, kept for the life of the process; NULL with the exception set.
inline PyObject* argument_error_type() {
    static PyObject* type = nullptr;
    if (type)
        return type;
    if (PyObject* pkg = PyImport_ImportModule("orvane")) {
        PyObject* cls = PyObject_GetAttrString(pkg, "ArgumentError");
        Py_DECREF(pkg);
        if (cls && PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                                         reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) {
            type = cls;
            return type;
        }
        Py_XDECREF(cls);
    }
    PyErr_Clear();
    PyObject* bases = PyTuple_Pack(2, PyExc_ValueError, PyExc_MemoryError);
    if (!bases)
        return nullptr;
    type = PyErr_NewExceptionWithDoc(
        "orvane.ArgumentError",
        "An argument outside what a call takes: both a ValueError and a MemoryError.", bases, nullptr);
    Py_DECREF(bases);
    return type;
}

// The reason the last refusal on this thread recorded, or NULL when there is none.
inline const char* refusal_reason() {
    const char* why = ov::refusal();
    return why[0] ? why : nullptr;
}

// Raises `exc` with "<reason> (<text>)" when a reason is recorded, else `plain` with `text`; the
// reason is then forgotten. Always NULL.
inline std::nullptr_t raise_refused(const char* text, PyObject* exc, PyObject* plain) {
    if (const char* why = refusal_reason()) {
        if (std::strcmp(why, text) == 0)
            PyErr_SetString(exc, text);  // the text already says it
        else
            PyErr_Format(exc, "%s (%s)", why, text);
        ov::clear_refusal();
        return nullptr;
    }
    PyErr_SetString(plain, text);
    return nullptr;
}

// A constructor whose core refused or could not allocate: orvane.ArgumentError "<reason>
// (<text>)", or, with no reason recorded, `plain` with the text alone (MemoryError for
// "<core>_create returned NULL", ValueError for a type's own domain text).
inline std::nullptr_t refused_create(const char* text, PyObject* plain) {
    if (refusal_reason()) {
        PyObject* exc = argument_error_type();
        if (!exc)
            return nullptr;
        return raise_refused(text, exc, plain);
    }
    PyErr_SetString(plain, text);
    return nullptr;
}

// MemoryError "<core>_create returned NULL", or orvane.ArgumentError "<reason> (<core>_create
// returned NULL)" when the core recorded why it refused.
inline std::nullptr_t create_failed(const char* create_fn) {
    const std::string text = std::string(create_fn) + " returned NULL";
    return refused_create(text.c_str(), PyExc_MemoryError);
}

// ValueError "<what> failed (rc=%d)", with the recorded reason before it.
inline PyObject* failed(const char* what, int rc) {
    char text[160];
    std::snprintf(text, sizeof text, "%s failed (rc=%d)", what, rc);
    return raise_refused(text, PyExc_ValueError, PyExc_ValueError);
}

// "<text> (rc=%lld)" as ValueError, or as the exception given (KeyError for lookups by name),
// with the recorded reason before it.
inline PyObject* status_error(const char* text, long long rc, PyObject* exc = PyExc_ValueError) {
    const std::string full = std::string(text) + " (rc=" + std::to_string(rc) + ")";
    return raise_refused(full.c_str(), exc, exc);
}

// ValueError with a module's own fixed text (a domain refusal, "frame geometry is empty ...").
inline std::nullptr_t value_error(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
}

// false with ValueError "<what> has <have> elements, need >= <need>" when an input is shorter than
// the whole frame a core reads from it.
inline bool long_enough(size_t have, size_t need, const char* what) {
    if (have >= need)
        return true;
    PyErr_Format(PyExc_ValueError, "%s has %zu elements, need >= %zu", what, have, need);
    return false;
}

// false with orvane.ArgumentError "<name> must not be negative, got <count>" for a negative count
// given as a signed size (format "n": the generators' `count`), so it is refused by name rather
// than by NumPy as a negative dimension or, against a caller's `out`, as a need of 2**64 - 1.
inline bool count_not_negative(Py_ssize_t count, const char* name = "count") {
    if (count >= 0)
        return true;
    if (PyObject* exc = argument_error_type())
        PyErr_Format(exc, "%s must not be negative, got %zd", name, count);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Integer arguments
// ---------------------------------------------------------------------------------------------
// Every integer argument takes what has __index__ (ints, bools, NumPy's integer scalars), as
// NumPy's own functions do. An unsigned argument is a count, a size, an index or a limit unless
// it is marked a bit pattern: a negative value, or one wider than the core's parameter holds, is
// refused with orvane.ArgumentError naming it ("n must not be negative, got -1"; a ValueError, and the
// MemoryError that a constructor refusing the wrapped value raised) instead of being wrapped into
// a huge or a small one. A bit pattern (a seed, a feedback polynomial) is taken modulo 2**width
// of the core's parameter, as C converts it.
enum class Unsigned { count, bits };

// The value of `o` as an unsigned argument called `name` whose core parameter holds at most
// `max` (2**width - 1). false with the exception set: TypeError (no __index__), or
// orvane.ArgumentError.
inline bool unsigned_value(PyObject* o, const char* name, unsigned long long max, Unsigned kind,
                           unsigned long long* out) {
    PyObject* i = PyNumber_Index(o);
    if (!i)
        return false;
    bool ok = true;
    if (kind == Unsigned::bits) {
        const unsigned long long u = PyLong_AsUnsignedLongLongMask(i);
        ok = !(u == ~0ULL && PyErr_Occurred());
        if (ok)
            *out = u & max;
    } else {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
        unsigned long long u = static_cast<unsigned long long>(v);
        if (overflow == 0 && v == -1 && PyErr_Occurred()) {
            ok = false;
        } else if (overflow < 0 || (overflow == 0 && v < 0)) {
            if (PyObject* exc = argument_error_type())
                PyErr_Format(exc, "%s must not be negative, got %S", name, i);
            ok = false;
        } else {
            if (overflow > 0) {  // past 2**63: the unsigned conversion decides
                u = PyLong_AsUnsignedLongLong(i);
                if (u == ~0ULL && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
                        Py_DECREF(i);
                        return false;
                    }
                    PyErr_Clear();
                    u = max;  // wider than 64 bits: past any max
                    overflow = 2;
                }
            }
            if (u > max || overflow == 2) {
                if (PyObject* exc = argument_error_type())
                    PyErr_Format(exc, "%s must be <= %llu, got %S", name, max, i);
                ok = false;
            } else {
                *out = u;
            }
        }
    }
    Py_DECREF(i);
    return ok;
}

// An unsigned argument of a hand-written parser: format "O&" with ov_ext::to_count (or to_bits)
// and the address of one of these, whose value is the default until the argument is given.
//     ov_ext::UnsignedArg n{"n", 0};      // "|O&", ov_ext::to_count, &n  ...  n.value
struct UnsignedArg {
    const char* name;
    unsigned long long value;
    unsigned long long max = ~0ULL;  // 2**width - 1 of the core's parameter
};

// "O&" converters: 1 with the value stored, 0 with the exception set.
inline int to_count(PyObject* o, void* arg) {
    auto* a = static_cast<UnsignedArg*>(arg);
    return unsigned_value(o, a->name, a->max, Unsigned::count, &a->value) ? 1 : 0;
}
inline int to_bits(PyObject* o, void* arg) {
    auto* a = static_cast<UnsignedArg*>(arg);
    return unsigned_value(o, a->name, a->max, Unsigned::bits, &a->value) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------------------------
// An enumeration's accepted words, for the signature-derived rows (section 8 of the guide):
//     constexpr const char* kLfsrWords[] = {"galois", "fibonacci"};
//     constexpr ov_ext::Enum kLfsr = ov_ext::enum_of(kLfsrWords);
// parse() is parse_enum with the parameter's name.
struct Enum {
    const char* const* words;
    size_t n;
    // Index of `word`, or -1 without raising (for a type with its own refusal text).
    int find(const char* word) const {
        for (size_t i = 0; i < n; ++i)
            if (std::strcmp(word, words[i]) == 0)
                return static_cast<int>(i);
        return -1;
    }
    int parse(const char* word, const char* param) const {
        const int found = find(word);
        if (found >= 0)
            return found;
        std::string msg = std::string(param) + " must be one of ";
        for (size_t i = 0; i < n; ++i) {
            if (i)
                msg += ", ";
            msg += '"';
            msg += words[i];
            msg += '"';
        }
        msg += ", got '";
        msg += word;
        msg += '\'';
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return -1;
    }
};

template <size_t N>
constexpr Enum enum_of(const char* const (&words)[N]) {
    return {words, N};
}

// Index of `word` in `words` (exact, case-sensitive), or -1 with
// ValueError '<param> must be one of "a", "b", got '<word>''.
template <size_t N>
int parse_enum(const char* word, const char* param, const char* const (&words)[N]) {
    return Enum{words, N}.parse(word, param);
}

// ---------------------------------------------------------------------------------------------
// Interpreter lock
// ---------------------------------------------------------------------------------------------
enum class Gil { hold, release };

// How an input array is converted: NumPy's safe rule (the pattern's own), or its unsafe rule for
// a method documented to take any numeric array (complex128 and real arrays narrowed).
enum class Cast { safe, unsafe };

// What forms (a) and (b) return when the core wrote nothing: the empty array, or None (a call that
// completed no frame; a caller's `out` is then left as it was).
enum class Empty { array, none };

// Releases the interpreter lock for its scope. Touch no Python object inside.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

template <Gil G, class F>
decltype(auto) call_core(F&& f) {
    if constexpr (G == Gil::release) {
        NoGil unlocked;
        return f();
    } else {
        return f();
    }
}

// ---------------------------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------------------------
template <class E>
constexpr int npy_type() {
    if constexpr (std::is_same_v<E, ov_cf32>) return NPY_COMPLEX64;
    else if constexpr (std::is_same_v<E, ov_cf64>) return NPY_COMPLEX128;
    else if constexpr (std::is_same_v<E, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<E, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<E, int8_t>) return NPY_INT8;
    else if constexpr (std::is_same_v<E, uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<E, int16_t>) return NPY_INT16;
    else if constexpr (std::is_same_v<E, uint16_t>) return NPY_UINT16;
    else if constexpr (std::is_same_v<E, int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<E, uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<E, int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<E, uint64_t>) return NPY_UINT64;
    else static_assert(sizeof(E) == 0, "no NumPy type for this element type");
}

// Element count of an array: the one-dimensional case (every result, nearly every input) read
// directly, the rest through NumPy's product over the dimensions.
inline npy_intp elements(PyArrayObject* a) {
    return PyArray_NDIM(a) == 1 ? PyArray_DIM(a, 0) : PyArray_SIZE(a);
}

// A fresh one-dimensional array of E, as PyArray_SimpleNew makes it, without its detour through
// the type-number entry point (a fixed cost that shows on every small call). A negative n is
// refused by NumPy as a negative dimension.
template <class E>
PyArrayObject* new_vector(npy_intp n) {
    PyArray_Descr* d = PyArray_DescrFromType(npy_type<E>());  // stolen below
    if (!d)
        return nullptr;
    return reinterpret_cast<PyArrayObject*>(
        PyArray_NewFromDescr(&PyArray_Type, d, 1, &n, nullptr, nullptr, 0, nullptr));
}

// An owned reference to an array; released on scope exit.
class ArrayRef {
public:
    ArrayRef() = default;
    explicit ArrayRef(PyObject* o) : a_(reinterpret_cast<PyArrayObject*>(o)) {}
    ~ArrayRef() { Py_XDECREF(a_); }
    ArrayRef(const ArrayRef&) = delete;
    ArrayRef& operator=(const ArrayRef&) = delete;
    ArrayRef(ArrayRef&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    ArrayRef& operator=(ArrayRef&& o) noexcept {
        std::swap(a_, o.a_);
        return *this;
    }
    PyArrayObject* get() const { return a_; }
    PyArrayObject* release() { return std::exchange(a_, nullptr); }
    void reset(PyArrayObject* a) {
        Py_XDECREF(a_);
        a_ = a;
    }
    explicit operator bool() const { return a_ != nullptr; }

private:
    PyArrayObject* a_ = nullptr;
};

// Any array-like as a C-contiguous, aligned, native-order array of E. NumPy's safe-cast rule
// decides what is accepted (a float64 or complex128 ndarray is refused for complex64); the length
// is the total element count whatever the shape (2-D input is read flattened, row-major).
template <class E>
class Input {
public:
    // false with NumPy's exception set. force_cast: NumPy's unsafe rule instead (narrowing
    // complex128 to complex64, say), for the rare argument documented to be converted so.
    bool open(PyObject* obj, bool force_cast = false) {
        // A base-class ndarray already of E, C-contiguous, aligned and in native order is what
        // PyArray_FromAny would hand back itself (a new reference, no copy); taking it directly
        // skips NumPy's discovery and cast lookup, most of a small call's fixed cost.
        if (PyArray_CheckExact(obj)) {
            PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
            if (PyArray_TYPE(a) == npy_type<E>() && PyArray_ISCARRAY_RO(a) && PyArray_ISNOTSWAPPED(a)) {
                Py_INCREF(obj);
                arr_.reset(a);
                return true;
            }
        }
        PyArray_Descr* d = PyArray_DescrFromType(npy_type<E>());  // stolen below
        if (!d)
            return false;
        const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                          (force_cast ? NPY_ARRAY_FORCECAST : 0);
        arr_.reset(reinterpret_cast<PyArrayObject*>(
            PyArray_FromAny(obj, d, 0, 0, flags, nullptr)));
        return static_cast<bool>(arr_);
    }
    const E* data() const { return static_cast<const E*>(PyArray_DATA(arr_.get())); }
    size_t size() const { return static_cast<size_t>(elements(arr_.get())); }

    // When the input shares memory with an output buffer, read from a private copy instead, so a
    // core that writes as it reads never consumes its own output.
    bool detach_from(const void* buf, size_t bytes) {
        const char* lo = static_cast<const char*>(PyArray_DATA(arr_.get()));
        const char* hi = lo + size() * sizeof(E);
        const char* olo = static_cast<const char*>(buf);
        const char* ohi = olo + bytes;
        if (size() == 0 || bytes == 0 || hi <= olo || ohi <= lo)
            return true;
        PyObject* copy = PyArray_NewCopy(arr_.get(), NPY_CORDER);
        if (!copy)
            return false;
        arr_.reset(reinterpret_cast<PyArrayObject*>(copy));
        return true;
    }

private:
    ArrayRef arr_;
};

// True when `out` is an ndarray (or subclass) of exactly E's type number, writeable, C-contiguous
// and in native byte order (a byte-swapped buffer holds another dtype's values). A merely
// misaligned buffer qualifies: the forms then let the core write an aligned scratch array that is
// copied over (OutScratch), as NumPy's own functions do.
template <class E>
bool out_writable(PyObject* out) {
    if (!PyArray_Check(out))
        return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
    return PyArray_TYPE(a) == npy_type<E>() && PyArray_ISWRITEABLE(a) &&
           PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISNOTSWAPPED(a);
}

// out_writable and also aligned: a buffer a core may write through directly (code that does not
// go through SizedOut/SameOut/OutScratch).
template <class E>
bool out_usable(PyObject* out) {
    return out_writable<E>(out) && PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(out));
}

// The buffer a core writes for a caller's `out`: `out` itself when aligned, else an aligned
// scratch array of the same element count whose first n values are copied into `out` afterwards.
template <class E>
class OutScratch {
public:
    // false with the interpreter's exception (the scratch allocation).
    bool open(PyArrayObject* out) {
        out_ = out;
        if (PyArray_ISALIGNED(out))
            return true;
        npy_intp n = PyArray_SIZE(out);
        scratch_.reset(new_vector<E>(n));
        return static_cast<bool>(scratch_);
    }
    E* data() const {
        return static_cast<E*>(PyArray_DATA(scratch_ ? scratch_.get() : out_));
    }
    void copy_back(size_t n) {
        if (scratch_ && n)
            std::memcpy(PyArray_DATA(out_), PyArray_DATA(scratch_.get()), n * sizeof(E));
    }

private:
    PyArrayObject* out_ = nullptr;  // borrowed from the owner
    ArrayRef scratch_;
};

// Result buffer of forms (a) and (b): a fresh array sized max(want, max_out) (max_out only when
// non-zero and not smaller, unsigned comparison) that is shrunk in place, or the caller's `out`,
// used whole as capacity and answered with a view of its first n elements.
template <class E>
class SizedOut {
public:
    // `want` is count (form a) or the input length (form b), as the caller's signed size.
    bool open(PyObject* out, Py_ssize_t want, size_t max_out) {
        const size_t uwant = static_cast<size_t>(want);
        if (out == nullptr || out == Py_None) {
            npy_intp size = (max_out != 0 && max_out >= uwant) ? static_cast<npy_intp>(max_out)
                                                                : static_cast<npy_intp>(want);
            // A negative size reaches NumPy as a negative dimension and is refused there (the
            // generators refuse a negative count by name before).
            arr_.reset(new_vector<E>(size));
            user_ = false;
            return static_cast<bool>(arr_);
        }
        if (!out_writable<E>(out)) {
            PyErr_SetString(PyExc_TypeError, kOutTextAB);
            return false;
        }
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
        const size_t have = static_cast<size_t>(PyArray_SIZE(a));
        const size_t need = uwant > max_out ? uwant : max_out;
        if (have < need) {
            PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, need);
            return false;
        }
        Py_INCREF(out);
        arr_.reset(a);
        user_ = true;
        return buf_.open(a);
    }
    E* data() const {
        return user_ ? buf_.data() : static_cast<E*>(PyArray_DATA(arr_.get()));
    }
    size_t capacity() const { return static_cast<size_t>(elements(arr_.get())); }

    // The result holding the first n values: the shrunk array, or a view whose base is `out`.
    PyObject* finish(size_t n) {
        if (n > capacity())
            n = capacity();  // a core never writes past its capacity; never claim more than that
        if (user_)
            buf_.copy_back(n);
        if (!user_) {
            if (n < capacity()) {
                npy_intp dim = static_cast<npy_intp>(n);
                PyArray_Dims shape = {&dim, 1};
                PyObject* r = PyArray_Resize(arr_.get(), &shape, 0, NPY_CORDER);
                if (!r)
                    return nullptr;
                Py_DECREF(r);  // None
            }
            return reinterpret_cast<PyObject*>(arr_.release());
        }
        PyArrayObject* out = arr_.get();
        PyArray_Descr* d = PyArray_DESCR(out);
        Py_INCREF(d);  // stolen by NewFromDescr
        npy_intp dim = static_cast<npy_intp>(n);
        PyObject* view = PyArray_NewFromDescr(&PyArray_Type, d, 1, &dim, nullptr, PyArray_DATA(out),
                                              NPY_ARRAY_CARRAY, nullptr);
        if (!view)
            return nullptr;
        PyArray_UpdateFlags(reinterpret_cast<PyArrayObject*>(view), NPY_ARRAY_ALIGNED);
        // SetBaseObject steals the reference this object holds on `out`.
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view),
                                  reinterpret_cast<PyObject*>(arr_.release())) < 0) {
            Py_DECREF(view);
            return nullptr;
        }
        return view;
    }

private:
    ArrayRef arr_;
    OutScratch<E> buf_;
    bool user_ = false;
};

// Result buffer of form (c): a fresh array of exactly `len`, or the caller's `out` of that length,
// which is then returned itself.
template <class E>
class SameOut {
public:
    bool open(PyObject* out, size_t len, const char* out_text = kOutTextC) {
        if (out == nullptr || out == Py_None) {
            npy_intp n = static_cast<npy_intp>(len);
            arr_.reset(new_vector<E>(n));
            return static_cast<bool>(arr_);
        }
        if (!out_writable<E>(out)) {
            PyErr_SetString(PyExc_TypeError, out_text);
            return false;
        }
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(out);
        const Py_ssize_t have = PyArray_SIZE(a);
        if (have != static_cast<Py_ssize_t>(len)) {
            PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", have,
                         static_cast<Py_ssize_t>(len));
            return false;
        }
        Py_INCREF(out);
        arr_.reset(a);
        user_ = true;
        return buf_.open(a);
    }
    E* data() const {
        return user_ ? buf_.data() : static_cast<E*>(PyArray_DATA(arr_.get()));
    }
    size_t size() const { return static_cast<size_t>(elements(arr_.get())); }
    PyObject* finish() {
        if (user_)
            buf_.copy_back(size());
        return reinterpret_cast<PyObject*>(arr_.release());
    }

private:
    ArrayRef arr_;
    OutScratch<E> buf_;
    bool user_ = false;
};

// (a) Generator form. core(count, buffer, capacity) -> count written.
template <class Out, Gil G = Gil::hold, Empty E = Empty::array, class Core>
PyObject* generate(Py_ssize_t count, PyObject* out, size_t max_out, Core&& core) {
    if (!count_not_negative(count))
        return nullptr;
    SizedOut<Out> res;
    if (!res.open(out, count, max_out))
        return nullptr;
    Out* buf = res.data();
    const size_t cap = res.capacity();
    const size_t n = call_core<G>([&] { return core(static_cast<size_t>(count), buf, cap); });
    if (E == Empty::none && n == 0)
        Py_RETURN_NONE;
    return res.finish(n);
}

// (b) Bounded-block form. core(input, length, buffer, capacity) -> count written.
template <class In, class Out, Gil G = Gil::hold, class Core>
PyObject* bounded(PyObject* x, PyObject* out, size_t max_out, Core&& core) {
    Input<In> in;
    if (!in.open(x))
        return nullptr;
    SizedOut<Out> res;
    if (!res.open(out, static_cast<Py_ssize_t>(in.size()), max_out))
        return nullptr;
    if (!in.detach_from(res.data(), res.capacity() * sizeof(Out)))
        return nullptr;
    const In* src = in.data();
    const size_t len = in.size();
    Out* buf = res.data();
    const size_t cap = res.capacity();
    const size_t n = call_core<G>([&] { return core(src, len, buf, cap); });
    return res.finish(n);
}

// (c) Same-length form. core(input, output, length).
template <class In, class Out, Gil G = Gil::hold, Cast C = Cast::safe, class Core>
PyObject* same_length(PyObject* x, PyObject* out, Core&& core, const char* out_text = kOutTextC) {
    Input<In> in;
    if (!in.open(x, C == Cast::unsafe))
        return nullptr;
    SameOut<Out> res;
    if (!res.open(out, in.size(), out_text))
        return nullptr;
    if (!in.detach_from(res.data(), res.size() * sizeof(Out)))
        return nullptr;
    const In* src = in.data();
    Out* buf = res.data();
    const size_t len = in.size();
    call_core<G>([&] { core(src, buf, len); });
    return res.finish();
}

// ---------------------------------------------------------------------------------------------
// Records (struct sequences), created on first use and kept for the life of the process
// ---------------------------------------------------------------------------------------------
class RecordType {
public:
    // `fields` ends with {nullptr, nullptr}; every field is in the visible sequence.
    RecordType(const char* name, const char* doc, PyStructSequence_Field* fields) {
        int n = 0;
        while (fields[n].name)
            ++n;
        desc_ = {name, doc, fields, n};
    }
    // Creates the type if needed; false with the interpreter's exception. Call before releasing
    // the interpreter lock.
    bool ready() {
        if (!type_)
            type_ = PyStructSequence_NewType(&desc_);
        return type_ != nullptr;
    }
    PyTypeObject* type() { return ready() ? type_ : nullptr; }

    template <class... V>
    PyObject* make(V... values) {
        if (!ready())
            return nullptr;
        if (static_cast<int>(sizeof...(V)) != desc_.n_in_sequence) {
            PyErr_SetString(PyExc_SystemError, "record field count mismatch");
            return nullptr;
        }
        PyObject* rec = PyStructSequence_New(type_);
        if (!rec)
            return nullptr;
        int i = 0;
        bool ok = true;
        (
            [&] {
                PyObject* item = ok ? to_py(values) : nullptr;
                if (!item)
                    ok = false;
                PyStructSequence_SetItem(rec, i++, item);
            }(),
            ...);
        if (!ok) {
            Py_DECREF(rec);  // unset items are NULL and skipped by the deallocator
            return nullptr;
        }
        return rec;
    }

private:
    PyStructSequence_Desc desc_{};
    PyTypeObject* type_ = nullptr;  // never released
};

// ---------------------------------------------------------------------------------------------
// Capsules
// ---------------------------------------------------------------------------------------------
// A new capsule over a borrowed pointer; `name` must be a static string.
inline PyObject* make_capsule(void* ptr, const char* name) {
    return PyCapsule_New(ptr, name, nullptr);
}

// The capsule an argument stands for: the object itself when it is exactly a capsule, else its
// attribute "_capsule". New reference, or NULL with the interpreter's exception: AttributeError
// when the attribute is missing, or, with `missing_text`, TypeError of that text formatted with
// the argument's type name ("tlm must be ... not %s").
inline PyObject* capsule_of(PyObject* obj, const char* missing_text = nullptr) {
    if (PyCapsule_CheckExact(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    PyObject* cap = PyObject_GetAttrString(obj, "_capsule");
    if (!cap && missing_text && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, missing_text, Py_TYPE(obj)->tp_name);
    }
    return cap;
}

// The pointer carried by `obj` (see capsule_of, and its `missing_text`), the capsule's name
// checked. With allow_none, None gives a null pointer. 0, or -1 with the interpreter's exception.
template <class C>
int take_capsule(PyObject* obj, const char* name, C** out, bool allow_none,
                 const char* missing_text = nullptr) {
    if (allow_none && obj == Py_None) {
        *out = nullptr;
        return 0;
    }
    PyObject* cap = capsule_of(obj, missing_text);
    if (!cap)
        return -1;
    void* p = PyCapsule_GetPointer(cap, name);
    Py_DECREF(cap);
    if (!p)
        return -1;
    *out = static_cast<C*>(p);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Telemetry contexts as arguments, and attachments
// ---------------------------------------------------------------------------------------------
inline constexpr const char kTlmCapsule[] = "orvane.telemetry.ov_tlm";

// The hub a Telemetry's capsule carries as its capsule context, or null (a capsule made
// elsewhere).
inline TlmHub* hub_of_capsule(PyObject* cap) {
    auto* hub = static_cast<TlmHub*>(PyCapsule_GetContext(cap));
    if (!hub) {
        PyErr_Clear();
        return nullptr;
    }
    return hub->magic == kTlmHubMagic ? hub : nullptr;
}

// A telemetry context given as an argument: the pointer, its Telemetry's hub (null for a capsule
// made elsewhere) and the capsule itself (owned).
struct TlmArg {
    ::ov_tlm* ctx = nullptr;
    TlmHub* hub = nullptr;
    PyObject* cap = nullptr;
    TlmArg() = default;
    TlmArg(const TlmArg&) = delete;
    TlmArg& operator=(const TlmArg&) = delete;
    ~TlmArg() { Py_XDECREF(cap); }
};

// The context `tlm` names: a Telemetry, its capsule, or an object exposing it as ._capsule (None
// gives none with allow_none), with the errors of take_capsule. A capsule that outlived its
// context (the Telemetry was destroyed or initialised again since) is refused with RuntimeError,
// never used. 0, or -1 with the exception set.
inline int take_telemetry(PyObject* tlm, TlmArg& out, bool allow_none, const char* missing_text = nullptr) {
    if (allow_none && tlm == Py_None)
        return 0;
    PyObject* cap = capsule_of(tlm, missing_text);
    if (!cap)
        return -1;
    out.cap = cap;
    out.ctx = static_cast<::ov_tlm*>(PyCapsule_GetPointer(cap, kTlmCapsule));
    if (!out.ctx)
        return -1;
    out.hub = hub_of_capsule(cap);
    if (out.hub && out.hub->ctx != out.ctx) {
        PyErr_SetString(PyExc_RuntimeError,
                        "tlm: this capsule's telemetry context has been released (its Telemetry was "
                        "destroyed or initialised again)");
        return -1;
    }
    return 0;
}

namespace detail {

// Takes `l` off its hub's list; the references it keeps stay in it.
inline void tlm_unlink(TlmLink& l) {
    if (l.hub) {
        if (l.prev)
            l.prev->next = l.next;
        else
            l.hub->first = l.next;
        if (l.next)
            l.next->prev = l.prev;
    }
    l.prev = l.next = nullptr;
    l.hub = nullptr;
}

// An attached object's TlmLink::detach: its core forgets the context, the link leaves the list.
template <class T>
void tlm_detach(PyObject* self) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (o->core)
        (void)T::set_telemetry(o->core, nullptr, nullptr, 0);
    tlm_unlink(o->tlm);
}

}  // namespace detail

// The reference an ended attachment kept, dropped once the caller's own state is consistent
// (dropping it may run Python code).
struct Dropped {
    PyObject* ref = nullptr;
    Dropped() = default;
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
    ~Dropped() { Py_XDECREF(ref); }
};

// An object's telemetry attachment ends with its core (destroy, a new __init__, deallocation, a
// detach): unlinked from its Telemetry, the reference it kept moved into `drop`.
template <class T>
void forget_telemetry(Object<T>* o, Dropped& drop) {
    if constexpr (instrumented_v<T>) {
        detail::tlm_unlink(o->tlm);
        drop.ref = std::exchange(o->tlm.keep, nullptr);
    }
}

// Ends every attachment to `hub`: each object's core forgets the context (the object keeps
// working without telemetry and may attach again) and leaves the hub's list. The references the
// objects kept are moved into a new list returned for the caller to drop after it has released
// the context; NULL with MemoryError, nothing changed, when that list cannot be had.
inline PyObject* hub_detach_all(TlmHub* hub) {
    Py_ssize_t n = 0;
    for (TlmLink* l = hub->first; l; l = l->next)
        ++n;
    PyObject* refs = PyList_New(n);
    if (!refs)
        return nullptr;
    Py_ssize_t i = 0;
    while (TlmLink* l = hub->first) {
        l->detach(l->obj);  // the core forgets the context; l leaves the list
        PyObject* keep = std::exchange(l->keep, nullptr);
        PyList_SET_ITEM(refs, i++, keep ? keep : Py_NewRef(Py_None));
    }
    return refs;
}

// ---------------------------------------------------------------------------------------------
// Method wrappers: the destroyed check comes before the method sees its arguments, and the call is
// in progress (a Call) while the method runs: conversions may run Python code, the core may run
// unlocked
// ---------------------------------------------------------------------------------------------
namespace detail {

// The name a hand-written row was listed under, for its refusal text.
template <class T, auto Fn>
const char*& row_name() {
    static const char* name = "call";
    return name;
}

template <class T, auto Fn, Access A>
PyObject* live_noargs(PyObject* self, PyObject*) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    Call<T> call;
    if (!call.enter(o, A, row_name<T, Fn>()))
        return nullptr;
    return Fn(o);
}

template <class T, auto Fn, Access A>
PyObject* live_onearg(PyObject* self, PyObject* arg) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    Call<T> call;
    if (!call.enter(o, A, row_name<T, Fn>()))
        return nullptr;
    return Fn(o, arg);
}

template <class T, auto Fn, Access A>
PyObject* live_varargs(PyObject* self, PyObject* args) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    Call<T> call;
    if (!call.enter(o, A, row_name<T, Fn>()))
        return nullptr;
    return Fn(o, args);
}

template <class T, auto Fn, Access A>
PyObject* live_kwargs(PyObject* self, PyObject* args, PyObject* kw) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    Call<T> call;
    if (!call.enter(o, A, row_name<T, Fn>()))
        return nullptr;
    return Fn(o, args, kw);
}

// Unchecked variants, for destroy, __enter__ and __exit__ (callable on a destroyed object).
template <class T, auto Fn>
PyObject* any_noargs(PyObject* self, PyObject*) {
    return Fn(reinterpret_cast<Object<T>*>(self));
}

template <class T, auto Fn>
PyObject* any_varargs(PyObject* self, PyObject* args) {
    return Fn(reinterpret_cast<Object<T>*>(self), args);
}

}  // namespace detail

// Hand-written rows. A is what the method does to its object (Access): write unless it says
// read (a method that only reads the core may then run beside other threads' reads).
// METH_NOARGS: PyObject* fn(Object<T>*)
template <class T, auto Fn, Access A = Access::write>
PyMethodDef noargs(const char* name, const char* doc) {
    detail::row_name<T, Fn>() = name;
    return {name, detail::live_noargs<T, Fn, A>, METH_NOARGS, doc};
}

// METH_O: PyObject* fn(Object<T>*, PyObject* arg)
template <class T, auto Fn, Access A = Access::write>
PyMethodDef onearg(const char* name, const char* doc) {
    detail::row_name<T, Fn>() = name;
    return {name, detail::live_onearg<T, Fn, A>, METH_O, doc};
}

// METH_VARARGS: PyObject* fn(Object<T>*, PyObject* args)
template <class T, auto Fn, Access A = Access::write>
PyMethodDef varargs(const char* name, const char* doc) {
    detail::row_name<T, Fn>() = name;
    return {name, detail::live_varargs<T, Fn, A>, METH_VARARGS, doc};
}

// METH_VARARGS | METH_KEYWORDS: PyObject* fn(Object<T>*, PyObject* args, PyObject* kw)
template <class T, auto Fn, Access A = Access::write>
PyMethodDef kwargs(const char* name, const char* doc) {
    detail::row_name<T, Fn>() = name;
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(detail::live_kwargs<T, Fn, A>)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// The same conventions without the destroyed check (for methods that must work on a destroyed
// object, such as a type's own destroy or __exit__).
template <class T, auto Fn>
PyMethodDef noargs_any(const char* name, const char* doc) {
    return {name, detail::any_noargs<T, Fn>, METH_NOARGS, doc};
}

template <class T, auto Fn>
PyMethodDef varargs_any(const char* name, const char* doc) {
    return {name, detail::any_varargs<T, Fn>, METH_VARARGS, doc};
}

// A module function `_bind_<core function>`: PyObject* fn(PyObject* module, PyObject* args,
// PyObject* kw), positional-and-keyword convention.
template <auto Fn>
PyMethodDef function(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Fn)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

constexpr PyMethodDef end_methods() { return {nullptr, nullptr, 0, nullptr}; }

// ---------------------------------------------------------------------------------------------
// Standard methods
// ---------------------------------------------------------------------------------------------
enum class StdDoc { destroy, enter, exit, reset, state_bytes, get_state, set_state };

// Docstrings of the standard methods, the type's name inserted, built once per type.
template <class T>
const char* std_doc(StdDoc which) {
    static const std::string built[7] = {
        "destroy($self, /)\n--\n\nRelease this " + std::string(short_name(T::name)) +
            "'s native object now. Idempotent; afterwards every method and property except\n"
            "destroy, __enter__ and __exit__ raises RuntimeError(\"destroyed\"). Refused with "
            "RuntimeError while a\ncall on this object is still running." +
            (instrumented_v<T> ? " An attached Telemetry is detached first." : ""),
        "__enter__($self, /)\n--\n\nEnter a context manager, returning this object.",
        "__exit__($self, /, *args)\n--\n\nLeave a context manager: destroys this " +
            std::string(short_name(T::name)) + " and returns None, so exceptions propagate.",
        "reset($self, /)\n--\n\nReturn this " + std::string(short_name(T::name)) +
            " to its state just after construction, configuration kept.",
        "state_bytes($self, /)\n--\n\nSize in bytes of this object's serialized state.\n\n"
        "The length of every blob get_state() returns for this " +
            std::string(short_name(T::name)) + ".",
        "get_state($self, /)\n--\n\nSerialize this object's mutable state to bytes.\n\n"
        "The blob restores into a " +
            std::string(short_name(T::name)) + " created with the same parameters.",
        "set_state($self, blob, /)\n--\n\nRestore mutable state from a `get_state()` blob.\n\n"
        "`blob` must be bytes of state_bytes() length taken from a " +
            std::string(short_name(T::name)) +
            " created with the same parameters;\n"
            "a refused blob leaves this object unchanged.",
    };
    return built[static_cast<int>(which)].c_str();
}

namespace detail {

template <class T>
PyObject* std_destroy(Object<T>* self) {
    if (self->core) {
        if (busy_refused(self, "destroy"))
            return nullptr;
        Dropped drop;
        forget_telemetry(self, drop);
        T::destroy(self->core);
        self->core = nullptr;
    }
    Py_RETURN_NONE;
}

template <class T>
PyObject* std_enter(Object<T>* self) {
    Py_INCREF(self);
    return reinterpret_cast<PyObject*>(self);
}

template <class T>
PyObject* std_exit(Object<T>* self, PyObject*) {
    if (self->core && busy_refused(self, "__exit__"))
        return nullptr;
    return std_destroy<T>(self);
}

template <class T>
PyObject* std_reset(Object<T>* self) {
    T::reset(self->core);
    Py_RETURN_NONE;
}

template <class T>
PyObject* std_state_bytes(Object<T>* self) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(T::state_bytes(self->core)));
}

template <class T>
PyObject* std_get_state(Object<T>* self) {
    const unsigned long long n = T::state_bytes(self->core);
    if (n > static_cast<unsigned long long>(PY_SSIZE_T_MAX))
        return PyErr_NoMemory();
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b)
        return nullptr;
    T::get_state(self->core, PyBytes_AS_STRING(b));
    return b;
}

template <class T>
PyObject* std_set_state(Object<T>* self, PyObject* blob) {
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    const unsigned long long want = T::state_bytes(self->core);
    if (static_cast<unsigned long long>(PyBytes_GET_SIZE(blob)) != want) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    if (T::set_state(self->core, PyBytes_AS_STRING(blob)) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <class T, auto MaxOut>
PyObject* std_max_out(Object<T>* self) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(MaxOut(self->core)));
}

}  // namespace detail

template <class T>
PyMethodDef destroy_method() {
    return noargs_any<T, detail::std_destroy<T>>("destroy", std_doc<T>(StdDoc::destroy));
}
template <class T>
PyMethodDef enter_method() {
    return noargs_any<T, detail::std_enter<T>>("__enter__", std_doc<T>(StdDoc::enter));
}
template <class T>
PyMethodDef exit_method() {
    return varargs_any<T, detail::std_exit<T>>("__exit__", std_doc<T>(StdDoc::exit));
}
template <class T>
PyMethodDef reset_method() {
    return noargs<T, detail::std_reset<T>>("reset", std_doc<T>(StdDoc::reset));
}
template <class T>
PyMethodDef state_bytes_method() {
    return noargs<T, detail::std_state_bytes<T>, Access::read>("state_bytes", std_doc<T>(StdDoc::state_bytes));
}
template <class T>
PyMethodDef get_state_method() {
    return noargs<T, detail::std_get_state<T>, Access::read>("get_state", std_doc<T>(StdDoc::get_state));
}
template <class T>
PyMethodDef set_state_method() {
    return onearg<T, detail::std_set_state<T>>("set_state", std_doc<T>(StdDoc::set_state));
}

// What a `_max_out` figure means where it is not the most values one call produces. The
// array forms size `out` as the larger of the input length (or count) and the figure, so a 0
// leaves the input length as the bound and a fixed 65536 is only a floor on the room.
inline constexpr const char kMaxOutNone[] =
    "Always 0: the core sets no bound of its own. One call produces at most len(x) values\n"
    "(`count` for a generator), and an `out` array must hold that many.";
inline constexpr const char kMaxOutFloor[] =
    "Always 65536: not what one call produces (that is `count`, or len(ctrl) for a _ctrl\n"
    "method) but the least room the core asks for, so an `out` array must hold the larger\n"
    "of count (or len(ctrl)) and 65536.";

// `<method>_max_out()`: MaxOut(core) is the core's _max_out figure for <method>; `meaning` (no
// signature line) replaces the default words where the figure means something else.
template <class T, auto MaxOut>
PyMethodDef max_out_method(const char* method, const char* meaning = nullptr) {
    // Names and docs live for the process: one allocation per method, never freed.
    std::string* name = new std::string(std::string(method) + "_max_out");
    std::string* doc = new std::string(*name + "($self, /)\n--\n\n");
    if (meaning)
        *doc += meaning;
    else
        *doc += std::string("Most values one ") + method + "() call can produce; an `out` array must hold at "
                "least this\nmany, or len(x) (`count` for a generator) when that is larger.";
    return noargs<T, detail::std_max_out<T, MaxOut>, Access::read>(name->c_str(), doc->c_str());
}

// `set_telemetry(tlm, prefix, decim=1)`, format "Os|k" (decim an unsigned count, section 1), for
// a type whose traits name its core's `set_telemetry` (`<core>_set_telemetry(core, ctx or NULL,
// prefix, decim)`; non-zero -> ValueError "set_telemetry failed (rc=%d)", the core's reason first). tlm is None (detach), a Telemetry, its capsule, or an object
// exposing that as ._capsule. While attached the object keeps a reference to `tlm` and sits on
// the Telemetry's list, so ending the Telemetry detaches it first; detaching, destroy(), a new
// __init__ and deallocation take it off the list. `emits` words what
// the probes are ("the probes \"<prefix>.e\" ... emit every decim-th update."); the docstring adds
// the attachment's lifetime.
template <class T>
PyMethodDef set_telemetry_method(const char* emits = nullptr);

namespace detail {

template <class T>
PyObject* std_set_telemetry(Object<T>* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm;
    const char* prefix;
    UnsignedArg decim{"decim", 1};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|O&", const_cast<char**>(kws), &tlm, &prefix, to_count,
                                     &decim))
        return nullptr;
    TlmArg arg;
    if (take_telemetry(tlm, arg, true) < 0)
        return nullptr;
    // A decimation the core's int cannot hold is refused as the core refuses a bad one, never
    // wrapped into a small one.
    ov::clear_refusal();
    if (decim.value > 2147483647ull)
        return failed("set_telemetry", ov::refuse_status(-4, "decim must be 1 to 2**31 - 1"));
    // A call of this object further up this thread's stack (a conversion calling back) claimed
    // the context it started with; attaching it elsewhere now would let it write into a context
    // it never claimed.
    if (arg.ctx && self->busy.reads + self->busy.writes > 1)
        return refuse_busy<T>("set_telemetry");
    const int rc = T::set_telemetry(self->core, arg.ctx, prefix, static_cast<uint32_t>(decim.value));
    if (rc != 0)
        return failed("set_telemetry", rc);
    Dropped drop;
    forget_telemetry(self, drop);
    if (arg.ctx) {
        TlmLink& l = self->tlm;
        Py_INCREF(tlm);
        l.keep = tlm;
        l.obj = reinterpret_cast<PyObject*>(self);
        l.claim = &self->busy;
        l.detach = &tlm_detach<T>;
        if (arg.hub) {
            l.hub = arg.hub;
            l.prev = nullptr;
            l.next = arg.hub->first;
            if (l.next)
                l.next->prev = &l;
            arg.hub->first = &l;
        }
    }
    Py_RETURN_NONE;
}

}  // namespace detail

inline constexpr const char kTlmLifetimeDoc[] =
    "While attached, this object keeps a reference to tlm. Ending the Telemetry\n"
    "(destroy(), __exit__ or a new __init__) detaches it: it stops emitting, keeps working and may\n"
    "attach again. Refused with RuntimeError while a call on this object runs on another thread.";

template <class T>
PyMethodDef set_telemetry_method(const char* emits) {
    static_assert(instrumented_v<T>, "name the core's set_telemetry in the traits");
    // Built once per type, kept for the process.
    static const std::string doc =
        std::string("set_telemetry($self, /, tlm, prefix, decim=1)\n--\n\nAttach to a telemetry context "
                    "(a Telemetry or its capsule; None detaches):\n") +
        (emits ? emits : "probes named \"<prefix>.<probe>\" emit every decim-th event.") + "\n" +
        kTlmLifetimeDoc;
    return kwargs<T, detail::std_set_telemetry<T>>("set_telemetry", doc.c_str());
}

// ---------------------------------------------------------------------------------------------
// Signature-derived rows
// ---------------------------------------------------------------------------------------------
// A row binds one core call from two facts: the core function's C signature (the parameter types
// give the format codes, the result type the Python result) and the docstring's signature line
// (the keywords, their order, which are positional-only, and the defaults). The docstring is what
// inspect.signature() and help() show, so what is shown is what is parsed.
//
// Default format codes by C parameter type: double 'd', float 'f', bool 'p', const char* 's',
// signed integers of up to 32 bits 'i', wider 'L', unsigned integers of up to 32 bits 'k' (no
// overflow check, truncated to the core's width), wider 'K'. An explicit code per parameter
// overrides it (a char such as 'n' or 'l'), an `ov_ext::Enum` address makes it an enumeration
// word (format "s", converted with the Enum's words and the keyword's name), and 0 keeps the
// derived code. Defaults are written in the docstring as Python literals: numbers (decimal or
// 0x hex), True/False, "words" in double quotes, None (for 'O' only).
//
// A malformed row (docstring and core disagree) is found when the row is built, at load time, and
// reported by init_module as SystemError, so the module fails to import in every test run.
namespace detail {

inline std::string& setup_errors() {
    static std::string errors;
    return errors;
}

inline void setup_error(const std::string& what) {
    std::string& e = setup_errors();
    if (!e.empty())
        e += "; ";
    e += what;
}

inline std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\n'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\n'))
        --b;
    return s.substr(a, b - a);
}

struct DocParam {
    std::string name;
    std::string dflt;
    bool has_default = false;
    bool pos_only = false;
    bool kw_only = false;
};

struct DocSig {
    std::string name;
    bool self = false;
    bool star_args = false;
    std::vector<DocParam> params;
};

// The docstring's first line "name($self, a, /, b=1, *, c=2)\n--\n\n". false when there is none.
inline bool parse_doc_signature(const char* doc, DocSig& sig) {
    if (!doc)
        return false;
    const char* open = std::strchr(doc, '(');
    const char* close = std::strstr(doc, ")\n--\n\n");
    if (!open || !close || close < open)
        return false;
    sig.name.assign(doc, open);
    std::vector<std::string> toks;
    std::string cur;
    bool quoted = false;
    int depth = 0;
    for (const char* p = open + 1; p < close; ++p) {
        const char c = *p;
        if (c == '"')
            quoted = !quoted;
        if (!quoted) {
            if (c == '(' || c == '[' || c == '{')
                ++depth;
            else if (c == ')' || c == ']' || c == '}')
                --depth;
        }
        if (c == ',' && !quoted && depth == 0) {
            toks.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!toks.empty() || !trim(cur).empty())
        toks.push_back(trim(cur));
    bool kw_only = false;
    for (const std::string& t : toks) {
        if (t == "$self" || t == "$module") {
            sig.self = true;
        } else if (t == "/") {
            for (DocParam& p : sig.params)
                p.pos_only = true;
        } else if (t == "*") {
            kw_only = true;
        } else if (t.size() > 1 && t[0] == '*') {
            sig.star_args = true;
        } else {
            DocParam p;
            const size_t eq = t.find('=');
            p.name = trim(t.substr(0, eq));
            if (eq != std::string::npos) {
                p.dflt = trim(t.substr(eq + 1));
                p.has_default = true;
            }
            p.kw_only = kw_only;
            sig.params.push_back(std::move(p));
        }
    }
    return true;
}

// An unsigned argument as parsed (the object, NULL while the default stands) and as converted
// (Integer arguments, above: with its name, against its core parameter's width).
struct UArg {
    PyObject* obj = nullptr;
    unsigned long long value = 0;
};

// The unsigned codes: 'k' and 'K' (a count, size, index or limit) and 'B' (a bit pattern). The
// parser sees them as "O"; the conversion is unsigned_value's.
constexpr bool unsigned_code(char c) { return c == 'k' || c == 'K' || c == 'B'; }

// Storage of one parsed argument by format code.
template <char Code>
constexpr auto code_value() {
    if constexpr (Code == 'd') return double{};
    else if constexpr (Code == 'f') return float{};
    else if constexpr (Code == 'i') return int{};
    else if constexpr (Code == 'l') return long{};
    else if constexpr (Code == 'L') return static_cast<long long>(0);
    else if constexpr (unsigned_code(Code)) return UArg{};
    else if constexpr (Code == 'n') return Py_ssize_t{};
    else if constexpr (Code == 'p') return int{};
    else if constexpr (Code == 's') return static_cast<const char*>(nullptr);
    else if constexpr (Code == 'O') return static_cast<PyObject*>(nullptr);
    else static_assert(Code == 'd', "unsupported format code");
}

template <char Code>
using code_t = decltype(code_value<Code>());

template <class P>
constexpr char default_code() {
    using U = std::remove_cv_t<P>;
    if constexpr (std::is_same_v<U, bool>) return 'p';
    else if constexpr (std::is_same_v<U, double>) return 'd';
    else if constexpr (std::is_same_v<U, float>) return 'f';
    else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return 's';
    else if constexpr (std::is_same_v<U, PyObject*>) return 'O';
    else if constexpr (std::is_enum_v<U>) return default_code<std::underlying_type_t<U>>();
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return sizeof(U) <= 4 ? 'i' : 'L';
    else if constexpr (std::is_integral_v<U>) return sizeof(U) <= 4 ? 'k' : 'K';
    else static_assert(sizeof(U) == 0, "no format code for this core parameter type");
}

// One argument slot: core parameter type P, override C (0, a format char, or const Enum*).
template <class P, auto C>
struct Slot {
    static constexpr bool is_enum = std::is_pointer_v<decltype(C)>;
    static constexpr char code = [] {
        if constexpr (is_enum) return 's';
        else if constexpr (std::is_same_v<decltype(C), char>) return C != 0 ? C : default_code<P>();
        else { static_assert(C == 0, "a row's codes are chars, Enum addresses or 0"); return default_code<P>(); }
    }();
    using store = code_t<code>;
    static constexpr bool is_unsigned = unsigned_code(code);
    // The code the interpreter's parser is given.
    static constexpr char fmt = is_unsigned ? 'O' : code;
};

// The largest value an unsigned argument may pass to core parameter P: a count is refused past
// it, a bit pattern is reduced modulo it + 1.
template <class P, char Code>
constexpr unsigned long long unsigned_max() {
    using U = std::remove_cv_t<P>;
    if constexpr (std::is_enum_v<U>) {
        return unsigned_max<std::underlying_type_t<U>, Code>();
    } else if constexpr (!std::is_integral_v<U>) {
        return ~0ULL;
    } else if constexpr (Code == 'B') {
        return static_cast<unsigned long long>(std::numeric_limits<std::make_unsigned_t<U>>::max());
    } else {
        return static_cast<unsigned long long>(std::numeric_limits<U>::max());
    }
}

// What the parser writes an argument of storage S into: an unsigned argument's object.
template <class S>
void* parse_target(S& v) {
    if constexpr (std::is_same_v<S, UArg>)
        return &v.obj;
    else
        return &v;
}

// A default written in the docstring, as the slot's storage. false when it does not parse.
template <char Code, class S>
bool parse_default(const std::string& text, S& v) {
    const char* b = text.data();
    const char* e = b + text.size();
    if constexpr (Code == 'd' || Code == 'f') {
        double d = 0.0;
        if (text == "inf" || text == "float('inf')")
            d = HUGE_VAL;
        else if (text == "-inf" || text == "-float('inf')")
            d = -HUGE_VAL;
        else {
            auto r = std::from_chars(b, e, d);
            if (r.ec != std::errc() || r.ptr != e)
                return false;
        }
        v = static_cast<S>(d);
        return true;
    } else if constexpr (Code == 'p') {
        if (text == "True" || text == "1") v = 1;
        else if (text == "False" || text == "0") v = 0;
        else return false;
        return true;
    } else if constexpr (Code == 's') {
        if (text.size() < 2 || text.front() != '"' || text.back() != '"')
            return false;
        // Kept for the life of the process, like the row itself.
        v = (new std::string(text.substr(1, text.size() - 2)))->c_str();
        return true;
    } else if constexpr (Code == 'O') {
        if (text != "None")
            return false;
        v = nullptr;
        return true;
    } else {
        bool neg = false;
        if (b < e && *b == '-') {
            neg = true;
            ++b;
        }
        int base = 10;
        if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
            base = 16;
            b += 2;
        }
        unsigned long long u = 0;
        auto r = std::from_chars(b, e, u, base);
        if (r.ec != std::errc() || r.ptr != e)
            return false;
        if constexpr (std::is_same_v<S, UArg>) {
            if (neg)
                return false;  // an unsigned default is written as it is passed
            v.value = u;
        } else {
            v = static_cast<S>(neg ? 0ULL - u : u);
        }
        return true;
    }
}

// Converts one positional or keyword value without the generic parser when that gives the same
// value: exact floats and ints, exact str, exact bools. false (no exception) sends the call to the
// generic parser, which then gives the usual value or the usual error text.
template <char Code, class S>
inline bool fast_one(PyObject* o, S& v) {
    if constexpr (Code == 'd' || Code == 'f') {
        if (PyFloat_CheckExact(o)) {
            v = static_cast<S>(PyFloat_AS_DOUBLE(o));
            return true;
        }
        if (PyLong_CheckExact(o)) {
            const double d = PyLong_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            v = static_cast<S>(d);
            return true;
        }
        return false;
    } else if constexpr (Code == 'i' || Code == 'l' || Code == 'L' || Code == 'n') {
        if (!PyLong_CheckExact(o))
            return false;
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (x < static_cast<long long>(std::numeric_limits<S>::min()) ||
            x > static_cast<long long>(std::numeric_limits<S>::max()))
            return false;
        v = static_cast<S>(x);
        return true;
    } else if constexpr (unsigned_code(Code)) {
        v.obj = o;  // converted with the argument's name once every argument is in
        return true;
    } else if constexpr (Code == 'p') {
        if (o == Py_True) v = 1;
        else if (o == Py_False) v = 0;
        else return false;
        return true;
    } else if constexpr (Code == 's') {
        if (!PyUnicode_CheckExact(o))
            return false;
        Py_ssize_t len = 0;
        const char* t = PyUnicode_AsUTF8AndSize(o, &len);
        if (!t) {
            PyErr_Clear();
            return false;
        }
        if (std::strlen(t) != static_cast<size_t>(len))
            return false;
        v = t;
        return true;
    } else {
        v = o;
        return true;
    }
}

// What a row knows at run time besides its types: the docstring's parameters as the parser wants
// them.
struct RowSpec {
    std::string name;
    std::string format;              // PyArg format ("ddkk", "|nO", ...)
    std::vector<std::string> names;  // keyword names ("" for positional-only)
    std::vector<std::string> labels; // every argument's name as the docstring gives it
    std::vector<const char*> kws;    // names as the parser wants them, NULL-terminated
    std::vector<PyObject*> py_names; // interned, made on first keyword call
    size_t n_required = 0;
    size_t n_positional = 0;  // arguments that may be given by position (not keyword-only)
    std::vector<char> none_ok;  // default None: an array argument may be None
    bool all_pos_only = false;
    bool built = false;
    std::string doc;
    Access access = Access::write;  // what the method does to its object
};

// Fills `spec` from the docstring for N core arguments; false (and a setup error) on disagreement.
inline bool build_spec(RowSpec& spec, const char* name, const char* doc, size_t n,
                       const char* codes, bool named) {
    if (spec.built) {
        if (spec.doc != (doc ? doc : ""))
            setup_error(std::string(name) + ": the same core call bound twice with different docstrings");
        return false;
    }
    DocSig sig;
    if (!parse_doc_signature(doc, sig)) {
        setup_error(std::string(name) + ": the docstring has no signature line");
        return false;
    }
    if (sig.name != name) {
        setup_error(std::string(name) + ": the docstring names " + sig.name);
        return false;
    }
    if (sig.params.size() != n || sig.star_args) {
        setup_error(std::string(name) + ": the docstring lists " + std::to_string(sig.params.size()) +
                    " arguments, the core call takes " + std::to_string(n));
        return false;
    }
    spec.name = name;
    spec.doc = doc;
    bool optional = false, kw_only = false;
    spec.all_pos_only = n > 0;
    for (size_t i = 0; i < n; ++i) {
        const DocParam& p = sig.params[i];
        if (p.has_default && !optional) {
            spec.format += '|';
            optional = true;
        }
        if (!p.has_default && optional) {
            setup_error(std::string(name) + ": a required argument follows an optional one");
            return false;
        }
        if (p.kw_only && !kw_only) {
            if (!optional) {
                setup_error(std::string(name) + ": keyword-only arguments need defaults");
                return false;
            }
            spec.format += '$';
            kw_only = true;
        }
        spec.format += codes[i];
        spec.names.push_back(p.pos_only ? std::string() : p.name);
        spec.labels.push_back(p.name);
        if (!p.pos_only)
            spec.all_pos_only = false;
        if (!p.has_default)
            ++spec.n_required;
        if (!p.kw_only)
            ++spec.n_positional;
        spec.none_ok.push_back(p.has_default && p.dflt == "None");
    }
    if (named)
        spec.format += ":" + spec.name;
    for (const std::string& s : spec.names)
        spec.kws.push_back(s.c_str());
    spec.kws.push_back(nullptr);
    spec.built = true;
    return true;
}

// Position of keyword `key` among the row's names, or -1.
inline Py_ssize_t keyword_index(RowSpec& spec, PyObject* key) {
    if (spec.py_names.empty()) {
        for (const std::string& s : spec.names) {
            PyObject* u = s.empty() ? nullptr : PyUnicode_InternFromString(s.c_str());
            if (!s.empty() && !u) {
                PyErr_Clear();
                for (PyObject* x : spec.py_names)
                    Py_XDECREF(x);
                spec.py_names.clear();
                return -1;
            }
            spec.py_names.push_back(u);  // kept for the life of the process
        }
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(spec.py_names.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (spec.py_names[i] == key)
            return i;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (spec.py_names[i] && PyUnicode_Compare(spec.py_names[i], key) == 0)
            return i;
    if (PyErr_Occurred())
        PyErr_Clear();
    return -1;
}

template <class F>
struct fn_sig;
template <class R, class... A>
struct fn_sig<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_sig<R (*)(A...) noexcept> : fn_sig<R (*)(A...)> {};

template <class Tuple>
struct drop_first;
template <class A0, class... A>
struct drop_first<std::tuple<A0, A...>> {
    using type = std::tuple<A...>;
};

template <size_t I, auto... Codes>
constexpr auto code_at() {
    if constexpr (I < sizeof...(Codes))
        return std::get<I>(std::tuple{Codes...});
    else
        return '\0';
}

// An input array in a core signature: `const E*` (E an element type) followed by its count. It
// is one Python argument (format "O", converted as Input<E>); a docstring default of None makes
// it optional, None then passing (NULL, 0).
template <class E>
constexpr bool is_element() {
    return std::is_same_v<E, ov_cf32> || std::is_same_v<E, ov_cf64> || std::is_same_v<E, float> ||
           std::is_same_v<E, double> || std::is_same_v<E, int8_t> || std::is_same_v<E, uint8_t> ||
           std::is_same_v<E, int16_t> || std::is_same_v<E, uint16_t> || std::is_same_v<E, int32_t> ||
           std::is_same_v<E, uint32_t> || std::is_same_v<E, int64_t> || std::is_same_v<E, uint64_t>;
}

template <class Args, size_t I>
constexpr bool array_pair_at() {
    if constexpr (I + 1 >= std::tuple_size_v<Args>) {
        return false;
    } else {
        using A = std::tuple_element_t<I, Args>;
        using B = std::tuple_element_t<I + 1, Args>;
        if constexpr (std::is_pointer_v<A>) {
            using E = std::remove_pointer_t<A>;
            return std::is_const_v<E> && is_element<std::remove_const_t<E>>() && std::is_integral_v<B>;
        } else {
            return false;
        }
    }
}

// Which Python argument each core parameter comes from: part 0 a value, 1 an array's data, 2 its
// count.
struct ArgMap {
    size_t n_py = 0;
    size_t py_of[64] = {};
    unsigned char part[64] = {};
    size_t c_of_py[64] = {};
    bool arr[64] = {};
};

template <class Args, size_t... I>
constexpr ArgMap make_arg_map(std::index_sequence<I...>) {
    constexpr bool starts[] = {array_pair_at<Args, I>()..., false};
    constexpr size_t nc = sizeof...(I);
    ArgMap m{};
    size_t c = 0, p = 0;
    while (c < nc) {
        m.c_of_py[p] = c;
        m.py_of[c] = p;
        if (starts[c]) {
            m.py_of[c + 1] = p;
            m.part[c] = 1;
            m.part[c + 1] = 2;
            m.arr[p] = true;
            c += 2;
        } else {
            c += 1;
        }
        ++p;
    }
    m.n_py = p;
    return m;
}

template <class E>
struct ArrayArg {
    Input<E> in;
    bool given = false;
    bool open(PyObject* o, bool none_ok) {
        if (!o || (none_ok && o == Py_None))
            return true;
        given = true;
        return in.open(o);
    }
    const E* data() const { return given ? in.data() : nullptr; }
    size_t size() const { return given ? in.size() : 0; }
};
struct NoArray {};

// A core function that takes its object as `const core_t*` reads it; any other writes.
template <auto Fn>
constexpr Access core_access() {
    using A0 = std::tuple_element_t<0, typename fn_sig<decltype(Fn)>::args>;
    return std::is_pointer_v<A0> && std::is_const_v<std::remove_pointer_t<A0>> ? Access::read : Access::write;
}

enum class Result { value, status };

// The row machinery for core call Fn. T is the object's traits for a method on self->core, void
// for a module function.
template <class T, auto Fn, Result Res, Gil G, auto... Codes>
struct Row {
    static constexpr bool is_method = !std::is_void_v<T>;
    using all_args = typename fn_sig<decltype(Fn)>::args;
    using cargs = std::conditional_t<is_method, typename drop_first<all_args>::type, all_args>;
    using ret = typename fn_sig<decltype(Fn)>::ret;
    static constexpr size_t NC = std::tuple_size_v<cargs>;
    static_assert(NC <= 64, "too many arguments for one row");
    static constexpr ArgMap map = make_arg_map<cargs>(std::make_index_sequence<NC>{});
    static constexpr size_t N = map.n_py;  // Python arguments

    template <size_t I>
    using cparam = std::tuple_element_t<map.c_of_py[I], cargs>;
    template <size_t I>
    static auto slot_tag() {
        if constexpr (map.arr[I])
            return Slot<PyObject*, '\0'>{};
        else
            return Slot<cparam<I>, code_at<I, Codes...>()>{};
    }
    template <size_t I>
    using slot = decltype(slot_tag<I>());
    template <size_t I>
    static auto input_tag() {
        if constexpr (map.arr[I])
            return ArrayArg<std::remove_const_t<std::remove_pointer_t<cparam<I>>>>{};
        else
            return NoArray{};
    }

    template <class Seq>
    struct stores_of;
    template <size_t... I>
    struct stores_of<std::index_sequence<I...>> {
        using type = std::tuple<typename slot<I>::store...>;
        using inputs = std::tuple<decltype(input_tag<I>())...>;
        static constexpr char codes[] = {slot<I>::fmt..., '\0'};
    };
    using seq = std::make_index_sequence<N>;
    using cseq = std::make_index_sequence<NC>;
    using stores = typename stores_of<seq>::type;
    using inputs = typename stores_of<seq>::inputs;

    // Function-local statics: initialised on first use, so a table built during the module's own
    // static initialisation never sees them constructed (or reset) out of order.
    static RowSpec& spec_ref() {
        static RowSpec s;
        return s;
    }
    static stores& defaults_ref() {
        static stores d{};
        return d;
    }

    template <size_t... I>
    static bool parse_defaults(const DocSig& sig, std::index_sequence<I...>) {
        bool ok = true;
        (
            [&] {
                const DocParam& p = sig.params[I];
                if (p.has_default && !parse_default<slot<I>::code>(p.dflt, std::get<I>(defaults_ref()))) {
                    setup_error(spec_ref().name + ": the default of " + p.name + " (" + p.dflt +
                                ") does not fit its format code");
                    ok = false;
                }
            }(),
            ...);
        return ok;
    }

    static bool build(const char* name, const char* doc, bool named) {
        if (!build_spec(spec_ref(), name, doc, N, stores_of<seq>::codes, named))
            return false;
        DocSig sig;
        parse_doc_signature(doc, sig);
        return parse_defaults(sig, seq{});
    }

    // Fast path over the vectorcall arguments; false (no exception) for the generic parser.
    template <size_t... I>
    static bool fast_parse(PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames, stores& v,
                           std::index_sequence<I...>) {
        if (nargs > static_cast<Py_ssize_t>(spec_ref().n_positional))
            return false;
        uint64_t filled = 0;
        bool ok = true;
        ((ok = ok && (static_cast<Py_ssize_t>(I) >= nargs ||
                      fast_one<slot<I>::code>(argv[I], std::get<I>(v)))),
         ...);
        if (!ok)
            return false;
        filled = nargs >= 64 ? ~0ULL : ((1ULL << nargs) - 1);
        if (kwnames) {
            const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nk; ++k) {
                const Py_ssize_t j = keyword_index(spec_ref(), PyTuple_GET_ITEM(kwnames, k));
                if (j < 0 || (filled >> j) & 1)
                    return false;
                filled |= 1ULL << j;
                PyObject* val = argv[nargs + k];
                ((ok = ok && (static_cast<Py_ssize_t>(I) != j ||
                              fast_one<slot<I>::code>(val, std::get<I>(v)))),
                 ...);
                if (!ok)
                    return false;
            }
        }
        const uint64_t need = spec_ref().n_required >= 64 ? ~0ULL : ((1ULL << spec_ref().n_required) - 1);
        return (filled & need) == need;
    }

    // The generic parser over the same arguments: every value and error text is the interpreter's.
    // `keep` holds the argument tuple, which owns what 's' handed out.
    template <size_t... I>
    static bool slow_parse(PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames, stores& v,
                           PyObject*& keep, std::index_sequence<I...>) {
        v = defaults_ref();
        PyObject* tuple = PyTuple_New(nargs);
        if (!tuple)
            return false;
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            Py_INCREF(argv[i]);
            PyTuple_SET_ITEM(tuple, i, argv[i]);
        }
        keep = tuple;
        PyObject* dict = nullptr;
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            dict = PyDict_New();
            if (!dict)
                return false;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
                if (PyDict_SetItem(dict, PyTuple_GET_ITEM(kwnames, k), argv[nargs + k]) < 0) {
                    Py_DECREF(dict);
                    return false;
                }
        }
        int ok;
        if (spec_ref().all_pos_only)
            ok = PyArg_ParseTuple(tuple, spec_ref().format.c_str(), parse_target(std::get<I>(v))...);
        else
            ok = PyArg_ParseTupleAndKeywords(tuple, dict, spec_ref().format.c_str(),
                                             const_cast<char**>(spec_ref().kws.data()),
                                             parse_target(std::get<I>(v))...);
        Py_XDECREF(dict);
        return ok != 0;
    }

    // The value of core parameter J.
    template <size_t J>
    static auto c_arg(stores& v, inputs& in, int (&words)[N + 1]) {
        using P = std::tuple_element_t<J, cargs>;
        constexpr size_t I = map.py_of[J];
        if constexpr (map.part[J] == 1)
            return static_cast<P>(std::get<I>(in).data());
        else if constexpr (map.part[J] == 2)
            return static_cast<P>(std::get<I>(in).size());
        else if constexpr (slot<I>::is_enum)
            return static_cast<P>(words[I]);
        else if constexpr (slot<I>::is_unsigned)
            return static_cast<P>(std::get<I>(v).value);
        else
            return static_cast<P>(std::get<I>(v));
    }

    // Converts the arrays and the words; false with the exception set.
    template <size_t... I>
    static bool prepare(stores& v, inputs& in, int (&words)[N + 1], std::index_sequence<I...>) {
        bool ok = true;
        (
            [&] {
                if (!ok)
                    return;
                if constexpr (map.arr[I]) {
                    ok = std::get<I>(in).open(std::get<I>(v), spec_ref().none_ok[I] != 0);
                } else if constexpr (slot<I>::is_unsigned) {
                    UArg& u = std::get<I>(v);
                    if (u.obj)
                        ok = unsigned_value(u.obj, spec_ref().labels[I].c_str(),
                                            unsigned_max<cparam<I>, slot<I>::code>(),
                                            slot<I>::code == 'B' ? Unsigned::bits : Unsigned::count, &u.value);
                } else if constexpr (slot<I>::is_enum) {
                    const std::string& kw = spec_ref().names[I];
                    words[I] = code_at<I, Codes...>()->parse(std::get<I>(v), kw.empty() ? "argument" : kw.c_str());
                    ok = words[I] >= 0;
                }
            }(),
            ...);
        return ok;
    }

    template <class Core, size_t... J>
    static decltype(auto) call(Core core, stores& v, inputs& in, int (&words)[N + 1], std::index_sequence<J...>) {
        if constexpr (is_method)
            return Fn(core, c_arg<J>(v, in, words)...);
        else
            return Fn(c_arg<J>(v, in, words)...);
    }

    template <class Core>
    static PyObject* invoke(Core core, stores& v) {
        inputs in;
        int words[N + 1] = {};
        if (!prepare(v, in, words, seq{}))
            return nullptr;
        // Every conversion is done; with G = release only the core call runs unlocked (the
        // object is busy meanwhile, so it cannot be freed under the call).
        auto run = [&]() -> decltype(auto) { return call(core, v, in, words, cseq{}); };
        if constexpr (std::is_void_v<ret>) {
            call_core<G>(run);
            Py_RETURN_NONE;
        } else if constexpr (Res == Result::status) {
            ov::clear_refusal();  // what the core records now is why this call failed
            const auto rc = call_core<G>(run);
            if (rc != 0)
                return failed(spec_ref().name.c_str(), static_cast<int>(rc));
            Py_RETURN_NONE;
        } else {
            return to_py(call_core<G>(run));
        }
    }

    template <class Core>
    static PyObject* run_fast(Core core, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
        stores v = defaults_ref();
        if (fast_parse(argv, nargs, kwnames, v, seq{}))
            return invoke(core, v);
        PyObject* keep = nullptr;
        const bool ok = slow_parse(argv, nargs, kwnames, v, keep, seq{});
        PyObject* r = ok ? invoke(core, v) : nullptr;
        Py_XDECREF(keep);
        return r;
    }

    template <class Core>
    static PyObject* run_one(Core core, PyObject* arg) {
        stores v = defaults_ref();
        if (!fast_one<slot<0>::code>(arg, std::get<0>(v))) {
            if (!PyArg_Parse(arg, spec_ref().format.c_str(), parse_target(std::get<0>(v))))
                return nullptr;
        }
        return invoke(core, v);
    }

    // Entry points, one per calling convention.
    static PyObject* m_noargs(PyObject* self, PyObject*) {
        stores v = defaults_ref();
        if constexpr (is_method) {
            auto* o = reinterpret_cast<Object<T>*>(self);
            if (!o->core)
                return raise_destroyed();
            Call<T> call;
            if (!call.enter(o, spec_ref().access, spec_ref().name.c_str()))
                return nullptr;
            return invoke(o->core, v);
        } else {
            return invoke(nullptr, v);
        }
    }
    static PyObject* m_onearg(PyObject* self, PyObject* arg) {
        if constexpr (is_method) {
            auto* o = reinterpret_cast<Object<T>*>(self);
            if (!o->core)
                return raise_destroyed();
            Call<T> call;
            if (!call.enter(o, spec_ref().access, spec_ref().name.c_str()))
                return nullptr;
            return run_one(o->core, arg);
        } else {
            return run_one(nullptr, arg);
        }
    }
    static PyObject* m_fast(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
        if constexpr (is_method) {
            auto* o = reinterpret_cast<Object<T>*>(self);
            if (!o->core)
                return raise_destroyed();
            Call<T> call;
            if (!call.enter(o, spec_ref().access, spec_ref().name.c_str()))
                return nullptr;
            return run_fast(o->core, argv, nargs, kwnames);
        } else {
            return run_fast(nullptr, argv, nargs, kwnames);
        }
    }
    static PyObject* m_fast_pos(PyObject* self, PyObject* const* argv, Py_ssize_t nargs) {
        return m_fast(self, argv, nargs, nullptr);
    }

    static PyMethodDef def(const char* name, const char* doc, bool named, Access access = Access::derived) {
        build(name, doc, named);
        if constexpr (is_method)
            spec_ref().access = access == Access::derived ? core_access<Fn>() : access;
        if constexpr (N == 0) {
            return {name, m_noargs, METH_NOARGS, doc};
        } else {
            if (N == 1 && spec_ref().all_pos_only && spec_ref().n_required == 1)
                return {name, m_onearg, METH_O, doc};
            if (spec_ref().all_pos_only)
                return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(m_fast_pos)),
                        METH_FASTCALL, doc};
            return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(m_fast)),
                    METH_FASTCALL | METH_KEYWORDS, doc};
        }
    }
};

}  // namespace detail

// Append ":<name>" to the format, so the interpreter's argument errors name the call.
enum class Named { no, yes };

// A module function row: the core function's own signature, keywords and defaults from `doc`, the
// result through to_py (void: None).
//     ov_ext::function_of<&det_pd>("det_pd", "det_pd(snr, dwell, threshold)\n--\n\n...")
template <auto Fn, auto... Codes>
PyMethodDef function_of(const char* name, const char* doc, Named named = Named::no) {
    return detail::Row<void, Fn, detail::Result::value, Gil::hold, Codes...>::def(name, doc, named == Named::yes);
}

// A method row on self->core: Fn(core, args...). One positional-only argument gives METH_O, none
// gives METH_NOARGS.
//     ov_ext::method_of<LockDetT, &lockdet_configure>("configure", "configure($self, /, ...)...")
template <class T, auto Fn, auto... Codes>
PyMethodDef method_of(const char* name, const char* doc, Named named = Named::no,
                      Access access = Access::derived) {
    return detail::Row<T, Fn, detail::Result::value, Gil::hold, Codes...>::def(name, doc, named == Named::yes,
                                                                               access);
}

// As method_of for a core call returning a status: non-zero raises ValueError
// "<name> failed (rc=<status>)", zero returns None.
template <class T, auto Fn, auto... Codes>
PyMethodDef status_method_of(const char* name, const char* doc, Named named = Named::no,
                             Access access = Access::derived) {
    return detail::Row<T, Fn, detail::Result::status, Gil::hold, Codes...>::def(name, doc, named == Named::yes,
                                                                                access);
}

// As method_of and function_of, with the interpreter lock released around the core call only
// (arrays, words and numbers are converted before; the object stays busy, so another thread's
// destroy() is refused until the call is back).
template <class T, auto Fn, auto... Codes>
PyMethodDef method_of_unlocked(const char* name, const char* doc, Named named = Named::no,
                               Access access = Access::derived) {
    return detail::Row<T, Fn, detail::Result::value, Gil::release, Codes...>::def(name, doc, named == Named::yes,
                                                                                  access);
}
template <auto Fn, auto... Codes>
PyMethodDef function_of_unlocked(const char* name, const char* doc, Named named = Named::no) {
    return detail::Row<void, Fn, detail::Result::value, Gil::release, Codes...>::def(name, doc, named == Named::yes);
}

// The traits' `create` from the core's create function and the type's docstring:
//     static constexpr ov_ext::Create<&lockdet_create> create{"lockdet_create", doc};
// A null result raises MemoryError "<fn_name> returned NULL", or ValueError `refused` when given;
// when the core recorded why it refused, orvane.ArgumentError "<reason> (<that text>)".
template <auto Fn, auto... Codes>
struct Create {
    const char* fn_name;
    const char* doc;
    const char* refused = nullptr;

    using row = detail::Row<void, Fn, detail::Result::value, Gil::hold, Codes...>;
    using core_ptr = typename detail::fn_sig<decltype(Fn)>::ret;

    bool prepare() const {
        if (!row::spec_ref().built) {
            detail::DocSig sig;
            if (!detail::parse_doc_signature(doc, sig))
                detail::setup_error(std::string(fn_name) + ": the type docstring has no signature line");
            else
                row::build(sig.name.c_str(), doc, false);
        }
        return row::spec_ref().built;
    }

    core_ptr operator()(PyObject* args, PyObject* kw) const {
        if (!prepare()) {
            PyErr_Format(PyExc_SystemError, "%s: malformed binding row", fn_name);
            return nullptr;
        }
        typename row::stores v = row::defaults_ref();
        // tp_init receives a tuple and a dict; the generic parser is the natural fit here.
        if (!create_parse(args, kw, v, typename row::seq{}))
            return nullptr;
        core_ptr c = make(v);
        if (!c && !PyErr_Occurred()) {
            if (refused)
                return refused_create(refused, PyExc_ValueError);
            return create_failed(fn_name);
        }
        return c;
    }

private:
    template <size_t... I>
    static bool create_parse(PyObject* args, PyObject* kw, typename row::stores& v,
                             std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kw, row::spec_ref().format.c_str(),
                                           const_cast<char**>(row::spec_ref().kws.data()),
                                           detail::parse_target(std::get<I>(v))...) != 0;
    }
    static core_ptr make(typename row::stores& v) {
        typename row::inputs in;
        int words[row::N + 1] = {};
        if (!row::prepare(v, in, words, typename row::seq{}))
            return nullptr;
        // What the core records now is why this creation failed; converting the arguments may
        // have run Python code that left an older reason no one reported.
        ov::clear_refusal();
        return row::call(nullptr, v, in, words, typename row::cseq{});
    }
};

// ---------------------------------------------------------------------------------------------
// The three array forms as rows
// ---------------------------------------------------------------------------------------------
// For a core with the ordinary signature; the docstring gives the keyword names (x, out=None or
// count=1, out=None, as the module's documented method table names them). G chooses whether the
// interpreter lock is released around the core call (the call is in progress meanwhile: another
// thread's destroy() or writing call is refused, never run under the running core).
namespace detail {

template <class MaxOutFn, auto MaxOut, class Core>
size_t max_out_of(Core core, size_t len) {
    if constexpr (std::is_null_pointer_v<MaxOutFn>)
        return 0;
    else if constexpr (std::is_invocable_v<MaxOutFn, Core>)
        return static_cast<size_t>(MaxOut(core));
    else
        return static_cast<size_t>(MaxOut(core, len));
}

template <class T, class Out, auto Fn, auto MaxOut, Gil G, Empty E>
struct GenerateRow {
    using core_t = typename T::core_t;
    // Fn(core, count, buffer, capacity) -> count written
    static PyObject* fwd(core_t* core, Py_ssize_t count, PyObject* out) {
        const size_t max_out = max_out_of<decltype(MaxOut), MaxOut>(core, static_cast<size_t>(count));
        return generate<Out, G, E>(count, out, max_out, [&](size_t n, Out* buf, size_t cap) {
            return static_cast<size_t>(Fn(core, n, buf, cap));
        });
    }
};

template <class T, class In, class Out, auto Fn, auto MaxOut, Gil G, Empty E, auto Frame>
struct BoundedRow {
    using core_t = typename T::core_t;
    // Fn(core, input, length, buffer, capacity) -> count written
    static PyObject* fwd(core_t* core, PyObject* x, PyObject* out) {
        Input<In> in;
        if (!in.open(x))
            return nullptr;
        if constexpr (!std::is_null_pointer_v<decltype(Frame)>) {
            // The error names the input as the docstring does.
            const auto& names = Row<T, &BoundedRow::fwd, Result::value, Gil::hold>::spec_ref().names;
            const char* what = names.empty() || names[0].empty() ? "x" : names[0].c_str();
            if (!long_enough(in.size(), static_cast<size_t>(Frame(core)), what))
                return nullptr;
        }
        SizedOut<Out> res;
        const size_t max_out = max_out_of<decltype(MaxOut), MaxOut>(core, in.size());
        if (!res.open(out, static_cast<Py_ssize_t>(in.size()), max_out))
            return nullptr;
        if (!in.detach_from(res.data(), res.capacity() * sizeof(Out)))
            return nullptr;
        const In* src = in.data();
        const size_t len = in.size();
        Out* buf = res.data();
        const size_t cap = res.capacity();
        const size_t n = call_core<G>([&] { return static_cast<size_t>(Fn(core, src, len, buf, cap)); });
        if (E == Empty::none && n == 0)
            Py_RETURN_NONE;
        return res.finish(n);
    }
};

// Fn(core, input, output, length) or Fn(core, input, length, output); without a core for module
// functions.
template <auto Fn, class In, class Out, class... Core>
void same_length_call(const In* in, Out* out, size_t n, Core... core) {
    if constexpr (std::is_invocable_v<decltype(Fn), Core..., const In*, Out*, size_t>)
        Fn(core..., in, out, n);
    else
        Fn(core..., in, n, out);
}

template <class T, class In, class Out, auto Fn, Gil G, Cast C>
struct SameLengthRow {
    static PyObject* fwd(typename T::core_t* core, PyObject* x, PyObject* out) {
        return same_length<In, Out, G, C>(x, out, [&](const In* in, Out* buf, size_t n) {
            same_length_call<Fn>(in, buf, n, core);
        });
    }
};

template <class In, class Out, auto Fn, Gil G>
struct SameLengthFunction {
    static PyObject* fwd(PyObject* x) {
        return same_length<In, Out, G>(x, nullptr, [](const In* in, Out* buf, size_t n) {
            same_length_call<Fn>(in, buf, n);
        });
    }
};

}  // namespace detail

// (a) `method(count=1, out=None)`: Fn(core, count, buffer, capacity) -> count written. MaxOut is
// the core's `_max_out` (MaxOut(core) or MaxOut(core, count)), or nullptr when it has none.
template <class T, class Out, auto Fn, auto MaxOut = nullptr, Gil G = Gil::hold, Empty E = Empty::array>
PyMethodDef generate_method(const char* name, const char* doc, Named named = Named::no) {
    using R = detail::GenerateRow<T, Out, Fn, MaxOut, G, E>;
    return detail::Row<T, &R::fwd, detail::Result::value, Gil::hold, 'n', 'O'>::def(name, doc, named == Named::yes,
                                                                                   detail::core_access<Fn>());
}

// (b) `method(x, out=None)`: Fn(core, input, length, buffer, capacity) -> count written; MaxOut
// as for (a), given the input length. Frame, when given, is Frame(core): the values the core reads
// from x whatever its length, so a shorter x is refused.
template <class T, class In, class Out, auto Fn, auto MaxOut = nullptr, Gil G = Gil::hold,
          Empty E = Empty::array, auto Frame = nullptr>
PyMethodDef bounded_method(const char* name, const char* doc, Named named = Named::no) {
    using R = detail::BoundedRow<T, In, Out, Fn, MaxOut, G, E, Frame>;
    return detail::Row<T, &R::fwd, detail::Result::value, Gil::hold>::def(name, doc, named == Named::yes,
                                                                        detail::core_access<Fn>());
}

// (c) `method(x, out=None)`: Fn(core, input, output, length) or Fn(core, input, length, output).
// Cast::unsafe converts any numeric x to In (the `out` check stays exact).
template <class T, class In, class Out, auto Fn, Gil G = Gil::hold, Cast C = Cast::safe>
PyMethodDef same_length_method(const char* name, const char* doc, Named named = Named::no) {
    using R = detail::SameLengthRow<T, In, Out, Fn, G, C>;
    return detail::Row<T, &R::fwd, detail::Result::value, Gil::hold>::def(name, doc, named == Named::yes,
                                                                        detail::core_access<Fn>());
}

// (c) as a module function `fn(x)`: Fn(input, output, length) or Fn(input, length, output).
template <class In, class Out, auto Fn, Gil G = Gil::hold>
PyMethodDef same_length_function(const char* name, const char* doc, Named named = Named::no) {
    using R = detail::SameLengthFunction<In, Out, Fn, G>;
    return detail::Row<void, &R::fwd, detail::Result::value, Gil::hold>::def(name, doc, named == Named::yes);
}

// ---------------------------------------------------------------------------------------------
// Method tables from rows and packs
// ---------------------------------------------------------------------------------------------
// A pack is a run of standard methods in their usual order; it composes with a type's own rows in
// ov_ext::methods(...), in the order of the type's documented method table.
struct Pack {
    PyMethodDef m[8];
    int n;
};

// destroy, __enter__, __exit__
template <class T>
Pack lifecycle() {
    return {{destroy_method<T>(), enter_method<T>(), exit_method<T>(), end_methods()}, 3};
}
// reset, state_bytes, get_state, set_state (the traits' state members)
template <class T>
Pack state() {
    return {{reset_method<T>(), state_bytes_method<T>(), get_state_method<T>(), set_state_method<T>()}, 4};
}
// state_bytes, get_state, set_state, for tables that list reset elsewhere
template <class T>
Pack state_blob() {
    return {{state_bytes_method<T>(), get_state_method<T>(), set_state_method<T>(), end_methods()}, 3};
}

namespace detail {
inline void add_rows(std::vector<PyMethodDef>& v, const PyMethodDef& m) { v.push_back(m); }
inline void add_rows(std::vector<PyMethodDef>& v, const Pack& p) {
    for (int i = 0; i < p.n; ++i)
        v.push_back(p.m[i]);
}
inline void add_rows(std::vector<PyGetSetDef>& v, const PyGetSetDef& g) { v.push_back(g); }
}  // namespace detail

// `<Type>Obj_methods`: the rows and packs in order, terminated. Built once, kept for the process.
template <class... R>
PyMethodDef* methods(const R&... rows) {
    auto* v = new std::vector<PyMethodDef>;
    (detail::add_rows(*v, rows), ...);
    v->push_back(end_methods());
    return v->data();
}

// ---------------------------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T, auto Get>
PyObject* prop_get(PyObject* self, void*) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    return to_py(Get(o->core));
}

// A getter builds its object from more than one field, so it reads as a method does.
template <class T, auto Get>
PyObject* prop_get_obj(PyObject* self, void* closure) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core)
        return raise_destroyed();
    Call<T> call;
    if (!call.enter(o, Access::read, static_cast<const char*>(closure), "reading "))
        return nullptr;
    return Get(o);
}

template <class T, auto Set, char Code>
int prop_set(PyObject* self, PyObject* value, void* closure) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (!o->core) {
        raise_destroyed();
        return -1;
    }
    if (!value) {
        // Deletion reaches the setter as NULL; the conversion functions would call that a
        // SystemError.
        PyErr_Format(PyExc_TypeError, "cannot delete property '%s'",
                     static_cast<const char*>(closure));
        return -1;
    }
    // The conversion may run Python code (__float__, __index__), which must not free the core.
    Call<T> call;
    if (!call.enter(o, Access::write, static_cast<const char*>(closure), "setting "))
        return -1;
    if constexpr (unsigned_code(Code)) {
        using P = std::tuple_element_t<1, typename fn_sig<decltype(Set)>::args>;
        unsigned long long u = 0;
        if (!unsigned_value(value, static_cast<const char*>(closure), unsigned_max<P, Code>(),
                            Code == 'B' ? Unsigned::bits : Unsigned::count, &u))
            return -1;
        Set(o->core, static_cast<P>(u));
    } else {
        decltype(code_value<Code>()) v{};
        static constexpr char fmt[2] = {Code, '\0'};
        if (!PyArg_Parse(value, fmt, &v))
            return -1;
        Set(o->core, v);
    }
    return 0;
}

}  // namespace detail

// Read-only property: Get(core) -> a C number or bool.
template <class T, auto Get>
PyGetSetDef getter(const char* name, const char* doc) {
    return {name, detail::prop_get<T, Get>, nullptr, doc, nullptr};
}

// Read-only property: Get(Object<T>*) -> new reference (dicts, capsules, ...).
template <class T, auto Get>
PyGetSetDef getter_obj(const char* name, const char* doc) {
    return {name, detail::prop_get_obj<T, Get>, nullptr, doc, const_cast<char*>(name)};
}

// Writable property: Get(core) -> value; the new value is converted with format Code and stored
// through Set(core, value).
template <class T, auto Get, char Code, auto Set>
PyGetSetDef property(const char* name, const char* doc) {
    return {name, detail::prop_get<T, Get>, detail::prop_set<T, Set, Code>, doc,
            const_cast<char*>(name)};
}

namespace detail {
template <class T, auto Member>
auto field_get(const typename T::core_t* c) {
    return c->*Member;
}
template <class T, auto Member, class V>
void field_set(typename T::core_t* c, V v) {
    using F = std::remove_reference_t<decltype(c->*Member)>;
    c->*Member = static_cast<F>(v);
}
// What a writable field's setter takes: the parsed value, or for an unsigned code the field's
// own type (the conversion checks the value against it).
template <class T, auto Member, char Code>
using field_value_t =
    std::conditional_t<unsigned_code(Code),
                       std::remove_cv_t<std::remove_reference_t<decltype(std::declval<typename T::core_t&>().*Member)>>,
                       code_t<Code>>;
}  // namespace detail

// A property over a field of a standard-layout core struct: read-only, or with a format Code
// writable straight into the field (no other field changes).
//     ov_ext::field<LockDetT, &lockdet_t::cnt>("cnt", "doc")
//     ov_ext::field<LockDetT, &lockdet_t::up_thresh, 'd'>("up_thresh", "doc")
template <class T, auto Member, char Code = '\0'>
PyGetSetDef field(const char* name, const char* doc) {
    if constexpr (Code == '\0')
        return getter<T, &detail::field_get<T, Member>>(name, doc);
    else
        return property<T, &detail::field_get<T, Member>, Code,
                        &detail::field_set<T, Member, detail::field_value_t<T, Member, Code>>>(name, doc);
}

constexpr PyGetSetDef end_getset() { return {nullptr, nullptr, nullptr, nullptr, nullptr}; }

// `<Type>_getset`: the properties in order, terminated (none: ov_ext::getset()).
template <class... G>
PyGetSetDef* getset(const G&... rows) {
    auto* v = new std::vector<PyGetSetDef>;
    (detail::add_rows(*v, rows), ...);
    v->push_back(end_getset());
    return v->data();
}

// ---------------------------------------------------------------------------------------------
// Slots and the type object
// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T>
PyObject* slot_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc zero-fills: core and references start NULL.
    return type->tp_alloc(type, 0);
}

template <class T>
int slot_init(PyObject* self, PyObject* args, PyObject* kw) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    if (o->core && busy_refused(o, "__init__"))
        return -1;
    ov::clear_refusal();  // a reason recorded from here on is this constructor's
    if constexpr (requires { T::init; }) {
        return T::init(o, args, kw);
    } else {
        // Create first: a refused re-init keeps the object's current core.
        typename T::core_t* fresh = T::create(args, kw);
        if (!fresh)
            return -1;
        // The arguments' conversions may have run Python code (__index__, __float__, __array__)
        // and let another thread start a call on this object, which may now run without the
        // interpreter lock: the old core stays until that call is back.
        if (o->core && busy_refused(o, "__init__")) {
            T::destroy(fresh);
            return -1;
        }
        typename T::core_t* old = o->core;
        Dropped drop;
        forget_telemetry(o, drop);  // the new core starts detached
        o->core = fresh;
        if (old)
            T::destroy(old);
        return 0;
    }
}

template <class T>
void slot_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    PyObject* attached = nullptr;
    if constexpr (telemetry_context_v<T>) {
        // An object attached through an object that did not keep this Telemetry alive must not go
        // on writing into the context freed below. What the objects kept is dropped once this
        // object is gone (it may run Python code).
        if (o->hub.first) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);  // a deallocation leaves the caller's error alone
            attached = hub_detach_all(&o->hub);
            while (TlmLink* l = o->hub.first) {  // the list could not be had: drop them now
                l->detach(l->obj);
                Py_CLEAR(l->keep);
            }
            PyErr_Restore(type, value, tb);
        }
        o->hub.ctx = nullptr;
        o->hub.magic = 0;
    }
    Dropped drop;
    forget_telemetry(o, drop);
    if (o->core) {
        if constexpr (requires { T::finalize(o); })
            T::finalize(o);
        else
            T::destroy(o->core);
        o->core = nullptr;
    }
    if constexpr (n_refs_of<T>() > 0) {
        for (auto*& r : o->refs)
            Py_CLEAR(r);
    }
    Py_TYPE(self)->tp_free(self);
    Py_XDECREF(attached);
}

}  // namespace detail

// The static type object of T: name, basic size, dealloc, doc, methods, getset, init and new;
// nothing else. `doc` is the constructor's documentation; NULL gives "<Type> type.\n".
template <class T>
PyTypeObject type_object(PyMethodDef* methods, PyGetSetDef* getset, const char* doc = nullptr) {
    static const std::string fallback = std::string(short_name(T::name)) + " type.\n";
    if constexpr (requires { T::doc; })
        if (!doc)
            doc = T::doc;
    if constexpr (requires { T::create.prepare(); })
        T::create.prepare();  // a malformed constructor row is reported at import
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = T::name;
    t.tp_basicsize = sizeof(Object<T>);
    t.tp_itemsize = 0;
    t.tp_dealloc = detail::slot_dealloc<T>;
    t.tp_flags = kTypeFlags;
    t.tp_doc = doc ? doc : fallback.c_str();
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = detail::slot_init<T>;
    t.tp_new = detail::slot_new<T>;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------------------------
inline PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* functions) {
    PyModuleDef d = {PyModuleDef_HEAD_INIT, name, doc, -1, functions,
                     nullptr, nullptr, nullptr, nullptr};
    return d;
}

// NumPy's own import routine: "numpy._core._multiarray_umath", falling back to
// "numpy.core._multiarray_umath" on ModuleNotFoundError, the "_ARRAY_API" capsule checks, the ABI,
// feature-level and byte-order checks, and on any failure the cause printed followed by
// ImportError "numpy._core.multiarray failed to import".
inline int import_numpy() {
    import_array1(-1);
    return 0;
}

// Where a module's namespace lists its functions: before its types (as the module is created), or
// after them, for a module documented to list its types first.
enum class Functions { first, after_types };

// PyInit_<module>: NumPy import, types readied in order, module created with API version 1013,
// each type added under its bare name in the same order, the functions of def's table before or
// after them.
inline PyObject* init_module(PyModuleDef* def, std::initializer_list<PyTypeObject*> types,
                             Functions functions = Functions::first) {
    if (!detail::setup_errors().empty()) {
        PyErr_Format(PyExc_SystemError, "%s: malformed binding rows: %s", def->m_name,
                     detail::setup_errors().c_str());
        return nullptr;
    }
    if (import_numpy() < 0)
        return nullptr;
    for (PyTypeObject* t : types)
        if (PyType_Ready(t) < 0)
            return nullptr;
    PyMethodDef* const table = def->m_methods;
    if (functions == Functions::after_types)
        def->m_methods = nullptr;  // added below, once the types are in
    PyObject* m = PyModule_Create2(def, kModuleApiVersion);
    def->m_methods = table;
    if (!m)
        return nullptr;
    for (PyTypeObject* t : types) {
        if (PyModule_AddObjectRef(m, short_name(t->tp_name), reinterpret_cast<PyObject*>(t)) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    if (functions == Functions::after_types && table && PyModule_AddFunctions(m, table) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // namespace ov_ext

#endif  // OV_EXT_H
