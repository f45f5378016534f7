/* Status codes shared by the cores, the telemetry ring and captures, and the
 * stream transport. */
#ifndef OV_STATUS_H
#define OV_STATUS_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

enum {
    OV_OK = 0,
    OV_ERR_INIT = -1,
    OV_ERR_SEND = -2,
    OV_ERR_RECV = -3,
    OV_ERR_INVALID = -4,
    OV_ERR_TIMEOUT = -5,
    OV_ERR_NOMEM = -6,
    OV_ERR_FRAME_TOO_LARGE = -7
};

/* Fixed text for a status code; "Unknown error" for any other value. */
OV_API const char* ov_strerror(int code);

OV_EXTERN_C_END

#endif
