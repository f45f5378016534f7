// Stream transport beside the NATS C client doing the same work on loopback,
// through a private nats-server started here:
//  - publish -> subscribe of 4096-sample cf32 frames, against the client
//    publishing and receiving the same bytes directly;
//  - 1.6 MB frames (two fragments at the 1 MiB payload) joined by the
//    subscriber, against receiving the same fragments raw;
//  - push (JetStream publish, waiting for each acknowledgement), against a
//    bare js_Publish of the same bytes.
// Figures: MB/s of sample bytes end to end and the p99 time of one send.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/native/nats_server.h"
#include "bench_util.h"
#include "stream/ov_stream.h"

namespace {

using clk = std::chrono::steady_clock;

struct Run {
    double mb_s = 0; // sample bytes per second / 1e6
    double p99_us = 0;
};

double p99(std::vector<double>& v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(0.99 * (v.size() - 1))];
}

// Times `frames` sends (each timed alone) while `recv_all` receives them on
// another thread; returns sample MB/s from the first send to the last receive.
template <class Send, class Recv>
Run timed(int frames, double bytes_per_frame, Send send, Recv recv_all) {
    std::vector<double> t(frames);
    std::atomic<bool> go{false};
    clk::time_point end;
    std::thread rx([&] {
        go = true;
        recv_all(frames);
        end = clk::now();
    });
    while (!go)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = clk::now();
    for (int i = 0; i < frames; ++i) {
        const auto a = clk::now();
        send(i);
        t[i] = std::chrono::duration<double, std::micro>(clk::now() - a).count();
    }
    const auto sent = clk::now();
    rx.join();
    end = std::max(end, sent);
    Run r;
    r.mb_s = frames * bytes_per_frame / std::chrono::duration<double>(end - start).count() / 1e6;
    r.p99_us = p99(t);
    return r;
}

Run best(Run a, Run b) { return a.mb_s >= b.mb_s ? a : b; }

void line(const char* what, Run ours, const char* peer, Run theirs) {
    bench::report(what, "MB", ours.mb_s, peer, theirs.mb_s);
    std::printf("%-44s p99 per send %8.1f us | %-30s p99 %8.1f us\n", "", ours.p99_us, "", theirs.p99_us);
}

std::vector<ov_cf32> samples(size_t n) {
    std::vector<ov_cf32> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = {static_cast<float>(i), -static_cast<float>(i)};
    return v;
}

} // namespace

int main() {
    ovtest::NatsServer srv;
    if (!srv.ok()) {
        std::fprintf(stderr, "bench_stream: %s\n", srv.error().c_str());
        return 1;
    }
    const int reps = 5;

    // ---- publish -> subscribe, 4096-sample cf32 frames --------------------------------------
    {
        const auto s = samples(4096);
        const double bytes = 4096 * 8;
        const int frames = 4000; // below the subscriber's pending limit, so nothing is dropped
        ov_ctx* pub = ov_pub_create(srv.url("bench").c_str(), OV_SAMPLE_CF32);
        ov_ctx* sub = ov_sub_create(srv.url("bench").c_str());
        ov_sub_set_timeout(sub, 5000);
        Run ours;
        for (int r = 0; r < reps; ++r)
            ours = best(ours, timed(
                                  frames, bytes,
                                  [&](int) { ov_pub_send_cf32(pub, s.data(), 4096, 1e6, 0.0); },
                                  [&](int n) {
                                      for (int i = 0; i < n; ++i) {
                                          ov_msg* m = nullptr;
                                          if (ov_sub_recv(sub, &m, nullptr) == OV_OK)
                                              bench::keep(ov_msg_data(m));
                                          ov_msg_free(m);
                                      }
                                  }));
        ov_pub_destroy(pub);
        ov_sub_destroy(sub);

        natsConnection *pc = nullptr, *sc = nullptr;
        natsSubscription* raw = nullptr;
        natsConnection_ConnectTo(&pc, srv.url().c_str());
        natsConnection_ConnectTo(&sc, srv.url().c_str());
        natsConnection_SubscribeSync(&raw, sc, "raw.bench.CF32");
        natsSubscription_SetPendingLimits(raw, 65536, 256 << 20);
        natsConnection_Flush(sc);
        std::vector<uint8_t> msg(96 + 4096 * 8);
        std::memcpy(msg.data() + 96, s.data(), 4096 * 8);
        Run theirs;
        for (int r = 0; r < reps; ++r)
            theirs = best(theirs, timed(
                                      frames, bytes,
                                      [&](int) { natsConnection_Publish(pc, "raw.bench.CF32", msg.data(), (int)msg.size()); },
                                      [&](int n) {
                                          for (int i = 0; i < n; ++i) {
                                              natsMsg* m = nullptr;
                                              if (natsSubscription_NextMsg(&m, raw, 5000) == NATS_OK)
                                                  bench::keep(natsMsg_GetData(m));
                                              natsMsg_Destroy(m);
                                          }
                                      }));
        natsSubscription_Destroy(raw);
        natsConnection_Destroy(pc);
        natsConnection_Destroy(sc);
        line("pub->sub, 4096-sample cf32 frames", ours, "NATS C client, same bytes", theirs);
    }

    // ---- 1.6 MB frames: joined vs the same fragments received raw ---------------------------
    {
        const auto s = samples(200000);
        const double bytes = 200000 * 8;
        const int frames = 100;
        ov_ctx* pub = ov_pub_create(srv.url("big").c_str(), OV_SAMPLE_CF32);
        ov_ctx* sub = ov_sub_create(srv.url("big").c_str());
        ov_sub_set_timeout(sub, 5000);
        auto send = [&](int) { ov_pub_send_cf32(pub, s.data(), 200000, 1e6, 0.0); };
        Run ours;
        for (int r = 0; r < reps; ++r)
            ours = best(ours, timed(frames, bytes, send, [&](int n) {
                            for (int i = 0; i < n; ++i) {
                                ov_msg* m = nullptr;
                                if (ov_sub_recv(sub, &m, nullptr) == OV_OK)
                                    bench::keep(ov_msg_data(m));
                                ov_msg_free(m);
                            }
                        }));
        ov_sub_destroy(sub);
        natsConnection* sc = nullptr;
        natsSubscription* raw = nullptr;
        natsConnection_ConnectTo(&sc, srv.url().c_str());
        natsConnection_SubscribeSync(&raw, sc, "iq.big.>");
        natsSubscription_SetPendingLimits(raw, 65536, 256 << 20);
        natsConnection_Flush(sc);
        Run theirs;
        for (int r = 0; r < reps; ++r)
            theirs = best(theirs, timed(frames, bytes, send, [&](int n) {
                              for (int i = 0; i < 2 * n; ++i) {
                                  natsMsg* m = nullptr;
                                  if (natsSubscription_NextMsg(&m, raw, 5000) == NATS_OK)
                                      bench::keep(natsMsg_GetData(m));
                                  natsMsg_Destroy(m);
                              }
                          }));
        natsSubscription_Destroy(raw);
        natsConnection_Destroy(sc);
        ov_pub_destroy(pub);
        line("1.6 MB frames, sub joins 2 fragments", ours, "same fragments received raw", theirs);
    }

    // ---- push vs bare js_Publish ------------------------------------------------------------
    {
        const auto s = samples(4096);
        const double bytes = 4096 * 8;
        const int frames = 2000;
        ov_ctx* push = ov_push_create(srv.url("jobs").c_str(), OV_SAMPLE_CF32);
        natsConnection* pc = nullptr;
        jsCtx* js = nullptr;
        natsConnection_ConnectTo(&pc, srv.url().c_str());
        natsConnection_JetStream(&js, pc, nullptr);
        std::vector<uint8_t> msg(96 + 4096 * 8);
        std::memcpy(msg.data() + 96, s.data(), 4096 * 8);
        auto none = [](int) {};
        Run ours, theirs;
        for (int r = 0; r < reps; ++r) {
            ours = best(ours, timed(frames, bytes, [&](int) { ov_push_send_cf32(push, s.data(), 4096, 1e6, 0.0); },
                                    none));
            theirs = best(theirs, timed(
                                      frames, bytes,
                                      [&](int) {
                                          jsPubAck* ack = nullptr;
                                          js_Publish(&ack, js, "work.jobs.CF32", msg.data(), (int)msg.size(),
                                                     nullptr, nullptr);
                                          jsPubAck_Destroy(ack);
                                      },
                                      none));
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(pc);
        ov_push_destroy(push);
        line("push, 4096-sample cf32 frames (acked)", ours, "bare js_Publish, same bytes", theirs);
    }
    return 0;
}
