// Telemetry: the cost of one probe emit on the producer's thread, and the
// sustained rate of a lossless file capture to a tmpfs file.
//
// There is no drop-in peer library for an in-band telemetry ring, so each
// figure is set beside the baseline a user would otherwise write: a
// mutex-protected std::vector of the same 16-byte records for the emit, and
// stdio fwrite of the same records for the capture.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "ov_tlm/ov_tlm_capture.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

constexpr uint64_t kBatch = 1 << 16;

// Events per second of `emit_batch` (kBatch events per call) over one round
// of 64 batches, timing only the emits; `drain` empties the sink between
// batches, outside the timing.
template <class Emit, class Drain>
double events_per_second(Emit& emit_batch, Drain& drain) {
    double t = 0;
    for (int b = 0; b < 64; ++b) {
        const auto t0 = clk::now();
        emit_batch();
        t += seconds_since(t0);
        drain();
    }
    return 64.0 * kBatch / t;
}

struct LockedLog {
    std::mutex m;
    std::vector<ov_tlm_record_t> v;
    uint32_t phase = 0;
    void push(uint64_t n, double x, uint16_t id, uint32_t decim) {
        std::lock_guard<std::mutex> g(m);
        if (++phase < decim)
            return;
        phase = 0;
        v.push_back(ov_tlm_record_t{n, static_cast<float>(x), id, 0});
    }
};

void bench_emit(uint32_t decim) {
    ov_tlm* t = ov_tlm_create(kBatch);
    const int id = ov_tlm_probe(t, "bench.x", decim);
    std::vector<ov_tlm_record_t> out(kBatch);
    auto emits = [&] {
        for (uint64_t i = 0; i < kBatch; ++i)
            ov_tlm_emit(t, id, static_cast<double>(i));
    };
    auto reads = [&] { ov_tlm_read(t, 0, out.data(), out.size()); };

    LockedLog log;
    log.v.reserve(kBatch);
    auto pushes = [&] {
        for (uint64_t i = 0; i < kBatch; ++i)
            log.push(0, static_cast<double>(i), 0, decim);
    };
    auto clears = [&] { log.v.clear(); };

    const std::string what = "tlm emit, one producer, decim " + std::to_string(decim);
    bench::compare_runs(
        what.c_str(), "ev", [&] { return events_per_second(emits, reads); }, "mutex + std::vector push",
        [&] { return events_per_second(pushes, clears); }, 9);
    if (ov_tlm_dropped(t) != 0)
        std::printf("warning: the emit benchmark dropped records\n");
    ov_tlm_destroy(t);
}

// Records per second of a file capture: one producer, blocks of 4096 samples
// and 4 probes, everything from open to the verdict of close.
double capture_rate(const char* path, uint64_t blocks, int* verdict) {
    constexpr uint64_t kBlock = 4096;
    constexpr int kProbes = 4;
    ov_tlm* t = ov_tlm_create(1024);
    for (int p = 0; p < kProbes; ++p)
        ov_tlm_probe(t, ("bench.p" + std::to_string(p)).c_str(), 1);
    const auto t0 = clk::now();
    ov_tlm_capture* c = ov_tlm_capture_open(t, kBlock, path, nullptr);
    for (uint64_t b = 0; b < blocks; ++b) {
        ov_tlm_set_now(t, b * kBlock);
        for (uint64_t s = 0; s < kBlock; ++s)
            for (int p = 0; p < kProbes; ++p)
                ov_tlm_emit(t, p, static_cast<double>(s));
    }
    *verdict = ov_tlm_capture_close(c);
    const double dt = seconds_since(t0);
    const double records = static_cast<double>(ov_tlm_capture_count(c));
    ov_tlm_capture_destroy(c);
    ov_tlm_destroy(t);
    return records / dt;
}

// The same records written straight to a file with stdio: one fwrite per
// record (a direct log), or one fwrite per 64 Ki records already built (the
// file system's own ceiling, with no producer at all).
double fwrite_rate(const char* path, uint64_t records, bool per_record) {
    std::FILE* f = std::fopen(path, "wb");
    std::vector<char> iobuf(1 << 20);
    std::setvbuf(f, iobuf.data(), _IOFBF, iobuf.size());
    std::vector<ov_tlm_record_t> chunk(kBatch);
    for (uint64_t i = 0; i < kBatch; ++i)
        chunk[i] = ov_tlm_record_t{i, static_cast<float>(i), static_cast<uint16_t>(i & 3), 0};
    const auto t0 = clk::now();
    if (per_record) {
        for (uint64_t i = 0; i < records; ++i) {
            const ov_tlm_record_t r{i >> 2, static_cast<float>(i), static_cast<uint16_t>(i & 3), 0};
            std::fwrite(&r, sizeof r, 1, f);
        }
    } else {
        for (uint64_t i = 0; i < records; i += kBatch)
            std::fwrite(chunk.data(), sizeof(ov_tlm_record_t), kBatch, f);
    }
    std::fclose(f);
    return static_cast<double>(records) / seconds_since(t0);
}

void bench_capture() {
    const std::string path = "/dev/shm/ov_bench_tlm_" + std::to_string(getpid());
    constexpr uint64_t kBlocks = 4096; // 64 Mi records, 1 GiB
    const uint64_t records = kBlocks * 4096 * 4;
    // Rounds of ours, then each stdio figure; each line pairs ours with one
    // of them round by round.
    std::vector<double> ours, per_record, chunked;
    int verdict = 0;
    for (int round = 0; round < 5; ++round) {
        int v = 0;
        ours.push_back(capture_rate(path.c_str(), kBlocks, &v));
        verdict |= v;
        per_record.push_back(fwrite_rate(path.c_str(), records, true));
        chunked.push_back(fwrite_rate(path.c_str(), records, false));
    }
    if (verdict != 0)
        std::printf("warning: a capture closed with a non-zero verdict\n");
    std::remove(path.c_str());
    std::remove((path + "-meta").c_str());
    bench::report("tlm file capture to tmpfs, lossless", "rec", bench::summarise(ours, per_record),
                  "fwrite per record");
    bench::report("tlm file capture to tmpfs, lossless", "rec", bench::summarise(ours, chunked),
                  "fwrite of prebuilt 64Ki chunks");
}

} // namespace

int main() {
    bench_emit(1);
    bench_emit(16);
    bench_capture();
    return 0;
}
