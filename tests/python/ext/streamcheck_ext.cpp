// Test-only extension module (never installed): the stream transport's C API
// as thin Python functions, so the Python tests can drive it against nats-py
// as the independent client at the other end. A context travels as a capsule;
// calls that may wait release the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>

#include "stream/ov_stream.h"

namespace {

// The enumerator order is the order of kKinds and of the rows of kSenders, so all three must stay
// aligned.
enum Kind { kPub, kSub, kPush, kPull, kReq, kRep };
const char* const kKinds[] = {"pub", "sub", "push", "pull", "req", "rep"};
constexpr const char* kCapsule = "streamcheck.ctx";

// kind selects which destroy, timeout, send and receive calls apply; ctx is set to null once the
// context is destroyed.
struct Holder {
    ov_ctx* ctx;
    int kind;
};

// ctx is cleared before the destroy call, so a later call finds null and returns; the destroy
// itself runs with the interpreter lock released, since it may wait.
void destroy_ctx(Holder* h) {
    if (!h || !h->ctx)
        return;
    ov_ctx* c = h->ctx;
    h->ctx = nullptr;
    Py_BEGIN_ALLOW_THREADS
    switch (h->kind) {
    case kPub: ov_pub_destroy(c); break;
    case kSub: ov_sub_destroy(c); break;
    case kPush: ov_push_destroy(c); break;
    case kPull: ov_pull_destroy(c); break;
    case kReq: ov_req_destroy(c); break;
    default: ov_rep_destroy(c); break;
    }
    Py_END_ALLOW_THREADS
}

// The capsule destructor, so a context never destroyed explicitly is destroyed when its capsule is
// freed.
void capsule_free(PyObject* cap) {
    auto* h = static_cast<Holder*>(PyCapsule_GetPointer(cap, kCapsule));
    destroy_ctx(h);
    delete h;
}

// A capsule with another name, or another kind of object, returns null with the exception from
// PyCapsule_GetPointer; a destroyed context raises RuntimeError.
Holder* holder(PyObject* cap) {
    auto* h = static_cast<Holder*>(PyCapsule_GetPointer(cap, kCapsule));
    if (h && !h->ctx) {
        PyErr_SetString(PyExc_RuntimeError, "destroyed");
        return nullptr;
    }
    return h;
}

// The "z" format lets url be None, which reaches the create call as a null pointer, and the sample
// type is used only by pub and push.
PyObject* py_create(PyObject*, PyObject* args) {
    const char* kind;
    const char* url;
    int type = OV_SAMPLE_CF32;
    if (!PyArg_ParseTuple(args, "sz|i", &kind, &url, &type))
        return nullptr;
    int k = -1;
    for (int i = 0; i < 6; ++i)
        if (std::strcmp(kind, kKinds[i]) == 0)
            k = i;
    if (k < 0) {
        PyErr_SetString(PyExc_ValueError, "unknown pattern");
        return nullptr;
    }
    ov_ctx* c = nullptr;
    Py_BEGIN_ALLOW_THREADS
    switch (k) {
    case kPub: c = ov_pub_create(url, type); break;
    case kSub: c = ov_sub_create(url); break;
    case kPush: c = ov_push_create(url, type); break;
    case kPull: c = ov_pull_create(url); break;
    case kReq: c = ov_req_create(url); break;
    default: c = ov_rep_create(url); break;
    }
    Py_END_ALLOW_THREADS
    if (!c)
        Py_RETURN_NONE;
    auto* h = new Holder{c, k};
    PyObject* cap = PyCapsule_New(h, kCapsule, capsule_free);
    // If the capsule cannot be made, the context is destroyed and the holder freed, so the null
    // return leaks neither.
    if (!cap) {
        destroy_ctx(h);
        delete h;
    }
    return cap;
}

PyObject* py_destroy(PyObject*, PyObject* cap) {
    // Goes through PyCapsule_GetPointer rather than holder(), so destroying the same context twice
    // returns None both times.
    auto* h = static_cast<Holder*>(PyCapsule_GetPointer(cap, kCapsule));
    if (!h)
        return nullptr;
    destroy_ctx(h);
    Py_RETURN_NONE;
}

PyObject* py_set_timeout(PyObject*, PyObject* args) {
    PyObject* cap;
    int ms;
    if (!PyArg_ParseTuple(args, "Oi", &cap, &ms))
        return nullptr;
    Holder* h = holder(cap);
    if (!h)
        return nullptr;
    // pub and push have no timeout and are ignored without an error.
    switch (h->kind) {
    case kSub: ov_sub_set_timeout(h->ctx, ms); break;
    case kPull: ov_pull_set_timeout(h->ctx, ms); break;
    case kReq: ov_req_set_timeout(h->ctx, ms); break;
    case kRep: ov_rep_set_timeout(h->ctx, ms); break;
    default: break;
    }
    Py_RETURN_NONE;
}

PyObject* py_set_timestamp(PyObject*, PyObject* args) {
    PyObject* cap;
    // 'K' takes the nanosecond timestamp as an unsigned long long.
    unsigned long long ns;
    if (!PyArg_ParseTuple(args, "OK", &cap, &ns))
        return nullptr;
    Holder* h = holder(cap);
    if (!h)
        return nullptr;
    ov_ctx_set_timestamp_ns(h->ctx, ns);
    Py_RETURN_NONE;
}

using Sender = int (*)(ov_ctx*, const void*, uint64_t, double, double);
template <class F>
struct samples_arg;
template <class P>
struct samples_arg<int (*)(ov_ctx*, P, uint64_t, double, double)> {
    using type = P;
};
// Each typed sender behind one signature.
template <auto F>
int call(ov_ctx* c, const void* p, uint64_t n, double fs, double fc) {
    return F(c, static_cast<typename samples_arg<decltype(F)>::type>(p), n, fs, fc);
}
// A row with the six sample types and a null seventh column, which only pub fills, with its tlm16
// sender.
#define OV_SENDERS(pat)                                                                                \
    {call<&ov_##pat##_send_ci32>, call<&ov_##pat##_send_cf64>, call<&ov_##pat##_send_cf128>,           \
     call<&ov_##pat##_send_ci8>, call<&ov_##pat##_send_ci16>, call<&ov_##pat##_send_cf32>, nullptr}
// send's type argument indexes the column directly; the sub and pull rows are empty, so every send
// on them raises ValueError.
const Sender kSenders[6][7] = {
    {call<&ov_pub_send_ci32>, call<&ov_pub_send_cf64>, call<&ov_pub_send_cf128>, call<&ov_pub_send_ci8>,
     call<&ov_pub_send_ci16>, call<&ov_pub_send_cf32>, call<&ov_pub_send_tlm16>},
    {},
    OV_SENDERS(push),
    {},
    OV_SENDERS(req),
    OV_SENDERS(rep),
};

// send(ctx, type, data, n, fs, fc): the typed sender of the context's pattern.
PyObject* py_send(PyObject*, PyObject* args) {
    PyObject* cap;
    int type;
    Py_buffer buf;
    unsigned long long n;
    double fs, fc;
    if (!PyArg_ParseTuple(args, "Oiy*Kdd", &cap, &type, &buf, &n, &fs, &fc))
        return nullptr;
    Holder* h = holder(cap);
    // Types outside 0 to 6 and null entries raise ValueError; when h is null, holder has already
    // set the exception.
    if (!h || type < 0 || type > 6 || !kSenders[h->kind][type]) {
        PyBuffer_Release(&buf);
        if (h)
            PyErr_SetString(PyExc_ValueError, "no such sender");
        return nullptr;
    }
    // The test asks for n samples; never let the sender read past the bytes given,
    // except for the sizes the transport must refuse before reading anything.
    const uint64_t size = ov_sample_size(type);
    // Limiting the check to n at most 2^40 keeps n * size from overflowing; for example, n of 4
    // needs at least 4 times the sample size in bytes.
    if (n <= (1ull << 40) && n * size > static_cast<uint64_t>(buf.len)) {
        PyBuffer_Release(&buf);
        PyErr_SetString(PyExc_ValueError, "fewer bytes than samples");
        return nullptr;
    }
    int rc;
    // An empty buffer is passed as a null pointer.
    const void* p = buf.len ? buf.buf : nullptr;
    Sender s = kSenders[h->kind][type];
    Py_BEGIN_ALLOW_THREADS
    rc = s(h->ctx, p, n, fs, fc);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&buf);
    return PyLong_FromLong(rc);
}

PyObject* py_send_raw(PyObject*, PyObject* args) {
    PyObject* cap;
    Py_buffer buf;
    if (!PyArg_ParseTuple(args, "Oy*", &cap, &buf))
        return nullptr;
    Holder* h = holder(cap);
    // Raw sends exist only for req and rep; every other pattern raises ValueError.
    if (!h || (h->kind != kReq && h->kind != kRep)) {
        PyBuffer_Release(&buf);
        if (h)
            PyErr_SetString(PyExc_ValueError, "no raw send");
        return nullptr;
    }
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = h->kind == kReq ? ov_req_send(h->ctx, buf.buf, buf.len) : ov_rep_send(h->ctx, buf.buf, buf.len);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&buf);
    return PyLong_FromLong(rc);
}

// recv(ctx, ack=False) -> (status, header bytes, type, samples, data) or (status, None, ...).
PyObject* py_recv(PyObject*, PyObject* args) {
    PyObject* cap;
    int ack = 0;
    // 'p' takes any truthy object as ack.
    if (!PyArg_ParseTuple(args, "O|p", &cap, &ack))
        return nullptr;
    Holder* h = holder(cap);
    if (!h)
        return nullptr;
    ov_msg* m = nullptr;
    ov_signal_header_t hdr;
    int rc, ack_rc = 0;
    Py_BEGIN_ALLOW_THREADS
    switch (h->kind) {
    case kSub: rc = ov_sub_recv(h->ctx, &m, &hdr); break;
    case kPull: rc = ov_pull_recv(h->ctx, &m, &hdr); break;
    case kReq: rc = ov_req_recv_signal(h->ctx, &m, &hdr); break;
    case kRep: rc = ov_rep_recv_signal(h->ctx, &m, &hdr); break;
    default: rc = OV_ERR_INVALID; break;
    }
    // The acknowledgement is sent only after a successful receive and still without the
    // interpreter lock; its status becomes the last tuple element.
    if (rc == OV_OK && ack)
        ack_rc = ov_msg_ack(m);
    Py_END_ALLOW_THREADS
    if (rc != OV_OK)
        return Py_BuildValue("(iOiKOi)", rc, Py_None, 1, 0ull, Py_None, 0);
    // The header struct is returned as its raw bytes, and the data is copied into Python bytes
    // before the message is freed.
    PyObject* r = Py_BuildValue("(iy#iKy#i)", rc, reinterpret_cast<const char*>(&hdr), (Py_ssize_t)sizeof hdr,
                                ov_msg_sample_type(m), (unsigned long long)ov_msg_num_samples(m),
                                static_cast<const char*>(ov_msg_data(m)), (Py_ssize_t)ov_msg_size(m), ack_rc);
    ov_msg_free(m);
    return r;
}

PyObject* py_recv_raw(PyObject*, PyObject* cap) {
    Holder* h = holder(cap);
    if (!h)
        return nullptr;
    ov_msg* m = nullptr;
    uint64_t size = 0;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = h->kind == kReq ? ov_req_recv(h->ctx, &m, &size)
         : h->kind == kRep ? ov_rep_recv(h->ctx, &m, &size) : OV_ERR_INVALID;
    Py_END_ALLOW_THREADS
    if (rc != OV_OK)
        return Py_BuildValue("(iO)", rc, Py_None);
    PyObject* r = Py_BuildValue("(iy#)", rc, static_cast<const char*>(ov_msg_data(m)), (Py_ssize_t)size);
    ov_msg_free(m);
    return r;
}

PyObject* py_redact(PyObject*, PyObject* args) {
    const char* url;
    if (!PyArg_ParseTuple(args, "z", &url))
        return nullptr;
    // The first call, with no buffer, gives the redacted length n; the second writes into n + 1
    // bytes, and only n characters are returned.
    const size_t n = ov_url_redact(url, nullptr, 0);
    std::string out(n + 1, '\0');
    ov_url_redact(url, out.data(), out.size());
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(n));
}

PyObject* py_strerror(PyObject*, PyObject* args) {
    int code;
    if (!PyArg_ParseTuple(args, "i", &code))
        return nullptr;
    return PyUnicode_FromString(ov_strerror(code));
}

PyObject* py_sample_size(PyObject*, PyObject* args) {
    int t;
    if (!PyArg_ParseTuple(args, "i", &t))
        return nullptr;
    return PyLong_FromUnsignedLong(ov_sample_size(t));
}

PyObject* py_sample_type_str(PyObject*, PyObject* args) {
    int t;
    if (!PyArg_ParseTuple(args, "i", &t))
        return nullptr;
    return PyUnicode_FromString(ov_sample_type_str(t));
}

// destroy and recv_raw use METH_O and receive the capsule itself; the other functions parse a
// tuple.
PyMethodDef methods[] = {
    {"create", py_create, METH_VARARGS, "create(pattern, url, sample_type=5) -> ctx or None"},
    {"destroy", py_destroy, METH_O, "destroy(ctx)"},
    {"set_timeout", py_set_timeout, METH_VARARGS, "set_timeout(ctx, ms)"},
    {"set_timestamp", py_set_timestamp, METH_VARARGS, "set_timestamp(ctx, ns)"},
    {"send", py_send, METH_VARARGS, "send(ctx, type, data, n, fs, fc) -> status"},
    {"send_raw", py_send_raw, METH_VARARGS, "send_raw(ctx, data) -> status"},
    {"recv", py_recv, METH_VARARGS, "recv(ctx, ack=False) -> (status, header, type, samples, data, ack status)"},
    {"recv_raw", py_recv_raw, METH_O, "recv_raw(ctx) -> (status, data)"},
    {"redact", py_redact, METH_VARARGS, "redact(url) -> str"},
    {"strerror", py_strerror, METH_VARARGS, "strerror(code) -> str"},
    {"sample_size", py_sample_size, METH_VARARGS, "sample_size(type) -> int"},
    {"sample_type_str", py_sample_type_str, METH_VARARGS, "sample_type_str(type) -> str"},
    {nullptr, nullptr, 0, nullptr},
};

// A module state size of -1 means the module keeps no per-module state.
PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "streamcheck", "Stream transport test driver.", -1, methods,
                         nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit_streamcheck(void) { return PyModule_Create(&moduledef); }
