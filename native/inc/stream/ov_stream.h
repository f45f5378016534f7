/* Stream transport: typed blocks of samples (signals) between processes over
 * a NATS server, in six messaging patterns (publish/subscribe, push/pull work
 * queue, request/reply).
 *
 * Every signal travels as a 96-byte header followed by the samples, both in
 * the sender's (little-endian) byte order. A published frame larger than the
 * server's maximum payload goes out as fragments that a subscriber joins
 * again. Whatever arrives from the network is untrusted: a receiver checks
 * every header field before it sizes, copies or hands out anything.
 *
 * Destinations are "nats://HOST:PORT/NAME". NAME goes into the subjects as it
 * stands, so it may be hierarchical: "lab.rx1" publishes on
 * "iq.lab.rx1.CF32" (and a subscriber on "lab", listening on "iq.lab.>",
 * receives it too). One rule holds for every pattern, so that a NAME one
 * pattern takes works in all six: NAME is 1 to 64 bytes of UTF-8, in tokens
 * joined by single dots, without whitespace or control characters (Unicode's
 * as well as ASCII's: U+0085, U+00A0, U+2028 ...) and without any of
 * * > % " / \  (wildcards; the server formats JetStream names into
 * acknowledgement subjects, files streams under their names and reads them
 * from JSON the client writes unescaped, and it writes U+2028 and U+2029 as
 * escapes the client does not read back). Any other NAME is refused at
 * create (null) by every pattern. JetStream stream and consumer names take
 * NAME with every '.' as '_' ("OV_WORK_lab_rx1"). Credentials in the URL
 * ("nats://user:password@HOST:PORT/NAME") go to the client only; print URLs
 * through ov_url_redact.
 *
 * Threads: one context belongs to one thread. The NATS client runs its own
 * connection threads; nothing here registers callbacks. */
#ifndef OV_STREAM_H
#define OV_STREAM_H

#include "ov/ov_api.h"
#include "ov/ov_status.h"

OV_EXTERN_C_BEGIN

/* Sample types on the wire (not the generator's numbering). */
typedef enum ov_sample_type_t {
    OV_SAMPLE_CI32 = 0,  /* signed 32-bit I, Q: 8 bytes */
    OV_SAMPLE_CF64 = 1,  /* 64-bit float I, Q: 16 bytes */
    OV_SAMPLE_CF128 = 2, /* two 16-byte components, carried as opaque bytes: 32 bytes */
    OV_SAMPLE_CI8 = 3,   /* signed 8-bit I, Q: 2 bytes */
    OV_SAMPLE_CI16 = 4,  /* signed 16-bit I, Q: 4 bytes */
    OV_SAMPLE_CF32 = 5,  /* 32-bit float I, Q: 8 bytes */
    OV_SAMPLE_TLM16 = 6  /* one telemetry record ov_tlm_record_t: 16 bytes */
} ov_sample_type_t;

#define OV_SIGNAL_MAGIC 0x53494753u   /* the bytes "SGIS" */
#define OV_SIGNAL_VERSION 0x00010000u
#define OV_SIGNAL_HEADER_BYTES 96u
#define OV_SIGNAL_FLAG_FRAGMENT 1u    /* this message is one fragment of a larger frame */
/* Largest frame a publisher sends or a subscriber reassembles. */
#define OV_STREAM_MAX_FRAME_BYTES (256ull << 20)
/* NAME: at most this many bytes */
#define OV_STREAM_NAME_MAX 64

/* The 96-byte signal header, in the sender's host byte order. */
typedef struct ov_signal_header_t {
    uint32_t magic;         /* OV_SIGNAL_MAGIC */
    uint32_t version;       /* OV_SIGNAL_VERSION */
    uint64_t reserved;      /* 0 */
    uint32_t sample_type;   /* ov_sample_type_t */
    uint32_t flags;         /* bit 0: fragment */
    uint64_t seq;           /* the sender's send counter; shared by the fragments of a frame */
    uint64_t timestamp_ns;  /* CLOCK_REALTIME at send, or the one-shot value */
    double sample_rate;     /* Hz */
    double center_freq;     /* Hz */
    uint64_t num_samples;   /* samples in this message */
    uint64_t frag_index;    /* 0-based; 0 when not fragmented */
    uint64_t frag_count;    /* 0 when not fragmented */
    uint64_t total_samples; /* samples of the whole frame (fragments only) */
    uint64_t byte_offset;   /* offset of this fragment's samples in the frame (fragments only) */
} ov_signal_header_t;

#ifdef __cplusplus
#define OV_STREAM_STATIC_ASSERT static_assert
#else
#define OV_STREAM_STATIC_ASSERT _Static_assert
#endif
OV_STREAM_STATIC_ASSERT(sizeof(ov_signal_header_t) == 96, "signal header is 96 bytes");
OV_STREAM_STATIC_ASSERT(offsetof(ov_signal_header_t, sample_type) == 16, "header layout");
OV_STREAM_STATIC_ASSERT(offsetof(ov_signal_header_t, seq) == 24, "header layout");
OV_STREAM_STATIC_ASSERT(offsetof(ov_signal_header_t, sample_rate) == 40, "header layout");
OV_STREAM_STATIC_ASSERT(offsetof(ov_signal_header_t, num_samples) == 56, "header layout");
OV_STREAM_STATIC_ASSERT(offsetof(ov_signal_header_t, frag_index) == 64, "header layout");
OV_STREAM_STATIC_ASSERT(offsetof(ov_signal_header_t, byte_offset) == 88, "header layout");

/* A stream context (one pattern on one destination) and a received message. */
typedef struct ov_ctx ov_ctx;
typedef struct ov_msg ov_msg;
/* The 16-byte telemetry record (ov_tlm/ov_tlm_core.h) that TLM16 samples carry. */
struct ov_tlm_record_t;

/* ---- tables and helpers ---------------------------------------------------- */

/* Bytes per sample of a type; 0 for an unknown type. */
OV_API uint32_t ov_sample_size(int type);
/* "CI32", "CF64", "CF128", "CI8", "CI16", "CF32", "TLM16"; "UNKNOWN" otherwise. */
OV_API const char* ov_sample_type_str(int type);
/* CLOCK_REALTIME in nanoseconds. */
OV_API uint64_t ov_get_timestamp_ns(void);
/* Arms a one-shot timestamp (ns) for the next typed send only. Ignores null. */
OV_API void ov_ctx_set_timestamp_ns(ov_ctx* ctx, uint64_t ns);

/* Copies `url` into `out` (capacity `cap`, always NUL-terminated when cap > 0)
 * with any user-info shown as "***@" (the "u:pw@" of a URL such as
 * nats:[slash][slash]u:pw@h:4222/iq becomes "***@"). Returns the length of the
 * whole redacted text, as snprintf does; a null url reads as "". */
OV_API size_t ov_url_redact(const char* url, char* out, size_t cap);

/* ---- patterns ----------------------------------------------------------------
 * Create: null for a missing or malformed URL, a bad NAME, or any connection or
 * set-up failure. Destroy: releases everything; accepts null.
 * Typed send (ctx, samples, n, sample rate Hz, centre frequency Hz): -4 for no
 * context, no samples or n = 0. A refused send (-4, -6, -7) puts nothing on
 * the wire: the sequence number does not advance and an armed one-shot
 * timestamp stays armed for the next send. A send that fails with -2 has
 * used its sequence number (part of the frame may have gone out). -7: the
 * frame cannot fit the server's maximum payload (on publish: not even one
 * sample per fragment); nothing was sent, and sending it again gives -7
 * again, not -2.
 * Set time-out (ctx, ms): -1 waits for ever, 0 polls for 1 ms; ignores null.
 * Receive results: 0, -3 (receive failure or messages dropped for a slow
 * consumer), -4 (malformed or mismatched message, missing argument), -5. */

/* publish: "iq.NAME.TYPE"; frames above the server's maximum payload go out
 * as fragments; a frame above OV_STREAM_MAX_FRAME_BYTES gives -7. */
OV_API ov_ctx* ov_pub_create(const char* url, int sample_type);
OV_API void ov_pub_destroy(ov_ctx* ctx);
OV_API int ov_pub_send_ci32(ov_ctx* ctx, const int32_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_pub_send_cf64(ov_ctx* ctx, const ov_cf64* iq, uint64_t n, double fs, double fc);
OV_API int ov_pub_send_cf128(ov_ctx* ctx, const void* iq, uint64_t n, double fs, double fc);
OV_API int ov_pub_send_ci8(ov_ctx* ctx, const int8_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_pub_send_ci16(ov_ctx* ctx, const int16_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_pub_send_cf32(ov_ctx* ctx, const ov_cf32* iq, uint64_t n, double fs, double fc);
OV_API int ov_pub_send_tlm16(ov_ctx* ctx, const struct ov_tlm_record_t* rec, uint64_t n, double fs, double fc);
/* Waits up to timeout_ms (at least 1) until the server has taken every frame
 * sent so far: 0, -2 when it has not (no connection, or the time ran out) or
 * when frames sent since the last flush were lost on the way although their
 * send returned 0, -4 for no publish context. Lost, as far as the client can
 * know: during an outage the client keeps what is sent (up to 8 MiB) and
 * sends it when it reconnects; a server that comes back with a smaller
 * maximum payload takes those frames in order up to the first one above its
 * limit and closes the connection there, so that frame and the ones kept
 * after it never arrive (nor does a frame sent on the connection it closes).
 * The context then connects anew and fragments at the new limit. A frame in
 * flight when a connection broke cannot be known.
 * "Taken by the server" is all this says: a core-NATS subscriber keeps
 * nothing for later, so one that is itself between connections (it
 * reconnects after the publisher, or is slow) misses frames counted here as
 * delivered. */
OV_API int ov_pub_flush(ov_ctx* ctx, int timeout_ms);

/* subscribe: "iq.NAME.>", joining fragments into one message. The frames of
 * each subject are joined on their own, so a subscriber on "lab" joins the
 * fragments of "lab.rx1" and "lab.rx2" however they interleave (at most 16
 * partial frames, 512 MiB in all, are held; beyond, the one heard from least
 * recently is dropped: -4). Two publishers of one NAME and sample type share
 * a subject: their whole frames arrive as they are, but when fragmented
 * frames overlap, a fragment of one drops the other's partial frame (-4)
 * and both lose frames; give each publisher a NAME of its own ("lab.rx1",
 * "lab.rx2") and subscribe to the parent ("lab"). A partial frame is kept
 * across time-outs (a polling receiver, time-out 0, joins large frames a
 * fragment at a time) and dropped only by a fragment that breaks it, a
 * malformed one, or a failed receive (-3, which may have lost a fragment). */
OV_API ov_ctx* ov_sub_create(const char* url);
OV_API void ov_sub_destroy(ov_ctx* ctx);
OV_API int ov_sub_recv(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr_out);
OV_API void ov_sub_set_timeout(ov_ctx* ctx, int timeout_ms);

/* push: JetStream stream "OV_WORK_NAME" over "work.NAME.>" (work queue, file
 * storage, 1 replica; a stream of that name that exists already must take
 * "work.NAME.>", or create gives null: "lab.rx1" and "lab_rx1" would share
 * one); each send waits for its acknowledgement; no fragments. A push that
 * finds no stream (a server back on an empty store) creates it again and
 * sends once more. Every push
 * carries a message id naming its frame (NAME, a random id of this context
 * and the sequence number), so the server stores a frame once however often
 * it arrives within its duplicate window (two minutes unless the stream says
 * otherwise) while it runs. A server that stops abruptly comes back knowing
 * only the ids of the frames it still holds: a retry of a frame that was
 * stored and consumed before the stop is stored again, and delivered twice
 * (consumers tolerate repeats anyway, see ov_msg_ack). The id travels in a header block that the server counts toward
 * its maximum payload, so a push fits when
 *     96 + samples' bytes + 61 + NAME's length + the sequence number's digits
 * is at most the maximum payload, and gives -7 otherwise (at 1 MiB and NAME
 * "default", sequence 0 to 9: 131051 CI32 samples at most).
 * -2 means no acknowledgement came, not that nothing was stored: during an
 * outage the client keeps the message and sends it when it reconnects. A
 * retry is safe: a push after a -2 with the same sample type, samples, count,
 * sample rate and centre frequency (and the same timestamp, if one is armed)
 * is taken as that frame again and goes out unchanged (same sequence number,
 * timestamp and message id). A different frame takes the next sequence
 * number. */
OV_API ov_ctx* ov_push_create(const char* url, int sample_type);
OV_API void ov_push_destroy(ov_ctx* ctx);
OV_API int ov_push_send_ci32(ov_ctx* ctx, const int32_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_push_send_cf64(ov_ctx* ctx, const ov_cf64* iq, uint64_t n, double fs, double fc);
OV_API int ov_push_send_cf128(ov_ctx* ctx, const void* iq, uint64_t n, double fs, double fc);
OV_API int ov_push_send_ci8(ov_ctx* ctx, const int8_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_push_send_ci16(ov_ctx* ctx, const int16_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_push_send_cf32(ov_ctx* ctx, const ov_cf32* iq, uint64_t n, double fs, double fc);

/* pull: durable consumer "OV_PULL_NAME" on "work.NAME.>" (explicit ack, 5 s
 * ack wait, 1000 pending) of the stream a push context creates (create gives
 * null while that stream does not exist); messages come one at a time, never
 * joined; acknowledge each with ov_msg_ack or it is delivered again after 5 s.
 * A wait (for ever, or longer than 2 s) asks the server again every 2 s: a
 * request dies with the server, so a waiting consumer goes on receiving
 * within about 2 s of the server's return. A server can come back without
 * its store (stream and consumer gone): after a reconnect the context asks
 * for its consumer, every second while it is missing, and binds it anew once
 * the stream is back (the next push creates it again), so a waiting consumer
 * also resumes within about a second of the stream's return. */
OV_API ov_ctx* ov_pull_create(const char* url);
OV_API void ov_pull_destroy(ov_ctx* ctx);
OV_API int ov_pull_recv(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr_out);
OV_API void ov_pull_set_timeout(ov_ctx* ctx, int timeout_ms);

/* request: sends to subject NAME; each request has a reply subject of its
 * own (the context's inbox, a dot and the request's number). A receive
 * returns only an answer to the last request sent, and only the first:
 * answers to earlier requests (late ones, after a -5) and further answers to
 * the same request (several repliers) are discarded. With nobody subscribed
 * to NAME the receive gives -3. A replier that dies after taking the request
 * leaves it unanswered: with the default time-out (-1) the receive then waits
 * for ever, so set one. The time-out also bounds a send, which hands the
 * request to the server before returning: under a partition (a server that
 * is up but does not answer) the send gives -2 after it (-1: after the
 * client's own 10 s); the request may still arrive later, and its answer is
 * then discarded as a late one. That bound holds while the connection still
 * takes bytes: when a partition outlasts several large requests (megabytes
 * waiting for a server that reads nothing), the client's write blocks, and
 * the send with it, until the server reads again or the connection breaks.
 * Raw sends carry bytes without a header; more
 * bytes than the server's maximum payload give -7 (nothing sent). */
OV_API ov_ctx* ov_req_create(const char* url);
OV_API void ov_req_destroy(ov_ctx* ctx);
OV_API int ov_req_send(ov_ctx* ctx, const void* data, uint64_t size);
OV_API int ov_req_send_ci32(ov_ctx* ctx, const int32_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_req_send_cf64(ov_ctx* ctx, const ov_cf64* iq, uint64_t n, double fs, double fc);
OV_API int ov_req_send_cf128(ov_ctx* ctx, const void* iq, uint64_t n, double fs, double fc);
OV_API int ov_req_send_ci8(ov_ctx* ctx, const int8_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_req_send_ci16(ov_ctx* ctx, const int16_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_req_send_cf32(ov_ctx* ctx, const ov_cf32* iq, uint64_t n, double fs, double fc);
OV_API int ov_req_recv(ov_ctx* ctx, ov_msg** out, uint64_t* size_out);
OV_API int ov_req_recv_signal(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr_out);
OV_API void ov_req_set_timeout(ov_ctx* ctx, int timeout_ms);

/* reply: receives on subject NAME (a plain subscription: every replier on a
 * name receives every request) and answers the reply subject of the last
 * request received, whatever its prefix. A request without a reply subject
 * leaves none, and a message dropped as malformed forgets the stored one: a
 * send with nothing to answer gives -2. The time-out bounds a send as on
 * request. Raw sends as on request. */
OV_API ov_ctx* ov_rep_create(const char* url);
OV_API void ov_rep_destroy(ov_ctx* ctx);
OV_API int ov_rep_send(ov_ctx* ctx, const void* data, uint64_t size);
OV_API int ov_rep_send_ci32(ov_ctx* ctx, const int32_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_rep_send_cf64(ov_ctx* ctx, const ov_cf64* iq, uint64_t n, double fs, double fc);
OV_API int ov_rep_send_cf128(ov_ctx* ctx, const void* iq, uint64_t n, double fs, double fc);
OV_API int ov_rep_send_ci8(ov_ctx* ctx, const int8_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_rep_send_ci16(ov_ctx* ctx, const int16_t* iq, uint64_t n, double fs, double fc);
OV_API int ov_rep_send_cf32(ov_ctx* ctx, const ov_cf32* iq, uint64_t n, double fs, double fc);
OV_API int ov_rep_recv(ov_ctx* ctx, ov_msg** out, uint64_t* size_out);
OV_API int ov_rep_recv_signal(ov_ctx* ctx, ov_msg** out, ov_signal_header_t* hdr_out);
OV_API void ov_rep_set_timeout(ov_ctx* ctx, int timeout_ms);

/* ---- received messages -----------------------------------------------------
 * Kind 1 holds the transport's message (a signal's samples start after its
 * header; a raw message is all data); kind 2 holds a reassembled frame. A
 * signal's sample count times its sample size always equals ov_msg_size. */
OV_API const void* ov_msg_data(const ov_msg* msg);      /* null for null */
OV_API uint64_t ov_msg_size(const ov_msg* msg);         /* bytes; 0 for null */
OV_API uint64_t ov_msg_num_samples(const ov_msg* msg);  /* 0 for null */
OV_API int ov_msg_sample_type(const ov_msg* msg);       /* 1 for null */
/* Acknowledges a pulled message and waits (up to 5 s) for the server's
 * confirmation. 0: the server has applied it; the frame has left the work
 * queue and is not delivered again, to this or any consumer, while that
 * server runs (even if the consumer stops right after the 0). A server that
 * stops abruptly may come back without the acknowledgements of its last
 * moments (it writes its store behind; in tests about the last 0.1 s of a
 * fast consumer's) and deliver those frames again. -2: no confirmation (no
 * connection, the wait ran out, or not a pulled message); the frame may be
 * delivered again. So consumers must tolerate a frame delivered twice: a
 * repeat carries the same header sequence number and timestamp as the first
 * delivery. Kind 2 (a joined frame): 0. Null: -4. */
OV_API int ov_msg_ack(ov_msg* msg);
OV_API void ov_msg_free(ov_msg* msg);                   /* accepts null */

OV_EXTERN_C_END

#endif
