/* Telemetry sink: publishes the records of a telemetry context over the
 * stream transport, as TLM16 signals (16 bytes per record, the ring's own
 * record layout) on "iq.NAME.TLM16", at most 512 records per signal.
 *
 * The pump is the ring's one consumer: it refuses a context with a capture
 * attached, and must not run alongside another reader of the same context.
 * No record leaves the ring unaccounted: a batch whose send failed stays in
 * the sink and goes first at the next pump. */
#ifndef OV_TLM_SINK_H
#define OV_TLM_SINK_H

#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"

OV_EXTERN_C_BEGIN

typedef struct ov_tlm_sink ov_tlm_sink;

/* Records per signal. */
#define OV_TLM_SINK_BATCH 512

/* A sink publishing to url ("nats://HOST:PORT/NAME"); NULL when memory runs
 * out or the publisher cannot be created. */
OV_API ov_tlm_sink* ov_tlm_sink_open(const char* url);

/* Sends a batch left by a failed send, then the records waiting in the ring
 * when the call began (not those a producer adds meanwhile), 512 per signal,
 * with sample rate and centre frequency 0. Returns the records sent by this
 * call (whose sends returned 0; at most 2^31 - 1 are taken), the status of
 * the first failing send (its batch is kept for the next call), or -4 for no
 * sink, no context or a context with a capture attached. */
OV_API int32_t ov_tlm_sink_pump(ov_tlm_sink* sink, ov_tlm* ctx);

/* Records sent since open, less those found lost since: a server that came
 * back from an outage with a smaller maximum payload refuses the signals the
 * client kept through it (and closes the connection, losing those sent on it
 * too). The publisher finds that loss at the sends after the reconnect, so
 * the count can fall then; a signal in flight when a connection broke cannot
 * be known. 0 for no sink. */
OV_API uint64_t ov_tlm_sink_sent(const ov_tlm_sink* sink);

/* Destroys the publisher and releases the sink; accepts NULL. */
OV_API void ov_tlm_sink_close(ov_tlm_sink* sink);

OV_EXTERN_C_END

#ifdef __cplusplus
// For tests: the nth publish from now (1 the next one) fails as a lost
// connection would make it fail; 0 disarms.
void ov_tlm_sink_test_fail_send(uint64_t nth);
#endif

#endif
