// libFuzzer target: the BLUE keyword decoder on arbitrary bytes.
//
// The first byte picks the byte order; the rest is walked as an extended
// header, record after record, the way a reader does. The records sit in a
// heap buffer of exactly their size, so any read past it trips the address
// sanitizer. Decoded values are re-encoded and must decode to the same thing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wfm_keywords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int32_t be = data[0] & 1;
    std::vector<uint8_t> buf(data + 1, data + size);
    uint64_t pos = 0;
    while (pos < buf.size()) {
        wfm_keyword_t kw;
        uint32_t len = 0;
        const int rc = wfm_kw_decode(buf.data() + pos, buf.size() - pos, be, &kw, &len);
        if (rc < 0)
            break;
        if (len < 8 || len > buf.size() - pos)
            abort();
        if (rc == 0) {
            const uint64_t bytes = kw.count * kw.elem_size;
            if (kw.elem_size != wfm_kw_elem_size(kw.type) || bytes >= len)
                abort();
            const size_t name_len = strlen(kw.name);
            if (name_len > 0) {
                std::vector<uint8_t> again(wfm_kw_entry_size(name_len, bytes));
                if (wfm_kw_encode(again.data(), again.size(), kw.name, kw.type, kw.values, kw.count,
                                  be) != again.size())
                    abort();
                wfm_keyword_t back;
                if (wfm_kw_decode(again.data(), again.size(), be, &back, nullptr) != 0 ||
                    back.count != kw.count || strcmp(back.name, kw.name) != 0 ||
                    memcmp(back.values, kw.values, bytes) != 0)
                    abort();
                wfm_kw_release(&back);
            }
        }
        wfm_kw_release(&kw);
        pos += len;
    }
    return 0;
}
