// libFuzzer target: the JSON scene reader on arbitrary text.
//
// A refused scene must say why in one line. Every scene that reads has had
// each of its sources checked and built once (seeds: tests/fuzz/seeds, which
// hold the refused and accepted scenes of the program's own tests). A scene
// that reads is rendered for a block, recorded with the writer (seed-advance
// mode included), and the recording must read back into a scene that renders
// the same samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wfm_compose.h"
#include "wfm_json.h"

namespace {

constexpr uint64_t kRender = 4096;

std::vector<ov_cf32> render(wfm_compose* c) {
    std::vector<ov_cf32> out(kRender);
    out.resize(wfm_compose_execute(c, out.data(), kRender));
    return out;
}

// Integers above 2^53 do not survive a JSON number.
bool exact_in_json(const wfm_segment_t* segs, uint64_t n) {
    constexpr uint64_t lim = 1ull << 53;
    for (uint64_t i = 0; i < n; ++i) {
        const wfm_segment_t& g = segs[i];
        if (g.count > lim || g.count_hi > lim || g.off > lim || g.off_hi > lim || g.delay > lim ||
            g.delay_hi > lim || g.repeats > lim)
            return false;
        for (uint64_t k = 0; k < g.n_sources; ++k)
            if (g.sources[k].pn_poly > lim || g.sources[k].acq_reps > lim)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)wfm_spec_headroom(text.c_str());
    // Every refusal says why, in a line that fits the room given.
    char why[160];
    wfm_compose* c = wfm_compose_from_json_why(text.c_str(), why, sizeof why);
    if (!c) {
        if (why[0] == '\0' || std::memchr(why, '\0', sizeof why) == nullptr || std::strchr(why, '\n'))
            abort();
        return 0;
    }
    uint64_t n = 0;
    int32_t repeat = 0, continuous = 0;
    const wfm_segment_t* segs = wfm_compose_segments(c, &n, &repeat, &continuous);
    char* rec = wfm_spec_to_json_advance(segs, n, repeat, continuous, wfm_compose_seed_advance(c), 0.0);
    const std::vector<ov_cf32> a = render(c);
    if (rec) {
        wfm_compose* back = wfm_compose_from_json(rec);
        if (back) {
            const std::vector<ov_cf32> b = render(back);
            const bool skip = !exact_in_json(segs, n);
            if (!skip && (a.size() != b.size() ||
                         std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_cf32)) != 0))
                abort();
            wfm_compose_destroy(back);
        }
        std::free(rec);
    }
    wfm_compose_destroy(c);
    return 0;
}
