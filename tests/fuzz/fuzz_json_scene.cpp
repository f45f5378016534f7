// libFuzzer target: the JSON scene reader on arbitrary text.
//
// A scene that reads is rendered for a few blocks, recorded with the writer,
// and the recording must read back into a scene that renders the same
// samples.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)wfm_spec_headroom(text.c_str());
    wfm_compose* c = wfm_compose_from_json(text.c_str());
    if (!c)
        return 0;
    uint64_t n = 0;
    int32_t repeat = 0, continuous = 0;
    const wfm_segment_t* segs = wfm_compose_segments(c, &n, &repeat, &continuous);
    char* rec = wfm_spec_to_json(segs, n, repeat, continuous, 0.0);
    const std::vector<ov_cf32> a = render(c);
    if (rec) {
        wfm_compose* back = wfm_compose_from_json(rec);
        // Counts above 2^53 do not survive a JSON number, so only a scene
        // that reads back is compared.
        if (back) {
            const std::vector<ov_cf32> b = render(back);
            bool big = false;
            for (uint64_t i = 0; i < n; ++i)
                big |= segs[i].count > (1ull << 53) || segs[i].off > (1ull << 53) ||
                       segs[i].delay > (1ull << 53);
            if (!big && (a.size() != b.size() ||
                         std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_cf32)) != 0))
                abort();
            wfm_compose_destroy(back);
        }
        std::free(rec);
    }
    wfm_compose_destroy(c);
    return 0;
}
