// orvane.detection: the lock detector (LockDet), the sync-word finder
// (SyncFinder and its SyncHit record) and the detection-statistics functions.
#include "ov_ext.h"

#include "det/det_core.h"
#include "lockdet/lockdet_core.h"
#include "syncword/syncword_core.h"

namespace {

// ---- LockDet ---------------------------------------------------------------------------------

struct LockDetT {
    using core_t = lockdet_t;
    // Traits for the lock detector: the core type lockdet_t and its destroy, create, reset and
    // state functions, which ov_ext turns into the Python type.
    static constexpr const char* name = "detection.LockDet";
    static constexpr const char* doc =
        "LockDet(up_thresh=1.0, down_thresh=1.0, n_up=1, n_down=1)\n--\n\n"
        "Lock detector with level and time hysteresis: lock is declared after n_up consecutive\n"
        "looks above up_thresh and dropped after n_down consecutive looks below down_thresh.\n"
        "Looks between the thresholds keep the current decision and restart either run.";
    static constexpr auto destroy = &lockdet_destroy;
    // The constructor is bound to lockdet_create, and failures are reported under that name.
    static constexpr ov_ext::Create<&lockdet_create> create{"lockdet_create", doc};
    static constexpr auto reset = &lockdet_reset;
    static constexpr auto state_bytes = &lockdet_state_bytes;
    static constexpr auto get_state = &lockdet_get_state;
    static constexpr auto set_state = &lockdet_set_state;
};

// Reads the core's integer lock flag as a bool.
bool ld_locked(const lockdet_t* d) { return d->locked != 0; }

// step and configure are bound directly to core functions. steps maps a float64 array to int32
// decisions of the same length, one per look. The state helper wires the state functions named in
// LockDetT.
PyMethodDef* LockDetObj_methods = ov_ext::methods(
    ov_ext::method_of<LockDetT, &lockdet_step>(
        "step", "step($self, x, /)\n--\n\nOne look at the lock metric `x`; returns the decision after it "
                "(1 locked, 0 not).\n\nWhile unlocked a look strictly above up_thresh is a hit; while locked "
                "a look strictly\nbelow down_thresh is a miss. NaN resets the run while unlocked and is a "
                "miss while locked."),
    ov_ext::same_length_method<LockDetT, double, int32_t, &lockdet_steps>(
        "steps", "steps($self, /, x, out=None)\n--\n\nOne look per element of `x` (float64); returns the "
                 "int32 decision after each look.\n`out`, if given, is a writable C-contiguous int32 array "
                 "of len(x) and is returned."),
    ov_ext::method_of<LockDetT, &lockdet_configure>(
        "configure", "configure($self, /, up_thresh, down_thresh, n_up, n_down)\n--\n\nNew thresholds and "
                     "run lengths (0 counts as 1). A held lock survives; the verify run\nrestarts."),
    ov_ext::state<LockDetT>(),
    ov_ext::lifecycle<LockDetT>());

// The two thresholds carry the 'd' tag, matching their float docstrings; n_up, n_down and cnt are
// untagged. cnt restarts on a look between the thresholds, so reading it shows progress toward the
// next change of decision.
PyGetSetDef* LockDet_getset = ov_ext::getset(
    ov_ext::field<LockDetT, &lockdet_t::up_thresh, 'd'>("up_thresh", "Declare threshold (float); a look must exceed it."),
    ov_ext::field<LockDetT, &lockdet_t::down_thresh, 'd'>("down_thresh",
                                                         "Drop threshold (float); a look below it is a miss."),
    ov_ext::field<LockDetT, &lockdet_t::n_up>("n_up", "Consecutive hits needed to declare lock."),
    ov_ext::field<LockDetT, &lockdet_t::n_down>("n_down", "Consecutive misses needed to drop lock."),
    ov_ext::field<LockDetT, &lockdet_t::cnt>("cnt", "Length of the current verify run."),
    ov_ext::getter<LockDetT, &ld_locked>("locked", "True while locked."));

// Combines the method and attribute tables with the traits into the LockDet type.
PyTypeObject LockDetObjType = ov_ext::type_object<LockDetT>(LockDetObj_methods, LockDet_getset);

// ---- SyncFinder ------------------------------------------------------------------------------

struct SyncFinderT {
    using core_t = syncword_t;
    // Traits for the sync-word finder. It has no reset or state functions, so the type gets only
    // find, pfa, max_errors_for and the lifecycle methods.
    static constexpr const char* name = "detection.SyncFinder";
    static constexpr const char* doc =
        "SyncFinder(marker)\n--\n\n"
        "Sync-word finder for a hard-bit stream. `marker` holds the word, one 0/1 bit per\n"
        "element (only the least significant bit of each is used); it is searched for in\n"
        "either polarity within a Hamming-distance tolerance.";
    static constexpr auto destroy = &syncword_destroy;
    // The third string is the message given when syncword_create refuses the marker, such as for
    // an empty array.
    static constexpr ov_ext::Create<&syncword_create> create{
        "syncword_create", doc, "SyncFinder: the marker must be a non-empty array of 0/1 bits, one per element"};
};
using SyncFinderObj = ov_ext::Object<SyncFinderT>;

// Field table for the SyncHit struct sequence. The trailing null pair ends it, as PyStructSequence
// requires. The four names follow the argument order of SyncHitRecord.make in syncfinder_find_py.
PyStructSequence_Field kSyncHitFields[] = {
    {"found", "1 when the marker was found, else 0"},
    {"offset", "bit index where the marker starts"},
    {"inverted", "1 when the stream holds the complemented marker"},
    {"errors", "Hamming distance in the reported polarity"},
    {nullptr, nullptr},
};
// find calls ready() on this record type and returns null if it fails, before any search runs.
ov_ext::RecordType SyncHitRecord("orvane.detection.SyncHit",
                                 "Result of SyncFinder.find; a miss is all zero.", kSyncHitFields);

// Parses bits as any object and an optional max_errors through ov_ext::to_count, bounded to
// 0..UINT32_MAX with default 0, so the later cast to uint32_t keeps every bit. The input is opened
// as a uint8 view and the record type readied while the interpreter lock is held; only then is the
// search run with the lock released.
PyObject* syncfinder_find_py(SyncFinderObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"bits", "max_errors", nullptr};
    PyObject* obj;
    ov_ext::UnsignedArg max_errors{"max_errors", 0, UINT32_MAX};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&", const_cast<char**>(kws), &obj, ov_ext::to_count,
                                     &max_errors))
        return nullptr;
    ov_ext::Input<uint8_t> bits;
    if (!bits.open(obj) || !SyncHitRecord.ready())
        return nullptr;
    // Pointer and length are copied into locals before the lock is released, so the search touches
    // no Python object.
    const uint8_t* data = bits.data();
    const size_t n = bits.size();
    const syncword_t* sw = self->core;  // the object is busy: destroy() cannot free it meanwhile
    // call_core runs the lambda without the interpreter lock. The lambda captures by reference
    // locals that outlive the call, and the hit is returned by value.
    const syncword_hit_t hit = ov_ext::call_core<ov_ext::Gil::release>(
        [&] { return syncword_find(sw, data, n, static_cast<uint32_t>(max_errors.value)); });
    // Arguments follow kSyncHitFields: found, offset, inverted, errors.
    return SyncHitRecord.make(hit.found, hit.offset, hit.inverted, hit.errors);
}

// find is a keyword method marked Access::read, since it only reads the core. pfa and
// max_errors_for are bound straight to core functions, their arguments taken from the core
// signatures.
PyMethodDef* SyncFinderObj_methods = ov_ext::methods(
    ov_ext::kwargs<SyncFinderT, syncfinder_find_py, ov_ext::Access::read>(
        "find", "find($self, /, bits, max_errors=0)\n--\n\nFirst offset in `bits` (0/1 per element) where "
                "the marker or its complement lies\nwithin `max_errors` bit errors; returns a SyncHit. At "
                "equal distance the normal\npolarity is reported. Releases the interpreter lock while it "
                "searches."),
    ov_ext::method_of<SyncFinderT, &syncword_pfa>(
        "pfa", "pfa($self, /, max_errors)\n--\n\nProbability that one random offset false-hits the marker "
               "at this tolerance,\nin either polarity."),
    ov_ext::method_of<SyncFinderT, &syncword_max_errors_for>(
        "max_errors_for", "max_errors_for($self, /, window_bits, pfa)\n--\n\nLargest tolerance whose "
                          "false-frame rate over `window_bits` offsets stays within\n`pfa`; -1 when even 0 "
                          "exceeds it."),
    ov_ext::lifecycle<SyncFinderT>());

// nbits is read through syncword_nbits rather than a field, so it cannot be assigned.
PyGetSetDef* SyncFinder_getset =
    ov_ext::getset(ov_ext::getter<SyncFinderT, &syncword_nbits>("nbits", "Marker length in bits."));

// Combines the method and attribute tables with the traits into the SyncFinder type.
PyTypeObject SyncFinderObjType = ov_ext::type_object<SyncFinderT>(SyncFinderObj_methods, SyncFinder_getset);

// ---- module functions ------------------------------------------------------------------------
// Formats and keywords follow from each core function's own signature and docstring.

PyMethodDef detection_module_methods[] = {
    ov_ext::function_of<&marcum_q>(
        "marcum_q", "marcum_q(m, a, b)\n--\n\nGeneralized Marcum Q_m(a, b) (m looks, amplitudes a and b)."),
    ov_ext::function_of<&det_threshold>(
        "det_threshold", "det_threshold(pfa)\n--\n\nEnvelope threshold sqrt(-2 ln pfa)."),
    ov_ext::function_of<&det_pd>(
        "det_pd", "det_pd(snr, dwell, threshold)\n--\n\nDetection probability of the coherent envelope "
                  "detector after `dwell` samples\nat amplitude SNR `snr`: the signal's amplitude A over the "
                  "RMS of the complex noise\nn, sqrt(E|n|**2). The envelope |sum of the samples| is taken "
                  "over sqrt(dwell * E|n|**2 / 2)\n(the noise's RMS per component), so that threshold "
                  "det_threshold(pfa) gives pfa on noise\nalone; snr**2 is the power SNR of det_pd_power."),
    ov_ext::function_of<&det_dwell>(
        "det_dwell", "det_dwell(snr, pd_min, pfa, max_dwell)\n--\n\nSmallest dwell reaching pd_min at "
                     "false-alarm probability pfa and amplitude\nSNR snr (as det_pd); -1 when none up to "
                     "max_dwell."),
    ov_ext::function_of<&det_snr>(
        "det_snr", "det_snr(dwell, pd_min, pfa)\n--\n\nSmallest amplitude SNR (as det_pd: amplitude over "
                   "the RMS of the complex noise)\nreaching pd_min; inf when no finite SNR does."),
    ov_ext::function_of<&det_threshold_noncoherent>(
        "det_threshold_noncoherent", "det_threshold_noncoherent(pfa, n_noncoh)\n--\n\nThreshold of "
                                     "n_noncoh non-coherently summed looks at false-alarm probability pfa."),
    ov_ext::function_of<&det_q_inv>(
        "det_q_inv", "det_q_inv(p)\n--\n\nInverse standard normal upper tail: Q(result) = p; 0.0 outside (0, 1)."),
    ov_ext::function_of<&det_dwell_gauss>(
        "det_dwell_gauss", "det_dwell_gauss(mean, var, pd, pfa)\n--\n\nLooks needed by a Gaussian "
                           "statistic of the given per-look mean and variance; -1 for\ninvalid input."),
    ov_ext::function_of<&det_threshold_gauss>(
        "det_threshold_gauss", "det_threshold_gauss(mean, pd, pfa)\n--\n\nThreshold of a Gaussian "
                               "statistic; 0.0 for invalid input."),
    ov_ext::function_of<&det_ema_alpha>(
        "det_ema_alpha", "det_ema_alpha(snr_in_db, snr_out_db)\n--\n\nEMA coefficient raising a DC "
                         "estimate's SNR from snr_in_db to snr_out_db."),
    ov_ext::function_of<&det_verify_count>(
        "det_verify_count", "det_verify_count(p_look, p_target)\n--\n\nSmallest n with p_look**n <= p_target."),
    ov_ext::function_of<&det_verify_delay>(
        "det_verify_delay", "det_verify_delay(p_look, n)\n--\n\nExpected looks until n consecutive successes."),
    ov_ext::function_of<&det_threshold_f>(
        "det_threshold_f", "det_threshold_f(pfa, n)\n--\n\nUpper pfa-quantile of the F(n, n) distribution."),
    ov_ext::function_of<&det_pd_noncoherent>(
        "det_pd_noncoherent", "det_pd_noncoherent(snr, n_coh, n_noncoh, threshold)\n--\n\nDetection "
                              "probability of n_noncoh non-coherent looks of n_coh samples each,\nat amplitude "
                              "SNR snr (as det_pd): the root of the summed squared envelopes, each\nscaled as "
                              "det_pd's, against threshold."),
    ov_ext::function_of<&det_n_noncoh>(
        "det_n_noncoh", "det_n_noncoh(snr, n_coh, pd_min, pfa, max_n_noncoh)\n--\n\nSmallest number of "
                        "non-coherent looks reaching pd_min at amplitude SNR snr\n(as det_pd); -1 when none "
                        "up to max_n_noncoh."),
    ov_ext::function_of<&det_threshold_power>(
        "det_threshold_power", "det_threshold_power(pfa)\n--\n\nPower threshold -ln pfa."),
    ov_ext::function_of<&det_pd_power>(
        "det_pd_power", "det_pd_power(snr_power, dwell, power_threshold)\n--\n\nDetection probability "
                        "of the power detector: |sum of dwell samples|**2 over\ndwell * E|n|**2 against "
                        "power_threshold, at the per-sample power SNR\nA**2 / E|n|**2 (det_pd's snr squared)."),
    ov_ext::function_of<&det_dwell_power>(
        "det_dwell_power", "det_dwell_power(snr_power, pd_min, pfa, max_dwell)\n--\n\nSmallest dwell of "
                           "the power detector reaching pd_min; -1 when none."),
    ov_ext::function_of<&det_snr_power>(
        "det_snr_power", "det_snr_power(dwell, pd_min, pfa)\n--\n\nSmallest per-sample power SNR "
                         "reaching pd_min."),
    ov_ext::end_methods(),
};

// Traced doctest with up 0.8, down 0.5, n_up 3 and n_down 2. Three looks of 0.9 lock on the third.
// 0.6 lies between the thresholds and keeps the lock. The first 0.4 is one miss and the second
// reaches n_down, which drops the lock. The final 0.9 is only one hit, so the output ends 0.
constexpr const char kDetectionModuleDoc[] =
    "Detection primitives: a portable lock detector (LockDet) applying level and time hysteresis to "
    "any scalar lock metric.\n\nAlso a sync-word finder (SyncFinder, returning SyncHit records) and the "
    "detection-statistics\nfunctions that size thresholds, dwells, SNRs, look counts and verification."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import detection\n"
    ">>> det = detection.LockDet(up_thresh=0.8, down_thresh=0.5, n_up=3, n_down=2)\n"
    ">>> det.steps([0.9, 0.9, 0.9, 0.6, 0.4, 0.4, 0.9])\n"
    "array([0, 0, 1, 1, 1, 0, 0], dtype=int32)";

// Unlike the cvt module, this module definition has a methods table: the detection-statistics
// functions.
PyModuleDef detection_moduledef = ov_ext::module_def("detection", kDetectionModuleDoc, detection_module_methods);

} // namespace

// Registers LockDet and SyncFinder with the module made from detection_moduledef.
PyMODINIT_FUNC PyInit_detection(void) {
    return ov_ext::init_module(&detection_moduledef, {&LockDetObjType, &SyncFinderObjType});
}
