// Telemetry sink against a private nats-server: batches of at most 512
// records, the records as emitted, an empty ring, a failed send whose batch
// goes first at the next pump, the refusal of a context with a capture, and
// records a server refused after an outage, which count as lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "ov_tlm/ov_tlm_core.h"
#include "stream/ov_stream.h"
#include "stream/ov_tlm_sink.h"

namespace {

using Records = std::vector<ov_tlm_record_t>;

struct Msg {
    ov_msg* m = nullptr;
    ~Msg() { ov_msg_free(m); }
    ov_msg** out() {
        ov_msg_free(m);
        m = nullptr;
        return &m;
    }
};

class TlmSink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srv_ = new ovtest::NatsServer(); }
    static void TearDownTestSuite() { delete srv_; }
    void SetUp() override {
        ASSERT_TRUE(srv_->ok()) << srv_->error();
        tlm_ = ov_tlm_create(4096);
        ASSERT_NE(tlm_, nullptr);
        probe_ = ov_tlm_probe(tlm_, "x", 1);
        ASSERT_GE(probe_, 0);
        sub_ = ov_sub_create(srv_->url("tlm").c_str());
        ASSERT_NE(sub_, nullptr);
        ov_sub_set_timeout(sub_, 5000);
        sink_ = ov_tlm_sink_open(srv_->url("tlm").c_str());
        ASSERT_NE(sink_, nullptr);
    }
    void TearDown() override {
        ov_tlm_sink_test_fail_send(0);
        ov_tlm_sink_close(sink_);
        ov_sub_destroy(sub_);
        ov_tlm_destroy(tlm_);
    }
    // n records, as the ring holds them.
    Records emit(uint64_t n) {
        Records want;
        for (uint64_t i = 0; i < n; ++i) {
            ov_tlm_set_now(tlm_, next_);
            ov_tlm_emit(tlm_, probe_, 0.5 * static_cast<double>(next_));
            want.push_back(ov_tlm_record_t{next_, static_cast<float>(0.5 * static_cast<double>(next_)),
                                           static_cast<uint16_t>(probe_), 0});
            ++next_;
        }
        return want;
    }
    // The next signal's records.
    Records receive(uint64_t* samples = nullptr) {
        Msg m;
        ov_signal_header_t h{};
        EXPECT_EQ(ov_sub_recv(sub_, m.out(), &h), OV_OK);
        if (samples)
            *samples = h.num_samples;
        EXPECT_STREQ(ov_sample_type_str(static_cast<int>(h.sample_type)), "TLM16");
        Records got(ov_msg_size(m.m) / sizeof(ov_tlm_record_t));
        if (!got.empty())
            std::memcpy(got.data(), ov_msg_data(m.m), got.size() * sizeof(ov_tlm_record_t));
        return got;
    }

    static ovtest::NatsServer* srv_;
    ov_tlm* tlm_ = nullptr;
    int probe_ = -1;
    ov_ctx* sub_ = nullptr;
    ov_tlm_sink* sink_ = nullptr;
    uint64_t next_ = 0;
};
ovtest::NatsServer* TlmSink::srv_ = nullptr;

bool same(const Records& a, const Records& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_tlm_record_t)) == 0;
}

TEST_F(TlmSink, BatchesOfAtMost512) {
    const Records want = emit(1300);
    EXPECT_EQ(ov_tlm_sink_pump(sink_, tlm_), 1300);
    EXPECT_EQ(ov_tlm_sink_sent(sink_), 1300u);
    Records got;
    for (uint64_t size : {512u, 512u, 276u}) {
        uint64_t n = 0;
        const Records part = receive(&n);
        EXPECT_EQ(n, size);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(same(got, want));
}

TEST_F(TlmSink, EmptyRingSendsNothing) {
    EXPECT_EQ(ov_tlm_sink_pump(sink_, tlm_), 0);
    EXPECT_EQ(ov_tlm_sink_sent(sink_), 0u);
    Msg m;
    ov_sub_set_timeout(sub_, 200);
    EXPECT_EQ(ov_sub_recv(sub_, m.out(), nullptr), OV_ERR_TIMEOUT);
}

TEST_F(TlmSink, FailedBatchGoesFirstNextTime) {
    const Records want = emit(1300);
    ov_tlm_sink_test_fail_send(2);
    EXPECT_EQ(ov_tlm_sink_pump(sink_, tlm_), OV_ERR_SEND);
    EXPECT_EQ(ov_tlm_sink_sent(sink_), 512u);
    EXPECT_EQ(ov_tlm_sink_pump(sink_, tlm_), 788);
    EXPECT_EQ(ov_tlm_sink_sent(sink_), 1300u);
    Records got;
    while (got.size() < want.size()) {
        const Records part = receive();
        if (part.empty())
            break;
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(same(got, want));
}

TEST_F(TlmSink, RefusesWhatItCannotPump) {
    emit(10);
    int dummy = 0;
    tlm_->hook_ctx = &dummy; // as an attached capture leaves it
    EXPECT_EQ(ov_tlm_sink_pump(sink_, tlm_), OV_ERR_INVALID);
    tlm_->hook_ctx = nullptr;
    EXPECT_EQ(ov_tlm_sink_pump(nullptr, tlm_), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_sink_pump(sink_, nullptr), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_sink_pump(sink_, tlm_), 10);
    EXPECT_EQ(ov_tlm_sink_sent(nullptr), 0u);
    EXPECT_EQ(ov_tlm_sink_open("nats://127.0.0.1:1/tlm"), nullptr);
    ov_tlm_sink_close(nullptr);
}

// A server back from an outage with a smaller maximum payload refuses the
// signals the client kept through it (512 records, above 8 KiB with the
// header) and closes that connection. Those records are lost, not sent: the
// sink's total is what the server took, counted by a subscriber. With few
// signals kept the client gives the connection up for good; with many it
// reconnects by itself.
class TlmSinkOutage : public ::testing::TestWithParam<int> {};

TEST_P(TlmSinkOutage, RecordsTheServerRefusedAreNotSent) {
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ov_tlm* tlm = ov_tlm_create(4096);
    ASSERT_NE(tlm, nullptr);
    const int probe = ov_tlm_probe(tlm, "x", 1);
    ASSERT_GE(probe, 0);
    auto emit = [&](int n) {
        for (int i = 0; i < n; ++i)
            ov_tlm_emit(tlm, probe, 1.0);
    };
    ov_tlm_sink* sink = ov_tlm_sink_open(srv.url("shrink").c_str());
    ASSERT_NE(sink, nullptr);
    {
        // The first signal is known to have arrived before the server goes.
        ov_ctx* before = ov_sub_create(srv.url("shrink").c_str());
        ASSERT_NE(before, nullptr);
        ov_sub_set_timeout(before, 5000);
        emit(OV_TLM_SINK_BATCH);
        ASSERT_EQ(ov_tlm_sink_pump(sink, tlm), OV_TLM_SINK_BATCH);
        Msg m;
        ASSERT_EQ(ov_sub_recv(before, m.out(), nullptr), OV_OK);
        ov_sub_destroy(before);
    }
    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client has seen it go
    const int kKept = GetParam();
    for (int i = 0; i < kKept; ++i) {
        emit(OV_TLM_SINK_BATCH);
        ASSERT_EQ(ov_tlm_sink_pump(sink, tlm), OV_TLM_SINK_BATCH) << i; // kept by the client
    }
    EXPECT_EQ(ov_tlm_sink_sent(sink), static_cast<uint64_t>(kKept + 1) * OV_TLM_SINK_BATCH);
    ASSERT_TRUE(srv.restart_with_max_payload(8192)) << srv.error();
    ov_ctx* sub = ov_sub_create(srv.url("shrink").c_str());
    ASSERT_NE(sub, nullptr);
    ov_sub_set_timeout(sub, 0);
    uint64_t handed = static_cast<uint64_t>(kKept + 1) * OV_TLM_SINK_BATCH, received = 0, signals = 0;
    Msg m;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (signals < 3 && std::chrono::steady_clock::now() < until) {
        emit(OV_TLM_SINK_BATCH);
        const int32_t rc = ov_tlm_sink_pump(sink, tlm);
        ASSERT_TRUE(rc == OV_TLM_SINK_BATCH || rc == OV_ERR_SEND) << rc;
        handed += rc > 0 ? static_cast<uint64_t>(rc) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ov_signal_header_t h{};
        while (ov_sub_recv(sub, m.out(), &h) == OV_OK) {
            received += h.num_samples;
            ++signals;
        }
    }
    ASSERT_GE(signals, 3u);
    ov_sub_set_timeout(sub, 500);
    ov_signal_header_t h{};
    while (ov_sub_recv(sub, m.out(), &h) == OV_OK)
        received += h.num_samples;
    EXPECT_EQ(ov_tlm_sink_sent(sink), OV_TLM_SINK_BATCH + received)
        << handed << " records handed over, " << received << " received after the outage";
    EXPECT_GE(handed - ov_tlm_sink_sent(sink), static_cast<uint64_t>(kKept) * OV_TLM_SINK_BATCH)
        << "the kept ones are lost";
    ov_sub_destroy(sub);
    ov_tlm_sink_close(sink);
    ov_tlm_destroy(tlm);
}

INSTANTIATE_TEST_SUITE_P(Kept, TlmSinkOutage, ::testing::Values(6, 200));

} // namespace
