// orvane.detection: the lock detector (LockDet), the sync-word finder
// (SyncFinder and its SyncHit record) and the detection-statistics functions.
#include "ov_ext.h"

#include <tuple>
#include <type_traits>

#include "det/det_core.h"
#include "lockdet/lockdet_core.h"
#include "syncword/syncword_core.h"

namespace {

// ---- LockDet ---------------------------------------------------------------------------------

struct LockDetT {
    using core_t = lockdet_t;
    static constexpr const char* name = "detection.LockDet";
    static void destroy(core_t* c) { lockdet_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
        double up = 1.0, down = 1.0;
        unsigned long n_up = 1, n_down = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddkk", const_cast<char**>(kws), &up, &down, &n_up, &n_down))
            return nullptr;
        core_t* d = lockdet_create(up, down, static_cast<uint32_t>(n_up), static_cast<uint32_t>(n_down));
        return d ? d : ov_ext::create_failed("lockdet_create");
    }
    static constexpr auto reset = &lockdet_reset;
    static constexpr auto state_bytes = &lockdet_state_bytes;
    static constexpr auto get_state = &lockdet_get_state;
    static constexpr auto set_state = &lockdet_set_state;
};
using LockDetObj = ov_ext::Object<LockDetT>;

PyObject* lockdet_step_py(LockDetObj* self, PyObject* arg) {
    double x;
    if (!PyArg_Parse(arg, "d", &x))
        return nullptr;
    return PyLong_FromLong(lockdet_step(self->core, x));
}

PyObject* lockdet_steps_py(LockDetObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "out", nullptr};
    PyObject *x, *out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kws), &x, &out))
        return nullptr;
    return ov_ext::same_length<double, int32_t>(
        x, out, [&](const double* in, int32_t* o, size_t n) { lockdet_steps(self->core, in, o, n); });
}

PyObject* lockdet_configure_py(LockDetObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up, down;
    unsigned long n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddkk", const_cast<char**>(kws), &up, &down, &n_up, &n_down))
        return nullptr;
    lockdet_configure(self->core, up, down, static_cast<uint32_t>(n_up), static_cast<uint32_t>(n_down));
    Py_RETURN_NONE;
}

double ld_up(const lockdet_t* d) { return d->up_thresh; }
void ld_set_up(lockdet_t* d, double v) { d->up_thresh = v; }
double ld_down(const lockdet_t* d) { return d->down_thresh; }
void ld_set_down(lockdet_t* d, double v) { d->down_thresh = v; }
uint32_t ld_n_up(const lockdet_t* d) { return d->n_up; }
uint32_t ld_n_down(const lockdet_t* d) { return d->n_down; }
uint32_t ld_cnt(const lockdet_t* d) { return d->cnt; }
bool ld_locked(const lockdet_t* d) { return d->locked != 0; }

PyMethodDef LockDetObj_methods[] = {
    ov_ext::onearg<LockDetT, lockdet_step_py>(
        "step", "step($self, x, /)\n--\n\nOne look at the lock metric `x`; returns the decision after it "
                "(1 locked, 0 not).\n\nWhile unlocked a look strictly above up_thresh is a hit; while locked "
                "a look strictly\nbelow down_thresh is a miss. NaN resets the run while unlocked and is a "
                "miss while locked."),
    ov_ext::kwargs<LockDetT, lockdet_steps_py>(
        "steps", "steps($self, /, x, out=None)\n--\n\nOne look per element of `x` (float64); returns the "
                 "int32 decision after each look.\n`out`, if given, is a writable C-contiguous int32 array "
                 "of len(x) and is returned."),
    ov_ext::kwargs<LockDetT, lockdet_configure_py>(
        "configure", "configure($self, /, up_thresh, down_thresh, n_up, n_down)\n--\n\nNew thresholds and "
                     "run lengths (0 counts as 1). A held lock survives; the verify run\nrestarts."),
    ov_ext::reset_method<LockDetT>(),
    ov_ext::state_bytes_method<LockDetT>(),
    ov_ext::get_state_method<LockDetT>(),
    ov_ext::set_state_method<LockDetT>(),
    ov_ext::destroy_method<LockDetT>(),
    ov_ext::enter_method<LockDetT>(),
    ov_ext::exit_method<LockDetT>(),
    ov_ext::end_methods(),
};

PyGetSetDef LockDet_getset[] = {
    ov_ext::property<LockDetT, ld_up, 'd', ld_set_up>("up_thresh", "Declare threshold (float); a look must exceed it."),
    ov_ext::property<LockDetT, ld_down, 'd', ld_set_down>("down_thresh",
                                                          "Drop threshold (float); a look below it is a miss."),
    ov_ext::getter<LockDetT, ld_n_up>("n_up", "Consecutive hits needed to declare lock."),
    ov_ext::getter<LockDetT, ld_n_down>("n_down", "Consecutive misses needed to drop lock."),
    ov_ext::getter<LockDetT, ld_cnt>("cnt", "Length of the current verify run."),
    ov_ext::getter<LockDetT, ld_locked>("locked", "True while locked."),
    ov_ext::end_getset(),
};

constexpr const char kLockDetDoc[] =
    "LockDet(up_thresh=1.0, down_thresh=1.0, n_up=1, n_down=1)\n--\n\n"
    "Lock detector with level and time hysteresis: lock is declared after n_up consecutive\n"
    "looks above up_thresh and dropped after n_down consecutive looks below down_thresh.\n"
    "Looks between the thresholds keep the current decision and restart either run.";

PyTypeObject LockDetObjType = ov_ext::type_object<LockDetT>(LockDetObj_methods, LockDet_getset, kLockDetDoc);

// ---- SyncFinder ------------------------------------------------------------------------------

struct SyncFinderT {
    using core_t = syncword_t;
    static constexpr const char* name = "detection.SyncFinder";
    static void destroy(core_t* c) { syncword_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"marker", nullptr};
        PyObject* obj;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kws), &obj))
            return nullptr;
        ov_ext::Input<uint8_t> marker;
        if (!marker.open(obj))
            return nullptr;
        core_t* sw = syncword_create(marker.data(), marker.size());
        if (!sw)
            PyErr_SetString(PyExc_ValueError,
                            "SyncFinder: the marker must be a non-empty array of 0/1 bits, one per element");
        return sw;
    }
};
using SyncFinderObj = ov_ext::Object<SyncFinderT>;

PyStructSequence_Field kSyncHitFields[] = {
    {"found", "1 when the marker was found, else 0"},
    {"offset", "bit index where the marker starts"},
    {"inverted", "1 when the stream holds the complemented marker"},
    {"errors", "Hamming distance in the reported polarity"},
    {nullptr, nullptr},
};
ov_ext::RecordType SyncHitRecord("orvane.detection.SyncHit",
                                 "Result of SyncFinder.find; a miss is all zero.", kSyncHitFields);

PyObject* syncfinder_find_py(SyncFinderObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"bits", "max_errors", nullptr};
    PyObject* obj;
    unsigned long max_errors = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|k", const_cast<char**>(kws), &obj, &max_errors))
        return nullptr;
    ov_ext::Input<uint8_t> bits;
    if (!bits.open(obj) || !SyncHitRecord.ready())
        return nullptr;
    const uint8_t* data = bits.data();
    const size_t n = bits.size();
    const syncword_hit_t hit = ov_ext::call_core<ov_ext::Gil::release>(
        [&] { return syncword_find(self->core, data, n, static_cast<uint32_t>(max_errors)); });
    return SyncHitRecord.make(hit.found, hit.offset, hit.inverted, hit.errors);
}

PyObject* syncfinder_pfa_py(SyncFinderObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"max_errors", nullptr};
    unsigned long max_errors;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "k", const_cast<char**>(kws), &max_errors))
        return nullptr;
    return PyFloat_FromDouble(syncword_pfa(self->core, static_cast<uint32_t>(max_errors)));
}

PyObject* syncfinder_max_errors_for_py(SyncFinderObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"window_bits", "pfa", nullptr};
    unsigned long long window;
    double pfa;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Kd", const_cast<char**>(kws), &window, &pfa))
        return nullptr;
    return PyLong_FromLongLong(syncword_max_errors_for(self->core, window, pfa));
}

PyMethodDef SyncFinderObj_methods[] = {
    ov_ext::kwargs<SyncFinderT, syncfinder_find_py>(
        "find", "find($self, /, bits, max_errors=0)\n--\n\nFirst offset in `bits` (0/1 per element) where "
                "the marker or its complement lies\nwithin `max_errors` bit errors; returns a SyncHit. At "
                "equal distance the normal\npolarity is reported."),
    ov_ext::kwargs<SyncFinderT, syncfinder_pfa_py>(
        "pfa", "pfa($self, /, max_errors)\n--\n\nProbability that one random offset false-hits the marker "
               "at this tolerance,\nin either polarity."),
    ov_ext::kwargs<SyncFinderT, syncfinder_max_errors_for_py>(
        "max_errors_for", "max_errors_for($self, /, window_bits, pfa)\n--\n\nLargest tolerance whose "
                          "false-frame rate over `window_bits` offsets stays within\n`pfa`; -1 when even 0 "
                          "exceeds it."),
    ov_ext::destroy_method<SyncFinderT>(),
    ov_ext::enter_method<SyncFinderT>(),
    ov_ext::exit_method<SyncFinderT>(),
    ov_ext::end_methods(),
};

PyGetSetDef SyncFinder_getset[] = {
    ov_ext::getter<SyncFinderT, syncword_nbits>("nbits", "Marker length in bits."),
    ov_ext::end_getset(),
};

constexpr const char kSyncFinderDoc[] =
    "SyncFinder(marker)\n--\n\n"
    "Sync-word finder for a hard-bit stream. `marker` holds the word, one 0/1 bit per\n"
    "element (only the least significant bit of each is used); it is searched for in\n"
    "either polarity within a Hamming-distance tolerance.";

PyTypeObject SyncFinderObjType =
    ov_ext::type_object<SyncFinderT>(SyncFinderObj_methods, SyncFinder_getset, kSyncFinderDoc);

// ---- module functions ------------------------------------------------------------------------
// Each wrapper's parsing format follows from the core function's own parameter types (double "d",
// int32 "i"), in the core's order, which is also the keyword order.

template <class T>
constexpr char format_code() {
    if constexpr (std::is_same_v<T, double>)
        return 'd';
    else if constexpr (std::is_same_v<T, int32_t>)
        return 'i';
    else
        static_assert(sizeof(T) == 0, "no format code for this parameter type");
}

template <class R, class... A>
struct Signature {
    static constexpr char format[] = {format_code<A>()..., '\0'};
    using Args = std::tuple<A...>;
};
template <class R, class... A>
Signature<R, A...> signature_of(R (*)(A...));

template <auto Fn, const char* const* Keywords>
PyObject* bind(PyObject*, PyObject* args, PyObject* kw) {
    using Sig = decltype(signature_of(Fn));
    typename Sig::Args values{};
    const int ok = std::apply(
        [&](auto&... v) {
            return PyArg_ParseTupleAndKeywords(args, kw, Sig::format, const_cast<char**>(Keywords), &v...);
        },
        values);
    if (!ok)
        return nullptr;
    return ov_ext::to_py(std::apply(Fn, values));
}

constexpr const char* kw_mab[] = {"m", "a", "b", nullptr};
constexpr const char* kw_pfa[] = {"pfa", nullptr};
constexpr const char* kw_pd[] = {"snr", "dwell", "threshold", nullptr};
constexpr const char* kw_dwell[] = {"snr", "pd_min", "pfa", "max_dwell", nullptr};
constexpr const char* kw_snr[] = {"dwell", "pd_min", "pfa", nullptr};
constexpr const char* kw_thr_nc[] = {"pfa", "n_noncoh", nullptr};
constexpr const char* kw_p[] = {"p", nullptr};
constexpr const char* kw_dwell_gauss[] = {"mean", "var", "pd", "pfa", nullptr};
constexpr const char* kw_thr_gauss[] = {"mean", "pd", "pfa", nullptr};
constexpr const char* kw_ema[] = {"snr_in_db", "snr_out_db", nullptr};
constexpr const char* kw_vcount[] = {"p_look", "p_target", nullptr};
constexpr const char* kw_vdelay[] = {"p_look", "n", nullptr};
constexpr const char* kw_thr_f[] = {"pfa", "n", nullptr};
constexpr const char* kw_pd_nc[] = {"snr", "n_coh", "n_noncoh", "threshold", nullptr};
constexpr const char* kw_n_nc[] = {"snr", "n_coh", "pd_min", "pfa", "max_n_noncoh", nullptr};
constexpr const char* kw_pd_pow[] = {"snr_power", "dwell", "power_threshold", nullptr};
constexpr const char* kw_dwell_pow[] = {"snr_power", "pd_min", "pfa", "max_dwell", nullptr};

PyMethodDef detection_module_methods[] = {
    ov_ext::function<bind<marcum_q, kw_mab>>(
        "marcum_q", "marcum_q(m, a, b)\n--\n\nGeneralized Marcum Q_m(a, b) (m looks, amplitudes a and b)."),
    ov_ext::function<bind<det_threshold, kw_pfa>>(
        "det_threshold", "det_threshold(pfa)\n--\n\nEnvelope threshold sqrt(-2 ln pfa)."),
    ov_ext::function<bind<det_pd, kw_pd>>(
        "det_pd", "det_pd(snr, dwell, threshold)\n--\n\nDetection probability of the coherent envelope "
                  "detector after `dwell` samples\nat amplitude SNR `snr`."),
    ov_ext::function<bind<det_dwell, kw_dwell>>(
        "det_dwell", "det_dwell(snr, pd_min, pfa, max_dwell)\n--\n\nSmallest dwell reaching pd_min at "
                     "false-alarm probability pfa; -1 when none\nup to max_dwell."),
    ov_ext::function<bind<det_snr, kw_snr>>(
        "det_snr", "det_snr(dwell, pd_min, pfa)\n--\n\nSmallest amplitude SNR reaching pd_min; inf when "
                   "no finite SNR does."),
    ov_ext::function<bind<det_threshold_noncoherent, kw_thr_nc>>(
        "det_threshold_noncoherent", "det_threshold_noncoherent(pfa, n_noncoh)\n--\n\nThreshold of "
                                     "n_noncoh non-coherently summed looks at false-alarm probability pfa."),
    ov_ext::function<bind<det_q_inv, kw_p>>(
        "det_q_inv", "det_q_inv(p)\n--\n\nInverse standard normal upper tail: Q(result) = p; 0.0 outside (0, 1)."),
    ov_ext::function<bind<det_dwell_gauss, kw_dwell_gauss>>(
        "det_dwell_gauss", "det_dwell_gauss(mean, var, pd, pfa)\n--\n\nLooks needed by a Gaussian "
                           "statistic of the given per-look mean and variance; -1 for\ninvalid input."),
    ov_ext::function<bind<det_threshold_gauss, kw_thr_gauss>>(
        "det_threshold_gauss", "det_threshold_gauss(mean, pd, pfa)\n--\n\nThreshold of a Gaussian "
                               "statistic; 0.0 for invalid input."),
    ov_ext::function<bind<det_ema_alpha, kw_ema>>(
        "det_ema_alpha", "det_ema_alpha(snr_in_db, snr_out_db)\n--\n\nEMA coefficient raising a DC "
                         "estimate's SNR from snr_in_db to snr_out_db."),
    ov_ext::function<bind<det_verify_count, kw_vcount>>(
        "det_verify_count", "det_verify_count(p_look, p_target)\n--\n\nSmallest n with p_look**n <= p_target."),
    ov_ext::function<bind<det_verify_delay, kw_vdelay>>(
        "det_verify_delay", "det_verify_delay(p_look, n)\n--\n\nExpected looks until n consecutive successes."),
    ov_ext::function<bind<det_threshold_f, kw_thr_f>>(
        "det_threshold_f", "det_threshold_f(pfa, n)\n--\n\nUpper pfa-quantile of the F(n, n) distribution."),
    ov_ext::function<bind<det_pd_noncoherent, kw_pd_nc>>(
        "det_pd_noncoherent", "det_pd_noncoherent(snr, n_coh, n_noncoh, threshold)\n--\n\nDetection "
                              "probability of n_noncoh non-coherent looks of n_coh samples each."),
    ov_ext::function<bind<det_n_noncoh, kw_n_nc>>(
        "det_n_noncoh", "det_n_noncoh(snr, n_coh, pd_min, pfa, max_n_noncoh)\n--\n\nSmallest number of "
                        "non-coherent looks reaching pd_min; -1 when none up to\nmax_n_noncoh."),
    ov_ext::function<bind<det_threshold_power, kw_pfa>>(
        "det_threshold_power", "det_threshold_power(pfa)\n--\n\nPower threshold -ln pfa."),
    ov_ext::function<bind<det_pd_power, kw_pd_pow>>(
        "det_pd_power", "det_pd_power(snr_power, dwell, power_threshold)\n--\n\nDetection probability "
                        "of the power detector."),
    ov_ext::function<bind<det_dwell_power, kw_dwell_pow>>(
        "det_dwell_power", "det_dwell_power(snr_power, pd_min, pfa, max_dwell)\n--\n\nSmallest dwell of "
                           "the power detector reaching pd_min; -1 when none."),
    ov_ext::function<bind<det_snr_power, kw_snr>>(
        "det_snr_power", "det_snr_power(dwell, pd_min, pfa)\n--\n\nSmallest per-sample power SNR "
                         "reaching pd_min."),
    ov_ext::end_methods(),
};

PyModuleDef detection_moduledef = ov_ext::module_def(
    "detection",
    "Detection primitives: a portable lock detector (LockDet) applying level and time hysteresis to "
    "any scalar lock metric.\n\nAlso a sync-word finder (SyncFinder, returning SyncHit records) and the "
    "detection-statistics\nfunctions that size thresholds, dwells, SNRs, look counts and verification.",
    detection_module_methods);

} // namespace

PyMODINIT_FUNC PyInit_detection(void) {
    return ov_ext::init_module(&detection_moduledef, {&LockDetObjType, &SyncFinderObjType});
}
