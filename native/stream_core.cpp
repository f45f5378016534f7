// Stream wire format: sample-type table, destination parsing, URL redaction,
// the checks every received signal passes and fragment reassembly. Nothing
// here talks to a server, so all of it is tested (and fuzzed) without one.
#include "stream/stream_wire.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"

namespace {

struct TypeInfo {
    const char* name;
    uint32_t size;
};
constexpr TypeInfo kTypes[] = {
    {"CI32", 8}, {"CF64", 16}, {"CF128", 32}, {"CI8", 2}, {"CI16", 4}, {"CF32", 8}, {"TLM16", 16},
};
constexpr int kNumTypes = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);

constexpr std::string_view kScheme = "nats://";

} // namespace

// ---- tables ----------------------------------------------------------------------------------

extern "C" uint32_t ov_sample_size(int type) {
    return type >= 0 && type < kNumTypes ? kTypes[type].size : 0;
}

extern "C" const char* ov_sample_type_str(int type) {
    return type >= 0 && type < kNumTypes ? kTypes[type].name : "UNKNOWN";
}

extern "C" uint64_t ov_get_timestamp_ns(void) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

extern "C" size_t ov_url_redact(const char* url, char* out, size_t cap) {
    const std::string_view u = url ? url : "";
    // The authority runs from after "scheme://" (or the start) to the first '/', '?' or '#';
    // its user-info ends at the last '@' inside it, since a password may itself hold '@'.
    const size_t sep = u.find("://");
    const size_t auth = sep == std::string_view::npos ? 0 : sep + 3;
    size_t end = u.find_first_of("/?#", auth);
    if (end == std::string_view::npos)
        end = u.size();
    const size_t at = u.substr(auth, end - auth).rfind('@');
    std::string r;
    if (at == std::string_view::npos) {
        r.assign(u);
    } else {
        r.assign(u.substr(0, auth));
        r += "***@";
        r.append(u.substr(auth + at + 1));
    }
    if (cap > 0) {
        const size_t n = r.size() < cap - 1 ? r.size() : cap - 1;
        std::memcpy(out, r.data(), n);
        out[n] = '\0';
    }
    return r.size();
}

namespace ov::stream {

// ---- destinations ----------------------------------------------------------------------------

namespace {

// The code point of the UTF-8 sequence at s[i] and its length, or length 0
// for a byte that does not start one (a stray continuation byte, an overlong
// form, a surrogate, beyond U+10FFFF or cut short).
size_t utf8_at(std::string_view s, size_t i, uint32_t* cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    size_t n = 0;
    uint32_t v = 0, min = 0;
    if (c < 0x80)
        return *cp = c, 1;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2, v = c & 0x1fu, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, v = c & 0x0fu, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, v = c & 0x07u, min = 0x10000;
    else
        return 0;
    if (s.size() - i < n)
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80)
            return 0;
        v = (v << 6) | (b(k) & 0x3fu);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return n;
}

// Unicode's whitespace beyond ASCII. The server's JSON writer escapes U+2028
// and U+2029, and the client reads the escapes back as other bytes: a push
// stream of such a NAME is created, but no pull context ever finds it.
bool wide_space(uint32_t cp) {
    return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

} // namespace

std::string name_refusal(std::string_view name) {
    if (name.size() > OV_STREAM_NAME_MAX)
        return "longer than " + std::to_string(OV_STREAM_NAME_MAX) + " bytes";
    char what[48];
    size_t at = 0; // characters, not bytes
    for (size_t i = 0, len = 0; i < name.size(); i += len) {
        ++at;
        uint32_t cp = 0;
        len = utf8_at(name, i, &cp);
        const bool empty_token = cp == '.' && (i == 0 || i + 1 == name.size() || name[i + 1] == '.');
        if (len == 0)
            std::snprintf(what, sizeof what, "a byte that is not UTF-8 (0x%02x)", static_cast<unsigned char>(name[i]));
        else if (cp == ' ')
            std::snprintf(what, sizeof what, "a space");
        else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0 && cp != 0x85))
            std::snprintf(what, sizeof what, "control character 0x%02x", static_cast<unsigned>(cp));
        else if (wide_space(cp))
            std::snprintf(what, sizeof what, "whitespace U+%04X", static_cast<unsigned>(cp));
        // Wildcards; a server formats JetStream names into acknowledgement
        // subjects ('%'); the client writes names into JSON unescaped ('"');
        // the server files streams under their names ('/', '\').
        else if (cp == '*' || cp == '>' || cp == '%' || cp == '"' || cp == '/' || cp == '\\')
            std::snprintf(what, sizeof what, "'%c'", static_cast<char>(cp));
        else if (empty_token)
            std::snprintf(what, sizeof what, "an empty token");
        else
            continue;
        return std::string(what) + " at character " + std::to_string(at);
    }
    return {};
}

bool valid_name(std::string_view name) { return name_refusal(name).empty(); }

std::string jetstream_name(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    for (char c : name)
        out += (c == ' ' || c == '*' || c == '.' || c == '>') ? '_' : c;
    return out;
}

bool parse_url(const char* url, std::string* server, std::string* name, std::string* why) {
    auto refuse = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    if (!url)
        return refuse("no URL");
    const std::string_view u = url;
    if (u.substr(0, kScheme.size()) != kScheme)
        return refuse("not a nats:// URL");
    const std::string_view rest = u.substr(kScheme.size());
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    std::string_view n = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (n.empty())
        n = "default";
    if (kScheme.size() + host.size() >= kServerUrlMax)
        return refuse("server address too long (" + std::to_string(kServerUrlMax - kScheme.size()) +
                      " characters or more)");
    if (std::string r = name_refusal(n); !r.empty())
        return refuse("stream name refused: " + r);
    server->assign(kScheme);
    server->append(host);
    name->assign(n);
    return true;
}

// ---- checks ----------------------------------------------------------------------------------

bool read_header(const uint8_t* data, size_t len, ov_signal_header_t* hdr) {
    if (!data || len < OV_SIGNAL_HEADER_BYTES)
        return false;
    std::memcpy(hdr, data, sizeof *hdr);
    return hdr->magic == OV_SIGNAL_MAGIC;
}

bool signal_consistent(const ov_signal_header_t& hdr, size_t len) {
    const uint64_t size = ov_sample_size(static_cast<int>(hdr.sample_type));
    if (size == 0 || hdr.sample_type >= static_cast<uint32_t>(kNumTypes))
        return false;
    uint64_t bytes = 0;
    return ov::checked_mul<uint64_t>(hdr.num_samples, size, &bytes) && bytes == len - OV_SIGNAL_HEADER_BYTES;
}

uint64_t fragment_room(int64_t max_payload, uint32_t sample_size) {
    const int64_t m = max_payload > 0 ? max_payload : kDefaultMaxPayload;
    if (sample_size == 0 || m <= static_cast<int64_t>(OV_SIGNAL_HEADER_BYTES))
        return 0;
    const uint64_t room = static_cast<uint64_t>(m) - OV_SIGNAL_HEADER_BYTES;
    return room / sample_size * sample_size;
}

// ---- reassembly ------------------------------------------------------------------------------

void Reassembler::reset() {
    std::free(buf_);
    std::free(seen_);
    buf_ = nullptr;
    seen_ = nullptr;
    subject_.clear();
    frame_bytes_ = room_ = missing_ = 0;
}

// Where the sender's layout puts fragment i: at i x room, room bytes long
// except the last, which holds the rest. Anything else would leave a hole
// or write some bytes twice.
bool Reassembler::place(const ov_signal_header_t& h, size_t len) const {
    if (h.frag_index >= first_.frag_count)
        return false;
    uint64_t off = 0;
    if (!ov::checked_mul<uint64_t>(h.frag_index, room_, &off) || off != h.byte_offset || off >= frame_bytes_)
        return false;
    const uint64_t left = frame_bytes_ - off;
    const uint64_t want = left < room_ ? left : room_;
    return len - OV_SIGNAL_HEADER_BYTES == want;
}

uint64_t Reassembler::claim(const ov_signal_header_t& h, size_t len, int64_t max_payload, uint64_t* room_out) {
    if (!(h.flags & OV_SIGNAL_FLAG_FRAGMENT) || len < OV_SIGNAL_HEADER_BYTES)
        return 0;
    const uint64_t size = ov_sample_size(static_cast<int>(h.sample_type));
    if (size == 0 || h.sample_type >= static_cast<uint32_t>(kNumTypes))
        return 0;
    if (h.frag_count < 1 || h.frag_count > h.total_samples || h.frag_index >= h.frag_count)
        return 0;
    uint64_t frame = 0;
    if (!ov::checked_mul<uint64_t>(h.total_samples, size, &frame) || frame > OV_STREAM_MAX_FRAME_BYTES)
        return 0;
    // No frame larger than its fragments can carry at this server's payload.
    const int64_t m = max_payload > 0 ? max_payload : kDefaultMaxPayload;
    if (m <= static_cast<int64_t>(OV_SIGNAL_HEADER_BYTES))
        return 0;
    uint64_t cap = 0;
    if (ov::checked_mul<uint64_t>(h.frag_count, static_cast<uint64_t>(m) - OV_SIGNAL_HEADER_BYTES, &cap) &&
        frame > cap)
        return 0;
    // The sender's room per fragment, from this fragment: its own length
    // unless it is the last, whose offset is index x room.
    const uint64_t data_len = len - OV_SIGNAL_HEADER_BYTES;
    uint64_t room = 0;
    if (h.frag_index + 1 < h.frag_count)
        room = data_len;
    else
        room = h.frag_index == 0 ? frame : (h.byte_offset % h.frag_index ? 0 : h.byte_offset / h.frag_index);
    if (room == 0 || room % size != 0)
        return 0;
    // The count must be exactly the number of fragments of that room:
    // (count - 1) x room < frame <= count x room.
    uint64_t below = 0;
    if (!ov::checked_mul<uint64_t>(h.frag_count - 1, room, &below) || below >= frame)
        return 0;
    if (!ov::checked_mul<uint64_t>(h.frag_count, room, &cap) || frame > cap)
        return 0;
    if (room_out)
        *room_out = room;
    return frame;
}

Reassembler::Result Reassembler::start(std::string_view subject, const ov_signal_header_t& h, size_t len,
                                       int64_t max_payload) {
    uint64_t room = 0;
    const uint64_t frame = claim(h, len, max_payload, &room);
    if (frame == 0)
        return Result::refused;
    first_ = h;
    frame_bytes_ = frame;
    room_ = room;
    if (!place(h, len))
        return Result::refused;
    // Bounded now: frame <= 256 MiB and count <= frame / room + 1.
    buf_ = static_cast<uint8_t*>(std::calloc(1, frame));
    seen_ = static_cast<uint8_t*>(std::calloc(1, (h.frag_count + 7) / 8));
    if (!buf_ || !seen_) {
        reset();
        return Result::nomem;
    }
    subject_.assign(subject);
    missing_ = h.frag_count;
    return Result::more;
}

Reassembler::Result Reassembler::feed(std::string_view subject, const uint8_t* data, size_t len,
                                      int64_t max_payload) {
    ov_signal_header_t h;
    if (!read_header(data, len, &h)) {
        reset();
        return Result::refused;
    }
    if (!active()) {
        if (!(h.flags & OV_SIGNAL_FLAG_FRAGMENT))
            return Result::refused;
        const Result r = start(subject, h, len, max_payload);
        if (r != Result::more) {
            if (r == Result::refused)
                reset();
            return r;
        }
    } else {
        const bool same = (h.flags & OV_SIGNAL_FLAG_FRAGMENT) && subject == subject_ && h.seq == first_.seq &&
                          h.sample_type == first_.sample_type && h.frag_count == first_.frag_count &&
                          h.total_samples == first_.total_samples && h.timestamp_ns == first_.timestamp_ns;
        if (!same) {
            reset();
            return Result::foreign;
        }
        const uint64_t size = ov_sample_size(static_cast<int>(h.sample_type));
        uint64_t bytes = 0;
        if (!place(h, len) || !ov::checked_mul<uint64_t>(h.num_samples, size, &bytes) ||
            bytes != len - OV_SIGNAL_HEADER_BYTES) {
            reset();
            return Result::refused;
        }
        if (seen_[h.frag_index / 8] & (1u << (h.frag_index % 8)))
            return Result::more; // a duplicate: its bytes are already in place
    }
    // The fragment's own sample count must describe its bytes.
    const uint64_t size = ov_sample_size(static_cast<int>(h.sample_type));
    uint64_t bytes = 0;
    if (!ov::checked_mul<uint64_t>(h.num_samples, size, &bytes) || bytes != len - OV_SIGNAL_HEADER_BYTES) {
        reset();
        return Result::refused;
    }
    std::memcpy(buf_ + h.byte_offset, data + OV_SIGNAL_HEADER_BYTES, len - OV_SIGNAL_HEADER_BYTES);
    seen_[h.frag_index / 8] |= static_cast<uint8_t>(1u << (h.frag_index % 8));
    return --missing_ == 0 ? Result::complete : Result::more;
}

uint8_t* Reassembler::take(uint64_t* frame_bytes, ov_signal_header_t* hdr) {
    uint8_t* b = buf_;
    *frame_bytes = frame_bytes_;
    *hdr = first_;
    hdr->flags &= ~OV_SIGNAL_FLAG_FRAGMENT;
    hdr->num_samples = first_.total_samples;
    hdr->frag_index = hdr->frag_count = hdr->total_samples = hdr->byte_offset = 0;
    buf_ = nullptr;
    reset();
    return b;
}

// ---- frames of several subjects ----------------------------------------------------------

Joiner::Slot* Joiner::find(std::string_view subject) {
    for (Slot& s : slots_)
        if (s.r.active() && s.r.subject() == subject)
            return &s;
    return nullptr;
}

bool Joiner::active(std::string_view subject) const {
    for (const Slot& s : slots_)
        if (s.r.active() && s.r.subject() == subject)
            return true;
    return false;
}

size_t Joiner::frames() const {
    size_t n = 0;
    for (const Slot& s : slots_)
        n += s.r.active();
    return n;
}

void Joiner::reset() {
    for (Slot& s : slots_)
        s.r.reset();
    done_ = nullptr;
}

bool Joiner::delivered(std::string_view subject, const ov_signal_header_t& h) const {
    for (const Delivered& d : recent_)
        if (d.h.frag_count != 0 && d.h.seq == h.seq && d.h.timestamp_ns == h.timestamp_ns &&
            d.h.sample_type == h.sample_type && d.h.frag_count == h.frag_count &&
            d.h.total_samples == h.total_samples && d.subject == subject)
            return true;
    return false;
}

Joiner::Result Joiner::feed(std::string_view subject, const uint8_t* data, size_t len, int64_t max_payload) {
    Slot* s = find(subject);
    ov_signal_header_t h;
    const bool framed = read_header(data, len, &h);
    // A late copy of a fragment of a frame already delivered would otherwise
    // start a frame that never completes, and be reported lost later.
    if (!s && framed && (h.flags & OV_SIGNAL_FLAG_FRAGMENT) && delivered(subject, h))
        return Result::more;
    if (!s) {
        // A new frame: it needs a free slot and room within the budget, made
        // by dropping the partial frame heard from least recently; that frame
        // is lost (foreign), and this message comes again to start its own.
        const uint64_t need = framed ? Reassembler::claim(h, len, max_payload) : 0;
        if (need > 0) {
            uint64_t held = 0;
            Slot* idle = nullptr;
            Slot* oldest = nullptr;
            for (Slot& x : slots_) {
                if (!x.r.active())
                    idle = idle ? idle : &x;
                else if (!oldest || x.last < oldest->last)
                    oldest = &x;
                held += x.r.active() ? x.r.frame_bytes() : 0;
            }
            if (!idle || held + need > kMaxBytes) {
                oldest->r.reset();
                return Result::foreign;
            }
            s = idle;
        } else {
            s = &slots_[0];
            for (Slot& x : slots_)
                if (!x.r.active())
                    s = &x;
            if (s->r.active()) // every slot busy: the message is refused whatever
                return Result::refused;
        }
    }
    s->last = ++tick_;
    const Result r = s->r.feed(subject, data, len, max_payload);
    if (r == Result::complete) {
        done_ = s;
        Delivered& d = recent_[next_recent_++ % kMaxFrames];
        try {
            d.subject.assign(subject);
            d.h = h;
        } catch (...) { // no memory to remember it: a late copy then starts a frame
            d.h.frag_count = 0;
        }
    }
    return r;
}

uint8_t* Joiner::take(uint64_t* frame_bytes, ov_signal_header_t* hdr) {
    Slot* s = done_;
    done_ = nullptr;
    return s ? s->r.take(frame_bytes, hdr) : nullptr;
}

} // namespace ov::stream
