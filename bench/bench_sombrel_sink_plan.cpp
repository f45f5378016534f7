// The generator's stream sink and render plan:
//  - wfm_stream_sink_send of 4096-sample cf32 blocks to a private nats-server
//    started here, against the NATS C client publishing the same bytes
//    (96-byte header and samples) on the same subject;
//  - the plan's build time over 1, 2 and all threads.
// With --conversion or --render it prints only our figure (samples/s) of the
// work that bench_sombrel_sink_plan.py compares with NumPy, in alternating
// runs: the sink's conversion (cf32 to ci16 with a gain, 4096-sample blocks)
// or the render of two tones with their noise floor.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "../tests/native/nats_server.h"
#include "bench_util.h"
#include "stream/ov_stream.h"
#include "wfm_plan.h"
#include "wfm_stream_sink.h"
#include "wfm_writer_core.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr uint64_t kPlanSamples = 1 << 20;

std::string two_tones(uint64_t n) {
    return R"({"segments":[{"num_samples":)" + std::to_string(n) +
           R"(,"sum":[{"type":"tone","freq":0.01,"snr":20,"seed":3},{"type":"tone","freq":0.1,"snr":10,"seed":4}]}]})";
}

double conversion_rate() {
    std::vector<ov_cf32> x(kBlock);
    for (size_t i = 0; i < kBlock; ++i)
        x[i] = {1.2f * std::cos(0.0123f * i), 1.2f * std::sin(0.0123f * i)};
    std::vector<int16_t> out(2 * kBlock);
    float peak = 0;
    uint64_t clipped = 0;
    return bench::rate(
        [&] {
            wfm_convert_samples(x.data(), kBlock, 0.7f, WFM_SAMPLE_CI16, 0, out.data(), &peak, &clipped);
            bench::keep(out);
        },
        kBlock);
}

double render_rate(const wfm_plan* p) {
    std::vector<ov_cf32> out(wfm_plan_len(p));
    return bench::rate([&] { bench::keep(wfm_plan_render(p, nullptr, out.data())); }, double(out.size()));
}

double seconds(void (*fn)(const std::string&), const std::string& s) {
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn(s);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--conversion") == 0) {
        std::printf("%.6g\n", conversion_rate());
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--render") == 0) {
        wfm_plan* p = wfm_plan_prepare(two_tones(kPlanSamples).c_str());
        if (!p) {
            std::fprintf(stderr, "plan refused\n");
            return 1;
        }
        std::printf("%.6g\n", render_rate(p));
        wfm_plan_destroy(p);
        return 0;
    }

    // Build time of a plan whose arrays are worth threads: eight sources of
    // 2^20 samples, three of them folded.
    const std::string wide =
        R"({"segments":[{"num_samples":1048576,"sum":[)"
        R"({"type":"bpsk","sps":4,"pulse":"rrc","background":true,"level":-6,"seed":2},)"
        R"({"type":"tone","freq":0.3,"background":true,"level":-12},)"
        R"({"type":"pn","sps":2,"background":true,"level":-9,"seed":3},)"
        R"({"type":"qpsk","sps":8,"pulse":"rrc","snr":15,"seed":4},)"
        R"({"type":"chirp","freq":-0.4,"f_end":0.4,"level":-3},)"
        R"({"type":"bpsk","sps":2,"pulse":"rrc","level":-20,"seed":6},)"
        R"({"type":"qpsk","sps":4,"pulse":"rrc","level":-10,"seed":7},)"
        R"({"type":"tone","freq":-0.2,"level":-15}]}]})";
    auto build = [](const std::string& s) { wfm_plan_destroy(wfm_plan_prepare(s.c_str())); };
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    double t1 = 0;
    for (unsigned threads : {1u, 2u, all}) {
        wfm_plan_test_threads(static_cast<int>(threads), false);
        const double t = seconds(build, wide);
        if (threads == 1)
            t1 = t;
        std::printf("plan build, 8 sources x 2^20 samples, %u thread(s): %.3f s (x%.2f)\n", threads, t, t1 / t);
    }
    wfm_plan_test_threads(0, false);

    ovtest::NatsServer srv;
    if (!srv.ok()) {
        std::fprintf(stderr, "no nats-server: %s\n", srv.error().c_str());
        return 0;
    }
    std::vector<ov_cf32> x(kBlock, ov_cf32{0.5f, -0.5f});
    constexpr int kBlocks = 2000;
    wfm_stream_sink* s = wfm_stream_sink_open(srv.url("bench").c_str(), WFM_SAMPLE_CF32);
    natsConnection* nc = nullptr;
    if (!s || natsConnection_ConnectTo(&nc, srv.url().c_str()) != NATS_OK) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    std::vector<uint8_t> frame(96 + kBlock * sizeof(ov_cf32));
    std::memcpy(frame.data() + 96, x.data(), kBlock * sizeof(ov_cf32));
    // Beside the rates (which the server's pace bounds, so that they swing
    // with the load), the process time per send of each side: the work the
    // send itself costs, here and in the client's threads.
    double cpu_ours = 0, cpu_peer = 0, sends_ours = 0, sends_peer = 0;
    auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    bench::compare(
        "wfm_stream_sink_send cf32, 4096-sample blocks", "S",
        [&] {
            const double t0 = cpu_now();
            for (int i = 0; i < kBlocks; ++i)
                wfm_stream_sink_send(s, x.data(), kBlock, 1e6, 0.0);
            cpu_ours += cpu_now() - t0;
            sends_ours += kBlocks;
        },
        "NATS C client natsConnection_Publish, same bytes",
        [&] {
            const double t0 = cpu_now();
            for (int i = 0; i < kBlocks; ++i)
                natsConnection_Publish(nc, "iq.bench.CF32", frame.data(), static_cast<int>(frame.size()));
            cpu_peer += cpu_now() - t0;
            sends_peer += kBlocks;
        },
        double(kBlocks) * kBlock, 21);
    std::printf("%-44s cpu per send %6.2f us | %-30s cpu per send %6.2f us\n", "", 1e6 * cpu_ours / sends_ours, "",
                1e6 * cpu_peer / sends_peer);
    wfm_stream_sink_close(s);
    natsConnection_Destroy(nc);
    return 0;
}
