/* Frame meter: per-frame outcomes of a framed link (sync word detected, CRC
 * passed) and the frame error and sync miss rates with the BER meter's exact
 * confidence interval and inverse-binomial stop condition. */
#ifndef OV_FRAME_METER_CORE_H
#define OV_FRAME_METER_CORE_H

#include "ber/ber_theory.h"
#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct frame_meter_t frame_meter_t;

/* target_errors 0 selects 200; conf 0 or NaN selects 0.99, else it must lie in
 * [0, 1). NULL on a bad conf or when memory runs out. */
OV_API frame_meter_t* frame_meter_create(uint64_t target_errors, double conf);
OV_API void frame_meter_destroy(frame_meter_t* meter);

/* Zeroes the four counters; NULL is ignored. */
OV_API void frame_meter_reset(frame_meter_t* meter);

/* One frame: sync_ok non-zero when its sync word was detected; crc > 0 passed,
 * 0 failed, < 0 the frame carries no CRC (delivered). NULL is ignored. */
OV_API void frame_meter_add(frame_meter_t* meter, int sync_ok, int crc);

OV_API uint64_t frame_meter_get_frames(const frame_meter_t* meter);
OV_API uint64_t frame_meter_get_sync_detected(const frame_meter_t* meter);
OV_API uint64_t frame_meter_get_crc_passed(const frame_meter_t* meter);
OV_API uint64_t frame_meter_get_errors(const frame_meter_t* meter);
OV_API int frame_meter_get_enough(const frame_meter_t* meter);

/* ber_confidence(errors, frames) and (frames - sync_detected, frames). */
OV_API ber_interval_t frame_meter_fer(const frame_meter_t* meter);
OV_API ber_interval_t frame_meter_sync_miss(const frame_meter_t* meter);

/* 48: the "FRMM" blob holds the four counters only. */
OV_API uint64_t frame_meter_state_bytes(const frame_meter_t* meter);
OV_API void frame_meter_get_state(const frame_meter_t* meter, void* out);
/* -4 (counters unchanged) on a wrong tag, version, format byte or size. */
OV_API int frame_meter_set_state(frame_meter_t* meter, const void* blob);

OV_EXTERN_C_END

#endif
