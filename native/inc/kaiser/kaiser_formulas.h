/* Kaiser-window FIR design formulas. */
#ifndef OV_KAISER_FORMULAS_H
#define OV_KAISER_FORMULAS_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* Window parameter for a stop-band attenuation of atten_db dB (0 below 21 dB). */
OV_API double kaiser_beta(double atten_db);

/* Taps per phase of a Kaiser-designed filter of `phases` phases, attenuation
 * atten_db and transition band f_pass..f_stop (normalised to the filter's rate);
 * 0 for phases <= 0, f_stop <= f_pass, or a length that is not finite, below 1
 * or beyond 2^63. */
OV_API uint64_t kaiser_num_taps(int64_t phases, double atten_db, double f_pass, double f_stop);

OV_EXTERN_C_END

#endif
