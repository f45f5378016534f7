// libFuzzer target: signal checks and fragment reassembly on arbitrary
// messages, as a subscriber meets them on the network.
//
// The first byte picks the server's maximum payload; the rest is a run of
// messages, each a 2-byte little-endian length, a subject byte (one of four
// subjects, joined side by side) and the message bytes. Every message sits
// in a heap buffer of exactly its size, so a read past it trips the address
// sanitizer. A delivered frame must be as large as its header says and no
// larger than the transport's cap; a message that starts the next frame must
// be taken once the partial frames in its way are dropped, and no more than
// the joiner's bound of partial frames is ever held.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream/stream_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int64_t payloads[] = {0, 97, 200, 1024, 8192, 1048576};
    const int64_t max_payload = payloads[data[0] % (sizeof payloads / sizeof payloads[0])];
    const char* subjects[] = {"iq.a.CF32", "iq.b.CF32", "iq.a.b.CI8", "iq.c.CF32"};
    ov::stream::Joiner r;
    size_t pos = 1;
    while (pos + 3 <= size) {
        const size_t len = data[pos] | (size_t(data[pos + 1]) << 8);
        const char* subject = subjects[data[pos + 2] & 3];
        pos += 3;
        if (len > size - pos)
            break;
        std::vector<uint8_t> msg(data + pos, data + pos + len);
        pos += len;

        ov_signal_header_t h;
        if (ov::stream::read_header(msg.data(), msg.size(), &h) && ov::stream::signal_consistent(h, msg.size()) &&
            h.num_samples * ov_sample_size(static_cast<int>(h.sample_type)) != msg.size() - 96)
            abort();

        auto res = r.feed(subject, msg.data(), msg.size(), max_payload);
        for (size_t again = 0; res == ov::stream::Joiner::Result::foreign; ++again) {
            if (again > ov::stream::Joiner::kMaxFrames)
                abort();
            res = r.feed(subject, msg.data(), msg.size(), max_payload);
        }
        if (r.frames() > ov::stream::Joiner::kMaxFrames)
            abort();
        if (res == ov::stream::Joiner::Result::complete) {
            uint64_t bytes = 0;
            ov_signal_header_t out;
            uint8_t* buf = r.take(&bytes, &out);
            const uint64_t size_of = ov_sample_size(static_cast<int>(out.sample_type));
            if (!buf || bytes == 0 || bytes > OV_STREAM_MAX_FRAME_BYTES || size_of == 0 ||
                out.num_samples * size_of != bytes || out.flags & OV_SIGNAL_FLAG_FRAGMENT || out.frag_count != 0)
                abort();
            volatile uint8_t sink = buf[bytes - 1];
            (void)sink;
            std::free(buf);
        }
    }
    return 0;
}
