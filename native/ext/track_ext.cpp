// orvane.track: the tracking loops (loop filter, Costas, code DLL, symbol
// synchroniser, rate-converter timing loop, decision-directed and
// non-data-aided carrier loops) and the M-PSK receivers.
//
// The constructors take their keywords in an order of their own; small
// adapters put the values into each core's parameter order, so every row is
// still derived from a signature. The block methods of the loops and the
// receivers' steps and bits release the interpreter lock around the core call.
#include "ov_ext.h"

#include "carrier/carrier_mpsk_core.h"
#include "carrier/carrier_nda_core.h"
#include "costas/costas_core.h"
#include "dll/dll_core.h"
#include "loop_filter/loop_filter_core.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ratesync/ratesync_core.h"
#include "symsync/symsync_core.h"

namespace {

using ov_ext::Gil;

// The words the pulse argument accepts. kPulse sits in the Create lists of RateSync and of all
// three receivers, each time at the position of the adapter's pulse parameter: second for
// RateSync, fourth for the receivers. The adapter therefore receives an int and passes it straight
// to the core. Keep these words in step with the integer codes the cores expect.
constexpr const char* kPulseWords[] = {"iandd", "rrc"};
// enum_of is constexpr here, so each word table is fixed at compile time and costs nothing at
// import.
constexpr ov_ext::Enum kPulse = ov_ext::enum_of(kPulseWords);
// The timing-detector words. kTed converts SymbolSync's fifth constructor argument and RateSync's
// ninth, and both adapters forward the resulting int unchanged as the core's ted.
constexpr const char* kTedWords[] = {"gardner", "dttl"};
constexpr ov_ext::Enum kTed = ov_ext::enum_of(kTedWords);
// The interpolator words. Only SymbolSync's fourth constructor argument uses them, and its
// docstring lists them in this order.
constexpr const char* kOrderWords[] = {"linear", "parabolic", "cubic"};
constexpr ov_ext::Enum kOrder = ov_ext::enum_of(kOrderWords);

// The docstring shared by the steps method of the six complex-input loops: Costas, Dll,
// SymbolSync, RateSync, CarrierMpsk and CarrierNda. The text before "--" follows CPython's
// text-signature convention, which inspect reads for the parameters, so it has to match the
// keywords steps accepts (x and out).
constexpr const char kStepsDoc[] =
    "steps($self, /, x, out=None)\n--\n\nRun a block of complex64 samples; returns the symbols written (at most "
    "one per input).\n`out`, if given, is a writable complex64 array of at least len(x) elements.\nThe "
    "interpreter lock is released while the block runs.";

// ---- LoopFilter --------------------------------------------------------------------------------

struct LoopFilterT {
    using core_t = loop_filter_t;
    // A traits bundle read by ov_ext::type_object: the core type, the Python-visible name in the
    // module.Class form CPython expects, the docstring and the core's lifecycle functions. Every
    // traits struct below has this shape. Only the ones that define set_telemetry get a
    // set_telemetry_method entry in their table; LoopFilterT and CarrierMpskT define none and list
    // none.
    static constexpr const char* name = "track.LoopFilter";
    static constexpr const char* doc =
        "LoopFilter(bn=0.01, zeta=0.707, t=1.0)\n--\n\n"
        "Second-order proportional-plus-integral loop filter: bn is the one-sided noise\n"
        "bandwidth in cycles per unit of t, zeta the damping, t the update period.";
    static constexpr auto destroy = &loop_filter_destroy;
    // loop_filter_create is passed without an adapter, so its parameters are taken in the
    // docstring's keyword order: bn, zeta, t. The third string is the refusal text, which states
    // the same bounds in the docstring's terms.
    static constexpr ov_ext::Create<&loop_filter_create> create{
        "loop_filter_create", doc, "bn must be >= 0, zeta > 0 and t > 0, and all three finite"};
    static constexpr auto reset = &loop_filter_reset;
    static constexpr auto state_bytes = &loop_filter_state_bytes;
    static constexpr auto get_state = &loop_filter_get_state;
    static constexpr auto set_state = &loop_filter_set_state;
};

// Runs one loop update through loop_filter_step. Following the step docstring, with kp 0.5, ki
// 0.1, integ 0 and x 2.0, integ becomes 0.2 and the call returns 0.5*2.0 + 0.2 = 1.2. The
// integrator is updated first, so the returned value already includes this sample's integral term.
double lf_step(loop_filter_t* f, double x) { return loop_filter_step(f, x); }

// The LoopFilter methods and attributes. Here steps is a same_length_method over float64, one
// output per input and never fewer, so it needs no bound function, unlike the sample loops below.
// Of the fields only integ carries the 'd' code, and its entry is the one documented as writable.
// kp, ki, bn, zeta and t are readings, so the gains change through configure.
PyTypeObject LoopFilterObjType = ov_ext::type_object<LoopFilterT>(
    ov_ext::methods(
        ov_ext::method_of<LoopFilterT, &lf_step>(
            "step", "step($self, x, /)\n--\n\nOne update: integ += ki*x; returns kp*x + integ."),
        ov_ext::same_length_method<LoopFilterT, double, double, &loop_filter_steps>(
            "steps", "steps($self, /, x, out=None)\n--\n\nOne update per element of `x` (float64); returns "
                     "float64.\n`out`, if given, is a writable float64 array of len(x) and is returned."),
        ov_ext::method_of<LoopFilterT, &loop_filter_configure>(
            "configure", "configure($self, /, bn, zeta, t)\n--\n\nNew gains from bn, zeta and t (no validation); "
                         "the integrator is kept."),
        ov_ext::state<LoopFilterT>(), ov_ext::lifecycle<LoopFilterT>()),
    ov_ext::getset(ov_ext::field<LoopFilterT, &loop_filter_t::kp>("kp", "Proportional gain."),
                   ov_ext::field<LoopFilterT, &loop_filter_t::ki>("ki", "Integral gain."),
                   ov_ext::field<LoopFilterT, &loop_filter_t::integ, 'd'>("integ", "Integrator (writable)."),
                   ov_ext::field<LoopFilterT, &loop_filter_t::bn>("bn", "Noise bandwidth."),
                   ov_ext::field<LoopFilterT, &loop_filter_t::zeta>("zeta", "Damping."),
                   ov_ext::field<LoopFilterT, &loop_filter_t::t>("t", "Update period.")));

// ---- Costas ------------------------------------------------------------------------------------

costas_t* costas_create_py(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll) {
    // The core takes tsamps first and the four doubles after it. Costas(bn=0.05, zeta=0.707,
    // init_norm_freq=0.0, tsamps=64, bn_fll=0.0) becomes costas_create(64, 0.05, 0.707, 0.0, 0.0).
    // A double passed into an integer slot converts implicitly and still compiles, so every
    // reordering adapter in this file must be checked argument by argument against the core's
    // declaration.
    return costas_create(tsamps, bn, zeta, init_norm_freq, bn_fll);
}
void costas_configure_lock_py(costas_t* c, double up, double down, uint32_t n_up, uint32_t n_down) {
    // Python's order is thresholds first, then run lengths, and the core wants the run lengths
    // first. configure_lock(0.6, 0.4, 10, 20) arrives as costas_configure_lock(c, 10, 20, 0.6,
    // 0.4).
    costas_configure_lock(c, n_up, n_down, up, down);
}
// Narrows the core's int flag to bool, so any nonzero value reads as True in Python rather than as
// the raw integer.
bool costas_locked_py(const costas_t* c) { return costas_get_locked(c) != 0; }

struct CostasT {
    using core_t = costas_t;
    static constexpr const char* name = "track.Costas";
    static constexpr const char* doc =
        "Costas(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0)\n--\n\n"
        "BPSK Costas loop with integrate-and-dump over tsamps samples (0 is taken as 1: every\n"
        "sample a dump) and an optional frequency-locked assist of bandwidth bn_fll.\n\n"
        "At bn 0.05 it pulls in about 0.08 of the symbol rate (1/tsamps cycles per sample) by\n"
        "itself and about 0.23 with bn_fll 0.005 or more. From further off it can settle half the\n"
        "symbol rate (or an odd multiple) away, where every prompt lands on the real axis again,\n"
        "lock_metric reads as on the carrier and the bits come out half wrong: locked is never set\n"
        "there (the carrier turns within each dump). Start it closer with init_norm_freq.";
    static constexpr auto destroy = &costas_destroy;
    // Create with no word tables and no refusal text: every constructor argument is numeric, and
    // costas_create_py forwards the arguments in the core's order.
    static constexpr ov_ext::Create<&costas_create_py> create{"costas_create", doc};
    static constexpr auto reset = &costas_reset;
    static constexpr auto state_bytes = &costas_state_bytes;
    static constexpr auto get_state = &costas_get_state;
    static constexpr auto set_state = &costas_set_state;
    static constexpr auto set_telemetry = &costas_set_telemetry;
};

// steps pairs costas_steps with costas_steps_max_out as the bound on how many symbols one block
// may write. The same bound function feeds the max_out_method entry, so the bound steps works to
// and the bound it reports come from one function. bn, norm_freq and bn_fll have setters;
// lock_metric, locked and last_error are read-only.
PyTypeObject CostasObjType = ov_ext::type_object<CostasT>(
    ov_ext::methods(
        ov_ext::bounded_method<CostasT, ov_cf32, ov_cf32, &costas_steps, &costas_steps_max_out, Gil::release>(
            "steps", kStepsDoc),
        ov_ext::max_out_method<CostasT, &costas_steps_max_out>("steps", ov_ext::kMaxOutNone),
        ov_ext::set_telemetry_method<CostasT>(),
        ov_ext::method_of<CostasT, &costas_configure>(
            "configure", "configure($self, /, bn, zeta)\n--\n\nNew loop bandwidth and damping."),
        ov_ext::method_of<CostasT, &costas_configure_lock_py>(
            "configure_lock", "configure_lock($self, /, up_thresh, down_thresh, n_up, n_down)\n--\n\n"
                              "Lock detector thresholds and run lengths."),
        ov_ext::state<CostasT>(), ov_ext::lifecycle<CostasT>()),
    ov_ext::getset(
        ov_ext::property<CostasT, &costas_get_bn, 'd', &costas_set_bn>("bn", "Loop bandwidth."),
        ov_ext::property<CostasT, &costas_get_norm_freq, 'd', &costas_set_norm_freq>(
            "norm_freq", "Tracked frequency, cycles per sample."),
        ov_ext::getter<CostasT, &costas_get_lock_metric>("lock_metric", "Lock metric."),
        ov_ext::getter<CostasT, &costas_locked_py>("locked", "True while locked."),
        ov_ext::getter<CostasT, &costas_get_last_error>("last_error", "Last phase error."),
        ov_ext::property<CostasT, &costas_get_bn_fll, 'd', &costas_set_bn_fll>("bn_fll", "FLL assist bandwidth.")));

// ---- Dll ---------------------------------------------------------------------------------------

dll_t* dll_create_py(const uint8_t* code, uint64_t n, uint64_t sps, double init_chip, double bn, double zeta,
                     double spacing, uint64_t segments) {
    // The single Python code argument fills both code and n: the docstring's signature has one
    // code parameter where this adapter has two. The core call moves segments to fourth place,
    // ahead of the doubles. Dll(code, sps=2, init_chip=0.0, bn=0.01, zeta=0.707, spacing=0.5,
    // segments=1) becomes dll_create(code, n, 2, 1, 0.0, 0.01, 0.707, 0.5).
    return dll_create(code, n, sps, segments, init_chip, bn, zeta, spacing);
}
int dll_configure_lock_py(dll_t* d, double pfa, uint64_t n_looks, double ref_snr_db) {
    // Python's order (pfa, n_looks, ref_snr_db) reaches the core as (n_looks, pfa, ref_snr_db).
    // The int result goes back to status_method_of rather than being dropped, so the core's status
    // reaches the wrapper.
    return dll_configure_lock(d, n_looks, pfa, ref_snr_db);
}
void dll_configure_lock_raw_py(dll_t* d, double up, double down, uint64_t n_looks, double alpha, uint32_t n_up,
                               uint32_t n_down) {
    // The six arguments are reordered as integers first, then doubles. configure_lock_raw(2.0,
    // 1.5, 16, 0.1, 4, 8) becomes dll_configure_lock_raw(d, 16, 4, 8, 2.0, 1.5, 0.1).
    dll_configure_lock_raw(d, n_looks, n_up, n_down, up, down, alpha);
}
// As for Costas, the flag is turned into a bool so Python sees True or False.
bool dll_locked_py(const dll_t* d) { return dll_get_locked(d) != 0; }

struct DllT {
    using core_t = dll_t;
    static constexpr const char* name = "track.Dll";
    static constexpr const char* doc =
        "Dll(code, sps=2, init_chip=0.0, bn=0.01, zeta=0.707, spacing=0.5, segments=1)\n--\n\n"
        "Code delay-locked loop on a 0/1 chip sequence `code` (converted to uint8; the loop\n"
        "keeps its own copy) at sps samples per chip.\n\n"
        "It pulls in from up to about 1.5 chips off (the discriminator's reach); from further\n"
        "it settles on a sidelobe of the code's correlation. locked comes from the prompt's power\n"
        "against a noise tap placed at random well away from it (configure_lock sizes the test for a\n"
        "false-alarm probability); the threshold is raised by the square root of the code's\n"
        "sidelobe ratio (its largest squared periodic autocorrelation off the peak over the mean\n"
        "the noise tap sees), so that it is not passed on a sidelobe. An m-sequence's ratio is 1;\n"
        "Gold codes have about 2-4 and random codes 6-13, and a weak signal then needs about that\n"
        "factor more prompt power over the noise tap's to read locked (configure_lock_raw sets any\n"
        "threshold).";
    static constexpr auto destroy = &dll_destroy;
    // No refusal text here either. dll_create_py is the only constructor adapter in the file whose
    // first parameter is a buffer rather than a number.
    static constexpr ov_ext::Create<&dll_create_py> create{"dll_create", doc};
    static constexpr auto reset = &dll_reset;
    static constexpr auto state_bytes = &dll_state_bytes;
    static constexpr auto get_state = &dll_get_state;
    static constexpr auto set_state = &dll_set_state;
    static constexpr auto set_telemetry = &dll_set_telemetry;
};

// Dll adds set_rate_aid and two ways to size the lock test. configure_lock goes through
// status_method_of because its adapter returns the core's int; configure_lock_raw goes through
// method_of because it returns nothing. Only bn has a setter; code_phase, code_rate, lock_stat,
// noise_est and the rest are readings.
PyTypeObject DllObjType = ov_ext::type_object<DllT>(
    ov_ext::methods(
        ov_ext::bounded_method<DllT, ov_cf32, ov_cf32, &dll_steps, &dll_steps_max_out, Gil::release>(
            "steps", kStepsDoc),
        ov_ext::max_out_method<DllT, &dll_steps_max_out>("steps", ov_ext::kMaxOutNone),
        ov_ext::set_telemetry_method<DllT>(),
        ov_ext::method_of<DllT, &dll_configure>(
            "configure", "configure($self, /, bn, zeta)\n--\n\nNew loop bandwidth and damping."),
        ov_ext::method_of<DllT, &dll_set_rate_aid>(
            "set_rate_aid", "set_rate_aid($self, /, rate_aid)\n--\n\nExternal code-rate aid."),
        ov_ext::status_method_of<DllT, &dll_configure_lock_py>(
            "configure_lock", "configure_lock($self, /, pfa, n_looks, ref_snr_db=0.0)\n--\n\n"
                              "Lock test sized for a false-alarm probability over n_looks looks."),
        ov_ext::method_of<DllT, &dll_configure_lock_raw_py>(
            "configure_lock_raw",
            "configure_lock_raw($self, /, up_thresh, down_thresh, n_looks, alpha, n_up, n_down)\n--\n\n"
            "Lock test from raw thresholds."),
        ov_ext::state<DllT>(), ov_ext::lifecycle<DllT>()),
    ov_ext::getset(ov_ext::property<DllT, &dll_get_bn, 'd', &dll_set_bn>("bn", "Loop bandwidth."),
                   ov_ext::getter<DllT, &dll_get_code_phase>("code_phase", "Code phase, chips."),
                   ov_ext::getter<DllT, &dll_get_code_rate>("code_rate", "Code rate."),
                   ov_ext::getter<DllT, &dll_get_last_error>("last_error", "Last discriminator output."),
                   ov_ext::getter<DllT, &dll_get_segments>("segments", "Correlation segments."),
                   ov_ext::getter<DllT, &dll_locked_py>("locked", "True while locked."),
                   ov_ext::getter<DllT, &dll_get_lock_stat>("lock_stat", "Lock statistic."),
                   ov_ext::getter<DllT, &dll_get_noise_est>("noise_est", "Noise estimate.")));

// ---- SymbolSync --------------------------------------------------------------------------------

symsync_t* symsync_create_py(uint64_t sps, double bn, double zeta, int order, int ted) {
    // order and ted arrive as ints converted from the kOrder and kTed words, and the core takes
    // them right after sps and before the doubles. SymbolSync(4, 0.01, 0.707, "cubic", "gardner")
    // reaches symsync_create(4, cubic's code, gardner's code, 0.01, 0.707).
    return symsync_create(sps, order, ted, bn, zeta);
}
void symsync_configure_lock_raw_py(symsync_t* s, uint64_t avgs, double up, double down, uint32_t n_up,
                                   uint32_t n_down) {
    // avgs stays first, then the thresholds move behind the run lengths, as in the other
    // configure_lock adapters.
    symsync_configure_lock_raw(s, avgs, n_up, n_down, up, down);
}
// Turns the core's int flag into a bool for the locked getter.
bool symsync_locked_py(const symsync_t* s) { return symsync_get_locked(s) != 0; }

struct SymbolSyncT {
    using core_t = symsync_t;
    static constexpr const char* name = "track.SymbolSync";
    static constexpr const char* doc =
        "SymbolSync(sps=4, bn=0.01, zeta=0.707, order=\"cubic\", ted=\"gardner\")\n--\n\n"
        "Symbol synchroniser at an integer sps, with a \"linear\", \"parabolic\" or \"cubic\"\n"
        "interpolator and a \"gardner\" or \"dttl\" timing detector.";
    static constexpr auto destroy = &symsync_destroy;
    // The list after the adapter has one entry per adapter parameter: 0 where no word table
    // applies, a word table where the argument is a string. Here order is at index 3 and ted at
    // index 4 of (sps, bn, zeta, order, ted).
    static constexpr ov_ext::Create<&symsync_create_py, 0, 0, 0, &kOrder, &kTed> create{"symsync_create", doc};
    static constexpr auto reset = &symsync_reset;
    static constexpr auto state_bytes = &symsync_state_bytes;
    static constexpr auto get_state = &symsync_get_state;
    static constexpr auto set_state = &symsync_set_state;
    static constexpr auto set_telemetry = &symsync_set_telemetry;
};

// configure_lock here is the core function itself, with no adapter, so its parameters already
// follow the docstring's (rolloff, esno_min_db, pfa, pd), and status_method_of carries its int
// result. configure_lock_raw needs the adapter above because of its reordering.
PyTypeObject SymbolSyncObjType = ov_ext::type_object<SymbolSyncT>(
    ov_ext::methods(
        ov_ext::bounded_method<SymbolSyncT, ov_cf32, ov_cf32, &symsync_steps, &symsync_steps_max_out,
                               Gil::release>("steps", kStepsDoc),
        ov_ext::max_out_method<SymbolSyncT, &symsync_steps_max_out>("steps", ov_ext::kMaxOutNone),
        ov_ext::set_telemetry_method<SymbolSyncT>(),
        ov_ext::method_of<SymbolSyncT, &symsync_configure>(
            "configure", "configure($self, /, bn, zeta)\n--\n\nNew loop bandwidth and damping."),
        ov_ext::status_method_of<SymbolSyncT, &symsync_configure_lock>(
            "configure_lock", "configure_lock($self, /, rolloff, esno_min_db, pfa, pd)\n--\n\n"
                              "Lock test sized for a roll-off, a minimum Es/N0 and the wanted pfa and pd."),
        ov_ext::method_of<SymbolSyncT, &symsync_configure_lock_raw_py>(
            "configure_lock_raw",
            "configure_lock_raw($self, /, avgs, up_thresh, down_thresh, n_up, n_down)\n--\n\n"
            "Lock test from raw thresholds."),
        ov_ext::state<SymbolSyncT>(), ov_ext::lifecycle<SymbolSyncT>()),
    ov_ext::getset(
        ov_ext::property<SymbolSyncT, &symsync_get_bn, 'd', &symsync_set_bn>("bn", "Loop bandwidth."),
        ov_ext::getter<SymbolSyncT, &symsync_get_timing_error>("timing_error", "Last timing error."),
        ov_ext::getter<SymbolSyncT, &symsync_get_rate>("rate", "Tracked samples per symbol."),
        ov_ext::getter<SymbolSyncT, &symsync_get_lock_stat>("lock_stat", "Lock statistic."),
        ov_ext::getter<SymbolSyncT, &symsync_locked_py>("locked", "True while locked.")));

// ---- RateSync ----------------------------------------------------------------------------------

ratesync_t* ratesync_create_py(double sps, int pulse, double beta, uint64_t span, uint64_t m, uint64_t num_phases,
                               double bn, double zeta, int ted) {
    // The core takes the five integers (pulse, span, m, num_phases, ted) first and the four
    // doubles (sps, beta, bn, zeta) after. The defaults RateSync(4.0, "rrc", 0.35, 8, 2, 1024,
    // 0.01, 0.707, "gardner") reach ratesync_create(rrc's code, 8, 2, 1024, gardner's code, 4.0,
    // 0.35, 0.01, 0.707). sps is a double here, unlike SymbolSync's integer sps.
    return ratesync_create(pulse, span, m, num_phases, ted, sps, beta, bn, zeta);
}
void ratesync_configure_lock_raw_py(ratesync_t* r, uint64_t avgs, double up, double down, uint32_t n_up,
                                    uint32_t n_down) {
    // Same reordering as the other raw lock adapters: avgs, then the run lengths, then the
    // thresholds.
    ratesync_configure_lock_raw(r, avgs, n_up, n_down, up, down);
}
// Turns the core's int flag into a bool for the locked getter.
bool ratesync_locked_py(const ratesync_t* r) { return ratesync_get_locked(r) != 0; }
// Only turns the core's clip flag into a bool; nothing in this file clears it.
bool ratesync_clipped_py(const ratesync_t* r) { return ratesync_get_clipped(r) != 0; }

struct RateSyncT {
    using core_t = ratesync_t;
    static constexpr const char* name = "track.RateSync";
    static constexpr const char* doc =
        "RateSync(sps=4.0, pulse=\"rrc\", beta=0.35, span=8, m=2, num_phases=1024, bn=0.01, zeta=0.707, "
        "ted=\"gardner\")\n--\n\n"
        "Symbol-timing recovery in a matched rate converter whose terminal polyphase stage\n"
        "is both the matched filter and the timing interpolator. steps() returns one symbol (the\n"
        "on-time strobe) per symbol of the input.\n\n"
        "sps: input samples per symbol, a real number >= m.\n"
        "pulse: the matched filter, \"rrc\" (root raised cosine) or \"iandd\" (integrate and dump,\n"
        "for rectangular symbols); it must match the transmitted pulse.\n"
        "beta: the RRC roll-off, 0 to 1 (unused with \"iandd\").\n"
        "span: the RRC's half-length in symbols, >= 1 (the filter spans 2*span symbols).\n"
        "m: the converter's outputs per symbol, even and from 2 to 8; every m-th is a strobe and the\n"
        "one m/2 before it the timing detector's mid-symbol sample.\n"
        "num_phases: arms of the matched-filter bank, a power of two >= 2 (at most 65536): the\n"
        "timing's resolution, 1/num_phases of a converter output.\n"
        "bn: the timing loop's noise bandwidth, normalised to the symbol rate (>= 0).\n"
        "zeta: its damping (> 0).\n"
        "ted: the timing-error detector, \"gardner\" or \"dttl\".\n\n"
        "It has no AGC: the detector is scaled for input of unit power. At sps of 8*m or more the\n"
        "converter starts with a CIC whose input code spans [-2, 2): keep the input's components\n"
        "within it (clipped says when they were not).";
    static constexpr auto destroy = &ratesync_destroy;
    // kPulse is at index 1 and kTed at index 8, the positions of pulse and ted among the adapter's
    // nine parameters. The refusal text lists the constructor's constraints in the docstring's
    // terms.
    static constexpr ov_ext::Create<&ratesync_create_py, 0, &kPulse, 0, 0, 0, 0, 0, 0, &kTed> create{
        "ratesync_create", doc,
        "RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in [2, 8], num_phases a "
        "power of two >= 2, bn >= 0, zeta > 0)"};
    static constexpr auto reset = &ratesync_reset;
    static constexpr auto state_bytes = &ratesync_state_bytes;
    static constexpr auto get_state = &ratesync_get_state;
    static constexpr auto set_state = &ratesync_set_state;
    static constexpr auto set_telemetry = &ratesync_set_telemetry;
};

// RateSync offers only configure_lock_raw and has no sized lock test like SymbolSync's or Dll's.
// ctrl exposes the terminal stage's control value. clipped is read-only from Python, so no method
// here resets it.
PyTypeObject RateSyncObjType = ov_ext::type_object<RateSyncT>(
    ov_ext::methods(
        ov_ext::bounded_method<RateSyncT, ov_cf32, ov_cf32, &ratesync_steps, &ratesync_steps_max_out,
                               Gil::release>("steps", kStepsDoc),
        ov_ext::max_out_method<RateSyncT, &ratesync_steps_max_out>("steps", ov_ext::kMaxOutNone),
        ov_ext::set_telemetry_method<RateSyncT>(),
        ov_ext::method_of<RateSyncT, &ratesync_configure>(
            "configure", "configure($self, /, bn, zeta)\n--\n\nNew loop bandwidth and damping."),
        ov_ext::method_of<RateSyncT, &ratesync_configure_lock_raw_py>(
            "configure_lock_raw",
            "configure_lock_raw($self, /, avgs, up_thresh, down_thresh, n_up, n_down)\n--\n\n"
            "Lock test from raw thresholds."),
        ov_ext::state<RateSyncT>(), ov_ext::lifecycle<RateSyncT>()),
    ov_ext::getset(
        ov_ext::property<RateSyncT, &ratesync_get_bn, 'd', &ratesync_set_bn>("bn", "Loop bandwidth."),
        ov_ext::getter<RateSyncT, &ratesync_get_timing_error>("timing_error", "Last timing error."),
        ov_ext::getter<RateSyncT, &ratesync_get_rate>("rate", "Tracked samples per symbol."),
        ov_ext::getter<RateSyncT, &ratesync_get_ctrl>("ctrl", "Control of the terminal stage."),
        ov_ext::getter<RateSyncT, &ratesync_get_lock_stat>("lock_stat", "Lock statistic."),
        ov_ext::getter<RateSyncT, &ratesync_locked_py>("locked", "True while locked."),
        ov_ext::getter<RateSyncT, &ratesync_clipped_py>("clipped", "The converter's sticky clip flag.")));

// ---- CarrierMpsk -------------------------------------------------------------------------------

carrier_mpsk_t* carrier_mpsk_create_py(double bn, double zeta, double init_norm_freq, uint64_t tsamps,
                                       double bn_fll, int m) {
    // tsamps and m move to the front. CarrierMpsk(0.05, 0.707, 0.0, 64, 0.0, 4) reaches
    // carrier_mpsk_create(64, 4, 0.05, 0.707, 0.0, 0.0). m is a plain int here, not a word.
    return carrier_mpsk_create(tsamps, m, bn, zeta, init_norm_freq, bn_fll);
}

struct CarrierMpskT {
    using core_t = carrier_mpsk_t;
    static constexpr const char* name = "track.CarrierMpsk";
    static constexpr const char* doc =
        "CarrierMpsk(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0, m=4)\n--\n\n"
        "Decision-directed M-PSK carrier loop (m 2, 4 or 8) on integrate-and-dump blocks of\n"
        "tsamps samples (0 is taken as 1), one prompt out per block: the input is taken to be\n"
        "symbol-aligned, a symbol every tsamps samples.\n\n"
        "bn: the phase loop's noise bandwidth, normalised to the dump rate (one update per block).\n"
        "zeta: its damping.\n"
        "init_norm_freq: the seed frequency, cycles per sample; setting norm_freq restarts there.\n"
        "tsamps: samples per dump (a symbol).\n"
        "bn_fll: the frequency-locked assist's bandwidth per dump (0: none), which widens the\n"
        "pull-in.\n"
        "m: the constellation order, 2, 4 or 8 (QPSK's points on the diagonals).\n\n"
        "Like every M-PSK loop it settles on one of M phases, and it cannot tell the carrier from\n"
        "one k/(M tsamps) cycles per sample away; it has no lock flag (lock_metric is the average of\n"
        "the prompts' cos of their phase error, near 1 on either).";
    static constexpr auto destroy = &carrier_mpsk_destroy;
    // Create with no word tables and no refusal text; every argument is numeric.
    static constexpr ov_ext::Create<&carrier_mpsk_create_py> create{"carrier_mpsk_create", doc};
    static constexpr auto reset = &carrier_mpsk_reset;
    static constexpr auto state_bytes = &carrier_mpsk_state_bytes;
    static constexpr auto get_state = &carrier_mpsk_get_state;
    static constexpr auto set_state = &carrier_mpsk_set_state;
};

// CarrierMpsk has neither a telemetry method nor a lock configuration: its traits define no
// set_telemetry, and there is no locked getter, only lock_metric. norm_freq has a setter, which
// the docstring says restarts the loop at the given frequency.
PyTypeObject CarrierMpskObjType = ov_ext::type_object<CarrierMpskT>(
    ov_ext::methods(
        ov_ext::bounded_method<CarrierMpskT, ov_cf32, ov_cf32, &carrier_mpsk_steps, &carrier_mpsk_steps_max_out,
                               Gil::release>("steps", kStepsDoc),
        ov_ext::max_out_method<CarrierMpskT, &carrier_mpsk_steps_max_out>("steps", ov_ext::kMaxOutNone),
        ov_ext::method_of<CarrierMpskT, &carrier_mpsk_configure>(
            "configure", "configure($self, /, bn, zeta)\n--\n\nNew loop bandwidth and damping."),
        ov_ext::state<CarrierMpskT>(), ov_ext::lifecycle<CarrierMpskT>()),
    ov_ext::getset(
        ov_ext::property<CarrierMpskT, &carrier_mpsk_get_bn, 'd', &carrier_mpsk_set_bn>("bn", "Loop bandwidth."),
        ov_ext::property<CarrierMpskT, &carrier_mpsk_get_norm_freq, 'd', &carrier_mpsk_set_norm_freq>(
            "norm_freq", "Tracked frequency, cycles per sample."),
        ov_ext::getter<CarrierMpskT, &carrier_mpsk_get_lock_metric>("lock_metric", "Lock metric."),
        ov_ext::getter<CarrierMpskT, &carrier_mpsk_get_last_error>("last_error", "Last phase error."),
        ov_ext::property<CarrierMpskT, &carrier_mpsk_get_bn_fll, 'd', &carrier_mpsk_set_bn_fll>(
            "bn_fll", "FLL assist bandwidth."),
        ov_ext::getter<CarrierMpskT, &carrier_mpsk_get_m>("m", "Constellation order.")));

// ---- CarrierNda --------------------------------------------------------------------------------

carrier_nda_t* carrier_nda_create_py(double bn, double zeta, double init_norm_freq, uint64_t sps, int n, int m) {
    // The three integers (sps, n, m) go first. CarrierNda(0.01, 0.707, 0.0, 8, 4, 4) reaches
    // carrier_nda_create(8, 4, 4, 0.01, 0.707, 0.0). The adapter checks none of the docstring's
    // rules, such as n dividing sps with sps/n at most 64; it forwards the values as given.
    return carrier_nda_create(sps, n, m, bn, zeta, init_norm_freq);
}
void carrier_nda_configure_lock_py(carrier_nda_t* c, double up, double down, uint32_t n_up, uint32_t n_down) {
    // Run lengths first, then thresholds. The docstring's defaults, configure_lock(0.5, 0.4, 64,
    // 32), become carrier_nda_configure_lock(c, 64, 32, 0.5, 0.4).
    carrier_nda_configure_lock(c, n_up, n_down, up, down);
}
// Turns the core's int flag into a bool for the locked getter.
bool carrier_nda_locked_py(const carrier_nda_t* c) { return carrier_nda_get_locked(c) != 0; }

struct CarrierNdaT {
    using core_t = carrier_nda_t;
    static constexpr const char* name = "track.CarrierNda";
    static constexpr const char* doc =
        "CarrierNda(bn=0.01, zeta=0.707, init_norm_freq=0.0, sps=8, n=4, m=4)\n--\n\n"
        "Non-data-aided M-th power carrier loop (m 2, 4 or 8) at sps samples per symbol: each\n"
        "de-rotated sample is averaged over sps/n samples (n arm dumps per symbol) before the M-th\n"
        "power, and the loop updates at every sample.\n\n"
        "The M-th power cannot tell the carrier from one k/m cycle per sample away (a QPSK carrier\n"
        "at a quarter of the sample rate with the loop at 0, say): lock then reads as on the\n"
        "carrier while the output turns 2 pi k/m from one sample to the next. locked is never set\n"
        "there: consecutive output samples hold still on the carrier, and while their average turn\n"
        "lies past pi/m every look of the lock detector is a miss. Start such a carrier with\n"
        "init_norm_freq. It reads locked on an unmodulated carrier as well.\n\n"
        "The default thresholds (configure_lock(0.5, 0.4, 64, 32)) suit rectangular pulses at\n"
        "high SNR: lock, the average of cos(M theta), is about 0.9 on clean ones at n 4. RRC pulses\n"
        "interfere from symbol to symbol everywhere but at a matched filter's strobes, which spreads\n"
        "the phase of what the arm averages: on clean RRC signals (roll-off 0.35, sps 8) lock\n"
        "averages 0.47 for QPSK (0.43 at Es/N0 20 dB, 0.36 at 14, 0.26 at 10, with n 1; less with\n"
        "n 4) and 0.22 for 8-PSK (0.17 at 20 dB), so the default thresholds read locked about half\n"
        "the time for QPSK and never for 8-PSK (BPSK: 1.0, as for rectangular pulses). For RRC take\n"
        "n=1 (the arm over a whole symbol) and configure_lock(up, down, 128, 64) with up about 2/3\n"
        "and down about 1/2 of lock's average at the lowest Es/N0 to read locked at: QPSK at 14 dB\n"
        "with (0.24, 0.18, 128, 64) read locked 97 % of the time, and noise alone never in 4 million\n"
        "samples (lock averages 0 there and rarely passes 0.35). 8-PSK on RRC pulses is weak ground\n"
        "for this loop (at 20 dB the flag comes and goes whatever the thresholds); the receivers\n"
        "suit it.\n\n"
        "bn is the loop bandwidth normalised to the sample rate (the loop updates at every sample),\n"
        "zeta its damping, init_norm_freq the seed frequency in cycles per sample; sps (>= 1) and\n"
        "n (>= 1, dividing sps, sps/n <= 64) set the arm, m (2, 4 or 8) the power.";
    static constexpr auto destroy = &carrier_nda_destroy;
    // Create with no word tables and no refusal text.
    static constexpr ov_ext::Create<&carrier_nda_create_py> create{"carrier_nda_create", doc};
    static constexpr auto reset = &carrier_nda_reset;
    static constexpr auto state_bytes = &carrier_nda_state_bytes;
    static constexpr auto get_state = &carrier_nda_get_state;
    static constexpr auto set_state = &carrier_nda_set_state;
    static constexpr auto set_telemetry = &carrier_nda_set_telemetry;
};

// CarrierNda has configure_lock but no configure, so bn changes only through its property setter.
// Its metric is exposed as lock, not lock_metric as on Costas and CarrierMpsk. m, n and sps read
// back the construction values.
PyTypeObject CarrierNdaObjType = ov_ext::type_object<CarrierNdaT>(
    ov_ext::methods(
        ov_ext::bounded_method<CarrierNdaT, ov_cf32, ov_cf32, &carrier_nda_steps, &carrier_nda_steps_max_out,
                               Gil::release>("steps", kStepsDoc),
        ov_ext::max_out_method<CarrierNdaT, &carrier_nda_steps_max_out>("steps", ov_ext::kMaxOutNone),
        ov_ext::set_telemetry_method<CarrierNdaT>(),
        ov_ext::method_of<CarrierNdaT, &carrier_nda_configure_lock_py>(
            "configure_lock", "configure_lock($self, /, up_thresh, down_thresh, n_up, n_down)\n--\n\n"
                              "Lock detector thresholds and run lengths."),
        ov_ext::state<CarrierNdaT>(), ov_ext::lifecycle<CarrierNdaT>()),
    ov_ext::getset(
        ov_ext::property<CarrierNdaT, &carrier_nda_get_norm_freq, 'd', &carrier_nda_set_norm_freq>(
            "norm_freq", "Tracked frequency, cycles per sample."),
        ov_ext::getter<CarrierNdaT, &carrier_nda_get_lock>("lock", "Lock metric, the average of cos(M theta)."),
        ov_ext::getter<CarrierNdaT, &carrier_nda_locked_py>("locked", "True while locked."),
        ov_ext::getter<CarrierNdaT, &carrier_nda_get_last_error>("last_error", "Last discriminator output."),
        ov_ext::property<CarrierNdaT, &carrier_nda_get_bn, 'd', &carrier_nda_set_bn>("bn", "Loop bandwidth."),
        ov_ext::getter<CarrierNdaT, &carrier_nda_get_m>("m", "Constellation order."),
        ov_ext::getter<CarrierNdaT, &carrier_nda_get_n>("n", "Symbols averaged."),
        ov_ext::getter<CarrierNdaT, &carrier_nda_get_sps>("sps", "Samples per symbol.")));

// ---- the receivers -----------------------------------------------------------------------------

// The receivers' refusal text (the argument the core refused comes first); the real-input
// receiver's names its own type.
#define OV_RX_REFUSED_NEEDS                                                                               \
    ": invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the real-input "           \
    "MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], 0 <= rrc_beta <= 1, " \
    "rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, 0 < bn_agc_ratio < 1)"
// Adjacent string literals join at compile time. The result is the type name, then ": invalid
// parameter (need ..." and the shared constraint list, with the same tail after "MpskReceiverR" on
// the next line.
constexpr const char kRxRefused[] = "MpskReceiver" OV_RX_REFUSED_NEEDS;
constexpr const char kRxRRefused[] = "MpskReceiverR" OV_RX_REFUSED_NEEDS;

mpsk_receiver_t* rx_create_py(int m, double sps, uint64_t m_out, int pulse, double rrc_beta, int rrc_span,
                              double bn_carrier, double zeta, double bn_timing, double lock_thresh,
                              double init_norm_freq, int differential, uint64_t num_phases, int agc,
                              double bn_agc_ratio) {
    // The core takes its integers first (m, m_out, pulse, rrc_span, differential, num_phases),
    // then the eight doubles, and agc alone after them, last, although it is an int. Zeros for
    // m_out, zeta, lock_thresh, num_phases and bn_agc_ratio are forwarded unchanged. Any
    // derivation of those values happens past this call; the adapter fills no default.
    return mpsk_receiver_create(m, m_out, pulse, rrc_span, differential, num_phases, sps, rrc_beta, bn_carrier,
                                zeta, bn_timing, lock_thresh, init_norm_freq, bn_agc_ratio, agc);
}
mpsk_receiver_t* rxr_create_py(int m, double sps, uint64_t m_out, int pulse, double rrc_beta, int rrc_span,
                               double bn_carrier, double zeta, double bn_timing, double lock_thresh,
                               double init_norm_freq, int differential, uint64_t num_phases, int agc,
                               double bn_agc_ratio) {
    // The same order as rx_create_py, into the real-input constructor. Per the refusal text, sps
    // must exceed twice m_out here, since the cascade runs behind a 2:1 half-band.
    return mpsk_receiver_create_real(m, m_out, pulse, rrc_span, differential, num_phases, sps, rrc_beta, bn_carrier,
                                     zeta, bn_timing, lock_thresh, init_norm_freq, bn_agc_ratio, agc);
}
mpsk_receiver_t* bpsk_create_py(double sample_rate_hz, double symbol_rate_hz, double carrier_freq_hz, int pulse,
                                double rrc_beta, int rrc_span, double bn_carrier, double bn_timing,
                                int differential, int agc) {
    // BpskReceiver takes physical rates and no m. The core receives pulse, rrc_span, differential
    // and agc first, then sample_rate_hz, symbol_rate_hz, carrier_freq_hz, rrc_beta, bn_carrier
    // and bn_timing. There is no zeta, lock_thresh, init_norm_freq, num_phases or bn_agc_ratio to
    // pass, and carrier_freq_hz stands where the other receivers take a normalised frequency.
    return mpsk_receiver_create_bpsk(pulse, rrc_span, differential, agc, sample_rate_hz, symbol_rate_hz,
                                     carrier_freq_hz, rrc_beta, bn_carrier, bn_timing);
}

// Room for bits: log2(m) bytes per input sample, as a symbol can follow every
// input at low samples per symbol.
size_t rx_bits_room(const mpsk_receiver_t* r, size_t n) {
    // Bits per symbol from the order: m 2 gives 1, m 4 gives 2 and any other value gives 3.
    // Creation refuses m outside {2, 4, 8}, so the last branch stands for 8. 1,000 samples of
    // 8-PSK need room for 3,000 bytes. The function reads r->loops.m straight from the core
    // struct, so it depends on that field.
    const size_t per = r->loops.m == 2 ? 1 : (r->loops.m == 4 ? 2 : 3);
    // Saturates instead of wrapping. With per 3 and n above SIZE_MAX/3, the product would overflow
    // size_t, so SIZE_MAX is returned instead of a wrapped, too-small bound.
    return n > SIZE_MAX / per ? SIZE_MAX : n * per;
}

// What every receiver's docstring says about matching its filter to the transmitter's pulse.
#define OV_RX_PULSE_DOC                                                                               \
    "pulse is the matched filter and must match the transmitted pulse: \"iandd\" (integrate\n"    \
    "and dump) for rectangular symbols, as sombrel --pulse rect (its default) makes them;\n"       \
    "\"rrc\" for root-raised-cosine symbols, as sombrel --pulse rrc makes them, with rrc_beta\n"  \
    "and rrc_span equal to its --rrc-beta and --rrc-span (0.35 and 8 symbols either side by\n"    \
    "default on both). A mismatched filter loses SNR without any warning: on sombrel's RRC\n"     \
    "QPSK at Eb/N0 6 dB, \"iandd\" gives several times the BER of \"rrc\"."

// What the complex receivers' docstrings say about their loss against theory (measured on
// unit M-PSK in white noise at a random carrier phase, 10^5 to 10^6 symbols a point).
#define OV_RX_LOSS_DOC                                                                                  \
    "Loss against theory in white noise on a steady carrier and clock (Eb/N0 6 dB for m 2 and\n"     \
    "4, 10 dB for m 8), at the default bandwidths: 0.1-0.25 dB with pulse \"rrc\" from sps 2 to\n"  \
    "32, and with \"iandd\" from sps 2 to 12; 0.25-0.35 dB with \"iandd\" from sps 16 to 32,\n"    \
    "where half-band stages ahead of the matched filter cut the rectangular pulse's spectrum\n"      \
    "beyond 4 symbol rates. Most of it is the two loops' jitter: bn_carrier=0.002 and\n"             \
    "bn_timing=0.002 (loops that follow and pull in less) leave under 0.07 dB, and 0.1-0.2 dB\n"    \
    "for \"iandd\" from sps 16 to 32."

// And about m_out with rectangular symbols.
#define OV_RX_MOUT_DOC                                                                                  \
    "With \"iandd\", leave m_out to be derived: an m_out that puts half-band stages ahead of the\n" \
    "matched filter loses 0.4-0.65 dB at 4 samples per symbol there and 0.8-2 dB at 2."

// What every receiver's docstring says about the CIC that high sps plans put ahead of the AGC.
#define OV_RX_CIC_DOC                                                                                \
    "At sps of 8 * m_out or more (16 * m_out on MpskReceiverR) the down-converter first\n"           \
    "decimates by a CIC, whose input code spans [-2, 2). It comes before the AGC and takes the\n"    \
    "noise of the whole input band (QPSK of unit level at Eb/N0 6 dB carries noise of rms 2.0 per\n" \
    "component at sps 64, 2.8 at sps 128), and a signal far below unit level would be a step or\n"  \
    "two of its code, so the receiver scales what enters the CIC by 2**-s and what leaves it by\n"   \
    "2**s, exact in float, codes it in steps of 2**-18 rounded to nearest and takes the CIC's\n"    \
    "exact mean: the level after it is the input's, and every level is coded as finely, relative\n" \
    "to itself, as unit level. s starts low, as on silence. A sample that would leave the range\n"   \
    "raises s at once, until its larger component sits at 2**-4 or less, and drops what the CIC\n"   \
    "holds of the samples before it; at the end of every 256 CIC outputs (16 to 32 symbols at the\n" \
    "derived m_out), and after a rise at the end of 4 outputs and of 4 more (and 4 more again while\n" \
    "that lowers it), s falls to what the peak of those outputs' inputs needs (to its least on\n"    \
    "exact zeros), with what the CIC holds scaled to match. So one wild sample costs the CIC a\n"    \
    "few outputs, a fraction of a symbol, also where the half-band ahead of it on MpskReceiverR\n"  \
    "hands it on over several samples (a single short window left the signal coded as zero for\n"   \
    "some 20 symbols at sps 128 there). Input needs no scaling:\n"                                   \
    "QPSK RRC at Eb/N0 6 dB over 200,000 symbols gave a BER of 2.72e-3 to 2.82e-3 at sps 64, 96,\n" \
    "100 and 128, alike at unit level, 60 dB above it and 120 dB below it (3.06e-3 on\n"           \
    "MpskReceiverR at sps 128; 2.83e-3 at sps 8, theory 2.39e-3), where clipping had cost 1.8 to\n" \
    "2.4 times theory and input 80 dB below unit level 0.06 to 0.33. `clipped` reads 1 only when\n" \
    "a component could not be brought into range (infinite, or of magnitude 2**127 or more): then\n" \
    "the output was hurt."

// What the receivers' docstrings say about the carrier loop: the offset it pulls in, the
// bandwidth for low SNR and what the lock flag means (measured on unit M-PSK in white noise at
// sps 8: pull-in as the largest offset locked on within 10,000 symbols; the lock figures as the
// flag set within 1,000 symbols and held over 20,000, 40 runs a point).
#define OV_RX_PULLIN_DOC                                                                              \
    "At the default bn_carrier (0.01) the carrier loop pulls in, within 10,000 symbols, an offset\n"  \
    "of up to about 0.013 (m 2), 0.0065 (m 4) or 0.0032 (m 8) of the symbol rate with pulse\n"        \
    "\"rrc\", and 0.045, 0.022 or 0.010 with \"iandd\"; a narrower loop pulls in less (QPSK\n"        \
    "RRC: 0.0023 at bn_carrier 0.002, 0.0009 at 0.001). QPSK RRC at 1 MHz and sps 8 (125\n"           \
    "ksymbol/s), for example, pulls in 800 Hz but not 850 Hz. For a larger offset set\n"              \
    "init_norm_freq (cycles per sample: offset in Hz over the sample rate) to an estimate within\n"   \
    "that range, such as acquire.CarrierAcquisition gives. The figures are edges on clean\n"          \
    "signals, where pull-in takes thousands of symbols; in noise keep a margin: from Es/N0 6, 12\n"   \
    "and 18 dB (m 2, 4, 8) within 0.9 of the figure with \"rrc\" (9 or 10 runs in 10 locked within\n" \
    "10,000 symbols, 5 to 9 at the figure itself) and within 0.5 of it with \"iandd\" (0.8 from\n"    \
    "4 dB more; none at the figure itself)."
// Shared by all three receivers' docstrings. On MpskReceiver it follows OV_RX_PULLIN_DOC; on
// MpskReceiverR and BpskReceiver it follows the pull-in paragraph written out in their own
// docstrings.
#define OV_RX_LOWSNR_DOC                                                                                \
    "At low SNR narrow the carrier loop: on coded QPSK (CCSDS, K=7 rate 1/2 and RS(255,223)) at\n"    \
    "Es/N0 2 dB the default bn_carrier slips cycles every frame or two and 64 % of the frames\n"    \
    "fail; with bn_carrier=0.001, 6 % (bn_timing=0.002 as well: 3 %), where a receiver given the\n" \
    "carrier and the timing loses 1.4 %. A loop that narrow needs init_norm_freq within 0.0009 of\n" \
    "the symbol rate and about 5,000 symbols to settle."
// Ends every receiver docstring. It describes the same flag as the locked getter's text in
// rx_getset, so keep the two in agreement.
#define OV_RX_LOCK_DOC                                                                                \
    "locked is the carrier loop's flag: it reads 1 once lock, the average of cos(M theta) over\n"     \
    "the symbols' phase errors, has stood above lock_thresh for 8 symbols, and 0 again after 32\n"    \
    "below 0.8 lock_thresh. It is never set on a false lock a multiple of 1/M cycle per symbol off\n" \
    "the carrier, where lock reads as high and every symbol is wrong: the first declaration waits\n"  \
    "until the carrier's turn within a symbol is known, about 300 symbols for m 8 and 70 for m 4,\n"  \
    "and a held lock that the carrier moves onto such a frequency drops within about 1,000; that\n"   \
    "turn is averaged at the level the AGC brings the symbols to, so after a start far above unit\n"  \
    "level the flag reads as after one at it (from 40 dB up it stayed 0 in about half the runs).\n"   \
    "It does read 1 on an unmodulated carrier. lock averages about 0.5 at Es/N0 2, 8 and 14 dB\n"     \
    "(m 2, 4, 8) and 0.65 at 4, 10 and 16 dB; from about 4.5, 10 and 16 dB the default lock_thresh\n" \
    "(0.4999) reads locked within 1,000 symbols and holds, with either pulse. Below, the flag\n"      \
    "comes and goes, then stays 0, while the symbols can still be right: 8-PSK at Es/N0 10 dB\n"      \
    "demodulates near theory with lock about 0.2, QPSK at 6 dB with about 0.35. To read locked\n"     \
    "lower, set lock_thresh about 0.1 under lock's average at the link's lowest Es/N0, but not\n"     \
    "under 0.4, where noise alone sets the flag (at 0.35 about once in 100,000 symbols of noise,\n"   \
    "at 0.3 once in 15,000): below an average of about 0.5 no threshold tells lock from noise\n"      \
    "within its 8 symbols; a frame sync word does.\n"                                                 \
    "\n"                                                                                              \
    "The timing loop's own lock detector is not this flag: it is reported only through\n"             \
    "telemetry, as the probe \"<prefix>.sync.locked\" (set_telemetry). The timing loop pulls in a\n"  \
    "clock 1 % off within about 2,000 symbols at the default bn_timing, 2 to 3 % off within 1,000\n"  \
    "to 15,000, 5 % fast within 10,000 to 26,000 and 5 % slow not within 40,000; until then it\n"     \
    "slips symbols while locked can read 1 (BPSK with rectangular pulses and a clock 5 % off:\n"      \
    "locked all along while 28,666 symbols came out for 30,000 sent)."

// What every receiver's docstring says about the input level, with the AGC on and off.
#define OV_RX_LEVEL_DOC                                                                                \
    "Input level. The loops are designed for input of unit power (mean |x|**2 of 1; for\n"             \
    "MpskReceiverR a carrier of unit amplitude, mean x**2 of 0.5). With agc=0 and the default\n"       \
    "bandwidths they keep the bit errors of unit power from about -10 dB to +3 dB of it; at\n"         \
    "-20 dB they take 10,000 to 20,000 symbols to get there, below about -25 dB they do not, and\n"    \
    "from +6 dB up the timing loop slips (BPSK with RRC pulses first).\n"                              \
    "\n"                                                                                               \
    "With the AGC on (the default), a start at any level from -50 dB to +90 dB of unit power, a\n"     \
    "step in level either way at any point and a burst after exact zeros of any length each\n"         \
    "reach the bit errors of the same signal at unit power (within 1.5 times) within 2,500\n"          \
    "symbols at the default bandwidths (measured for m 2, 4 and 8, both pulses, complex input at\n"    \
    "sps 8 and real at 16, Eb/N0 8 dB, 12 dB for 8-PSK, a clock 300 ppm off). While the on-time\n"     \
    "symbols' power averages more than 4 times (6 dB) that of unit power, the timing loop runs on\n"   \
    "at its tracked rate (its detector's gain grows with the power: driven at tens of dB it left\n"    \
    "the clock for good) and the AGC brings the level down, with a time constant of\n"                 \
    "1/(4 min(bn_carrier, bn_timing) bn_agc_ratio) symbols (500 at the defaults), and from more\n"     \
    "than 10 dB above its reference within about 50 symbols per factor e as well. A wider timing\n"    \
    "loop is held sooner (at twice the power from bn_timing 0.02); one wider still (0.03 to 0.05)\n"   \
    "takes its error as if the AGC had settled, scaled by the AGC's reference over its reading,\n"     \
    "so a loud or quiet start or a step meets it at its own gain (BPSK with RRC pulses slips its\n"    \
    "clock now and then from bn_timing 0.04 even at unit level, as with agc=0 from 0.03). Exact\n"     \
    "zeros leave the AGC's gain as it was once its detector reads 10 dB low, after about 230\n"        \
    "samples of silence (the gain has then risen about 0.3 dB). The times grow with the AGC's\n"       \
    "time constant: within 4,500 symbols at bn_carrier = bn_timing = 0.003. The same holds where\n"    \
    "the down-converter starts with a CIC (below; measured for QPSK RRC at sps 64 and, on\n"           \
    "MpskReceiverR, 128).\n"                                                                           \
    "\n"                                                                                               \
    "The AGC brings everything in its band (about m_out/2 symbol rates either side) to the design\n"   \
    "level, a neighbouring signal the matched filter rejects included: the wanted signal then\n"       \
    "reached the timing loop as far below unit power as the neighbour stood above it. When the\n"      \
    "on-time symbols' power falls below half of what a signal of their own SNR has with white\n"       \
    "noise alone in that band, the timing loop scales its error back up to the wanted signal's\n"      \
    "own level: a neighbour the matched filter rejects costs what it costs with agc=0 at unit\n"       \
    "level, at any level of the whole (measured: QPSK RRC at Es/N0 10 dB with a tone 2 symbol\n"       \
    "rates off at +30 dB, 1.9e-3 of the symbols wrong with the AGC on or off, where it was 0.74;\n"    \
    "tones 1 to 3.5 symbol rates off at +12 to +40 dB and QPSK signals 1.4 to 3 symbol rates off\n"    \
    "alike; for every m, both pulses (\"iandd\" rejects at whole symbol rates off), both front ends\n" \
    "and sps 4 to 128, the capture 50 dB down to 50 dB up).\n"                                         \
    "\n"                                                                                               \
    "Near-silence that is not exact zeros (a dithered gap) raises the AGC's gain as input does,\n"     \
    "up to 130 dB above unit level and no further: below about -130 dB the loops see less than\n"      \
    "the design level. A burst after it of any length, at any level to +90 dB, is right within\n"      \
    "2,500 symbols.\n"                                                                                 \
    "\n"                                                                                               \
    "One sample far above the level (an impulse or a glitch: any value, infinite or NaN) costs\n"      \
    "the symbols its response reaches and nothing more. The receiver sees it at the AGC's input,\n"    \
    "over 30 times (15 dB) the AGC's average there, before any of its response comes out: the\n"     \
    "AGC's detector leaves out the first 32 such samples of the event (a filter ahead of the AGC\n"   \
    "spreads one sample over up to about 25), and for the matched filter's length in symbols and\n"  \
    "3 more neither loop takes an error and the lock detector no look. So locked holds and the\n"     \
    "AGC's gain moves by under 1 dB, at every sps, complex input or real (measured on QPSK RRC at\n"  \
    "Es/N0 10 to 12 dB, sps 8 to 128, values 3 to 1e20, infinities and NaN, in I, Q or both, at\n"   \
    "24 to 36 places each: not one symbol more with locked 0 than without the sample; before, the\n" \
    "gain dipped 30 dB and more for about 1,000 symbols and the flag dropped for 300 to 6,500\n"     \
    "symbols at sps 16 and up). A step up of more than about 15 dB starts the same way: the AGC\n"   \
    "follows it about 40 samples later than it would, and the loops wait out the filter.\n"         \
    "\n"                                                                                               \
    "On noise alone the loops' integrators rest: the symbols' envelope is constant for PSK and\n"      \
    "spread for noise, and while it reads as noise (mostly below Es/N0 -3 dB, one symbol in five\n"    \
    "at 0 dB, never from 2 dB up) the carrier and timing integrators take no error, and an\n"          \
    "unlocked one returns towards init_norm_freq and the nominal clock by a factor e in about\n"       \
    "1,000 symbols. After noise of any length a burst within the pull-in of init_norm_freq is\n"       \
    "acquired as by a fresh receiver (fed noise alone the integrators had walked without bound:\n"     \
    "after 200,000 symbols the carrier's some 0.01 cycle per symbol off, the clock a few per\n"        \
    "cent). A carrier that has drifted while locked is kept through a fade of a few hundred\n"         \
    "symbols; after a longer one the loops are back at init_norm_freq."

// Builds a receiver traits struct from a name, a create adapter, a refusal text and a docstring;
// everything else is common to the mpsk_receiver core. kPulse goes at index 3, the pulse position
// in both rx_create_py and rxr_create_py. The create's first string is fixed to
// "mpsk_receiver_create", so BpskReceiverT, which needs another, is written out below.
#define OV_RX_TRAITS(Traits, Name, Fn, Refused, Doc)                                                             \
    struct Traits {                                                                                              \
        using core_t = mpsk_receiver_t;                                                                          \
        static constexpr const char* name = "track." Name;                                                       \
        static constexpr const char* doc = Doc;                                                                  \
        static constexpr auto destroy = &mpsk_receiver_destroy;                                                  \
        static constexpr ov_ext::Create<&Fn, 0, 0, 0, &kPulse> create{"mpsk_receiver_create", doc, Refused};    \
        static constexpr auto reset = &mpsk_receiver_reset;                                                      \
        static constexpr auto state_bytes = &mpsk_receiver_state_bytes;                                          \
        static constexpr auto get_state = &mpsk_receiver_get_state;                                              \
        static constexpr auto set_state = &mpsk_receiver_set_state;                                              \
        static constexpr auto set_telemetry = &mpsk_receiver_set_telemetry;                                      \
    };

// The complex-input receiver's traits. Its docstring is one literal assembled at compile time from
// the shared macros, joined by blank lines. The zeros in the signature, such as m_out=0, are the
// values the docstring says are derived.
OV_RX_TRAITS(MpskReceiverT, "MpskReceiver", rx_create_py, kRxRefused,
             "MpskReceiver(m=4, sps=8.0, m_out=0, pulse=\"iandd\", rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, "
             "zeta=0.0, bn_timing=0.01, lock_thresh=0.0, init_norm_freq=0.0, differential=0, num_phases=0, agc=1, "
             "bn_agc_ratio=0.0)\n--\n\n"
             "M-PSK receiver (m 2, 4 or 8) for complex64 input at sps samples per symbol: a matched\n"
             "down-converter tuned to init_norm_freq (cycles per sample), symbol timing in its\n"
             "terminal stage and an M-th power carrier loop. Zeros derive m_out, zeta (1/sqrt 2),\n"
             "lock_thresh (0.4999), num_phases (64) and bn_agc_ratio (0.05).\n\n"
             OV_RX_PULSE_DOC "\n\n" OV_RX_LOSS_DOC "\n" OV_RX_MOUT_DOC "\n\n" OV_RX_LEVEL_DOC "\n\n"
             OV_RX_CIC_DOC "\n\n" OV_RX_PULLIN_DOC "\n\n" OV_RX_LOWSNR_DOC "\n\n" OV_RX_LOCK_DOC)
OV_RX_TRAITS(MpskReceiverRT, "MpskReceiverR", rxr_create_py, kRxRRefused,
             "MpskReceiverR(m=4, sps=32.0, m_out=0, pulse=\"iandd\", rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, "
             "zeta=0.0, bn_timing=0.01, lock_thresh=0.0, init_norm_freq=0.0, differential=0, num_phases=0, agc=1, "
             "bn_agc_ratio=0.0)\n--\n\n"
             "M-PSK receiver for real float32 input behind a 2:1 real-to-complex half-band, which\n"
             "keeps the band around +fs/4: set init_norm_freq to the carrier (the default 0.0 lies at\n"
             "the edge of that band).\n\n"
             OV_RX_PULSE_DOC "\n\n"
             "Loss against theory (measured as for MpskReceiver, 4 runs a point): 0.1-0.3 dB with pulse\n"
             "\"rrc\" from sps 8 to 32 at the default bandwidths (under 0.05 dB at\n"
             "bn_carrier=bn_timing=0.002). A rectangular pulse's spectrum reaches past the\n"
             "real-to-complex half-band: with \"iandd\" from sps 16 to 32 0.15-0.4 dB for m 2 and 4\n"
             "and 0.3-0.45 dB for m 8 (0.1-0.2 dB at 0.002); at sps 12 0.2-0.37 dB (0.5-0.57 for m 8)\n"
             "and at sps 10 0.2-0.47 dB (0.4-0.47 for m 4, 0.68-0.73 for m 8); at sps 8 the derived\n"
             "m_out of 2 puts a second half-band ahead of the matched filter, which cuts the pulse at\n"
             "its first spectral null: 0.8-0.95 dB (1.8 dB for m 8). For rectangular symbols take 16\n"
             "or more samples per symbol.\n\n" OV_RX_LEVEL_DOC "\n\n"
             OV_RX_CIC_DOC "\n\n"
             "The carrier loop pulls in a little less than MpskReceiver's (QPSK RRC at sps 32: 0.0055\n"
             "of the symbol rate; BPSK \"iandd\": 0.038): for a larger offset set init_norm_freq to\n"
             "the carrier's estimate. What follows holds as for MpskReceiver.\n\n"
             OV_RX_LOWSNR_DOC "\n\n" OV_RX_LOCK_DOC)

struct BpskReceiverT {
    using core_t = mpsk_receiver_t;
    // Written out by hand rather than through OV_RX_TRAITS because its create names the BPSK core
    // function. Otherwise it has the same destroy, reset, state and telemetry functions as the two
    // macro-built receivers.
    static constexpr const char* name = "track.BpskReceiver";
    static constexpr const char* doc =
        "BpskReceiver(sample_rate_hz, symbol_rate_hz, carrier_freq_hz=0.0, pulse=\"iandd\", rrc_beta=0.35, "
        "rrc_span=8, bn_carrier=0.01, bn_timing=0.01, differential=0, agc=1)\n--\n\n"
        "The complex M-PSK receiver with m 2, built from physical rates.\n\n" OV_RX_PULSE_DOC
        "\n\n" OV_RX_LOSS_DOC "\n\n" OV_RX_LEVEL_DOC "\n\n" OV_RX_CIC_DOC "\n\n"
        "At the default bn_carrier the carrier loop pulls in, within 10,000 symbols, an offset of up\n"
        "to about 0.013 of symbol_rate_hz with pulse \"rrc\" and 0.045 with \"iandd\": give\n"
        "carrier_freq_hz to within that.\n\n" OV_RX_LOWSNR_DOC "\n\n" OV_RX_LOCK_DOC;
    static constexpr auto destroy = &mpsk_receiver_destroy;
    // kPulse at index 3 matches bpsk_create_py's fourth parameter, pulse. The refusal text is the
    // complex receiver's kRxRefused.
    static constexpr ov_ext::Create<&bpsk_create_py, 0, 0, 0, &kPulse> create{"mpsk_receiver_create_bpsk", doc,
                                                                               kRxRefused};
    static constexpr auto reset = &mpsk_receiver_reset;
    static constexpr auto state_bytes = &mpsk_receiver_state_bytes;
    static constexpr auto get_state = &mpsk_receiver_get_state;
    static constexpr auto set_state = &mpsk_receiver_set_state;
    static constexpr auto set_telemetry = &mpsk_receiver_set_telemetry;
};

// The set_telemetry docstring for the three receivers, passed to set_telemetry_method in place of
// its default text; the loops above use the default.
constexpr const char kRxTlmEmits[] =
    "the probes \"<prefix>.lock\", \".car.e\", \".car.freq\", \".car.nco\",\n\".car.locked\", \".sym.i\", "
    "\".sym.q\", the timing loop's six under \"<prefix>.sync\" and, with an AGC,\n\"<prefix>.agc.gain_db\" and "
    "\".agc.level_db\" emit every decim-th event. Names the 31-character cut\nwould make equal are refused.";
// The receiver steps docstring names no input dtype because rx_methods uses it for both the
// complex64 and the float32 receivers. The output is complex64 in both.
constexpr const char kRxStepsDoc[] =
    "steps($self, /, x, out=None)\n--\n\nRun a block of samples; returns the complex64 symbols (at most one per "
    "input).\n`out`, if given, is a writable complex64 array of at least len(x) elements.\nThe interpreter "
    "lock is released while the block runs.";
// The receiver bits docstring. The room it states, log2(m)*len(x), is what rx_bits_room computes
// as the bound for bits.
constexpr const char kRxBitsDoc[] =
    "bits($self, /, x, out=None)\n--\n\nRun a block of samples; returns the hard bits as uint8 0/1, log2(m) per "
    "symbol, least\nsignificant first (Gray coded; phase differences when differential). `out`, if given, is\n"
    "a writable uint8 array of at least log2(m)*len(x) elements. The interpreter lock is\nreleased while the "
    "block runs.";

// Doc for the bits max_out entry, which still reports the core's own bound (BitsMax), while the
// bits method itself is sized by rx_bits_room.
constexpr const char kRxBitsMaxOutDoc[] =
    "Always 0: the core sets no bound of its own. One call writes log2(m) bits per symbol,\n"
    "at most log2(m)*len(x), and an `out` array must hold log2(m)*len(x) elements.";

// Builds the receiver method table for traits T and input element In: ov_cf32 for the complex
// receivers, float for the real one. steps writes complex64 symbols bounded by StepsMax. bits
// writes uint8 bits bounded by rx_bits_room, not BitsMax, which only feeds the reported max_out.
// Both release the interpreter lock around the core call, so the core must not touch Python
// objects.
template <class T, class In, auto Steps, auto StepsMax, auto Bits, auto BitsMax>
PyMethodDef* rx_methods(bool reset_second) {
    // Only MpskReceiverR passes true. Its table adds an explicit reset_method as the second entry
    // and uses state_blob<T> in place of state<T>; the steps, bits and lifecycle entries are the
    // same in both branches.
    if (reset_second)
        return ov_ext::methods(ov_ext::set_telemetry_method<T>(kRxTlmEmits),
                               ov_ext::reset_method<T>(),
                               ov_ext::bounded_method<T, In, ov_cf32, Steps, StepsMax, Gil::release>("steps",
                                                                                                    kRxStepsDoc),
                               ov_ext::max_out_method<T, StepsMax>("steps", ov_ext::kMaxOutNone),
                               ov_ext::bounded_method<T, In, uint8_t, Bits, &rx_bits_room, Gil::release>(
                                   "bits", kRxBitsDoc),
                               ov_ext::max_out_method<T, BitsMax>("bits", kRxBitsMaxOutDoc), ov_ext::state_blob<T>(),
                               ov_ext::lifecycle<T>());
    // The table for MpskReceiver and BpskReceiver, whose traits share every core function as well.
    return ov_ext::methods(
        ov_ext::set_telemetry_method<T>(kRxTlmEmits),
        ov_ext::bounded_method<T, In, ov_cf32, Steps, StepsMax, Gil::release>("steps", kRxStepsDoc),
        ov_ext::max_out_method<T, StepsMax>("steps", ov_ext::kMaxOutNone),
        ov_ext::bounded_method<T, In, uint8_t, Bits, &rx_bits_room, Gil::release>("bits", kRxBitsDoc),
        ov_ext::max_out_method<T, BitsMax>("bits", kRxBitsMaxOutDoc), ov_ext::state<T>(), ov_ext::lifecycle<T>());
}

// One getset table for all three receivers. norm_freq is the only attribute with a setter; the
// rest read the core, including a declare and a drop threshold for both the carrier and the timing
// lock. locked is documented as the carrier flag, with the timing loop's reported through
// telemetry.
template <class T>
PyGetSetDef* rx_getset() {
    return ov_ext::getset(
        ov_ext::getter<T, &mpsk_receiver_get_agc_gain_db>("agc_gain_db", "AGC gain, dB (0.0 without AGC)."),
        ov_ext::property<T, &mpsk_receiver_get_norm_freq, 'd', &mpsk_receiver_set_norm_freq>(
            "norm_freq", "Tracked carrier, cycles per input sample; setting it re-centres the oscillator\nand "
                         "clears the carrier integrator."),
        ov_ext::getter<T, &mpsk_receiver_get_lock>("lock", "Carrier lock metric, the average of cos(M theta)."),
        ov_ext::getter<T, &mpsk_receiver_get_zeta>("zeta", "Damping of both loops."),
        ov_ext::getter<T, &mpsk_receiver_get_num_phases>("num_phases", "Arms of the matched-filter bank."),
        ov_ext::getter<T, &mpsk_receiver_get_lock_thresh>("lock_thresh", "Carrier lock declare threshold."),
        ov_ext::getter<T, &mpsk_receiver_get_lock_drop_thresh>("lock_drop_thresh", "Carrier lock drop threshold."),
        ov_ext::getter<T, &mpsk_receiver_get_sync_lock_thresh>("sync_lock_thresh", "Timing lock declare threshold."),
        ov_ext::getter<T, &mpsk_receiver_get_sync_lock_drop_thresh>("sync_lock_drop_thresh",
                                                                    "Timing lock drop threshold."),
        ov_ext::getter<T, &mpsk_receiver_get_bn_agc_ratio>("bn_agc_ratio", "AGC bandwidth over the slower loop's."),
        ov_ext::getter<T, &mpsk_receiver_get_lock_time>("lock_time", "Symbol index of the first carrier lock, -1 "
                                                                     "before."),
        ov_ext::getter<T, &mpsk_receiver_get_timing_rate>("timing_rate", "Tracked samples per symbol."),
        ov_ext::getter<T, &mpsk_receiver_get_m>("m", "Constellation order."),
        ov_ext::getter<T, &mpsk_receiver_get_sps>("sps", "Input samples per symbol."),
        ov_ext::getter<T, &mpsk_receiver_get_m_out>("m_out", "Terminal outputs per symbol."),
        ov_ext::getter<T, &mpsk_receiver_get_clipped>(
            "clipped", "The cascade's sticky clip flag (0 or 1): 1 once a component no gain brings into the CIC's\n"
                       "range (magnitude 2**127 or more, or infinite) has clipped."),
        ov_ext::getter<T, &mpsk_receiver_get_locked>(
            "locked", "Carrier lock flag (0 or 1): the carrier loop's; the timing loop's is the telemetry\nprobe "
                      "\"<prefix>.sync.locked\"."));
}

// Each type object is built during this file's dynamic initialisation, before PyInit_track can
// hand it to init_module. MpskReceiver takes complex64 input through the complex core functions
// and uses the standard table.
PyTypeObject MpskReceiverObjType = ov_ext::type_object<MpskReceiverT>(
    rx_methods<MpskReceiverT, ov_cf32, &mpsk_receiver_steps, &mpsk_receiver_steps_max_out, &mpsk_receiver_bits,
               &mpsk_receiver_bits_max_out>(false),
    rx_getset<MpskReceiverT>());
// BpskReceiver uses exactly the complex receiver's block functions. It differs from MpskReceiver
// only in its constructor and traits.
PyTypeObject BpskReceiverObjType = ov_ext::type_object<BpskReceiverT>(
    rx_methods<BpskReceiverT, ov_cf32, &mpsk_receiver_steps, &mpsk_receiver_steps_max_out, &mpsk_receiver_bits,
               &mpsk_receiver_bits_max_out>(false),
    rx_getset<BpskReceiverT>());
// MpskReceiverR takes float32 input through the real-input core functions and uses the table
// variant with the separate reset entry.
PyTypeObject MpskReceiverRObjType = ov_ext::type_object<MpskReceiverRT>(
    rx_methods<MpskReceiverRT, float, &mpsk_receiver_steps_real, &mpsk_receiver_steps_real_max_out,
               &mpsk_receiver_bits_real, &mpsk_receiver_bits_real_max_out>(true),
    rx_getset<MpskReceiverRT>());

// In the example, 3,000 random indices k in 0..3 become the phases pi/2*k + pi/4, QPSK's diagonal
// points, each repeated 8 times. That gives 24,000 complex64 samples of rectangular pulses at sps
// 8, which is why pulse "iandd" matches. steps may return fewer symbols than were sent (2,998 of
// 3,000 in the output shown), and timing_rate reads back the nominal 8.
constexpr const char kTrackModuleDoc[] =
    "Tracking loops (loop filter, Costas, code DLL, symbol synchroniser, rate-converter timing\n"
    "loop, decision-directed and non-data-aided carrier loops) and the M-PSK receivers."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import track\n"
    ">>> k = np.random.default_rng(1).integers(0, 4, 3000)\n"
    ">>> x = np.repeat(np.exp(1j * (np.pi / 2 * k + np.pi / 4)), 8).astype(np.complex64)\n"
    ">>> rx = track.MpskReceiver(m=4, sps=8, pulse=\"iandd\")\n"
    ">>> sym = rx.steps(x)\n"
    ">>> len(sym), rx.locked, round(rx.timing_rate, 2)\n"
    "(2998, 1, 8.0)";

// The module definition carries the name and docstring, with nullptr as the third argument. All
// the module's content comes from the types PyInit_track registers.
PyModuleDef track_moduledef = ov_ext::module_def("track", kTrackModuleDoc, nullptr);

} // namespace

// CPython finds the module by this exact name, PyInit_ followed by "track", and the function
// stands outside the anonymous namespace so it has external linkage. init_module registers the ten
// types listed; a type object defined above but left out of this list would not be reachable from
// Python.
PyMODINIT_FUNC PyInit_track(void) {
    return ov_ext::init_module(&track_moduledef,
                               {&LoopFilterObjType, &CostasObjType, &DllObjType, &SymbolSyncObjType, &RateSyncObjType,
                                &CarrierMpskObjType, &CarrierNdaObjType, &MpskReceiverObjType, &BpskReceiverObjType,
                                &MpskReceiverRObjType});
}
