// Generator stream sink against a private nats-server: the writer's bytes,
// peak and clipping on the wire, the cf32 pass-through, refusals, and failed
// sends counted through close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "stream/ov_stream.h"
#include "wfm_stream_sink.h"
#include "wfm_writer_core.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Msg {
    ov_msg* m = nullptr;
    ~Msg() { ov_msg_free(m); }
    ov_msg** out() {
        ov_msg_free(m);
        m = nullptr;
        return &m;
    }
    Bytes data() const {
        const auto* d = static_cast<const uint8_t*>(ov_msg_data(m));
        return Bytes(d, d + ov_msg_size(m));
    }
};

struct Sub {
    ov_ctx* c;
    explicit Sub(const std::string& url) : c(ov_sub_create(url.c_str())) { ov_sub_set_timeout(c, 5000); }
    ~Sub() { ov_sub_destroy(c); }
};

// The bytes the writer puts in a little-endian file for these samples.
Bytes writer_bytes(const std::vector<ov_cf32>& x, int32_t type, float gain) {
    Bytes out(x.size() * WFM_SAMPLE_BPS[type]);
    float peak = 0;
    uint64_t clipped = 0;
    wfm_convert_samples(x.data(), x.size(), gain, type, 0, out.data(), &peak, &clipped);
    return out;
}

class StreamSink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ovtest::NatsServerOptions o;
        o.max_payload = 8192; // every 4096-sample block goes out in fragments
        srv_ = new ovtest::NatsServer(o);
    }
    static void TearDownTestSuite() { delete srv_; }
    void SetUp() override { ASSERT_TRUE(srv_->ok()) << srv_->error(); }
    static ovtest::NatsServer* srv_;
};
ovtest::NatsServer* StreamSink::srv_ = nullptr;

TEST_F(StreamSink, EveryTypeCarriesTheWritersBytes) {
    std::vector<ov_cf32> x(4096);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {std::sin(0.01f * i) * 1.3f, std::cos(0.02f * i) * -1.2f};
    x[5] = {NAN, INFINITY};
    x[6] = {-INFINITY, -1.0f};
    const char* const wire[] = {"CF32", "CF64", "CI32", "CI16", "CI8"};
    for (int32_t type = 0; type < WFM_SAMPLE_TYPES; ++type) {
        const std::string name = std::string("t") + WFM_SAMPLE_NAME[type];
        Sub sub(srv_->url(name));
        wfm_stream_sink* s = wfm_stream_sink_open(srv_->url(name).c_str(), type);
        ASSERT_NE(s, nullptr);
        wfm_stream_sink_set_gain(s, 0.75);
        ASSERT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 2.5e6, 1.0e9), 0);
        Msg m;
        ov_signal_header_t h;
        ASSERT_EQ(ov_sub_recv(sub.c, m.out(), &h), OV_OK) << name;
        EXPECT_STREQ(ov_sample_type_str(static_cast<int>(h.sample_type)), wire[type]);
        EXPECT_EQ(h.num_samples, x.size());
        EXPECT_EQ(h.sample_rate, 2.5e6);
        EXPECT_EQ(h.center_freq, 1.0e9);
        EXPECT_EQ(h.seq, 0u);
        EXPECT_EQ(m.data(), writer_bytes(x, type, 0.75f)) << name;
        // A block that fits one message (sent from where it was converted)
        // carries the same bytes, the sequence going on.
        const std::vector<ov_cf32> head(x.begin(), x.begin() + 300);
        ASSERT_EQ(wfm_stream_sink_send(s, head.data(), head.size(), 2.5e6, 1.0e9), 0);
        ASSERT_EQ(ov_sub_recv(sub.c, m.out(), &h), OV_OK) << name;
        EXPECT_STREQ(ov_sample_type_str(static_cast<int>(h.sample_type)), wire[type]);
        EXPECT_EQ(h.seq, 1u);
        EXPECT_EQ(h.num_samples, head.size());
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(m.data(), writer_bytes(head, type, 0.75f)) << name;
        EXPECT_EQ(wfm_stream_sink_close(s), 0);
    }
}

TEST_F(StreamSink, Cf32AtUnitGainIsTheCallersBytes) {
    std::vector<ov_cf32> x(4096, ov_cf32{0.5f, -0.25f});
    const uint32_t quiet_nan_payload = 0x7FC01234u, signalling = 0x7FA00001u;
    std::memcpy(&x[1].re, &quiet_nan_payload, 4);
    std::memcpy(&x[2].im, &signalling, 4);
    Sub sub(srv_->url("unit"));
    wfm_stream_sink* s = wfm_stream_sink_open(srv_->url("unit").c_str(), WFM_SAMPLE_CF32);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0);
    Msg m;
    ASSERT_EQ(ov_sub_recv(sub.c, m.out(), nullptr), OV_OK);
    const Bytes want(reinterpret_cast<const uint8_t*>(x.data()),
                     reinterpret_cast<const uint8_t*>(x.data() + x.size()));
    EXPECT_EQ(m.data(), want);
    // The same for a block within one message.
    ASSERT_EQ(wfm_stream_sink_send(s, x.data(), 300, 1.0, 0.0), 0);
    ASSERT_EQ(ov_sub_recv(sub.c, m.out(), nullptr), OV_OK);
    EXPECT_EQ(m.data(), Bytes(want.begin(), want.begin() + 300 * sizeof(ov_cf32)));
    // Magnitude 0.5: -6.0 dBFS in the report; floats never clip.
    EXPECT_EQ(wfm_stream_sink_peak(s), 0.5);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(s), 0.0);
    EXPECT_EQ(wfm_stream_sink_close(s), 0);
}

TEST_F(StreamSink, Ci16ClipsAsTheWriterDoes) {
    Sub sub(srv_->url("clip"));
    wfm_stream_sink* s = wfm_stream_sink_open(srv_->url("clip").c_str(), WFM_SAMPLE_CI16);
    ASSERT_NE(s, nullptr);
    wfm_stream_sink_track_clipping(s, 1);
    const ov_cf32 v{1.5f, -2.0f};
    ASSERT_EQ(wfm_stream_sink_send(s, &v, 1, 1.0, 0.0), 0);
    Msg m;
    ASSERT_EQ(ov_sub_recv(sub.c, m.out(), nullptr), OV_OK);
    EXPECT_EQ(m.data(), (Bytes{0xFF, 0x7F, 0x01, 0x80})); // 32767, -32767
    EXPECT_EQ(wfm_stream_sink_clip_fraction(s), 1.0);
    EXPECT_EQ(wfm_stream_sink_peak(s), 2.0);
    // An empty block publishes nothing and is no error.
    EXPECT_EQ(wfm_stream_sink_send(s, nullptr, 0, 1.0, 0.0), 0);
    ov_sub_set_timeout(sub.c, 200);
    EXPECT_EQ(ov_sub_recv(sub.c, m.out(), nullptr), OV_ERR_TIMEOUT);
    EXPECT_EQ(wfm_stream_sink_send(s, nullptr, 1, 1.0, 0.0), -1);
    EXPECT_EQ(wfm_stream_sink_failed(s), 0u);
    EXPECT_EQ(wfm_stream_sink_close(s), 0);
}

// The clipping figures of every sample type over two sends (one in fragments, one whole):
// the clip fraction counts components above full scale after the gain, over every component
// sent, for each integer type when tracking is on and never otherwise; the peak is kept for
// every type. Full scale itself does not clip, the next float up does.
TEST_F(StreamSink, ClipFiguresForEverySampleType) {
    const float up = std::nextafter(1.0f, 2.0f);
    std::vector<ov_cf32> a(4096), b(300);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = {0.9f * std::sin(0.013f * i), 0.45f * std::cos(0.007f * i)};
    a[10] = {1.0f, -1.0f};
    a[11] = {up, -up};
    a[4095] = {-2.5f, 0.5f};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = {0.3f, -0.2f};
    b[0] = {0.5f, -std::nextafter(0.5f, 1.0f)};
    b[1] = {2.0f, -std::nextafter(2.0f, 3.0f)};
    b[299] = {-1.0f, up};
    for (int32_t type = 0; type < WFM_SAMPLE_TYPES; ++type) {
        const bool integer = WFM_SAMPLE_SCALE[type] > 0;
        for (float gain : {1.0f, 2.0f, 0.5f}) {
            // Tracking off, on, and switched on for the second send only (the components of
            // the first still count).
            for (int track = 0; track < 3; ++track) {
                SCOPED_TRACE(::testing::Message() << WFM_SAMPLE_NAME[type] << " gain " << gain << " track " << track);
                float peak = 0;
                uint64_t clipped = 0, components = 0;
                for (const auto* blk : {&a, &b}) {
                    for (const ov_cf32& v : *blk)
                        for (float c : {v.re * gain, v.im * gain}) {
                            peak = std::max(peak, std::fabs(c));
                            clipped += std::fabs(c) > 1.0f && (track == 1 || (track == 2 && blk == &b));
                        }
                    components += 2 * blk->size();
                }
                const double want = integer ? static_cast<double>(clipped) / components : 0.0;
                const std::string name = std::string("clipfig") + WFM_SAMPLE_NAME[type];
                Sub sub(srv_->url(name));
                wfm_stream_sink* s = wfm_stream_sink_open(srv_->url(name).c_str(), type);
                ASSERT_NE(s, nullptr);
                wfm_stream_sink_set_gain(s, gain);
                wfm_stream_sink_track_clipping(s, track == 1);
                Msg m;
                for (const auto* blk : {&a, &b}) {
                    if (track == 2 && blk == &b)
                        wfm_stream_sink_track_clipping(s, 1);
                    ASSERT_EQ(wfm_stream_sink_send(s, blk->data(), blk->size(), 1.0, 0.0), 0);
                    ASSERT_EQ(ov_sub_recv(sub.c, m.out(), nullptr), OV_OK);
                    EXPECT_EQ(m.data(), writer_bytes(*blk, type, gain));
                }
                EXPECT_EQ(clipped > 0, track > 0);
                EXPECT_EQ(wfm_stream_sink_clip_fraction(s), want);
                EXPECT_EQ(wfm_stream_sink_peak(s), static_cast<double>(peak));
                EXPECT_EQ(wfm_stream_sink_close(s), 0);
            }
        }
    }
}

TEST_F(StreamSink, Refusals) {
    EXPECT_EQ(wfm_stream_sink_available(), 1);
    // Each refusal says why in one line, and never shows the password.
    const std::string hostport = srv_->url().substr(7);
    const struct {
        std::string url;
        int32_t type;
        const char* why;
    } cases[] = {
        {srv_->url("x"), 5, "no stream form for this sample type"},
        {srv_->url("x"), -1, "no stream form for this sample type"},
        {"nats://u:secret@" + hostport + "/a*b", WFM_SAMPLE_CF32, "stream name refused: '*' at character 2"},
        {srv_->url("lab..rx1"), WFM_SAMPLE_CF32, "stream name refused: an empty token at character 4"},
        {"nats://u:secret@127.0.0.1:1/gen", WFM_SAMPLE_CI16, "connection refused: no server answers at that address"},
        {"file:///tmp/x", WFM_SAMPLE_CF32, "not a nats:// URL"},
    };
    for (const auto& c : cases) {
        char why[256] = "unset";
        EXPECT_EQ(wfm_stream_sink_open_why(c.url.c_str(), c.type, why, sizeof why), nullptr) << c.url;
        EXPECT_STREQ(why, c.why) << c.url;
        EXPECT_EQ(wfm_stream_sink_open(c.url.c_str(), c.type), nullptr) << c.url;
    }
    EXPECT_EQ(wfm_stream_sink_open(nullptr, WFM_SAMPLE_CF32), nullptr);
    EXPECT_EQ(wfm_stream_sink_open_why(nullptr, WFM_SAMPLE_CF32, nullptr, 0), nullptr);
    const ov_cf32 v{0, 0};
    EXPECT_EQ(wfm_stream_sink_send(nullptr, &v, 1, 1.0, 0.0), -1);
    EXPECT_EQ(wfm_stream_sink_peak(nullptr), 0.0);
    EXPECT_EQ(wfm_stream_sink_clip_fraction(nullptr), 0.0);
    EXPECT_EQ(wfm_stream_sink_close(nullptr), 0);
}

// A server that goes away for good: the frames the client took while it had
// no connection wait in its reconnect buffer and are lost at the end, so
// finishing counts them with the failed sends.
TEST(StreamSinkOutage, UnsentFramesFailTheClose) {
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    wfm_stream_sink* s = wfm_stream_sink_open(srv.url("gone").c_str(), WFM_SAMPLE_CF32);
    ASSERT_NE(s, nullptr);
    std::vector<ov_cf32> x(4096, ov_cf32{0.1f, 0.1f});
    ASSERT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0);
    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client has seen it go
    // 8 frames of 32 KiB: all taken into the reconnect buffer.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0) << i;
    EXPECT_EQ(wfm_stream_sink_failed(s), 0u);
    EXPECT_EQ(wfm_stream_sink_finish(s), -2);
    EXPECT_EQ(wfm_stream_sink_failed(s), 8u);
    EXPECT_EQ(wfm_stream_sink_finish(s), -2); // once only
    EXPECT_EQ(wfm_stream_sink_failed(s), 8u);
    EXPECT_EQ(wfm_stream_sink_close(s), -2);
}

} // namespace

namespace {

// Polls `done` every 10 ms for up to 10 s.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Two outages: frames taken during the first reach the server when the client
// reconnects and are not lost; only those of the second, which the server
// never comes back for, are. The server's own count of what it received shows
// the reconnect happened, with frames sent between the outages or none.
class StreamSinkTwoOutages : public ::testing::TestWithParam<int> {};

TEST_P(StreamSinkTwoOutages, OnlyTheLastOutagesFramesAreLost) {
    const int between = GetParam();
    ovtest::NatsServerOptions o;
    o.monitor = true;
    ovtest::NatsServer srv(o);
    ASSERT_TRUE(srv.ok()) << srv.error();
    wfm_stream_sink* s = wfm_stream_sink_open(srv.url("twice").c_str(), WFM_SAMPLE_CF32);
    ASSERT_NE(s, nullptr);
    std::vector<ov_cf32> x(4096, ov_cf32{0.1f, 0.1f}); // 32 KiB: one message each
    auto send = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            EXPECT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0);
    };

    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client has seen it go
    send(4);
    ASSERT_TRUE(srv.restart()) << srv.error();
    ASSERT_TRUE(eventually([&] { return srv.client_msgs_in() == 4; })) << srv.client_msgs_in();
    send(between);
    ASSERT_TRUE(eventually([&] { return srv.client_msgs_in() == 4 + between; })) << srv.client_msgs_in();
    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(2);
    EXPECT_EQ(wfm_stream_sink_failed(s), 0u);
    EXPECT_EQ(wfm_stream_sink_finish(s), -2);
    EXPECT_EQ(wfm_stream_sink_failed(s), 2u);
    EXPECT_EQ(wfm_stream_sink_close(s), -2);
}

INSTANTIATE_TEST_SUITE_P(FramesBetween, StreamSinkTwoOutages, ::testing::Values(1, 0));

} // namespace

namespace {

// A server that comes back with a smaller maximum payload refuses the frames the client kept
// through the outage (one 32 KiB message each, above its 8 KiB): they count as failed, and so does
// any frame sent while the connection was being lost. Every frame sent after a subscriber came is
// either received or counted, and the later ones go out in fragments of the new limit.
TEST(StreamSinkOutage, FramesTheServerRefusedCountAsFailed) {
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    wfm_stream_sink* s = wfm_stream_sink_open(srv.url("shrink").c_str(), WFM_SAMPLE_CF32);
    ASSERT_NE(s, nullptr);
    std::vector<ov_cf32> x(4096, ov_cf32{0.1f, 0.1f});
    ASSERT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0);
    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client has seen it go
    constexpr int kKept = 6;
    for (int i = 0; i < kKept; ++i)
        ASSERT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0) << i;
    ASSERT_TRUE(srv.restart_with_max_payload(8192)) << srv.error();
    Sub sub(srv.url("shrink"));
    ASSERT_NE(sub.c, nullptr);
    ov_sub_set_timeout(sub.c, 0);
    int sent = 0, received = 0;
    Msg m;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received < 3 && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(wfm_stream_sink_send(s, x.data(), x.size(), 1.0, 0.0), 0);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (ov_sub_recv(sub.c, m.out(), nullptr) == OV_OK) {
            EXPECT_EQ(ov_msg_num_samples(m.m), x.size());
            ++received;
        }
    }
    ASSERT_GE(received, 3);
    EXPECT_EQ(wfm_stream_sink_finish(s), -2);
    ov_sub_set_timeout(sub.c, 500);
    while (ov_sub_recv(sub.c, m.out(), nullptr) == OV_OK)
        ++received;
    EXPECT_EQ(wfm_stream_sink_failed(s), static_cast<uint64_t>(kKept + sent - received))
        << sent << " sent after the subscriber came, " << received << " received";
    EXPECT_EQ(wfm_stream_sink_close(s), -2);
}

} // namespace
