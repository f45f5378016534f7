// Stream transport beside the NATS C client doing the same work on loopback,
// through a private nats-server started here:
//  - publish -> subscribe of 4096-sample cf32 frames, against the client
//    publishing and receiving the same bytes directly;
//  - 1.6 MB frames (two fragments at the 1 MiB payload) joined by the
//    subscriber, against receiving the same fragments raw;
//  - push (JetStream publish, waiting for each acknowledgement), against a
//    bare js_Publish of the same bytes;
//  - pull (one fetch, one acknowledgement per frame) from a filled work
//    queue, against the client's own fetch and acknowledgement; and the
//    client's acknowledgement that waits for the server's confirmation
//    against the one that does not.
// Ours and the client take turns (bench::compare), one run of frames each per
// turn. Figures: MB/s of sample bytes end to end (median ratio and range), and
// the p99 time of one send over all runs.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/native/nats_server.h"
#include "bench_util.h"
#include "stream/ov_stream.h"

namespace {

using clk = std::chrono::steady_clock;

double p99(std::vector<double>& v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(0.99 * (v.size() - 1))];
}

// One run: `frames` sends (each timed alone, appended to `times`) while
// `recv_all` receives them on another thread; returns when the last frame is
// received.
template <class Send, class Recv>
void run(int frames, std::vector<double>& times, Send send, Recv recv_all) {
    std::atomic<bool> go{false};
    std::thread rx([&] {
        go = true;
        recv_all(frames);
    });
    while (!go)
        std::this_thread::yield();
    for (int i = 0; i < frames; ++i) {
        const auto a = clk::now();
        send(i);
        times.push_back(std::chrono::duration<double, std::micro>(clk::now() - a).count());
    }
    rx.join();
}

void p99_line(std::vector<double>& ours, std::vector<double>& theirs) {
    std::printf("%-44s p99 per send %8.1f us | %-30s p99 %8.1f us\n", "", p99(ours), "", p99(theirs));
}

std::vector<ov_cf32> samples(size_t n) {
    std::vector<ov_cf32> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = {static_cast<float>(i), -static_cast<float>(i)};
    return v;
}

auto ov_receiver(ov_ctx* sub) {
    return [sub](int n) {
        for (int i = 0; i < n; ++i) {
            ov_msg* m = nullptr;
            if (ov_sub_recv(sub, &m, nullptr) == OV_OK)
                bench::keep(ov_msg_data(m));
            ov_msg_free(m);
        }
    };
}

auto raw_receiver(natsSubscription* sub, int per_frame) {
    return [sub, per_frame](int n) {
        for (int i = 0; i < per_frame * n; ++i) {
            natsMsg* m = nullptr;
            if (natsSubscription_NextMsg(&m, sub, 5000) == NATS_OK)
                bench::keep(natsMsg_GetData(m));
            natsMsg_Destroy(m);
        }
    };
}

} // namespace

int main() {
    ovtest::NatsServer srv;
    if (!srv.ok()) {
        std::fprintf(stderr, "bench_stream: %s\n", srv.error().c_str());
        return 1;
    }

    // ---- publish -> subscribe, 4096-sample cf32 frames --------------------------------------
    {
        const auto s = samples(4096);
        const double bytes = 4096 * 8;
        const int frames = 1000; // below the subscriber's pending limit, so nothing is dropped
        ov_ctx* pub = ov_pub_create(srv.url("bench").c_str(), OV_SAMPLE_CF32);
        ov_ctx* sub = ov_sub_create(srv.url("bench").c_str());
        ov_sub_set_timeout(sub, 5000);
        natsConnection *pc = nullptr, *sc = nullptr;
        natsSubscription* raw = nullptr;
        natsConnection_ConnectTo(&pc, srv.url().c_str());
        natsConnection_ConnectTo(&sc, srv.url().c_str());
        natsConnection_SubscribeSync(&raw, sc, "raw.bench.CF32");
        natsSubscription_SetPendingLimits(raw, 65536, 256 << 20);
        natsConnection_Flush(sc);
        std::vector<uint8_t> msg(96 + 4096 * 8);
        std::memcpy(msg.data() + 96, s.data(), 4096 * 8);
        std::vector<double> t_ours, t_theirs;
        bench::compare(
            "pub->sub, 4096-sample cf32 frames", "MB",
            [&] {
                run(frames, t_ours, [&](int) { ov_pub_send_cf32(pub, s.data(), 4096, 1e6, 0.0); },
                    ov_receiver(sub));
            },
            "NATS C client, same bytes",
            [&] {
                run(
                    frames, t_theirs,
                    [&](int) { natsConnection_Publish(pc, "raw.bench.CF32", msg.data(), (int)msg.size()); },
                    raw_receiver(raw, 1));
            },
            frames * bytes / 1e6);
        p99_line(t_ours, t_theirs);
        ov_pub_destroy(pub);
        ov_sub_destroy(sub);
        natsSubscription_Destroy(raw);
        natsConnection_Destroy(pc);
        natsConnection_Destroy(sc);
    }

    // ---- 1.6 MB frames: joined vs the same fragments received raw ---------------------------
    {
        const auto s = samples(200000);
        const double bytes = 200000 * 8;
        const int frames = 40;
        // Two publishers on two names, so that neither subscriber sees the
        // other's frames while it waits for its turn.
        ov_ctx* pub = ov_pub_create(srv.url("big").c_str(), OV_SAMPLE_CF32);
        ov_ctx* pub2 = ov_pub_create(srv.url("big2").c_str(), OV_SAMPLE_CF32);
        ov_ctx* sub = ov_sub_create(srv.url("big").c_str());
        ov_sub_set_timeout(sub, 5000);
        natsConnection* sc = nullptr;
        natsSubscription* raw = nullptr;
        natsConnection_ConnectTo(&sc, srv.url().c_str());
        natsConnection_SubscribeSync(&raw, sc, "iq.big2.>");
        natsSubscription_SetPendingLimits(raw, 65536, 256 << 20);
        natsConnection_Flush(sc);
        std::vector<double> t_ours, t_theirs;
        bench::compare(
            "1.6 MB frames, sub joins 2 fragments", "MB",
            [&] {
                run(frames, t_ours, [&](int) { ov_pub_send_cf32(pub, s.data(), 200000, 1e6, 0.0); },
                    ov_receiver(sub));
            },
            "same fragments received raw",
            [&] {
                run(frames, t_theirs, [&](int) { ov_pub_send_cf32(pub2, s.data(), 200000, 1e6, 0.0); },
                    raw_receiver(raw, 2));
            },
            frames * bytes / 1e6);
        p99_line(t_ours, t_theirs);
        ov_sub_destroy(sub);
        natsSubscription_Destroy(raw);
        natsConnection_Destroy(sc);
        ov_pub_destroy(pub);
        ov_pub_destroy(pub2);
    }

    // ---- push vs bare js_Publish ------------------------------------------------------------
    {
        const auto s = samples(4096);
        const double bytes = 4096 * 8;
        const int frames = 300;
        ov_ctx* push = ov_push_create(srv.url("jobs").c_str(), OV_SAMPLE_CF32);
        natsConnection* pc = nullptr;
        jsCtx* js = nullptr;
        natsConnection_ConnectTo(&pc, srv.url().c_str());
        natsConnection_JetStream(&js, pc, nullptr);
        std::vector<uint8_t> msg(96 + 4096 * 8);
        std::memcpy(msg.data() + 96, s.data(), 4096 * 8);
        auto none = [](int) {};
        std::vector<double> t_ours, t_theirs;
        bench::compare(
            "push, 4096-sample cf32 frames (acked)", "MB",
            [&] { run(frames, t_ours, [&](int) { ov_push_send_cf32(push, s.data(), 4096, 1e6, 0.0); }, none); },
            "bare js_Publish, same bytes",
            [&] {
                run(
                    frames, t_theirs,
                    [&](int) {
                        jsPubAck* ack = nullptr;
                        js_Publish(&ack, js, "work.jobs.CF32", msg.data(), (int)msg.size(), nullptr, nullptr);
                        jsPubAck_Destroy(ack);
                    },
                    none);
            },
            frames * bytes / 1e6);
        p99_line(t_ours, t_theirs);
        jsCtx_Destroy(js);
        natsConnection_Destroy(pc);
        ov_push_destroy(push);
    }

    // ---- pull + acknowledge, from a filled work queue ---------------------------------------
    {
        const auto s = samples(4096);
        const double bytes = 4096 * 8;
        const int frames = 300;
        // A whole signal, as a push sends it: our consumer checks every one.
        ov_signal_header_t h{};
        h.magic = OV_SIGNAL_MAGIC;
        h.version = OV_SIGNAL_VERSION;
        h.sample_type = OV_SAMPLE_CF32;
        h.num_samples = 4096;
        std::vector<uint8_t> msg(96 + 4096 * 8);
        std::memcpy(msg.data(), &h, sizeof h);
        std::memcpy(msg.data() + 96, s.data(), 4096 * 8);
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        natsConnection_ConnectTo(&nc, srv.url().c_str());
        natsConnection_JetStream(&js, nc, nullptr);
        // Our consumer on one work queue; the client's own consumers, with the
        // same settings, on two more.
        ov_ctx* push = ov_push_create(srv.url("pullq").c_str(), OV_SAMPLE_CF32);
        ov_ctx* pull = ov_pull_create(srv.url("pullq").c_str());
        ov_pull_set_timeout(pull, 5000);
        auto bare_consumer = [&](const char* name) {
            ov_push_destroy(ov_push_create(srv.url(name).c_str(), OV_SAMPLE_CF32)); // the stream
            const std::string subj = std::string("work.") + name + ".>";
            const std::string durable = std::string("OV_PULL_") + name;
            jsSubOptions so;
            jsSubOptions_Init(&so);
            so.Config.AckPolicy = js_AckExplicit;
            so.Config.AckWait = 5000000000LL;
            so.Config.MaxAckPending = 1000;
            so.ManualAck = true;
            natsSubscription* sub = nullptr;
            js_PullSubscribe(&sub, js, subj.c_str(), durable.c_str(), nullptr, &so, nullptr);
            return sub;
        };
        natsSubscription* bare = bare_consumer("pullb");
        natsSubscription* bare_sync = bare_consumer("pullc");
        auto fill = [&](const char* name) {
            const std::string subj = std::string("work.") + name + ".CF32";
            for (int i = 0; i < frames; ++i)
                js_Publish(nullptr, js, subj.c_str(), msg.data(), (int)msg.size(), nullptr, nullptr);
        };
        auto timed_drain = [&](const char* name, auto take_one) {
            fill(name);
            const auto t0 = clk::now();
            for (int i = 0; i < frames; ++i)
                take_one();
            return frames * bytes / 1e6 / std::chrono::duration<double>(clk::now() - t0).count();
        };
        auto bare_take = [](natsSubscription* sub, bool wait_ack) {
            return [sub, wait_ack] {
                natsMsgList list{};
                if (natsSubscription_Fetch(&list, sub, 1, 5000, nullptr) == NATS_OK && list.Count == 1) {
                    bench::keep(natsMsg_GetData(list.Msgs[0]));
                    if (wait_ack)
                        natsMsg_AckSync(list.Msgs[0], nullptr, nullptr);
                    else
                        natsMsg_Ack(list.Msgs[0], nullptr);
                }
                natsMsgList_Destroy(&list);
            };
        };
        bench::compare_runs(
            "pull + ack, 4096-sample cf32 frames", "MB",
            [&] {
                return timed_drain("pullq", [&] {
                    ov_msg* m = nullptr;
                    if (ov_pull_recv(pull, &m, nullptr) == OV_OK) {
                        bench::keep(ov_msg_data(m));
                        ov_msg_ack(m);
                    }
                    ov_msg_free(m);
                });
            },
            "natsSubscription_Fetch + natsMsg_Ack", [&] { return timed_drain("pullb", bare_take(bare, false)); },
            7);
        bench::compare_runs(
            "client pull, natsMsg_AckSync", "MB", [&] { return timed_drain("pullc", bare_take(bare_sync, true)); },
            "natsMsg_Ack (not confirmed)", [&] { return timed_drain("pullb", bare_take(bare, false)); }, 7);
        natsSubscription_Destroy(bare);
        natsSubscription_Destroy(bare_sync);
        ov_pull_destroy(pull);
        ov_push_destroy(push);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
    return 0;
}
