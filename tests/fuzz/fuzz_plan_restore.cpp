// libFuzzer target: restoring a render plan from an arbitrary image.
//
// The image sits in a heap buffer of exactly its size (libFuzzer's own), so
// a read past it trips the address sanitizer. Scenes whose arrays would hold
// many samples are skipped before the restore (the seeds, in
// tests/fuzz/seeds, are saved plans of small scenes): runs then go into the
// image checks rather than into rendering. A restored plan renders no more
// than its length, and its own image restores to the same image.
#include <cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wfm_plan.h"

namespace {

constexpr double kMaxArraySamples = 1 << 16; // summed over every source of every segment
constexpr uint64_t kMaxRender = 1 << 18;

double larger(const cJSON* j) {
    if (cJSON_IsNumber(j))
        return j->valuedouble;
    if (cJSON_IsArray(j)) {
        double m = 0;
        for (const cJSON* e = j->child; e; e = e->next)
            if (cJSON_IsNumber(e) && e->valuedouble > m)
                m = e->valuedouble;
        return m;
    }
    return 0;
}

// Whether the scene in an image is small enough to build: counted from the
// JSON as written; DSSS bursts (whose length follows their chips) are skipped.
bool small_scene(const uint8_t* data, size_t size) {
    if (size < 32)
        return true; // refused before any scene is read
    uint64_t L;
    std::memcpy(&L, data + 16, 8);
    if (L > size - 32)
        return true;
    cJSON* doc = cJSON_ParseWithLength(reinterpret_cast<const char*>(data + 24), static_cast<size_t>(L));
    if (!doc)
        return true;
    double samples = 0;
    bool ok = true;
    const cJSON* segs = cJSON_GetObjectItemCaseSensitive(doc, "segments");
    for (const cJSON* g = cJSON_IsArray(segs) ? segs->child : nullptr; g && ok; g = g->next) {
        const cJSON* sum = cJSON_GetObjectItemCaseSensitive(g, "sum");
        double sources = 1;
        auto check = [&ok](const cJSON* s) {
            const cJSON* t = cJSON_GetObjectItemCaseSensitive(s, "type");
            if (cJSON_IsString(t) && std::strcmp(t->valuestring, "dsss") == 0 &&
                !cJSON_GetObjectItemCaseSensitive(s, "symbol_rate"))
                ok = false;
        };
        if (cJSON_IsArray(sum)) {
            sources = cJSON_GetArraySize(sum);
            for (const cJSON* s = sum->child; s; s = s->next)
                check(s);
        } else {
            check(g);
        }
        samples += sources * larger(cJSON_GetObjectItemCaseSensitive(g, "num_samples"));
    }
    cJSON_Delete(doc);
    return ok && samples <= kMaxArraySamples;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!small_scene(data, size))
        return 0;
    wfm_plan* p = wfm_plan_restore(data, size);
    if (!p)
        return 0;
    const uint64_t len = wfm_plan_len(p);
    if (len <= kMaxRender) {
        // One sample of room past the length, marked: it must stay untouched.
        std::vector<ov_cf32> out(len + 1, ov_cf32{7.0f, 7.0f});
        if (wfm_plan_render(p, nullptr, out.data()) > len || out[len].re != 7.0f || out[len].im != 7.0f)
            abort();
    }
    const uint64_t bytes = wfm_plan_save_bytes(p);
    if (bytes <= (64u << 20)) {
        std::vector<uint8_t> img(bytes);
        if (wfm_plan_save(p, img.data()) != bytes)
            abort();
        wfm_plan* back = wfm_plan_restore(img.data(), img.size());
        if (!back)
            abort();
        std::vector<uint8_t> again(wfm_plan_save_bytes(back));
        wfm_plan_save(back, again.data());
        if (again != img)
            abort();
        wfm_plan_destroy(back);
    }
    wfm_plan_destroy(p);
    return 0;
}
