/* Registering one object's telemetry probes "<prefix>.<name>".
 *
 * Every instrumented loop, converter and receiver names its probes by a prefix
 * chosen at attachment, a dot and the probe's own name, cut to 31 characters.
 * A long prefix can cut two of one object's names to the same text; they would
 * then share one id and mix the records of two quantities. Such a registration
 * is refused before anything registers. */
#ifndef OV_PROBES_H
#define OV_PROBES_H

#include "ov_tlm/ov_tlm_core.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ov/ov_refuse.h"
#include "ov/ov_status.h"

namespace ov {

// The reasons an attachment gives when it refuses (ov/ov_refuse.h); OV_ERR_INVALID.
inline int refuse_decim() { return refuse_status(OV_ERR_INVALID, "decim must be 1 to 2**31 - 1"); }
inline int refuse_cut(const char* prefix, const char* name) {
    return refuse_status(OV_ERR_INVALID,
                         "prefix \"%.64s\" is too long: probe names are cut to %d characters, and two of this "
                         "object's would both read \"%s\"",
                         prefix, OV_TLM_NAME_MAX - 1, name);
}

// Formats "<prefix>.<names[i]>" (prefix `fallback` when null) into 32-byte names and
// registers them in order at decimation `decim`. Returns 0 with ids[0..n) written,
// or OV_ERR_INVALID with ids untouched: when two of the formatted names coincide
// (nothing is registered then) or when the context refuses one (the names before it
// stay registered, as the context never forgets a name). At most 32 probes.
inline int register_probes(ov_tlm* ctx, const char* prefix, const char* fallback, const char* const* names, int n,
                           uint32_t decim, int* ids) {
    constexpr int kMax = 32;
    if (!ctx || n < 0 || n > kMax)
        return OV_ERR_INVALID;
    if (decim == 0)
        return refuse_decim();
    if (!prefix)
        prefix = fallback;
    char full[kMax][OV_TLM_NAME_MAX];
    for (int i = 0; i < n; ++i) {
        std::snprintf(full[i], OV_TLM_NAME_MAX, "%s.%s", prefix, names[i]);
        for (int j = 0; j < i; ++j)
            if (std::strcmp(full[i], full[j]) == 0)
                return refuse_cut(prefix, full[i]);
    }
    int got[kMax];
    for (int i = 0; i < n; ++i) {
        got[i] = ov_tlm_probe(ctx, full[i], decim);
        if (got[i] < 0)
            return OV_ERR_INVALID;
    }
    std::memcpy(ids, got, sizeof(int) * static_cast<size_t>(n));
    return OV_OK;
}

// The attach rule of every instrumented loop (`tlm` and `int probe_ids[N]` members): a null
// context detaches (0); a decimation below 1 or a refused registration gives -4 and keeps the
// previous binding; otherwise the ids and the context are stored.
template <class Loop, size_t N>
int attach_probes(Loop* o, ov_tlm* ctx, const char* prefix, const char* fallback, const char* const (&names)[N],
                  int decim) {
    static_assert(sizeof(o->probe_ids) == sizeof(int) * N, "one id per probe name");
    if (!ctx) {
        o->tlm = nullptr;
        return OV_OK;
    }
    int ids[N];
    if (decim < 1)
        return refuse_decim();
    if (register_probes(ctx, prefix, fallback, names, static_cast<int>(N), static_cast<uint32_t>(decim), ids) !=
        OV_OK)
        return OV_ERR_INVALID;
    std::memcpy(o->probe_ids, ids, sizeof ids);
    o->tlm = ctx;
    return OV_OK;
}

// Emits values[i] on probe i of a bound loop; nothing when detached.
template <class Loop, size_t N>
void emit_probes(const Loop* o, const double (&values)[N]) {
    if (!o->tlm)
        return;
    for (size_t i = 0; i < N; ++i)
        if (o->probe_ids[i] >= 0 && o->probe_ids[i] < OV_TLM_MAX_PROBES)
            ov_tlm_emit(o->tlm, o->probe_ids[i], values[i]);
}

} // namespace ov
#endif

#endif
