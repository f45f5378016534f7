/* Stream transport internals that need no server: destination parsing, the
 * checks every received signal passes, and fragment reassembly. Shared by the
 * NATS layer, the tests and the fuzz target; not part of the public API. */
#ifndef OV_STREAM_WIRE_H
#define OV_STREAM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/ov_stream.h"

// A received message. Kind 1 holds a transport message (`data` is the
// client's message object), kind 2 an owned buffer from malloc.
struct ov_msg {
    int32_t kind;
    int32_t sample_type;
    uint64_t num_samples;
    uint64_t offset;   // where the samples start in the data
    void* data;
    uint64_t buf_size; // kind 2
};

namespace ov::stream {

constexpr int kKindTransport = 1;
constexpr int kKindBuffer = 2;
// Used when the server announces no maximum payload.
constexpr int64_t kDefaultMaxPayload = 1048576;
// The server URL ("nats://" and the server part) must stay below this.
constexpr size_t kServerUrlMax = 511;

// NAME goes into subjects as it stands ("iq.NAME.TYPE"; "lab.rx1" is two
// tokens) and into JetStream names, so it holds only what every pattern can
// carry: UTF-8 without whitespace or control characters (Unicode's, U+0085,
// U+00A0 and U+2028 among them), none of * > % " / \,
// no empty token (a leading, trailing or doubled '.'); 1 to
// OV_STREAM_NAME_MAX bytes. Empty when `name` is fine, otherwise what is
// wrong and where, counted in characters ("'*' at character 4").
std::string name_refusal(std::string_view name);
bool valid_name(std::string_view name);

// A JetStream stream or consumer name: `prefix` and NAME with every ' ', '*',
// '.' and '>' as '_' (JetStream names are single tokens).
std::string jetstream_name(std::string_view prefix, std::string_view name);

// Splits "nats://SERVER[/NAME]" into the server URL and NAME ("default" when
// absent or empty). False for another scheme, a server URL of kServerUrlMax
// characters or more, or a refused NAME; `why` (when given) then says which,
// never quoting the URL (it may hold a password).
bool parse_url(const char* url, std::string* server, std::string* name, std::string* why = nullptr);

// ov_pub_create, saying in `why` (when given) why it gives null: the URL or
// NAME refused, the connection refused or timed out, the server refusing the
// credentials. The text never holds the URL's credentials.
ov_ctx* pub_create_explained(const char* url, int sample_type, std::string* why);

// Reads the header of a message of `len` bytes: false when it is shorter than
// the header or lacks the magic.
bool read_header(const uint8_t* data, size_t len, ov_signal_header_t* hdr);

// A whole (unjoined) signal: a known type and num_samples x size equal to the
// bytes after the header.
bool signal_consistent(const ov_signal_header_t& hdr, size_t len);

// ov_pub_send_<type> of n samples of `type` that the caller has put at
// frame + OV_SIGNAL_HEADER_BYTES: each message's header is written in front
// of its samples and the message goes out from there, without the samples
// being copied; the frame's bytes are overwritten (fragments' headers land
// on the tail of the fragment before). The same messages and results as the
// typed sender; publish contexts only (-4 for any other).
int pub_send_framed(ov_ctx* c, int type, uint8_t* frame, uint64_t n, double fs, double fc);

// What became of a publish context's frames whose send returned 0, as far as
// the client can know (a frame in flight when a connection broke cannot be
// known). Lost: kept by the client through an outage and refused by the
// server it reconnected to (a smaller maximum payload), sent on the
// connection that refusal closed, or kept when the client closed the
// connection for good. Kept: taken while the client had no connection,
// waiting in its reconnect buffer for the next reconnect (dropped if the
// context is destroyed first). Both are brought up to date by each send and
// ov_pub_flush; 0 for any other context. pub_lost counts frames,
// pub_lost_samples the samples those frames carried (records, for TLM16).
uint64_t pub_lost(const ov_ctx* c);
uint64_t pub_lost_samples(const ov_ctx* c);
uint64_t pub_kept(const ov_ctx* c);

// The frame that a fragmenting publisher sends: the room per fragment for a
// maximum payload and sample size (0 when not even one sample fits).
uint64_t fragment_room(int64_t max_payload, uint32_t sample_size);

// Joins the fragments of one frame. Every field of every fragment is checked
// before it sizes or copies anything: the frame is refused before any
// allocation when it is larger than count x (max_payload - 96) or
// OV_STREAM_MAX_FRAME_BYTES, fragments must lie exactly where the sender's
// layout puts them (so a frame is delivered only when every byte was written
// exactly once), and fragments of another subject, sequence, type, count,
// total or timestamp are never joined.
class Reassembler {
public:
    enum class Result {
        more,     // taken; the frame is not complete yet
        complete, // the frame is complete: take() it
        refused,  // the message is malformed or breaks the frame: it and any partial frame are dropped
        foreign,  // the message belongs to another frame: the partial frame is dropped and the
                  // message must be fed again to start the next one
        nomem,    // the frame buffer could not be allocated
    };

    Reassembler() = default;
    Reassembler(const Reassembler&) = delete;
    Reassembler& operator=(const Reassembler&) = delete;
    ~Reassembler() { reset(); }

    // Feeds one message (any bytes) received on `subject`.
    Result feed(std::string_view subject, const uint8_t* data, size_t len, int64_t max_payload);
    bool active() const { return buf_ != nullptr; }
    // The subject and size in bytes of the frame being joined (while active).
    const std::string& subject() const { return subject_; }
    uint64_t frame_bytes() const { return frame_bytes_; }
    // The bytes of the frame that a first fragment `h` of `len` bytes would
    // start (and the sender's room per fragment), checked as feed checks
    // it; 0 when it would be refused.
    static uint64_t claim(const ov_signal_header_t& h, size_t len, int64_t max_payload, uint64_t* room = nullptr);
    // Drops a partial frame.
    void reset();
    // After `complete`: hands over the malloc'd buffer (frame_bytes long) and
    // the header to give out (fragment bit clear, num_samples = total, bytes
    // 64..95 zero); the reassembler is then idle.
    uint8_t* take(uint64_t* frame_bytes, ov_signal_header_t* hdr);

private:
    Result start(std::string_view subject, const ov_signal_header_t& h, size_t len, int64_t max_payload);
    bool place(const ov_signal_header_t& h, size_t len) const;

    std::string subject_;
    ov_signal_header_t first_{};
    uint8_t* buf_ = nullptr;
    uint8_t* seen_ = nullptr; // one bit per fragment
    uint64_t frame_bytes_ = 0;
    uint64_t room_ = 0;       // bytes per fragment but the last
    uint64_t missing_ = 0;    // fragments not yet received
};

// The frames of several subjects joined side by side: a subscriber on a
// parent name ("lab", hearing "lab.rx1" and "lab.rx2") receives the fragments
// of several publishers interleaved, and each subject's frame is joined on
// its own. At most kMaxFrames partial frames of at most kMaxBytes in all are
// held; a frame of a new subject beyond either drops the partial frame heard
// from least recently. A late copy of a fragment of a frame lately delivered
// is ignored, as a copy within the frame is. Within one subject the
// Reassembler's rules hold: two publishers of one NAME and type share a
// subject, and a fragment of one breaks the other's partial frame.
class Joiner {
public:
    using Result = Reassembler::Result;
    static constexpr size_t kMaxFrames = 16;
    static constexpr uint64_t kMaxBytes = 2 * OV_STREAM_MAX_FRAME_BYTES;

    // As Reassembler::feed, per subject. `foreign` also when the message
    // needed the room of another subject's partial frame, which was dropped:
    // feed the message again.
    Result feed(std::string_view subject, const uint8_t* data, size_t len, int64_t max_payload);
    // After `complete`: the frame, as Reassembler::take.
    uint8_t* take(uint64_t* frame_bytes, ov_signal_header_t* hdr);
    // Drops every partial frame.
    void reset();
    // A partial frame of this subject is held.
    bool active(std::string_view subject) const;
    // Partial frames held.
    size_t frames() const;

private:
    struct Slot {
        Reassembler r;
        uint64_t last = 0; // when it last took a message
    };
    // What names a frame: its subject and the header fields its fragments share.
    struct Delivered {
        std::string subject;
        ov_signal_header_t h{};
    };
    Slot* find(std::string_view subject);
    bool delivered(std::string_view subject, const ov_signal_header_t& h) const;

    Slot slots_[kMaxFrames];
    Slot* done_ = nullptr;
    uint64_t tick_ = 0;
    Delivered recent_[kMaxFrames]; // the frames delivered last, oldest overwritten first
    size_t next_recent_ = 0;
};

} // namespace ov::stream

#endif
