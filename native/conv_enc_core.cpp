// Streaming convolutional encoder: a code and its register. The encoding
// itself is conv_encode's; this object only owns the register between calls
// and carries it in a blob that names its code.
#include "codes/conv_enc_core.h"

#include <cstdlib>

#include "codes_detail.h"
#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

// ---- state ------------------------------------------------------------------

struct conv_enc_t {
    conv_code_t code;
    uint32_t state; // the last k-1 input bits, newest at bit k-2
};

namespace {

constexpr char kTag[4] = {'C', 'V', 'E', 'N'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = 56;

} // namespace

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

conv_enc_t* conv_enc_create(const uint32_t* poly, size_t n_poly, int k, uint32_t invert) {
    conv_code_t c;
    if (!codes_detail::make_conv_code(poly, n_poly, k, invert, &c))
        return nullptr;
    return conv_enc_create_code(&c);
}

conv_enc_t* conv_enc_create_code(const conv_code_t* code) {
    if (!conv_code_valid(code))
        return nullptr;
    auto* e = static_cast<conv_enc_t*>(std::calloc(1, sizeof(conv_enc_t)));
    if (!e)
        return nullptr;
    e->code = *code;
    for (uint32_t j = code->n; j < 6; ++j)
        e->code.poly[j] = 0;
    return e;
}

void conv_enc_destroy(conv_enc_t* enc) { std::free(enc); }

void conv_enc_reset(conv_enc_t* enc) {
    if (enc)
        enc->state = 0;
}

const conv_code_t* conv_enc_code(const conv_enc_t* enc) { return enc ? &enc->code : nullptr; }

// ---- processing -------------------------------------------------------------

uint64_t conv_enc_encode_max_out(const conv_enc_t* enc, uint64_t n_in) {
    if (!enc)
        return 0;
    uint64_t total;
    return ov::checked_mul(n_in, uint64_t{enc->code.n}, &total) ? total : UINT64_MAX;
}

uint64_t conv_enc_encode(conv_enc_t* enc, const uint8_t* bits, uint64_t n_bits, uint8_t* out, uint64_t cap) {
    if (!enc)
        return 0;
    // conv_encode refuses a short output (or an overflowing count) before it
    // touches the register.
    return conv_encode(&enc->state, &enc->code, bits, n_bits, out, cap);
}

// ---- state blob -------------------------------------------------------------

uint64_t conv_enc_state_bytes(const conv_enc_t* enc) { return enc ? kBlobBytes : 0; }

void conv_enc_get_state(const conv_enc_t* enc, void* buf) {
    if (!enc || !buf)
        return;
    ov::StateWriter w(buf, kBlobBytes, kTag, kVersion);
    w.put<uint32_t>(enc->state);
    codes_detail::put_conv_code(w, enc->code);
}

int conv_enc_set_state(conv_enc_t* enc, const void* blob) {
    if (!enc || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    const uint32_t state = r.get<uint32_t>();
    if (!codes_detail::same_conv_code(r, enc->code) || (state >> (enc->code.k - 1)) != 0)
        return OV_ERR_INVALID;
    enc->state = state;
    return OV_OK;
}

OV_EXTERN_C_END
