// Stream transport over NATS: the context of one pattern on one destination,
// sending (with fragmentation on publish), receiving with time-outs, checking
// and reassembly of what arrives, the typed senders and message accessors.
//
// Everything received is untrusted: signals are checked before anything is
// handed out (stream_core.cpp), a slow consumer cannot make the client buffer
// without bound, and a requester takes only the answer to its own request.
#include <nats/nats.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ov/ov_checked.h"
#include "ov_tlm/ov_tlm_core.h"
#include "stream/stream_wire.h"

using ov::stream::Joiner;
using clk = std::chrono::steady_clock;

namespace {

enum Pattern : int32_t { kPub = 0, kSub = 1, kPush = 2, kPull = 3, kReq = 4, kRep = 5 };

// Client-side buffering per subscription: a few seconds of a fast stream
// (100 MB/s of cf32). Beyond it the client drops messages and the next
// receive reports -3, instead of memory growing without bound.
constexpr int kPendingMsgs = 65536;
constexpr int kPendingBytes = 256 << 20;
constexpr int64_t kForeverStepMs = 3600000;
// A pull fetch lives at the server, and dies with it: a long wait is cut into
// fetches this long, so a consumer is asking again within this time of the
// server's return. A server can also come back without its store: after a
// reconnect a pull context asks for its consumer, every kConsumerCheck until
// it is there again (waiting in fetches that long meanwhile, so that it binds
// the consumer anew soon after a push has made the stream again), and a push
// that finds no stream creates it again.
constexpr int64_t kPullStepMs = 2000;
constexpr auto kConsumerCheck = std::chrono::milliseconds(1000);
// How long a JetStream request made on the way (a consumer or stream looked
// up or created again) may take at most.
constexpr int64_t kJsApiWaitMs = 2000;
// How long closing a connection may take before it is left to the client
// (see close_connection).
constexpr auto kCloseWait = std::chrono::milliseconds(3000);
// A sending context whose connection the client closed for good (it does so
// when a server refuses a message and reports it) connects again, trying at
// most this often.
constexpr auto kReopenEvery = std::chrono::milliseconds(1000);
constexpr uint64_t kNone = ~0ull;

} // namespace

struct ov_ctx {
    int32_t sample_type;
    uint64_t seq;
    uint64_t ts_override;
    int32_t ts_override_set;
    natsConnection* conn;
    natsSubscription* sub;
    jsCtx* js;
    int32_t pattern;
    std::string name;
    natsInbox* inbox;
    std::string reply; // empty: nothing to answer
    int32_t recv_timeout_ms;
    int64_t max_payload;
    // Beyond the fields above: messages the client dropped for this slow
    // consumer so far (reported once each), a message that revealed a lost
    // fragment and starts the next receive, the frame being joined, and a
    // scratch buffer for the header and samples of one message.
    int64_t dropped_seen;
    natsMsg* pending;
    Joiner join;
    uint8_t* scratch;
    size_t scratch_cap;
    // The server URL, for connecting again.
    std::string server;
    // The publish subject last built, and the type name it was built for
    // (kRawSubject for raw sends): a stream sends one type, so it is built once.
    const char* subj_type;
    char subj[640];
    // push: this context's random producer id (part of every message id), and
    // the length of the message in `scratch` whose push failed with -2 (0 when
    // none), which a retry of the same frame sends again unchanged.
    char producer[33];
    size_t retry_len;
    // req: every request has a reply subject of its own, "INBOX.<number>",
    // and `sub` listens on the current one only; once the request is sent
    // and answered, anything more on it is discarded.
    uint64_t req_number;
    bool req_sent;
    bool answered;
    char req_reply[128];
    // pub and push: what became of messages handed to the client. Those
    // taken while it had no connection wait in its reconnect buffer (`kept`:
    // the largest message of each frame) for the reconnect after `epoch`
    // (the client's reconnect count when they were taken), which sends them;
    // a server that came back with a smaller maximum payload refuses the
    // first larger one and closes that connection, so that frame, the ones
    // kept after it and those sent on that connection (number `doomed`) are
    // lost (see sender_settle). `lost` counts a publisher's lost frames and
    // `lost_samples` the samples they carried (a sink that counts records
    // rather than frames takes those); `lost_flushed` is the count the last
    // flush reported.
    struct Kept {
        uint64_t len;     // the largest message of the frame
        uint64_t samples; // the frame's samples (0 for a push: it reports no loss)
    };
    std::vector<Kept> kept;
    uint64_t epoch;
    uint64_t doomed;
    uint64_t lost;
    uint64_t lost_samples;
    uint64_t lost_flushed;
    uint64_t last_msg; // the largest message of the frame sent last
    bool replace;      // the connection is to be replaced (see sender_settle)
    clk::time_point reopened;
    // pull: the client's reconnect count when the durable consumer was last
    // seen at the server, and when it may next be asked for (see pull_recheck).
    uint64_t consumer_epoch;
    clk::time_point consumer_next;
};

namespace {

// ---- context ---------------------------------------------------------------------------------

// Closes and frees a connection, waiting a bounded time. The client's own
// close can wait for ever: when a server closes a connection just after the
// client reconnected (it refused a message the client kept through the
// outage), a thread of the client may never end, and closing joins it. The
// close then runs on a thread of its own, and past kCloseWait the connection
// is left to it (nothing here touches it again).
void close_connection(natsConnection* nc) {
    if (!nc)
        return;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<Done> d;
    std::thread t;
    try {
        d = std::make_shared<Done>();
        t = std::thread([nc, d] {
            natsConnection_Destroy(nc);
            std::lock_guard<std::mutex> lock(d->m);
            d->done = true;
            d->cv.notify_all();
        });
    } catch (...) { // no thread to spare: close here
        natsConnection_Destroy(nc);
        return;
    }
    bool done;
    {
        std::unique_lock<std::mutex> lock(d->m);
        done = d->cv.wait_for(lock, kCloseWait, [&] { return d->done; });
    }
    if (done)
        t.join();
    else
        t.detach();
}

void ctx_release(ov_ctx* c) {
    if (!c)
        return;
    natsMsg_Destroy(c->pending);
    c->pending = nullptr;
    natsSubscription_Destroy(c->sub);
    c->sub = nullptr;
    jsCtx_Destroy(c->js);
    c->js = nullptr;
    if (c->conn) {
        // Publishing leaves frames in the client's buffer; hand them to the
        // server before closing while a connection is there to take them.
        if (c->pattern == kPub && natsConnection_Status(c->conn) == NATS_CONN_STATUS_CONNECTED)
            natsConnection_FlushTimeout(c->conn, 1000);
        close_connection(c->conn);
        c->conn = nullptr;
    }
    natsInbox_Destroy(c->inbox);
    c->inbox = nullptr;
    std::free(c->scratch);
    c->scratch = nullptr;
    delete c;
}

bool set_limits(natsSubscription* sub) {
    return natsSubscription_SetPendingLimits(sub, kPendingMsgs, kPendingBytes) == NATS_OK;
}

// Moves a requester to the next reply subject: the subscription of the one
// before goes, and with it every answer still to come for an older request.
bool next_reply_subject(ov_ctx* c) {
    char subj[sizeof c->req_reply];
    const int n = std::snprintf(subj, sizeof subj, "%s.%llu", c->inbox,
                                static_cast<unsigned long long>(c->req_number + 1));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof subj)
        return false;
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, c->conn, subj) != NATS_OK || !set_limits(sub)) {
        natsSubscription_Destroy(sub);
        return false;
    }
    natsSubscription_Destroy(c->sub);
    c->sub = sub;
    c->dropped_seen = 0;
    natsMsg_Destroy(c->pending); // a message kept from the old subject answers nothing now
    c->pending = nullptr;
    c->join.reset();
    ++c->req_number;
    std::memcpy(c->req_reply, subj, static_cast<size_t>(n) + 1);
    c->req_sent = c->answered = false;
    return true;
}

int64_t current_max_payload(ov_ctx* c) {
    // Read per send: after a reconnect the server may announce another limit.
    const int64_t m = natsConnection_GetMaxPayload(c->conn);
    if (m > 0)
        c->max_payload = m;
    return c->max_payload > 0 ? c->max_payload : ov::stream::kDefaultMaxPayload;
}

// 128 random bits as hex: two producers (or one restarted) never share
// message ids, although each numbers its frames from 0.
void make_producer_id(char out[33]) {
    uint8_t r[16] = {};
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const uint64_t a = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        const uint64_t b = (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(out);
        std::memcpy(r, &a, 8);
        std::memcpy(r + 8, &b, 8);
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[r[i] >> 4];
        out[2 * i + 1] = kHex[r[i] & 15];
    }
    out[32] = '\0';
}

// Why a connection failed, in words for a user (never the URL: it may hold a password).
std::string connect_refusal(natsStatus s) {
    switch (s) {
    case NATS_NO_SERVER:
        return "connection refused: no server answers at that address";
    case NATS_TIMEOUT:
        return "timed out connecting to the server";
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
        return "the server refused the credentials";
    case NATS_NO_MEMORY:
        return "out of memory";
    default:
        return std::string("cannot connect: ") + natsStatus_GetText(s);
    }
}

// The server's own words for the last JetStream refusal, without the
// client's "(file.c:line): " in front.
std::string server_words() {
    const char* t = nats_GetLastError(nullptr);
    std::string_view v = t ? t : "";
    if (!v.empty() && v.front() == '(') {
        const size_t e = v.find("): ");
        if (e != std::string_view::npos)
            v.remove_prefix(e + 3);
    }
    return std::string(v);
}

bool refuse(std::string* why, std::string text) {
    if (why)
        *why = std::move(text);
    return false;
}

// JetStream options for a request made on the way: waiting at most `ms`.
jsOptions js_wait(int64_t ms) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = std::max<int64_t>(ms, 1);
    return o;
}

// push: the work stream, created or found. One that exists must take this
// NAME's subjects: "lab.rx1" and "lab_rx1" share the stream name.
bool ensure_stream(ov_ctx* c, std::string* why, jsOptions* jo = nullptr) {
    const std::string stream = ov::stream::jetstream_name("OV_WORK_", c->name);
    const std::string subjects = "work." + c->name + ".>";
    const char* subj_list[1] = {subjects.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream.c_str();
    cfg.Subjects = subj_list;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = 1;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_AddStream(&si, c->js, &cfg, jo, &jerr) == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return true;
    }
    jsStreamInfo_Destroy(si);
    si = nullptr;
    const std::string refusal = server_words();
    // It may exist already (perhaps with settings of its own): then use it.
    if (js_GetStreamInfo(&si, c->js, stream.c_str(), jo, &jerr) != NATS_OK)
        return refuse(why, "JetStream stream \"" + stream + "\" can be neither created nor found: " + refusal);
    bool takes = false;
    for (int i = 0; si->Config && i < si->Config->SubjectsLen; ++i)
        takes = takes || subjects == si->Config->Subjects[i];
    jsStreamInfo_Destroy(si);
    return takes || refuse(why, "JetStream stream \"" + stream + "\" exists for other subjects than " + subjects);
}

bool setup_push(ov_ctx* c, std::string* why) {
    if (natsConnection_JetStream(&c->js, c->conn, nullptr) != NATS_OK)
        return refuse(why, "no JetStream context");
    return ensure_stream(c, why);
}

// pull: the durable consumer on the work stream, bound (created when it is
// missing) into *sub.
bool pull_subscribe(ov_ctx* c, natsSubscription** sub, std::string* why, jsOptions* jo = nullptr) {
    const std::string subj = "work." + c->name + ".>";
    const std::string durable = ov::stream::jetstream_name("OV_PULL_", c->name);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.AckWait = 5000000000LL; // ns
    so.Config.MaxAckPending = 1000;
    so.ManualAck = true;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_PullSubscribe(sub, c->js, subj.c_str(), durable.c_str(), jo, &so, &jerr) != NATS_OK)
        return refuse(why, "no durable consumer \"" + durable + "\": " + server_words());
    return true;
}

bool setup_pull(ov_ctx* c, std::string* why) {
    if (natsConnection_JetStream(&c->js, c->conn, nullptr) != NATS_OK)
        return refuse(why, "no JetStream context");
    return pull_subscribe(c, &c->sub, why);
}

bool subscribe(ov_ctx* c, const std::string& subj, std::string* why) {
    const natsStatus s = natsConnection_SubscribeSync(&c->sub, c->conn, subj.c_str());
    if (s != NATS_OK || !set_limits(c->sub))
        return refuse(why, std::string("cannot subscribe: ") + natsStatus_GetText(s != NATS_OK ? s : NATS_ERR));
    return true;
}

// Connects to the context's server: reconnecting without end, 100 ms apart,
// keeping up to 8 MiB of what is sent meanwhile.
natsStatus open_connection(const ov_ctx* c, natsConnection** nc) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK && (natsOptions_SetURL(opts, c->server.c_str()) != NATS_OK ||
                         natsOptions_SetAllowReconnect(opts, true) != NATS_OK ||
                         natsOptions_SetMaxReconnect(opts, -1) != NATS_OK ||
                         natsOptions_SetReconnectWait(opts, 100) != NATS_OK ||
                         natsOptions_SetReconnectBufSize(opts, 8388608) != NATS_OK))
        s = NATS_ERR;
    if (s == NATS_OK)
        s = natsConnection_Connect(nc, opts);
    natsOptions_Destroy(opts);
    return s;
}

struct CtxRelease {
    void operator()(ov_ctx* c) const { ctx_release(c); }
};

ov_ctx* build_ctx(int pattern, const char* url, int sample_type, std::string* why) {
    std::string server, name;
    if (!ov::stream::parse_url(url, &server, &name, why))
        return nullptr;
    std::unique_ptr<ov_ctx, CtxRelease> c(new ov_ctx{});
    c->sample_type = sample_type;
    c->pattern = pattern;
    c->recv_timeout_ms = -1;
    if (pattern == kPush)
        make_producer_id(c->producer);
    c->name = name;

    c->server = server;
    const natsStatus s = open_connection(c.get(), &c->conn);
    if (s != NATS_OK) {
        refuse(why, connect_refusal(s));
        return nullptr;
    }
    bool ok = true;
    switch (pattern) {
    case kSub:
        ok = subscribe(c.get(), "iq." + name + ".>", why);
        break;
    case kReq:
        ok = (natsInbox_Create(&c->inbox) == NATS_OK && next_reply_subject(c.get())) ||
             refuse(why, "cannot subscribe to a reply subject");
        break;
    case kRep:
        ok = subscribe(c.get(), name, why);
        break;
    case kPush:
        ok = setup_push(c.get(), why);
        break;
    case kPull:
        ok = setup_pull(c.get(), why);
        break;
    default:
        break;
    }
    // Receivers are subscribed at the server when create returns, so nothing
    // sent after it is missed.
    if (ok && c->sub && pattern != kPull && natsConnection_FlushTimeout(c->conn, 5000) != NATS_OK)
        ok = refuse(why, "the server did not confirm the subscription");
    if (!ok)
        return nullptr;
    current_max_payload(c.get());
    c->doomed = kNone;
    return c.release();
}

ov_ctx* nats_ctx_create(int pattern, const char* url, int sample_type, std::string* why = nullptr) {
    try {
        return build_ctx(pattern, url, sample_type, why);
    } catch (...) { // no memory for a name or a text
        if (why)
            why->clear();
        return nullptr;
    }
}

// ---- sending ---------------------------------------------------------------------------------

bool ensure_scratch(ov_ctx* c, size_t bytes) {
    if (bytes <= c->scratch_cap)
        return true;
    auto* p = static_cast<uint8_t*>(std::realloc(c->scratch, bytes));
    if (!p)
        return false;
    c->scratch = p;
    c->scratch_cap = bytes;
    return true;
}

constexpr const char* kRawSubject = "RAW";

// "iq.NAME.TYPE" (publish) or "work.NAME.TYPE" (push), built when the type
// differs from the last send's.
const char* subject(ov_ctx* c, const char* type_name) {
    if (!type_name)
        type_name = kRawSubject;
    if (c->subj_type != type_name) {
        std::snprintf(c->subj, sizeof c->subj, "%s.%s.%s", c->pattern == kPub ? "iq" : "work", c->name.c_str(),
                      type_name);
        c->subj_type = type_name;
    }
    return c->subj;
}

// The client refuses a message above the server's maximum payload before
// writing anything: nothing went out, so that is -7, not a send error that a
// caller would retry.
int sent(natsStatus s) {
    return s == NATS_OK ? OV_OK : s == NATS_MAX_PAYLOAD ? OV_ERR_FRAME_TOO_LARGE : OV_ERR_SEND;
}

// Request and reply hand their message to the server before returning, but
// within the context's time-out: under a partition (the server up but not
// answering) the round trip never ends. -1 waits as long as the client
// does (10 s).
int flush_within_timeout(ov_ctx* c) {
    const natsStatus s = c->recv_timeout_ms < 0 ? natsConnection_Flush(c->conn)
                                                : natsConnection_FlushTimeout(c->conn, std::max(c->recv_timeout_ms, 1));
    return s == NATS_OK ? OV_OK : OV_ERR_SEND;
}

uint64_t reconnects(const ov_ctx* c) {
    natsStatistics* st = nullptr;
    uint64_t n = 0;
    if (natsStatistics_Create(&st) == NATS_OK && natsConnection_GetStats(c->conn, st) == NATS_OK)
        natsStatistics_GetCounts(st, nullptr, nullptr, nullptr, nullptr, &n);
    natsStatistics_Destroy(st);
    return n;
}

// Closes a connection on a thread of its own, without waiting for it: the
// client's close can wait for ever on a connection it broke (see
// close_connection). With no thread to spare the connection is left as it is.
void abandon_connection(natsConnection* nc) {
    if (!nc)
        return;
    try {
        std::thread([nc] { natsConnection_Destroy(nc); }).detach();
    } catch (...) {
    }
}

// Gives a sending context a new connection to the same server (a push
// context a new JetStream context too); the old one is abandoned. False, and
// nothing changed, when no connection could be made.
bool replace_connection(ov_ctx* c) {
    natsConnection* fresh = nullptr;
    jsCtx* js = nullptr;
    if (open_connection(c, &fresh) != NATS_OK ||
        (c->pattern == kPush && natsConnection_JetStream(&js, fresh, nullptr) != NATS_OK)) {
        natsConnection_Destroy(fresh);
        return false;
    }
    jsCtx_Destroy(c->js);
    c->js = js;
    abandon_connection(c->conn);
    c->conn = fresh;
    c->epoch = 0; // a new connection counts its reconnects from 0
    c->doomed = kNone;
    c->kept.clear();
    c->replace = false;
    current_max_payload(c);
    return true;
}

// A frame of `samples` samples lost on the way, and the kept frames from
// `first` on.
void lose_frame(ov_ctx* c, uint64_t samples) {
    ++c->lost;
    c->lost_samples += samples;
}

void lose_kept(ov_ctx* c, std::vector<ov_ctx::Kept>::const_iterator first) {
    for (auto k = first; k != c->kept.cend(); ++k)
        lose_frame(c, k->samples);
}

// Brings a sending context (publish or push) up to date before it sends or
// flushes. Once the client has reconnected, the messages it kept through the
// outage have gone to the server, which took them in order up to the first
// one above its maximum payload (read now, from the server it reconnected to)
// and closed that connection there: that frame and the ones kept after it are
// lost. The client then either gives the connection up for good or makes a
// new one that it leaves half working (it sends, but reads nothing, so no
// flush ever succeeds, and closing it can wait for ever); a connection given
// up for good also loses what it still keeps. Either way the context connects
// anew (at most once per kReopenEvery while that fails); until then, frames
// sent on the connection being closed (number `doomed`) are lost too.
void sender_settle(ov_ctx* c) {
    const natsConnStatus st = natsConnection_Status(c->conn);
    if (c->kept.empty() && c->doomed == kNone && !c->replace && st == NATS_CONN_STATUS_CONNECTED)
        return;
    const uint64_t r = reconnects(c);
    if (r != c->epoch) {
        if (!c->kept.empty()) {
            const auto m = static_cast<uint64_t>(current_max_payload(c));
            const auto refused =
                std::find_if(c->kept.begin(), c->kept.end(), [m](const ov_ctx::Kept& k) { return k.len > m; });
            if (refused != c->kept.end()) {
                lose_kept(c, refused);
                c->replace = true;
                if (r == c->epoch + 1)
                    c->doomed = r;
            }
            c->kept.clear();
        }
        if (c->doomed != r)
            c->doomed = kNone;
        c->epoch = r;
    }
    if (st == NATS_CONN_STATUS_CLOSED) {
        lose_kept(c, c->kept.begin());
        c->kept.clear();
        c->doomed = kNone;
        c->replace = true;
    }
    if (c->replace) {
        const auto now = clk::now();
        if (c->reopened == clk::time_point{} || now - c->reopened >= kReopenEvery) {
            c->reopened = now;
            replace_connection(c);
        }
    }
}

// A frame of `samples` samples whose largest message is `len` bytes, handed
// to the client: kept for a reconnect when it has no connection. A frame
// published on a connection being closed is lost.
void note_sent(ov_ctx* c, uint64_t len, uint64_t samples) {
    if (natsConnection_Status(c->conn) != NATS_CONN_STATUS_CONNECTED) {
        if (c->kept.empty())
            c->epoch = reconnects(c);
        try {
            c->kept.push_back({len, samples});
        } catch (...) {
            lose_frame(c, samples); // no room to follow it: counted lost rather than not at all
        }
    } else if (c->doomed != kNone && reconnects(c) == c->doomed) {
        lose_frame(c, samples);
    }
}

// The client sends the id in a header block in front of the message (the
// version line, "Nats-Msg-Id: ID" and an empty line, each ended by CRLF), and
// the server holds header block and message together to its maximum payload.
// Counting the message alone let a frame within a few dozen bytes of the
// limit through to the client, which refused it with every try.
constexpr uint64_t kPushHeaderFixed = (sizeof "NATS/1.0\r\n" - 1) + (sizeof "Nats-Msg-Id: \r\n" - 1) + 2;

int js_push(ov_ctx* c, const char* subj, const void* data, int len, const char* msg_id) {
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msg_id;
    natsStatus s = js_Publish(&ack, c->js, subj, data, len, &po, &jerr);
    jsPubAck_Destroy(ack);
    // The client keeps what it could not send; a reconnect sends it, with its id's header block.
    if (s == NATS_TIMEOUT && natsConnection_Status(c->conn) != NATS_CONN_STATUS_CONNECTED)
        note_sent(c, kPushHeaderFixed + std::strlen(msg_id ? msg_id : "") + static_cast<uint64_t>(len), 0);
    if (s == NATS_NO_RESPONDERS) {
        // No stream takes the subject: the server came back without its store
        // (or the stream was deleted). Create it again and send once more.
        jsOptions jo = js_wait(kJsApiWaitMs);
        if (ensure_stream(c, nullptr, &jo)) {
            ack = nullptr;
            s = js_Publish(&ack, c->js, subj, data, len, &po, &jerr);
            jsPubAck_Destroy(ack);
        }
    }
    return sent(s);
}

// One message on the pattern's subject. `type_name` is null for raw sends;
// `msg_id` (push only) lets the server drop a second copy of the message.
int nats_publish(ov_ctx* c, const char* type_name, const void* data, size_t size, const char* msg_id = nullptr) {
    if (size > static_cast<size_t>(INT32_MAX))
        return OV_ERR_SEND;
    const int len = static_cast<int>(size);
    switch (c->pattern) {
    case kPub:
        return sent(natsConnection_Publish(c->conn, subject(c, type_name), data, len));
    case kPush:
        sender_settle(c);
        return js_push(c, subject(c, type_name), data, len, msg_id);
    case kReq: {
        if (c->req_sent && !next_reply_subject(c)) {
            c->answered = true; // what still comes for the last request answers nothing now
            return OV_ERR_SEND;
        }
        const int rc = sent(natsConnection_PublishRequest(c->conn, c->name.c_str(), c->req_reply, data, len));
        if (rc != OV_OK)
            return rc;
        c->req_sent = true;
        return flush_within_timeout(c);
    }
    case kRep: {
        if (c->reply.empty())
            return OV_ERR_SEND;
        const int rc = sent(natsConnection_Publish(c->conn, c->reply.c_str(), data, len));
        if (rc != OV_OK)
            return rc;
        return flush_within_timeout(c);
    }
    default:
        return OV_ERR_INVALID;
    }
}

// The message id that names a pushed frame: NAME, this producer and the
// sequence number.
struct PushId {
    char text[OV_STREAM_NAME_MAX + 64];
    size_t len;
};

PushId push_id(const ov_ctx* c, uint64_t seq) {
    PushId id;
    const int n = std::snprintf(id.text, sizeof id.text, "%s.%s.%llu", c->name.c_str(), c->producer,
                                static_cast<unsigned long long>(seq));
    id.len = n > 0 ? static_cast<size_t>(n) : 0;
    return id;
}

bool push_fits(const PushId& id, uint64_t len, uint64_t max_payload) {
    return kPushHeaderFixed + id.len + len <= max_payload;
}

// Pushes the signal message at the start of `scratch` under its frame's id;
// -7 (nothing sent) when it cannot fit the server's maximum payload.
int push_scratch(ov_ctx* c, size_t len) {
    ov_signal_header_t h;
    std::memcpy(&h, c->scratch, sizeof h);
    const PushId id = push_id(c, h.seq);
    if (!push_fits(id, len, static_cast<uint64_t>(current_max_payload(c))))
        return OV_ERR_FRAME_TOO_LARGE;
    return nats_publish(c, ov_sample_type_str(static_cast<int>(h.sample_type)), c->scratch, len, id.text);
}

// One signal as one message, or as fragments. With `frame` (publish only)
// the samples sit at frame + OV_SIGNAL_HEADER_BYTES and the frame may be
// overwritten: each message's header is written just in front of its samples
// (over the tail of the fragment before, which is published by then) and the
// message goes out from there, where otherwise header and samples are copied
// into the scratch buffer.
int nats_send_signal(ov_ctx* c, const ov_signal_header_t& hdr, const void* samples, uint64_t bytes,
                     uint8_t* frame = nullptr) {
    if (c->pattern != kPub && c->pattern != kPush && c->pattern != kReq && c->pattern != kRep)
        return OV_ERR_INVALID;
    if (bytes > OV_STREAM_MAX_FRAME_BYTES)
        return OV_ERR_FRAME_TOO_LARGE;
    const char* tname = ov_sample_type_str(static_cast<int>(hdr.sample_type));
    const uint64_t m = static_cast<uint64_t>(current_max_payload(c));
    if (c->pattern == kPush) {
        // Refused before anything is copied or sent when the frame and its
        // id's header block cannot fit together; a push never fragments.
        const PushId id = push_id(c, hdr.seq);
        if (!push_fits(id, OV_SIGNAL_HEADER_BYTES + bytes, m))
            return OV_ERR_FRAME_TOO_LARGE;
        if (!ensure_scratch(c, OV_SIGNAL_HEADER_BYTES + bytes))
            return OV_ERR_NOMEM;
        std::memcpy(c->scratch, &hdr, OV_SIGNAL_HEADER_BYTES);
        std::memcpy(c->scratch + OV_SIGNAL_HEADER_BYTES, samples, bytes);
        return nats_publish(c, tname, c->scratch, OV_SIGNAL_HEADER_BYTES + bytes, id.text);
    }
    // Publish, request and reply send no header block: the message is all the server counts.
    c->last_msg = OV_SIGNAL_HEADER_BYTES + bytes;
    if (OV_SIGNAL_HEADER_BYTES + bytes <= m) {
        if (frame) {
            std::memcpy(frame, &hdr, OV_SIGNAL_HEADER_BYTES);
            return nats_publish(c, tname, frame, OV_SIGNAL_HEADER_BYTES + bytes);
        }
        if (!ensure_scratch(c, OV_SIGNAL_HEADER_BYTES + bytes))
            return OV_ERR_NOMEM;
        std::memcpy(c->scratch, &hdr, OV_SIGNAL_HEADER_BYTES);
        std::memcpy(c->scratch + OV_SIGNAL_HEADER_BYTES, samples, bytes);
        return nats_publish(c, tname, c->scratch, OV_SIGNAL_HEADER_BYTES + bytes);
    }
    if (c->pattern != kPub)
        return OV_ERR_FRAME_TOO_LARGE;
    const uint32_t size = ov_sample_size(static_cast<int>(hdr.sample_type));
    const uint64_t room = ov::stream::fragment_room(static_cast<int64_t>(m), size);
    if (room == 0)
        return OV_ERR_INVALID;
    if (!frame && !ensure_scratch(c, OV_SIGNAL_HEADER_BYTES + room))
        return OV_ERR_NOMEM;
    const uint64_t count = (bytes + room - 1) / room;
    c->last_msg = OV_SIGNAL_HEADER_BYTES + std::min(room, bytes);
    ov_signal_header_t f = hdr;
    f.flags |= OV_SIGNAL_FLAG_FRAGMENT;
    f.frag_count = count;
    f.total_samples = hdr.num_samples;
    const auto* src = static_cast<const uint8_t*>(samples);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t off = i * room;
        const uint64_t len = bytes - off < room ? bytes - off : room;
        f.frag_index = i;
        f.byte_offset = off;
        f.num_samples = len / size;
        uint8_t* msg = frame ? frame + off : c->scratch;
        std::memcpy(msg, &f, OV_SIGNAL_HEADER_BYTES);
        if (!frame)
            std::memcpy(msg + OV_SIGNAL_HEADER_BYTES, src + off, len);
        const int rc = nats_publish(c, tname, msg, OV_SIGNAL_HEADER_BYTES + len);
        // Once a fragment has gone, the frame's sequence number is used: a
        // later refusal (the server's limit fell on a reconnect) is a failed send.
        if (rc != OV_OK)
            return i > 0 && rc == OV_ERR_FRAME_TOO_LARGE ? OV_ERR_SEND : rc;
    }
    return OV_OK;
}

int nats_send_raw(ov_ctx* c, const void* data, size_t size) { return nats_publish(c, nullptr, data, size); }

// The header of the context's next signal: the next sequence number and the
// timestamp set for it, if any. Neither is used up here (see send_frame).
ov_signal_header_t next_header(const ov_ctx* c, int type, uint64_t n, double fs, double fc) {
    ov_signal_header_t h{};
    h.magic = OV_SIGNAL_MAGIC;
    h.version = OV_SIGNAL_VERSION;
    h.sample_type = static_cast<uint32_t>(type);
    h.seq = c->seq;
    h.timestamp_ns = c->ts_override_set ? c->ts_override : ov_get_timestamp_ns();
    h.sample_rate = fs;
    h.center_freq = fc;
    h.num_samples = n;
    return h;
}

// A push after a -2 that carries the failed frame again (same type, count,
// rates, samples and, when one is armed, timestamp) is its retry.
bool is_push_retry(const ov_ctx* c, const ov_signal_header_t& h, const void* samples, uint64_t bytes) {
    if (c->retry_len == 0 || c->retry_len != OV_SIGNAL_HEADER_BYTES + bytes)
        return false;
    ov_signal_header_t f;
    std::memcpy(&f, c->scratch, sizeof f);
    return f.sample_type == h.sample_type && f.num_samples == h.num_samples &&
           std::memcmp(&f.sample_rate, &h.sample_rate, sizeof h.sample_rate) == 0 &&
           std::memcmp(&f.center_freq, &h.center_freq, sizeof h.center_freq) == 0 &&
           (!c->ts_override_set || f.timestamp_ns == h.timestamp_ns) &&
           std::memcmp(c->scratch + OV_SIGNAL_HEADER_BYTES, samples, bytes) == 0;
}

// One signal from a sender: its header, the send, then the bookkeeping. A
// send that may have put the frame on the wire (0 or -2) uses up its
// sequence number and any one-shot timestamp; a refused one (-4, -6, -7)
// sent nothing and uses neither, so receivers see no gap for it. A push
// retry goes out as the very message that failed (same sequence number,
// timestamp and message id), so the server keeps one copy.
int send_frame(ov_ctx* c, int type, uint64_t n, double fs, double fc, const void* samples, uint64_t bytes,
               uint8_t* frame = nullptr) {
    if (c->pattern == kPub)
        sender_settle(c);
    const ov_signal_header_t h = next_header(c, type, n, fs, fc);
    if (c->pattern == kPush && is_push_retry(c, h, samples, bytes)) {
        // -7 here: the server's limit fell below the frame on a reconnect; it
        // goes no more, and its sequence number went with the first try.
        const int rc = push_scratch(c, c->retry_len);
        if (rc != OV_ERR_SEND)
            c->retry_len = 0;
        if (rc == OV_OK)
            c->ts_override_set = 0;
        return rc;
    }
    const int rc = nats_send_signal(c, h, samples, bytes, frame);
    if (rc == OV_OK || rc == OV_ERR_SEND) {
        ++c->seq;
        c->ts_override_set = 0;
    }
    if (c->pattern == kPub && rc == OV_OK)
        note_sent(c, c->last_msg, n);
    if (c->pattern == kPush)
        c->retry_len = rc == OV_ERR_SEND ? OV_SIGNAL_HEADER_BYTES + bytes : 0;
    return rc;
}

// The typed senders: one procedure, the sample type fixed per C name.
template <int Type, int Pattern>
int typed_send(ov_ctx* c, const void* samples, uint64_t n, double fs, double fc) {
    if (!c || !samples || n == 0 || c->pattern != Pattern)
        return OV_ERR_INVALID;
    uint64_t bytes = 0;
    if (!ov::checked_mul<uint64_t>(n, ov_sample_size(Type), &bytes))
        return OV_ERR_FRAME_TOO_LARGE;
    return send_frame(c, Type, n, fs, fc, samples, bytes);
}

} // namespace

namespace ov::stream {

uint64_t pub_lost(const ov_ctx* c) { return c && c->pattern == kPub ? c->lost : 0; }

uint64_t pub_lost_samples(const ov_ctx* c) { return c && c->pattern == kPub ? c->lost_samples : 0; }

uint64_t pub_kept(const ov_ctx* c) { return c && c->pattern == kPub ? c->kept.size() : 0; }

ov_ctx* pub_create_explained(const char* url, int sample_type, std::string* why) {
    return nats_ctx_create(kPub, url, sample_type, why);
}

int pub_send_framed(ov_ctx* c, int type, uint8_t* frame, uint64_t n, double fs, double fc) {
    if (!c || !frame || n == 0 || c->pattern != kPub || ov_sample_size(type) == 0)
        return OV_ERR_INVALID;
    uint64_t bytes = 0;
    if (!ov::checked_mul<uint64_t>(n, ov_sample_size(type), &bytes))
        return OV_ERR_FRAME_TOO_LARGE;
    return send_frame(c, type, n, fs, fc, frame + OV_SIGNAL_HEADER_BYTES, bytes, frame);
}

} // namespace ov::stream

namespace {

// ---- receiving -------------------------------------------------------------------------------

// A pull context's durable consumer can be gone while its subscription
// waits: a server that came back without its store has neither stream nor
// consumer, and fetches then only time out. After each reconnect the context
// asks for its consumer (again every kConsumerCheck while it is missing) and
// binds it anew once the stream is back (a push creates that). `budget_ms`:
// what the receive has left to wait; a short wait still allows 100 ms.
void pull_recheck(ov_ctx* c, int64_t budget_ms) {
    const uint64_t r = reconnects(c);
    const auto now = clk::now();
    if (r == c->consumer_epoch || now < c->consumer_next ||
        natsConnection_Status(c->conn) != NATS_CONN_STATUS_CONNECTED)
        return;
    c->consumer_next = now + kConsumerCheck;
    jsOptions jo = js_wait(std::clamp<int64_t>(budget_ms, 100, kJsApiWaitMs));
    const std::string stream = ov::stream::jetstream_name("OV_WORK_", c->name);
    const std::string durable = ov::stream::jetstream_name("OV_PULL_", c->name);
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetConsumerInfo(&ci, c->js, stream.c_str(), durable.c_str(), &jo, &jerr);
    jsConsumerInfo_Destroy(ci);
    if (s == NATS_OK) {
        c->consumer_epoch = r;
        return;
    }
    if (jerr != JSConsumerNotFoundErr && jerr != JSStreamNotFoundErr)
        return; // no answer: ask again later
    natsSubscription* sub = nullptr;
    if (!pull_subscribe(c, &sub, nullptr, &jo)) {
        natsSubscription_Destroy(sub);
        return; // no stream yet
    }
    natsSubscription_Destroy(c->sub);
    c->sub = sub;
    c->consumer_epoch = r;
}

// The next message of the context: a kept one first, then the subscription
// (or one fetched from the pull consumer), waiting as the time-out says.
int next_msg(ov_ctx* c, natsMsg** out) {
    if (c->pending) {
        *out = c->pending;
        c->pending = nullptr;
        return OV_OK;
    }
    if (!c->sub)
        return OV_ERR_INVALID;
    if (c->pattern != kPull) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(c->sub, &dropped) == NATS_OK && dropped > c->dropped_seen) {
            c->dropped_seen = dropped;
            return OV_ERR_RECV;
        }
    }
    // T < 0 waits for ever, T = 0 for 1 ms, otherwise T ms in all, in steps.
    const bool forever = c->recv_timeout_ms < 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : std::max(c->recv_timeout_ms, 1));
    for (;;) {
        int64_t t = kForeverStepMs;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            t = std::max<int64_t>(left.count(), 1);
        }
        if (c->pattern == kPull)
            t = std::min<int64_t>(t, reconnects(c) == c->consumer_epoch ? kPullStepMs : kConsumerCheck.count());
        natsStatus s;
        if (c->pattern == kPull) {
            natsMsgList list{};
            jsErrCode jerr = static_cast<jsErrCode>(0);
            s = natsSubscription_Fetch(&list, c->sub, 1, t, &jerr);
            if (s == NATS_OK) {
                if (list.Count < 1 || !list.Msgs || !list.Msgs[0]) {
                    natsMsgList_Destroy(&list);
                    return OV_ERR_RECV;
                }
                *out = list.Msgs[0];
                list.Msgs[0] = nullptr;
                natsMsgList_Destroy(&list);
                return OV_OK;
            }
            natsMsgList_Destroy(&list);
            const int64_t left =
                forever ? kJsApiWaitMs
                        : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()).count();
            // NATS_ERR: the server ended the request (it shut down, or the
            // consumer went); with time left that is no failure of the wait.
            if (s == NATS_TIMEOUT || (s == NATS_ERR && left > 0)) {
                pull_recheck(c, left);
                // Asked again after a pause, not in a loop with a server that refuses at once.
                if (s == NATS_ERR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(left, 1, 100)));
                s = NATS_TIMEOUT;
            }
        } else {
            s = natsSubscription_NextMsg(out, c->sub, t);
            if (s == NATS_OK && c->pattern == kReq && (!c->req_sent || c->answered)) {
                // Nothing asked, or already answered: an extra answer is no reply to anything.
                natsMsg_Destroy(*out);
                *out = nullptr;
                s = NATS_TIMEOUT;
            } else if (s == NATS_OK) {
                return OV_OK;
            } else if (s == NATS_NO_RESPONDERS && c->pattern == kReq) {
                c->answered = true; // the server's own answer: nobody listens on NAME
                return OV_ERR_RECV;
            }
            if (s == NATS_SLOW_CONSUMER) {
                // Reported once per drop, whether the count or the client says so first.
                int64_t dropped = 0;
                if (natsSubscription_GetDropped(c->sub, &dropped) == NATS_OK && dropped <= c->dropped_seen)
                    continue;
                c->dropped_seen = dropped;
                return OV_ERR_RECV;
            }
        }
        if (s != NATS_TIMEOUT)
            return OV_ERR_RECV;
        if (!forever && std::chrono::steady_clock::now() >= deadline)
            return OV_ERR_TIMEOUT;
    }
}

// The message's reply subject replaces the stored one (none when absent),
// whatever its prefix.
int take_reply(ov_ctx* c, natsMsg* m) {
    const char* r = natsMsg_GetReply(m);
    try {
        c->reply.assign(r ? r : "");
    } catch (...) {
        c->reply.clear();
        return OV_ERR_NOMEM;
    }
    return OV_OK;
}

// A requester's receive hands out at most one answer per request.
ov_msg* answer(ov_ctx* c, ov_msg* msg) {
    if (msg && c->pattern == kReq)
        c->answered = true;
    return msg;
}

ov_msg* new_msg(int kind, int type, uint64_t samples, uint64_t offset, void* data, uint64_t buf_size) {
    auto* m = static_cast<ov_msg*>(std::malloc(sizeof(ov_msg)));
    if (m)
        *m = ov_msg{kind, type, samples, offset, data, buf_size};
    return m;
}

int nats_recv_signal(ov_ctx* c, ov_msg** out, ov_signal_header_t* hdr_out) {
    for (;;) {
        natsMsg* m = nullptr;
        const int rc = next_msg(c, &m);
        if (rc != OV_OK) {
            // A time-out says nothing about the frames being joined (a
            // polling receiver times out between fragments all the time); a
            // failed receive may have lost any of their fragments.
            if (rc != OV_ERR_TIMEOUT)
                c->join.reset();
            return rc;
        }
        if (c->pattern == kRep && take_reply(c, m) != OV_OK) {
            natsMsg_Destroy(m);
            return OV_ERR_NOMEM;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
        const size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
        ov_signal_header_t h;
        const bool framed = ov::stream::read_header(data, len, &h);
        const char* subj = natsMsg_GetSubject(m);
        if (framed && (!(h.flags & OV_SIGNAL_FLAG_FRAGMENT) || c->pattern == kPull) && !c->join.active(subj)) {
            if (!ov::stream::signal_consistent(h, len)) {
                natsMsg_Destroy(m);
                c->reply.clear();
                return OV_ERR_INVALID;
            }
            ov_msg* msg = answer(c, new_msg(ov::stream::kKindTransport, static_cast<int>(h.sample_type),
                                            h.num_samples, OV_SIGNAL_HEADER_BYTES, m, 0));
            if (!msg) {
                natsMsg_Destroy(m);
                return OV_ERR_NOMEM;
            }
            if (hdr_out)
                *hdr_out = h;
            *out = msg;
            return OV_OK;
        }
        const Joiner::Result r = c->join.feed(subj, data, len, current_max_payload(c));
        switch (r) {
        case Joiner::Result::more:
            natsMsg_Destroy(m);
            continue;
        case Joiner::Result::complete: {
            natsMsg_Destroy(m);
            uint64_t bytes = 0;
            ov_signal_header_t fh;
            uint8_t* buf = c->join.take(&bytes, &fh);
            ov_msg* msg = answer(c, new_msg(ov::stream::kKindBuffer, static_cast<int>(fh.sample_type),
                                            fh.num_samples, 0, buf, bytes));
            if (!msg) {
                std::free(buf);
                return OV_ERR_NOMEM;
            }
            if (hdr_out)
                *hdr_out = fh;
            *out = msg;
            return OV_OK;
        }
        case Joiner::Result::foreign:
            // The lost fragment costs its own frame only: this message starts the next receive.
            c->pending = m;
            return OV_ERR_INVALID;
        case Joiner::Result::nomem:
            natsMsg_Destroy(m);
            return OV_ERR_NOMEM;
        case Joiner::Result::refused:
        default:
            natsMsg_Destroy(m);
            c->reply.clear();
            return OV_ERR_INVALID;
        }
    }
}

int nats_recv_raw(ov_ctx* c, ov_msg** out, uint64_t* size_out) {
    natsMsg* m = nullptr;
    const int rc = next_msg(c, &m);
    if (rc != OV_OK)
        return rc;
    if (c->pattern == kRep && take_reply(c, m) != OV_OK) {
        natsMsg_Destroy(m);
        return OV_ERR_NOMEM;
    }
    ov_msg* msg = answer(c, new_msg(ov::stream::kKindTransport, OV_SAMPLE_CF64, 0, 0, m, 0));
    if (!msg) {
        natsMsg_Destroy(m);
        return OV_ERR_NOMEM;
    }
    *out = msg;
    *size_out = static_cast<uint64_t>(natsMsg_GetDataLength(m));
    return OV_OK;
}

// ---- public families -------------------------------------------------------------------------

ov_ctx* create(int pattern, const char* url, int sample_type) { return nats_ctx_create(pattern, url, sample_type); }

// Any family's destroy releases any context: a mixed-up call must not leak.
void destroy(ov_ctx* c) { ctx_release(c); }

int recv_signal(ov_ctx* c, int pattern, ov_msg** out, ov_signal_header_t* hdr) {
    if (!c || !out || c->pattern != pattern)
        return OV_ERR_INVALID;
    return nats_recv_signal(c, out, hdr);
}

int recv_raw(ov_ctx* c, int pattern, ov_msg** out, uint64_t* size) {
    if (!c || !out || !size || c->pattern != pattern)
        return OV_ERR_INVALID;
    return nats_recv_raw(c, out, size);
}

int send_raw(ov_ctx* c, int pattern, const void* data, uint64_t size) {
    if (!c || !data || size == 0 || c->pattern != pattern)
        return OV_ERR_INVALID;
    return nats_send_raw(c, data, size);
}

void set_timeout(ov_ctx* c, int ms) {
    if (c)
        c->recv_timeout_ms = ms < 0 ? -1 : ms;
}

} // namespace

extern "C" {

void ov_ctx_set_timestamp_ns(ov_ctx* ctx, uint64_t ns) {
    if (!ctx)
        return;
    ctx->ts_override = ns;
    ctx->ts_override_set = 1;
}

ov_ctx* ov_pub_create(const char* url, int sample_type) { return create(kPub, url, sample_type); }
ov_ctx* ov_sub_create(const char* url) { return create(kSub, url, OV_SAMPLE_CF64); }
ov_ctx* ov_push_create(const char* url, int sample_type) { return create(kPush, url, sample_type); }
ov_ctx* ov_pull_create(const char* url) { return create(kPull, url, OV_SAMPLE_CF64); }
ov_ctx* ov_req_create(const char* url) { return create(kReq, url, OV_SAMPLE_CF64); }
ov_ctx* ov_rep_create(const char* url) { return create(kRep, url, OV_SAMPLE_CF64); }

void ov_pub_destroy(ov_ctx* ctx) { destroy(ctx); }

int ov_pub_flush(ov_ctx* ctx, int timeout_ms) {
    if (!ctx || ctx->pattern != kPub)
        return OV_ERR_INVALID;
    sender_settle(ctx);
    // The round trip proves the server has read everything before it on this
    // connection; what a reconnect lost on the way shows in the account.
    const bool flushed = natsConnection_FlushTimeout(ctx->conn, timeout_ms > 0 ? timeout_ms : 1) == NATS_OK;
    sender_settle(ctx);
    if (flushed)
        ctx->kept.clear(); // sent before the round trip, and not refused
    const bool lost = ctx->lost != ctx->lost_flushed;
    ctx->lost_flushed = ctx->lost;
    return flushed && !lost ? OV_OK : OV_ERR_SEND;
}
void ov_sub_destroy(ov_ctx* ctx) { destroy(ctx); }
void ov_push_destroy(ov_ctx* ctx) { destroy(ctx); }
void ov_pull_destroy(ov_ctx* ctx) { destroy(ctx); }
void ov_req_destroy(ov_ctx* ctx) { destroy(ctx); }
void ov_rep_destroy(ov_ctx* ctx) { destroy(ctx); }

int ov_sub_recv(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr) { return recv_signal(ctx, kSub, out, hdr); }
int ov_pull_recv(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr) { return recv_signal(ctx, kPull, out, hdr); }
int ov_req_recv_signal(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr) {
    return recv_signal(ctx, kReq, out, hdr);
}
int ov_rep_recv_signal(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr) {
    return recv_signal(ctx, kRep, out, hdr);
}
int ov_req_recv(ov_ctx* ctx, ov_msg** out, uint64_t* size) { return recv_raw(ctx, kReq, out, size); }
int ov_rep_recv(ov_ctx* ctx, ov_msg** out, uint64_t* size) { return recv_raw(ctx, kRep, out, size); }
int ov_req_send(ov_ctx* ctx, const void* data, uint64_t size) { return send_raw(ctx, kReq, data, size); }
int ov_rep_send(ov_ctx* ctx, const void* data, uint64_t size) { return send_raw(ctx, kRep, data, size); }

void ov_sub_set_timeout(ov_ctx* ctx, int ms) { set_timeout(ctx, ms); }
void ov_pull_set_timeout(ov_ctx* ctx, int ms) { set_timeout(ctx, ms); }
void ov_req_set_timeout(ov_ctx* ctx, int ms) { set_timeout(ctx, ms); }
void ov_rep_set_timeout(ov_ctx* ctx, int ms) { set_timeout(ctx, ms); }

#define OV_TYPED_SENDER(pat, PAT, tname, TYPE, ctype)                                                  \
    int ov_##pat##_send_##tname(ov_ctx* ctx, const ctype* iq, uint64_t n, double fs, double fc) {      \
        return typed_send<TYPE, PAT>(ctx, iq, n, fs, fc);                                             \
    }
#define OV_TYPED_SENDERS(pat, PAT)                                                                     \
    OV_TYPED_SENDER(pat, PAT, ci32, OV_SAMPLE_CI32, int32_t)                                          \
    OV_TYPED_SENDER(pat, PAT, cf64, OV_SAMPLE_CF64, ov_cf64)                                          \
    OV_TYPED_SENDER(pat, PAT, cf128, OV_SAMPLE_CF128, void)                                           \
    OV_TYPED_SENDER(pat, PAT, ci8, OV_SAMPLE_CI8, int8_t)                                             \
    OV_TYPED_SENDER(pat, PAT, ci16, OV_SAMPLE_CI16, int16_t)                                          \
    OV_TYPED_SENDER(pat, PAT, cf32, OV_SAMPLE_CF32, ov_cf32)
OV_TYPED_SENDERS(pub, kPub)
OV_TYPED_SENDER(pub, kPub, tlm16, OV_SAMPLE_TLM16, ov_tlm_record_t)
OV_TYPED_SENDERS(push, kPush)
OV_TYPED_SENDERS(req, kReq)
OV_TYPED_SENDERS(rep, kRep)
#undef OV_TYPED_SENDERS
#undef OV_TYPED_SENDER

// ---- messages --------------------------------------------------------------------------------

const void* ov_msg_data(const ov_msg* m) {
    if (!m)
        return nullptr;
    if (m->kind == ov::stream::kKindTransport)
        return reinterpret_cast<const uint8_t*>(natsMsg_GetData(static_cast<natsMsg*>(m->data))) + m->offset;
    if (m->kind == ov::stream::kKindBuffer)
        return static_cast<const uint8_t*>(m->data) + m->offset;
    return nullptr;
}

uint64_t ov_msg_size(const ov_msg* m) {
    if (!m)
        return 0;
    if (m->kind == ov::stream::kKindTransport)
        return static_cast<uint64_t>(natsMsg_GetDataLength(static_cast<natsMsg*>(m->data))) - m->offset;
    if (m->kind == ov::stream::kKindBuffer)
        return m->buf_size - m->offset;
    return 0;
}

uint64_t ov_msg_num_samples(const ov_msg* m) { return m ? m->num_samples : 0; }

int ov_msg_sample_type(const ov_msg* m) { return m ? m->sample_type : OV_SAMPLE_CF64; }

int ov_msg_ack(ov_msg* m) {
    if (!m)
        return OV_ERR_INVALID;
    // Waits for the server to confirm: 0 is then the server's word, not the
    // client's (a plain ack is "sent" while it still sits in a buffer).
    if (m->kind == ov::stream::kKindTransport)
        return natsMsg_AckSync(static_cast<natsMsg*>(m->data), nullptr, nullptr) == NATS_OK ? OV_OK
                                                                                             : OV_ERR_SEND;
    return OV_OK;
}

void ov_msg_free(ov_msg* m) {
    if (!m)
        return;
    if (m->kind == ov::stream::kKindTransport)
        natsMsg_Destroy(static_cast<natsMsg*>(m->data));
    else if (m->kind == ov::stream::kKindBuffer)
        std::free(m->data);
    std::free(m);
}

} // extern "C"
