// Status code texts. Callers print these verbatim, so they never change.
#include "ov/ov_status.h"

extern "C" const char* ov_strerror(int code) {
    switch (code) {
    case OV_OK: return "Success";
    case OV_ERR_INIT: return "Initialization error";
    case OV_ERR_SEND: return "Send error";
    case OV_ERR_RECV: return "Receive error";
    case OV_ERR_INVALID: return "Invalid argument";
    case OV_ERR_TIMEOUT: return "Timeout";
    case OV_ERR_NOMEM: return "Memory allocation error";
    case OV_ERR_FRAME_TOO_LARGE: return "Frame exceeds transport max_payload";
    default: return "Unknown error";
    }
}
