/* Small stateless helpers of the waveform module: BPSK and Gray-QPSK symbol
 * mapping, SNR and noise-amplitude conversions, the CCSDS attached sync marker
 * as bits and the CRC-16 of a bit array. Bits are one per byte; only the low
 * bit of an element counts. */
#ifndef WFM_UTIL_H
#define WFM_UTIL_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* out[i] = -1 when bit 0 of bits[i] is set, else +1 (imaginary parts 0). */
OV_API void bpsk_map(const uint8_t* bits, size_t n, ov_cf32* out);

/* Gray QPSK: bit 0 of syms[i] sets the sign of I, bit 1 the sign of Q, each
 * component +-0.70710677; higher bits are ignored. */
OV_API void qpsk_map(const uint8_t* syms, size_t n, ov_cf32* out);

/* Per-component noise deviation that puts noise snr_db (dB) below a signal of
 * power signal_power over the sampled band (single precision). */
OV_API float wfm_awgn_amplitude(float snr_db, float signal_power);

/* SNR over the sampled band (dB) of Eb/N0 ebno_db (dB) at bits_per_symbol
 * bits and samples_per_symbol samples per symbol (single precision). */
OV_API float wfm_ebno_to_snr_db(float ebno_db, int32_t bits_per_symbol, float samples_per_symbol);

/* The 32 bits of the CCSDS attached sync marker 0x1ACFFC1D, most significant
 * bit first. */
OV_API void ccsds_asm_bits(uint8_t out[32]);

/* CRC-16 (polynomial 0x1021, register 0xFFFF, no reflection, no final XOR)
 * over n bits, the first bit entering first; 0xFFFF for no bits. */
OV_API uint16_t crc16(const uint8_t* bits, size_t n);

OV_EXTERN_C_END

#endif
