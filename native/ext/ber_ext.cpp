// orvane.ber: the BER meter (BerMeter), the frame meter (FrameMeter), their
// BerInterval record and the error-rate functions.
#include "ov_ext.h"

#include "ber/ber_meter_core.h"
#include "ber/ber_theory.h"
#include "ber/frame_meter_core.h"

namespace {

// ---- BerInterval records -----------------------------------------------------------------------
// Each producing method owns its record type: the five share name and fields but
// are distinct types, created on first use.

constexpr const char kIntervalName[] = "orvane.ber.BerInterval";
// Shared by all five record types below, so every interval record carries the same Python name and
// class doc whichever method made it. Only the per-field docs differ between the meter and frame
// variants.
constexpr const char kIntervalDoc[] =
    "Error-rate point estimate with a Gamma/chi-square confidence interval. Assert on `lo`, never `p_hat`.";

// Field list for the records BerMeter returns. Struct sequences are positional: interval_record
// passes p_hat, lo, hi, rel, conf, errors and symbols in exactly this order. Reordering or
// inserting a field here without changing that call would put values in the wrong slots. The
// all-null entry ends the list, as CPython's struct-sequence API requires.
PyStructSequence_Field kMeterIntervalFields[] = {
    {"p_hat", "Unbiased point estimate `(r-1)/(N-1)`."},
    {"lo", "Lower confidence limit."},
    {"hi", "Upper confidence limit."},
    {"rel", "Relative standard error `1/sqrt(r)`."},
    {"conf", "Two-sided confidence level."},
    {"errors", "Symbol errors counted."},
    {"symbols", "Symbols scored."},
    {nullptr, nullptr},
};

// Same seven names in the same order as kMeterIntervalFields, so code that reads a record by name
// or by index works alike on meter and frame records. Only the docs change: errors counts frames
// not delivered, and symbols counts frames.
PyStructSequence_Field kFrameIntervalFields[] = {
    {"p_hat", "Unbiased point estimate `(r-1)/(N-1)`."},
    {"lo", "Lower confidence limit."},
    {"hi", "Upper confidence limit."},
    {"rel", "Relative standard error `1/sqrt(r)`."},
    {"conf", "config: confidence level for the interval"},
    {"errors", "running: frames not delivered"},
    {"symbols", "`N` (or bits, for a BER)."},
    {nullptr, nullptr},
};

// Record type for ser(). Each of these objects pairs the shared name and doc with one field list.
ov_ext::RecordType SerRecord(kIntervalName, kIntervalDoc, kMeterIntervalFields);
// Record type for ber(). It uses the symbol-worded field docs even though the rate is per bit.
ov_ext::RecordType BerRecord(kIntervalName, kIntervalDoc, kMeterIntervalFields);
// Used only by interval(), which builds a record from counts the caller supplies rather than from
// the meter's running totals.
ov_ext::RecordType IntervalRecord(kIntervalName, kIntervalDoc, kMeterIntervalFields);
// FerRecord and SyncMissRecord take the frame field docs, so help() on a FrameMeter record speaks
// of frames and not symbols.
ov_ext::RecordType FerRecord(kIntervalName, kIntervalDoc, kFrameIntervalFields);
ov_ext::RecordType SyncMissRecord(kIntervalName, kIntervalDoc, kFrameIntervalFields);

// Converts the core's interval struct into one Python record of the given type, copying its seven
// members in field-list order. Every rate method goes through here, so any change to
// ber_interval_t or to either field list must be matched in this one call.
PyObject* interval_record(ov_ext::RecordType& type, const ber_interval_t& r) {
    return type.make(r.p_hat, r.lo, r.hi, r.rel, r.conf, r.errors, r.symbols);
}

// ---- BerMeter --------------------------------------------------------------------------------

struct BerMeterT {
    using core_t = ber_meter_t;
    // The part after the dot is the class name Python shows. The part before it is the module that
    // PyInit_ber creates.
    static constexpr const char* name = "ber.BerMeter";
    // The first line, closed by the "--" line and a blank line, follows CPython's text-signature
    // convention. inspect therefore shows BerMeter(m=4, target_errors=200, conf=0.99), and the
    // rest is the docstring proper.
    static constexpr const char* doc =
        "BerMeter(m=4, target_errors=200, conf=0.99)\n--\n\n"
        "Symbol and Gray-coded bit error rates of demodulated M-PSK symbols (m 2, 4 or 8)\n"
        "against a known truth of symbol indices. align() finds the lag and rotation from a\n"
        "marker; score() then counts errors under that alignment. `enough` rises at\n"
        "target_errors symbol errors.\n\n"
        "The intervals (Gamma/chi-square, at `conf`) are exact for a run that stops at its\n"
        "r-th error, as one that runs until `enough` does: they cover the true rate at least\n"
        "`conf` of the time. Over a run of fixed length (a whole capture, a set number of\n"
        "symbols) they cover it less often: where the run expects 3 to 5 errors, as little\n"
        "as 0.77 of the time at conf 0.9, 0.87 at 0.95 and 0.965 at 0.99.\n\n"
        "Truth index k is the point at angle 2*pi*k/m + rot, with rot = pi/4 for m 4 and 0 for\n"
        "m 2 and 8 (for m 4: k 0, 1, 2, 3 at 45, 135, 225 and 315 degrees); its bits are the\n"
        "Gray label k ^ (k >> 1). wfm.qpsk_map takes Gray labels, not these indices: point k is\n"
        "wfm.qpsk_map(k ^ (k >> 1)). align() measures any constant rotation, so the truth\n"
        "only has to name the points in the right order.\n\n"
        "score(rx, lo, hi) indexes the array it is given: rx[i] is scored against\n"
        "truth[i + lag]. To score a stream block by block, keep the symbols in one buffer\n"
        "made once with room for the whole run, align on its first stretch and score each\n"
        "new block where it lands:\n\n"
        "    buf = np.empty(run_length, np.complex64)\n"
        "    n = len(first)\n"
        "    buf[:n] = first\n"
        "    meter.align(buf[:n])\n"
        "    meter.score(buf, 0, n)\n"
        "    for new in blocks:\n"
        "        buf[n:n + len(new)] = new\n"
        "        meter.score(buf, n, n + len(new))\n"
        "        n += len(new)\n\n"
        "Each score() then reads only its new block: a run of 1e8 symbols costs about 10 ns a\n"
        "symbol. Growing an array with np.concatenate per block instead copies the whole\n"
        "history each time, a cost that grows as the square of the run (seconds at 1e7\n"
        "symbols, out of reach at 1e8).";
    static constexpr auto destroy = &ber_meter_destroy;
    // Binds ber_meter_create together with its name and this doc. The last string states what the
    // core accepts: m of 2, 4 or 8, and conf strictly between 0 and 1, so conf=1.0 or m=16 is
    // refused.
    static constexpr ov_ext::Create<&ber_meter_create> create{"ber_meter_create", doc,
                                                              "m must be 2, 4 or 8 and conf must lie in (0, 1)"};
    static constexpr auto reset = &ber_meter_reset;
    // The state size, getter and setter are given as core functions, so this wrapper needs no
    // knowledge of ber_meter_t's layout. The three must describe the same bytes.
    static constexpr auto state_bytes = &ber_meter_state_bytes;
    static constexpr auto get_state = &ber_meter_get_state;
    static constexpr auto set_state = &ber_meter_set_state;
};
using BerMeterObj = ov_ext::Object<BerMeterT>;

// Ignores its Python argument and reads the meter's running symbol counts at the moment of the
// call, so it can be polled mid-run. Each call builds a fresh record; one taken earlier keeps its
// old values.
PyObject* ser_py(BerMeterObj* self, PyObject*) { return interval_record(SerRecord, ber_meter_ser(self->core)); }
// Same pattern as ser_py, but over the Gray-coded bit counts and into BerRecord.
PyObject* ber_py(BerMeterObj* self, PyObject*) { return interval_record(BerRecord, ber_meter_ber(self->core)); }

// Computes an interval for any pair of counts at this meter's conf without reading or changing its
// counters. For example, it can show what a planned run of a given length would yield. Both
// arguments are required.
PyObject* interval_py(BerMeterObj* self, PyObject* args, PyObject* kw) {
    // The const_cast is there because PyArg_ParseTupleAndKeywords takes the keyword list as char**
    // in the CPython API.
    static const char* kws[] = {"errors", "symbols", nullptr};
    // The zero starting values never reach the core on success. The format has no optional part,
    // so both converters must have run before the call below.
    ov_ext::UnsignedArg errors{"errors", 0}, symbols{"symbols", 0};
    // O& passes each object to ov_ext::to_count, which fills the matching UnsignedArg. If parsing
    // or conversion fails, the Python exception is left set and nullptr is returned.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&", const_cast<char**>(kws), ov_ext::to_count, &errors,
                                     ov_ext::to_count, &symbols))
        return nullptr;
    return interval_record(IntervalRecord, ber_meter_interval(self->core, errors.value, symbols.value));
}

// The docstrings fix the call order: set_truth first, then align on a stretch of the capture, then
// score with the stored lag. reset clears only the counts and keeps truth and alignment. set_truth
// goes through status_method_of; by its docstring, a failing core status such as -4 surfaces as
// ValueError and the old truth stays. align, score and reset are bound directly with method_of.
PyMethodDef* BerMeterObj_methods = ov_ext::methods(
    ov_ext::status_method_of<BerMeterT, &ber_meter_set_truth>(
        "set_truth", "set_truth($self, /, truth)\n--\n\nInstall the transmitted symbol indices 0..m-1, read "
                     "flattened as uint8, replacing the\nprevious truth. Taken: a uint8 or bool array, or a list "
                     "of ints. Another integer\narray (int64 from rng.integers, say) raises TypeError, as NumPy "
                     "casts only\nwithout loss: pass truth.astype(np.uint8). An empty truth or a value >= m "
                     "raises\nValueError \"set_truth failed (rc=-4)\" and keeps the previous truth."),
    ov_ext::method_of<BerMeterT, &ber_meter_align>(
        "align", "align($self, /, rx, t0=0, n_marker=0, period=0, lag_span=0, pfa=0.0)\n--\n\nFind where `rx` "
                 "(complex64 symbols) sits against the truth by correlating the\nmarker truth[t0 : t0 + "
                 "n_marker] (0: 256 symbols), repeating every `period`\nsymbols (0: once), over lags "
                 "-lag_span..lag_span (0: 200, at most 1023), gated\nat whole-search false-alarm probability "
                 "pfa (outside (0, 1): 1e-6). Stores the\nalignment, also when the search fails, and returns "
                 "1 when it was detected,\nunambiguous and not at the edge of the search, else 0.\n\n"
                 "A NaN or infinite sample carries no weight in the search, and a sample above about\nten times "
                 "the typical level of its marker's stretch is brought down to that\nlevel, where it still counts "
                 "as about ten ordinary samples: with the default\n256-symbol marker one bad sample moves the phase "
                 "by at most about 0.07 rad and\ncannot set the lag; with markers of a few tens of symbols it can "
                 "tilt the phase\nby a quarter of a decision sector or tip a weak detection (margin under about 5\n"
                 "dB), and with the shortest (8 to 16 symbols) it can set the phase.\n\n"
                 "One lag and one phase hold for the whole capture. With repeating markers the\nphase is that "
                 "of the strongest single occurrence at the winning lag, not a\nvote: after a cycle slip it is "
                 "the phase of either side (of the few markers after\na late slip, 5 of 20, about one capture "
                 "in four or five), ok stays 1 and\nalign_slips counts the occurrences on the other side. An "
                 "inserted or deleted\nsymbol moves every later symbol by one: the lag is the one most "
                 "occurrences\nagree on, ok stays 1, nothing flags it for certain, and the symbols on the other\n"
                 "side are scored against the wrong truth (three in four wrong for QPSK).\n\n"
                 "To score a capture that may slip, align and score it in windows of a few marker\nperiods, "
                 "each with its own stretch of the truth and reaching past the next\nwindow's first marker, "
                 "so that markers stand at both ends of what it scores, and\nleave out a window whose markers "
                 "disagree (markers every `period` symbols from\ntruth index 0, W a multiple of the period):\n\n"
                 "    span = W + 256 + 200  # the next window's marker, and lags up to 200\n"
                 "    for a in range(0, len(rx) - span + 1, W):\n"
                 "        meter.set_truth(truth[a:a + span + 200])\n"
                 "        if meter.align(rx[a:a + span], period=period) and not meter.align_slips:\n"
                 "            meter.score(rx[a:a + span], 0, W)\n\n"
                 "The counters add up over the windows. A slip inside a window shows as\nalign_slips; a lost "
                 "or repeated symbol shows only as markers whose phase at the\nwinning lag is that of noise, "
                 "which disagrees three times in four for QPSK, so now\nand then such a window is scored. The "
                 "first |lag| symbols of a window with a\nnegative lag have no truth and are skipped."),
    ov_ext::method_of<BerMeterT, &ber_meter_score>(
        "score", "score($self, /, rx, lo=0, hi=0)\n--\n\nDecide rx[lo : min(hi, len(rx))] under the stored "
                 "alignment (rx[i] against\ntruth[i + lag]) and count symbol and Gray-coded bit errors, skipping "
                 "marker symbols and\nsymbols without truth. A symbol a hair from a decision line is decided by "
                 "the side\nof the line it lies on (at phase 0 the BPSK and QPSK lines are the axes: the signs\nof "
                 "its components decide). A phase within 1e-15 rad of a whole quarter turn counts\nas that quarter "
                 "turn: align() leaves about 1e-16 rad in the phase of a perfect\ncapture, and no float32 sample "
                 "can show a rotation that small.\nA symbol with a NaN or infinite component is never a correct decision: "
                 "it is\nscored as a symbol error with all its bits in error.\n"
                 "Returns the number of symbols scored (hi = 0 scores nothing)."),
    ov_ext::varargs<BerMeterT, ser_py>(
        "ser", "ser($self, /, *args)\n--\n\nSymbol error rate with its confidence interval (a BerInterval)."),
    ov_ext::varargs<BerMeterT, ber_py>(
        "ber", "ber($self, /, *args)\n--\n\nGray-coded bit error rate with its confidence interval (a "
               "BerInterval)."),
    ov_ext::kwargs<BerMeterT, interval_py>(
        "interval", "interval($self, /, errors, symbols)\n--\n\nConfidence interval of the given counts at this "
                    "meter's confidence level."),
    ov_ext::method_of<BerMeterT, &ber_meter_reset>(
        "reset", "reset($self, /)\n--\n\nZero the counters (errors, symbols, bit errors, bits, skipped and "
                 "scored\nwindows). The configuration, the truth and the stored alignment (lag, phase,\n"
                 "align_ok and the other align_ figures, with the marker geometry) are kept, so a\nnew score() "
                 "uses the same alignment: call align() again before scoring another\ncapture."),
    ov_ext::state_blob<BerMeterT>(), ov_ext::lifecycle<BerMeterT>());

// Read-only attributes, each read from the core at the moment of access. errors, symbols,
// bit_errors, bits and skipped are counters that reset() zeroes. The align_ values, lag and phase
// come from the last align() and survive reset(). Worked margin: align_stat 2 gives
// align_margin_db 20*log10(2), about 6.0 dB. Any stat below 1 gives a negative margin, meaning not
// detected.
PyGetSetDef* BerMeter_getset = ov_ext::getset(
    ov_ext::getter<BerMeterT, ber_meter_get_errors>("errors", "Symbol errors counted so far."),
    ov_ext::getter<BerMeterT, ber_meter_get_symbols>("symbols", "Symbols scored so far."),
    ov_ext::getter<BerMeterT, ber_meter_get_bit_errors>("bit_errors", "Gray-coded bit errors counted so far."),
    ov_ext::getter<BerMeterT, ber_meter_get_bits>("bits", "Bits scored so far."),
    ov_ext::getter<BerMeterT, ber_meter_get_skipped>(
        "skipped", "Symbols skipped so far (marker symbols, or no truth at that index)."),
    ov_ext::getter<BerMeterT, ber_meter_get_m>("m", "Constellation order."),
    ov_ext::getter<BerMeterT, ber_meter_get_target_errors>("target_errors", "The inverse-binomial stop condition."),
    ov_ext::getter<BerMeterT, ber_meter_get_conf>("conf", "Two-sided confidence level used by ser() and ber()."),
    ov_ext::getter<BerMeterT, ber_meter_get_enough>(
        "enough", "1 once the symbol errors reach target_errors, else 0 (the stop condition)."),
    ov_ext::getter<BerMeterT, ber_meter_get_lag>("lag",
                                                 "Alignment from the last align(): rx[i] carries truth[i + lag]."),
    ov_ext::getter<BerMeterT, ber_meter_get_phase>(
        "phase", "Absolute residual constellation rotation from the last align(), radians."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_stat>(
        "align_stat", "Detection statistic at the correlation peak, in threshold units."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_margin_db>(
        "align_margin_db", "20*log10(stat/threshold) -- headroom over the false-alarm gate. Negative means the "
                           "alignment was NOT detected."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_runner_db>(
        "align_runner_db", "Peak energy over the best runner-up lag more than 3 lags away, dB."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_occurrences>("align_occurrences",
                                                               "Marker occurrences combined non-coherently."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_slips>(
        "align_slips", "Occurrences whose own phase disagrees with `phase` by more than half a decision sector."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_saturated>(
        "align_saturated", "1 when the peak sat on an edge of the lag search, else 0."),
    ov_ext::getter<BerMeterT, ber_meter_get_align_ok>(
        "align_ok", "1 when the alignment was detected, unambiguous and unsaturated, else 0."));

// Joins the traits, method table and attribute table into the Python type. Both tables must be
// defined above this line, because namespace-scope objects in one file are initialised in order of
// definition.
PyTypeObject BerMeterObjType = ov_ext::type_object<BerMeterT>(BerMeterObj_methods, BerMeter_getset);

// ---- FrameMeter ------------------------------------------------------------------------------

struct FrameMeterT {
    using core_t = frame_meter_t;
    // FrameMeter lives in the same ber module as BerMeter.
    static constexpr const char* name = "ber.FrameMeter";
    // The text signature is FrameMeter(target_errors=200, conf=0.99). There is no m, since frames
    // are scored whole rather than as constellation points.
    static constexpr const char* doc =
        "FrameMeter(target_errors=200, conf=0.99)\n--\n\n"
        "Frame error and sync miss rates of a framed link, one add() per frame, with the\n"
        "BER meter's confidence interval and stop condition. The interval is exact for a run\n"
        "that stops at its r-th frame error (at `enough`); over a set number of frames it\n"
        "covers the true rate less often than `conf`: where the run expects 3 to 5 errors, as\n"
        "little as 0.77 of the time at conf 0.9, 0.87 at 0.95 and 0.965 at 0.99.";
    static constexpr auto destroy = &frame_meter_destroy;
    // Binds frame_meter_create. Its stated condition covers only conf, which must lie strictly
    // inside (0, 1); no range is listed for target_errors.
    static constexpr ov_ext::Create<&frame_meter_create> create{"frame_meter_create", doc, "conf must lie in (0, 1)"};
    // FrameMeter holds no truth or alignment, so reset has nothing to keep but the configuration.
    static constexpr auto reset = &frame_meter_reset;
    static constexpr auto state_bytes = &frame_meter_state_bytes;
    static constexpr auto get_state = &frame_meter_get_state;
    static constexpr auto set_state = &frame_meter_set_state;
};
using FrameMeterObj = ov_ext::Object<FrameMeterT>;

// Frame error rate from the running counts, returned as FerRecord. By the errors getter, a frame
// counts as an error when its sync was missed or its CRC failed.
PyObject* fer_py(FrameMeterObj* self, PyObject*) { return interval_record(FerRecord, frame_meter_fer(self->core)); }
// Rate of frames whose sync word went undetected, built from the same running counts into its own
// record type.
PyObject* sync_miss_py(FrameMeterObj* self, PyObject*) {
    return interval_record(SyncMissRecord, frame_meter_sync_miss(self->core));
}

// add() is bound directly to frame_meter_add. Per its docstring, crc is read by sign: positive
// means passed, zero means failed, negative means no CRC carried. For example, add(1, -1) records
// a detected frame without CRC. add(0, 1) records a sync miss, which the errors getter counts as
// not delivered whatever the CRC says.
PyMethodDef* FrameMeterObj_methods = ov_ext::methods(
    ov_ext::method_of<FrameMeterT, &frame_meter_add>(
        "add", "add($self, /, sync_ok, crc)\n--\n\nRecord one frame: sync_ok non-zero when its sync word was "
               "detected; crc 1\n(any positive value) passed, 0 failed, -1 (any negative value) no CRC carried."),
    ov_ext::varargs<FrameMeterT, fer_py>(
        "fer", "fer($self, /, *args)\n--\n\nFrame error rate with its confidence interval (a BerInterval)."),
    ov_ext::varargs<FrameMeterT, sync_miss_py>(
        "sync_miss", "sync_miss($self, /, *args)\n--\n\nSync miss rate with its confidence interval (a "
                     "BerInterval)."),
    ov_ext::method_of<FrameMeterT, &frame_meter_reset>(
        "reset", "reset($self, /)\n--\n\nClear every counter; the configuration is untouched."),
    ov_ext::state_blob<FrameMeterT>(), ov_ext::lifecycle<FrameMeterT>());

// Counters only. Unlike BerMeter, the attribute table exposes no conf or target_errors, so a
// caller who needs them must keep them.
PyGetSetDef* FrameMeter_getset = ov_ext::getset(
    ov_ext::getter<FrameMeterT, frame_meter_get_frames>("frames", "Frames attempted."),
    ov_ext::getter<FrameMeterT, frame_meter_get_sync_detected>("sync_detected",
                                                               "Frames whose sync word was detected."),
    ov_ext::getter<FrameMeterT, frame_meter_get_crc_passed>("crc_passed", "Frames whose CRC checked."),
    ov_ext::getter<FrameMeterT, frame_meter_get_errors>("errors",
                                                        "Frames not delivered: no sync detected, or a failed CRC."),
    ov_ext::getter<FrameMeterT, frame_meter_get_enough>(
        "enough", "1 once the frame errors reach target_errors, else 0 (the stop condition)."));

// Built the same way as BerMeterObjType, from tables defined just above.
PyTypeObject FrameMeterObjType = ov_ext::type_object<FrameMeterT>(FrameMeterObj_methods, FrameMeter_getset);

// ---- module functions ------------------------------------------------------------------------

PyMethodDef ber_module_methods[] = {
    ov_ext::function_of<&ber_theory_ser>(
        "ber_theory_ser", "ber_theory_ser(m, esn0)\n--\n\nCoherent M-PSK symbol error rate at linear Es/N0 "
                          "`esn0` (m 2: exact; m 4: the\nunion bound 2Q(sqrt(esn0)); any other m: the 8-PSK "
                          "nearest-neighbour bound).\nesn0 <= 0 (no signal) gives the rate of a guess: 0.5 for m 2, "
                          "1 - 1/m\notherwise (0.75 for QPSK, 0.875 for 8-PSK). The bounds do not meet it: towards\n"
                          "0 they tend to 1 (QPSK 0.99997 at 1e-9), so for m 4 and 8 the curve steps down\nto the "
                          "guess at 0; near 0 the bounds overstate the rate anyway."),
    ov_ext::function_of<&ber_theory_ber>(
        "ber_theory_ber", "ber_theory_ber(m, esn0)\n--\n\nCoherent Gray-coded bit error rate at linear Es/N0 "
                          "`esn0`: Q(sqrt(2*esn0/b)) for\nm 2 and 4 (b 1 and 2; exact), which is 0.5 at esn0 0 and "
                          "NaN for a negative\nesn0 (no power ratio, so no square root); ber_theory_ser(8, esn0)/3 "
                          "for m 8,\nso 0.875/3 at esn0 <= 0."),
    ov_ext::function_of<&ber_esn0_db_for_ser>(
        "ber_esn0_db_for_ser", "ber_esn0_db_for_ser(m, ser)\n--\n\nEs/N0 in dB, within [-10, 40], at which "
                               "ber_theory_ser(m, .) equals `ser`."),
    ov_ext::function_of<&ber_evm_scatter_floor_db>(
        "ber_evm_scatter_floor_db", "ber_evm_scatter_floor_db(m)\n--\n\nEVM floor in dB of a uniformly "
                                    "rotated (scrambled) constellation of m points."),
    ov_ext::function_of<&ber_settle_syms>(
        "ber_settle_syms", "ber_settle_syms(bn_timing, bn_carrier)\n--\n\nSymbols for loops of the given noise "
                           "bandwidths (normalised to the symbol rate) to\nsettle: 2 (5/bn_timing + "
                           "5/bn_carrier); a bandwidth of 0 contributes nothing."),
    ov_ext::function_of<&ber_lock_symbol>(
        "ber_lock_symbol", "ber_lock_symbol(flags, sustain=200, min_frac=0.9)\n--\n\nFirst symbol from which "
                           "`sustain` consecutive lock flags are set and at least\nmin_frac of all flags to the "
                           "end are set; -1 when it never locked."),
    ov_ext::function_of<&ber_evm_db>(
        "ber_evm_db", "ber_evm_db(rx, lo=0, hi=0, m=4)\n--\n\nSelf-referenced EVM in dB of rx[lo : min(hi, "
                      "len(rx))]; 0.0 for a window under\n20 symbols (so the defaults give 0.0); for an exact "
                      "constellation a figure far\nbelow any real one (float32 points read -150 to -320 dB; -120.0 "
                      "only when the\nerror is exactly 0); NaN when a sample of the window is NaN or infinite "
                      "(leave\nsuch samples out of the window to measure the rest)."),
    ov_ext::function_of<&ber_settle_from>(
        "ber_settle_from", "ber_settle_from(budget, timing_lock=-1, carrier_lock=-1)\n--\n\nFirst symbol of the "
                           "measurement window: the largest of budget and each lock\nsymbol that is positive (-1 "
                           "means never locked and does not take part)."),
    ov_ext::end_methods(),
};

// Worked trace of the example. The example takes 2000 QPSK truth indices and builds rx at the pi/4
// rotation plus 0.3 rad, so align reports lag 0 and phase 0.3. The first 256 symbols form the
// marker and are skipped, leaving 2000 - 256 = 1744 scored. Negating a symbol moves index k to
// k+2, and Gray labels 0 and 3, or 1 and 2, differ in both bits. The two negated symbols therefore
// give 2 symbol errors and 4 bit errors.
constexpr const char kBerModuleDoc[] =
    "Link metrics: the BER meter (BerMeter) with marker alignment, the frame meter\n(FrameMeter), exact "
    "confidence intervals (BerInterval) and error-rate theory,\nEVM, settling and lock-onset functions."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import ber\n"
    ">>> truth = np.random.default_rng(1).integers(0, 4, 2000).astype(np.uint8)\n"
    ">>> rx = np.exp(1j * (2 * np.pi * truth / 4 + np.pi / 4 + 0.3)).astype(np.complex64)\n"
    ">>> rx[[900, 1500]] *= -1\n"
    ">>> meter = ber.BerMeter(m=4)\n"
    ">>> meter.set_truth(truth)\n"
    ">>> meter.align(rx, t0=0, n_marker=256), meter.lag, round(meter.phase, 3)\n"
    "(1, 0, 0.3)\n"
    ">>> meter.score(rx, 0, len(rx)), meter.errors, meter.bit_errors\n"
    "(1744, 2, 4)";

// Module definition named "ber", carrying the eight free functions of ber_module_methods. The two
// meter types are not in that table; they are added at init.
PyModuleDef ber_moduledef = ov_ext::module_def("ber", kBerModuleDoc, ber_module_methods);

} // namespace

// CPython finds this entry point by the name PyInit_ber, so it must match the module name "ber"
// given to module_def and the name the extension is imported under.
PyMODINIT_FUNC PyInit_ber(void) {
    // Registers the two meter types with the new module. No record type appears in this list.
    return ov_ext::init_module(&ber_moduledef, {&BerMeterObjType, &FrameMeterObjType});
}
