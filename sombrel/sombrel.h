/* The sombrel program's driver: turns a command line into a run, renders the
 * scene in blocks of 4096 samples to one output, reports clipping and returns
 * the exit code (0 success, 1 run-time failure or clipping with --clip-error,
 * 2 usage error). */
#ifndef SOMBREL_H
#define SOMBREL_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* The project's version (CMakeLists.txt), handed in by the build. */
#ifndef OV_VERSION
#error "OV_VERSION is defined by the build (CMakeLists.txt project VERSION)"
#endif
#define SOMBREL_VERSION OV_VERSION
/* Samples per render block. */
#define SOMBREL_BLOCK 4096

/* The driver; returns the process exit code. */
OV_API int orvane_sombrel(int argc, char** argv);

/* Reads a whole file (mode "rb") into a new NUL-terminated buffer (free()
 * it); *size_out (may be NULL) gets the byte count. NULL when the file cannot
 * be opened, sized (it is not a regular file) or read, or the buffer cannot be
 * allocated. */
OV_API char* slurp_file(const char* path, uint64_t* size_out);

/* The fixed help text. */
OV_API const char* sombrel_usage(void);

OV_EXTERN_C_END

#endif
