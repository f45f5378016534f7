// Telemetry sink against a private nats-server: batches of at most 512
// records, the records as emitted, an empty ring, a failed send whose batch
// goes first at the next pump, and the refusal of a context with a capture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

} // namespace
