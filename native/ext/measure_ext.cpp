// orvane.measure: the tone, NPR and IMD measurements (ToneMeasure, NPRMeasure, IMDMeasure), their
// result records, and the capture-planning functions. Only the analyses release the interpreter
// lock; one object must not be used by two threads at once.
#include "ov_ext.h"

#include "measure/measure_core.h"

namespace {

// ---- records ---------------------------------------------------------------------------------

PyStructSequence_Field kToneFields[] = {
    {"snr", "signal to noise, dB"},
    {"sinad", "signal to noise and distortion, dB"},
    {"thd", "total harmonic distortion, dBc"},
    {"thd_pct", "total harmonic distortion, percent of the fundamental's amplitude"},
    {"thd_n", "THD plus noise, dBc (-sinad)"},
    {"sfdr_dbc", "spurious-free dynamic range, dBc"},
    {"sfdr_dbfs", "spurious-free dynamic range, dBFS"},
    {"enob", "effective number of bits"},
    {"enob_fs", "effective number of bits referred to full scale"},
    {"noise_floor_dbfs", "noise per bin, dBFS"},
    {"fund_freq", "fundamental frequency, Hz"},
    {"fund_dbfs", "fundamental level, dBFS"},
    {"worst_spur_freq", "worst spur frequency, Hz"},
    {"worst_spur_dbc", "worst spur level, dBc"},
    {"worst_spur_is_harm", "1 when a harmonic lies within a lobe of the worst spur (int)"},
    {"rbw_hz", "resolution bandwidth, Hz"},
    {"enbw_hz", "equivalent noise bandwidth, Hz"},
    {"bin_hz", "bin width, Hz"},
    {"lobe_bins", "main-lobe half-width, bins (int)"},
    {"n_noise_bins", "bins counted as noise (int)"},
    {"proc_gain_db", "processing gain 10*log10(nfft/2), dB"},
    {"amp_uncert_db", "amplitude uncertainty, dB"},
    {"floor_uncert_db", "noise-floor uncertainty, dB"},
    {nullptr, nullptr},
};
constexpr const char kToneRecDoc[] = "Single-tone metrics; all zero for a capture shorter than n.";
// analyze and analyze_complex each own a record type of the same name.
ov_ext::RecordType ToneRecordReal("orvane.measure.ToneMetrics", kToneRecDoc, kToneFields);
// Both record types are built from kToneFields and kToneRecDoc. A field added to the table
// therefore reaches both, and tone_record's argument list must grow with it.
ov_ext::RecordType ToneRecordComplex("orvane.measure.ToneMetrics", kToneRecDoc, kToneFields);

PyStructSequence_Field kTimeFields[] = {
    {"rms", "root mean square, DC included"},
    {"peak", "largest deviation from the mean"},
    {"crest_db", "20*log10(peak / standard deviation), dB"},
    {"papr_db", "the same value as crest_db, dB"},
    {"dc_offset", "mean"},
    {"fs_util_pct", "largest magnitude, percent of full scale"},
    {nullptr, nullptr},
};
// tone_time_stats_py passes its six values to TimeRecord.make in this table's order.
ov_ext::RecordType TimeRecord("orvane.measure.TimeStats", "Time-domain statistics of a real capture.",
                              kTimeFields);

PyStructSequence_Field kNprFields[] = {
    {"npr_db", "noise-power ratio, dB"},
    {"inband_psd_dbfs", "mean in-band density, dBFS per bin"},
    {"notch_psd_dbfs", "mean density in the notch, dBFS per bin"},
    {"n_inband_bins", "in-band bins (int)"},
    {"n_notch_bins", "notch bins (int)"},
    {"rbw_hz", "resolution bandwidth, Hz"},
    {nullptr, nullptr},
};
// npr_analyze_py passes its six values to NprRecord.make in this table's order.
ov_ext::RecordType NprRecord("orvane.measure.NPRMetrics", "Noise-power-ratio metrics.", kNprFields);

PyStructSequence_Field kImdFields[] = {
    {"f1", "lower tone, Hz"},
    {"f2", "upper tone, Hz"},
    {"p1_dbfs", "lower tone level, dBFS"},
    {"p2_dbfs", "upper tone level, dBFS"},
    {"imd2_dbc", "the f2 - f1 product, dBc of the tones' mean power"},
    {"imd3_dbc", "the stronger third-order product, dBc of the tones' mean power"},
    {"imd2_freq", "second-order product frequency, Hz"},
    {"imd3_lo_freq", "lower third-order product frequency, Hz"},
    {"imd3_hi_freq", "upper third-order product frequency, Hz"},
    {"toi_dbfs", "third-order intercept, dBFS"},
    {"soi_dbfs", "second-order intercept, dBFS"},
    {"rbw_hz", "resolution bandwidth, Hz"},
    {nullptr, nullptr},
};
// imd_analyze_py passes its twelve values to ImdRecord.make in this table's order.
ov_ext::RecordType ImdRecord("orvane.measure.IMDMetrics", "Two-tone intermodulation metrics.", kImdFields);

// The 23 arguments follow kToneFields position by position. Reordering either side silently swaps
// fields, for example snr with sinad, since every value goes in by position.
PyObject* tone_record(ov_ext::RecordType& rec, const tone_metrics_t& r) {
    return rec.make(r.snr, r.sinad, r.thd, r.thd_pct, r.thd_n, r.sfdr_dbc, r.sfdr_dbfs, r.enob, r.enob_fs,
                    r.noise_floor_dbfs, r.fund_freq, r.fund_dbfs, r.worst_spur_freq, r.worst_spur_dbc,
                    r.worst_spur_is_harm, r.rbw_hz, r.enbw_hz, r.bin_hz, r.lobe_bins, r.n_noise_bins,
                    r.proc_gain_db, r.amp_uncert_db, r.floor_uncert_db);
}

// Shared by the spectrum_dbfs method of all three measurement classes. Each class takes its bound
// from its own core's max-out function.
constexpr const char kSpectrumDoc[] =
    "spectrum_dbfs($self, /, x, out=None)\n--\n\n"
    "DC-centred two-sided spectrum of the real capture x in dBFS (floor -300 dB): nfft float32\n"
    "values, empty for a capture shorter than n. `out` needs max(len(x), nfft) elements.";

// ---- ToneMeasure -----------------------------------------------------------------------------

constexpr const char kToneDoc[] =
    "ToneMeasure(n=8192, fs=1.0, n_harmonics=8, full_scale=1.0, bits=0, dynamic_range_db=0.0, dc_guard=0)\n"
    "--\n\n"
    "Single-tone measurement of a capture in segments of n samples at fs Hz: SNR, SINAD, THD,\n"
    "SFDR, ENOB and the noise floor relative to full_scale (2**(bits-1) when bits is not 0).\n"
    "The Kaiser window follows dynamic_range_db (> 0), else 6.02*bits + 13.76, else 120 dB.\n"
    "Harmonics 2 .. n_harmonics (at most nfft) are examined; dc_guard widens the DC exclusion.\n\n"
    "The fundamental of a real capture must lie more than dc_guard + lobe_bins bins (of bin_hz)\n"
    "above DC and at least lobe_bins / 2 bins below fs / 2; at the defaults (n 8192, lobe_bins\n"
    "12, nfft 16384) from above 6 to 4093 cycles of n. Nearer DC the tone is not found: the\n"
    "first bin past the guard is read, and THD with it (3 cycles of 8192 at fs 1 MHz, 366.2 Hz,\n"
    "reads 762.9 Hz, and THD about -93 dBc at SNR 73 dB, -121 without noise, for -63.8).\n"
    "Nearer fs / 2 the tone's own image falls into its lobe, by its phase: at 4094 cycles the\n"
    "level errs by up to 0.35 dB, at 4095 by up to 3.3 dB, at 4095.5 by up to 8.5 dB, and SNR\n"
    "with it. A harmonic that folds into the fundamental's lobe or the DC guard is not counted:\n"
    "at fs / 3 the 2nd and the 3rd both, and THD reads its floor, 10*log10(1e-30 / fundamental\n"
    "power) (about -300 dB), whatever they hold.\n\n"
    "THD takes in the noise within each examined harmonic's lobe (2 * lobe_bins + 1 bins each):\n"
    "with the default 8 harmonics, 175 of the 8193 bins, 16.7 dB below all the noise, so a\n"
    "-70 dBc 2nd harmonic at SNR 44 dB reads about -60 dBc (about -66 with n_harmonics=2).";

// Traits for ToneMeasure. create is written out here because the keywords mix counts and doubles,
// and they reach the core in a different order than they are parsed.
struct ToneT {
    using core_t = tonemeas_t;
    static constexpr const char* name = "measure.ToneMeasure";
    static constexpr auto destroy = &tonemeas_destroy;
    static core_t* create(PyObject* args, PyObject* kw) {
        // The keyword order must match the format string below slot by slot. Each O& pairs
        // to_count with an UnsignedArg, and each d pairs with a double.
        static const char* kws[] = {"n", "fs", "n_harmonics", "full_scale", "bits", "dynamic_range_db", "dc_guard",
                                    nullptr};
        // Each UnsignedArg starts at its default. The default stands when the keyword is absent,
        // because every argument follows the | in the format.
        ov_ext::UnsignedArg n{"n", 8192}, n_harmonics{"n_harmonics", 8}, bits{"bits", 0}, dc_guard{"dc_guard", 0};
        double fs = 1.0, full_scale = 1.0, dr = 0.0;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&dO&dO&dO&", const_cast<char**>(kws), ov_ext::to_count, &n, &fs,
                                         ov_ext::to_count, &n_harmonics, &full_scale, ov_ext::to_count, &bits, &dr,
                                         ov_ext::to_count, &dc_guard))
            return nullptr;
        ov::clear_refusal();  // the conversions above may have run Python code
        // The core takes the four counts first and the three doubles after, not in keyword order.
        // A null return becomes an error naming tonemeas_create.
        core_t* o = tonemeas_create(n.value, n_harmonics.value, bits.value, dc_guard.value, fs, full_scale, dr);
        return o ? o : ov_ext::create_failed("tonemeas_create");
    }
    static constexpr auto reset = &tonemeas_reset;
};
using ToneObj = ov_ext::Object<ToneT>;

// One body serves both analyze and analyze_complex. E picks float or ov_cf32 input, Analyze picks
// the core routine, and Rec picks the record type the result comes back as.
template <class E, void (*Analyze)(tone_metrics_t*, tonemeas_t*, const E*, uint64_t), ov_ext::RecordType& Rec>
PyObject* tone_analyze_py(ToneObj* self, PyObject* x) {
    ov_ext::Input<E> in;
    // The record type is readied before the analysis, so a failure there returns with the error
    // set and no analysis is run.
    if (!in.open(x) || !Rec.ready())
        return nullptr;
    tone_metrics_t r;
    // Copied to locals so the lambda, which runs with the lock released, touches no Python object.
    tonemeas_t* o = self->core;
    const E* data = in.data();
    const size_t len = in.size();
    // The core returns nothing. Its result arrives through r, which tone_record then turns into a
    // record.
    ov_ext::call_core<ov_ext::Gil::release>([&] { Analyze(&r, o, data, len); });
    return tone_record(Rec, r);
}

// Unlike the analyses, this calls the core directly with the interpreter lock held.
PyObject* tone_time_stats_py(ToneObj* self, PyObject* x) {
    ov_ext::Input<float> in;
    if (!in.open(x))
        return nullptr;
    time_stats_t s;
    tonemeas_time_stats(&s, self->core, in.data(), in.size());
    return TimeRecord.make(s.rms, s.peak, s.crest_db, s.papr_db, s.dc_offset, s.fs_util_pct);
}

// Each analysis binds tone_analyze_py to its own core routine and record type. spectrum_dbfs reads
// float and writes float, and its max-out entry is registered under the same name.
PyMethodDef* ToneObj_methods = ov_ext::methods(
    ov_ext::reset_method<ToneT>(),
    ov_ext::onearg<ToneT, tone_analyze_py<float, &tonemeas_analyze, ToneRecordReal>>(
        "analyze", "analyze($self, x, /)\n--\n\nMetrics of the real capture x (converted to float32) as a "
                   "ToneMetrics record;\nframes of n are averaged and a remainder is dropped. Runs without "
                   "the interpreter lock."),
    ov_ext::onearg<ToneT, tone_analyze_py<ov_cf32, &tonemeas_analyze_complex, ToneRecordComplex>>(
        "analyze_complex", "analyze_complex($self, x, /)\n--\n\nMetrics of the complex capture x (converted to "
                           "complex64); frequencies below DC\nare negative. Runs without the interpreter lock."),
    ov_ext::onearg<ToneT, tone_time_stats_py>(
        "time_stats", "time_stats($self, x, /)\n--\n\nTime-domain statistics of the real capture x as a "
                      "TimeStats record."),
    ov_ext::bounded_method<ToneT, float, float, &tonemeas_spectrum_dbfs, &tonemeas_spectrum_dbfs_max_out>(
        "spectrum_dbfs", kSpectrumDoc),
    ov_ext::max_out_method<ToneT, &tonemeas_spectrum_dbfs_max_out>("spectrum_dbfs"),
    ov_ext::lifecycle<ToneT>());

// Scales the window's enbw, given in bins of fs / n, to Hz. For example, enbw 2.0, fs 1e6 and n
// 8192 give 2.0 * 1e6 / 8192 = 244.1 Hz.
double tone_rbw(const tonemeas_t* o) {
    return tonemeas_enbw(o) * tonemeas_fs(o) / static_cast<double>(tonemeas_n(o));
}
// At fs 1e6 and the default nfft 16384, this gives 1e6 / 16384 = 61.04 Hz. That is half of fs / n,
// since nfft is 2n at the defaults.
double tone_bin_hz(const tonemeas_t* o) { return tonemeas_fs(o) / static_cast<double>(tonemeas_nfft(o)); }
// For nfft 16384 this gives 10*log10(8192) = 39.13 dB.
double tone_proc_gain(const tonemeas_t* o) { return measure_proc_gain(tonemeas_nfft(o)); }

// Core accessors and the three derived functions above serve alike as read-only properties, each
// called on the object's core.
PyGetSetDef* Tone_getset = ov_ext::getset(
    ov_ext::getter<ToneT, &tonemeas_n>("n", "Segment length, samples."),
    ov_ext::getter<ToneT, &tonemeas_nfft>("nfft", "Transform length (next power of two of 2n)."),
    ov_ext::getter<ToneT, &tonemeas_fs>("fs", "Sample rate, Hz."),
    ov_ext::getter<ToneT, &tonemeas_enbw>("enbw", "Equivalent noise bandwidth of the window, bins."),
    ov_ext::getter<ToneT, &tonemeas_lobe_bins>("lobe_bins", "Half-width of a tone's main lobe, bins."),
    ov_ext::getter<ToneT, &tonemeas_spur_guard_bins>("spur_guard_bins",
                                                     "Half-width of the exclusion around the fundamental, bins."),
    ov_ext::getter<ToneT, &tonemeas_beta>("beta", "Kaiser window shape."),
    ov_ext::getter<ToneT, &tone_rbw>("rbw", "Resolution bandwidth enbw * fs / n, Hz."),
    ov_ext::getter<ToneT, &tone_bin_hz>("bin_hz", "Bin width fs / nfft, Hz."),
    ov_ext::getter<ToneT, &tone_proc_gain>("proc_gain_db", "Processing gain 10*log10(nfft / 2), dB."));

// The class docstring is passed here because ToneT carries none of its own.
PyTypeObject ToneMeasureObjType = ov_ext::type_object<ToneT>(ToneObj_methods, Tone_getset, kToneDoc);

// ---- NPRMeasure and IMDMeasure ---------------------------------------------------------------

// Both take (n, fs, full_scale, bits, dynamic_range_db); the cores want bits before fs.
template <class C>
C* create_pair(PyObject* args, PyObject* kw, C* (*fn)(uint64_t, uint64_t, double, double, double), const char* what) {
    // The shared keywords are parsed with "|O&ddO&d". n and bits go through to_count, while fs,
    // full_scale and dynamic_range_db are doubles. All are optional, with the defaults set below.
    static const char* kws[] = {"n", "fs", "full_scale", "bits", "dynamic_range_db", nullptr};
    ov_ext::UnsignedArg n{"n", 8192}, bits{"bits", 0};
    double fs = 1.0, full_scale = 1.0, dr = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&ddO&d", const_cast<char**>(kws), ov_ext::to_count, &n, &fs,
                                     &full_scale, ov_ext::to_count, &bits, &dr))
        return nullptr;
    ov::clear_refusal();  // the conversions above may have run Python code
    // fn gets n and bits before fs, full_scale and dr. The NPR and IMD constructors can share this
    // parser only while both keep that order.
    C* o = fn(n.value, bits.value, fs, full_scale, dr);
    // create_failed's result is cast because this template returns C*. what names the core
    // function in the error.
    return o ? o : static_cast<C*>(ov_ext::create_failed(what));
}

constexpr const char kNprDoc[] =
    "NPRMeasure(n=8192, fs=1.0, full_scale=1.0, bits=0, dynamic_range_db=0.0)\n--\n\n"
    "Noise-power ratio of notched-noise stimulus: mean in-band density outside a guarded\n"
    "notch against the mean density inside it, from a Kaiser-windowed averaged spectrum.";

// Traits for NPRMeasure. create hands its keywords to create_pair together with the NPR
// constructor.
struct NprT {
    using core_t = nprmeas_t;
    static constexpr const char* name = "measure.NPRMeasure";
    static constexpr auto destroy = &nprmeas_destroy;
    static core_t* create(PyObject* args, PyObject* kw) {
        return create_pair<nprmeas_t>(args, kw, &nprmeas_create, "nprmeas_create");
    }
    static constexpr auto reset = &nprmeas_reset;
};
using NprObj = ov_ext::Object<NprT>;

// x and the four band edges are required, positionally or by keyword. Only guard_hz is optional,
// defaulting to 0.0; the docstring's max() then leaves the (2h + 1)-bin guard in force.
PyObject* npr_analyze_py(NprObj* self, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"x", "active_lo", "active_hi", "notch_lo", "notch_hi", "guard_hz", nullptr};
    PyObject* x;
    double alo, ahi, nlo, nhi, guard = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odddd|d", const_cast<char**>(kws), &x, &alo, &ahi, &nlo, &nhi,
                                     &guard))
        return nullptr;
    ov_ext::Input<float> in;
    if (!in.open(x) || !NprRecord.ready())
        return nullptr;
    npr_metrics_t r;
    nprmeas_t* o = self->core;
    const float* data = in.data();
    const size_t len = in.size();
    // The edges are stack doubles captured by reference. They stay valid because the call returns
    // before this function does.
    ov_ext::call_core<ov_ext::Gil::release>(
        [&] { nprmeas_analyze(&r, o, data, len, alo, ahi, nlo, nhi, guard); });
    return NprRecord.make(r.npr_db, r.inband_psd_dbfs, r.notch_psd_dbfs, r.n_inband_bins, r.n_notch_bins, r.rbw_hz);
}

// NPRMeasure gets reset, analyze, spectrum_dbfs with its max-out entry, and the lifecycle methods
// from ov_ext.
PyMethodDef* NprObj_methods = ov_ext::methods(
    ov_ext::reset_method<NprT>(),
    ov_ext::kwargs<NprT, npr_analyze_py>(
        "analyze", "analyze($self, /, x, active_lo, active_hi, notch_lo, notch_hi, guard_hz=0.0)\n--\n\n"
                   "NPR of the real capture x as an NPRMetrics record; band edges and guard in Hz.\nBins within "
                   "g = max(guard_hz, (2h + 1) * fs/nfft) of a notch edge count for neither\nside (2h + 1 as S "
                   "of IMDMeasure.analyze: 23 by default). Read n_notch_bins and\nn_inband_bins first: a notch "
                   "is sure to hold a notch bin only when it is wider\nthan 2g by a bin of fs/nfft; without one "
                   "its density is floored at 1e-30, and the\nnpr_db it gives (about 250 dB) means nothing. Runs without the interpreter "
                   "lock."),
    ov_ext::bounded_method<NprT, float, float, &nprmeas_spectrum_dbfs, &nprmeas_spectrum_dbfs_max_out>(
        "spectrum_dbfs", kSpectrumDoc),
    ov_ext::max_out_method<NprT, &nprmeas_spectrum_dbfs_max_out>("spectrum_dbfs"),
    ov_ext::lifecycle<NprT>());

// Same formula as tone_rbw, applied to the NPR core's enbw, fs and n.
double npr_rbw(const nprmeas_t* o) { return nprmeas_enbw(o) * nprmeas_fs(o) / static_cast<double>(nprmeas_n(o)); }

PyGetSetDef* Npr_getset = ov_ext::getset(
    ov_ext::getter<NprT, &nprmeas_n>("n", "Segment length, samples."),
    ov_ext::getter<NprT, &nprmeas_nfft>("nfft", "Transform length."),
    ov_ext::getter<NprT, &nprmeas_fs>("fs", "Sample rate, Hz."),
    ov_ext::getter<NprT, &npr_rbw>("rbw", "Resolution bandwidth enbw * fs / n, Hz."));

PyTypeObject NPRMeasureObjType = ov_ext::type_object<NprT>(NprObj_methods, Npr_getset, kNprDoc);

// The -58.0 follows from the mean. A second tone 6 dB down holds 0.251 of P1, so (P1 + P2) / 2 =
// 0.626 P1, which is 2.04 dB below P1. A product at -60 dBc of P1 therefore reads -60 + 2.04 =
// -57.96 dBc of the mean.
constexpr const char kImdDoc[] =
    "IMDMeasure(n=8192, fs=1.0, full_scale=1.0, bits=0, dynamic_range_db=0.0)\n--\n\n"
    "Two-tone intermodulation: the two strongest separable tones, the second-order product\n"
    "f2 - f1 and the third-order products 2*f1 - f2 and 2*f2 - f1 folded into the band, and\n"
    "the intercept points. The sum f1 + f2 is not measured (a -60 dBc product there leaves\n"
    "imd2_dbc at the noise). Every product's power is summed over a tone's lobe and given in dBc\n"
    "of the two tones' mean power (P1 + P2) / 2, also when the tones differ: with the second\n"
    "tone 6 dB below the first, a product -60 dBc of the first reads -58.0; imd3_dbc is the\n"
    "stronger of the two third-order products.\n\n"
    "Layouts that give no useful figure: tones that are not separable as analyze says (closer\n"
    "than S bins of fs / nfft, 23 by default; the second tone is then taken from the first's\n"
    "skirt or a spur: 5 cycles of n apart, one frequency or both, and the products, are wrong),\n"
    "or within S bins of DC; and tones whose products land on a tone or at DC: f2 = 2 * f1 puts\n"
    "f2 - f1 on the first tone (imd2_dbc reads 0) and 2 * f1 - f2 at DC.";

// Traits for IMDMeasure, built like NprT but with the IMD constructor.
struct ImdT {
    using core_t = imdmeas_t;
    static constexpr const char* name = "measure.IMDMeasure";
    static constexpr auto destroy = &imdmeas_destroy;
    static core_t* create(PyObject* args, PyObject* kw) {
        return create_pair<imdmeas_t>(args, kw, &imdmeas_create, "imdmeas_create");
    }
    static constexpr auto reset = &imdmeas_reset;
};
using ImdObj = ov_ext::Object<ImdT>;

// Same pattern as the other analyses. The input is opened and ImdRecord readied with the lock
// held, only imdmeas_analyze runs without the lock, and its result comes back through r.
PyObject* imd_analyze_py(ImdObj* self, PyObject* x) {
    ov_ext::Input<float> in;
    if (!in.open(x) || !ImdRecord.ready())
        return nullptr;
    imd_metrics_t r;
    imdmeas_t* o = self->core;
    const float* data = in.data();
    const size_t len = in.size();
    ov_ext::call_core<ov_ext::Gil::release>([&] { imdmeas_analyze(&r, o, data, len); });
    return ImdRecord.make(r.f1, r.f2, r.p1_dbfs, r.p2_dbfs, r.imd2_dbc, r.imd3_dbc, r.imd2_freq, r.imd3_lo_freq,
                          r.imd3_hi_freq, r.toi_dbfs, r.soi_dbfs, r.rbw_hz);
}

// In analyze's docstring, S = 23 means h = 11. Those 23 bins of fs / nfft equal 11.5 bins of fs /
// n, because the default nfft is 2n.
PyMethodDef* ImdObj_methods = ov_ext::methods(
    ov_ext::reset_method<ImdT>(),
    ov_ext::onearg<ImdT, imd_analyze_py>(
        "analyze", "analyze($self, x, /)\n--\n\nTwo-tone metrics of the real capture x as an IMDMetrics "
                   "record. Tone 1 is the\nstrongest bin from bin S + 1 up (bins of fs/nfft), tone 2 the strongest "
                   "bin more\nthan S bins from it: two tones are separable when they lie more than S bins\napart. "
                   "S = 2h + 1, h = ceil(nfft/n * sqrt(beta**2/pi**2 + 1)) with beta =\n"
                   "spectral.kaiser_beta_for_sidelobe(dr), dr the planned dynamic range (dynamic_range_db,\n"
                   "else 6.02*bits + 13.76, else 120): S is 23 bins (11.5 bins of fs/n) by default.\nThe search "
                   "takes what it finds: with a single tone, tone 2 is the strongest other\nbin (noise or a "
                   "spur) and the record is computed, not zeroed, its products and\nintercepts meaning nothing. "
                   "All zero only for a capture shorter than n. Runs\nwithout the interpreter lock."),
    ov_ext::bounded_method<ImdT, float, float, &imdmeas_spectrum_dbfs, &imdmeas_spectrum_dbfs_max_out>(
        "spectrum_dbfs", kSpectrumDoc),
    ov_ext::max_out_method<ImdT, &imdmeas_spectrum_dbfs_max_out>("spectrum_dbfs"),
    ov_ext::lifecycle<ImdT>());

// IMDMeasure exposes only n, nfft and fs as properties. It has no rbw property, though its record
// carries rbw_hz.
PyGetSetDef* Imd_getset = ov_ext::getset(
    ov_ext::getter<ImdT, &imdmeas_n>("n", "Segment length, samples."),
    ov_ext::getter<ImdT, &imdmeas_nfft>("nfft", "Transform length."),
    ov_ext::getter<ImdT, &imdmeas_fs>("fs", "Sample rate, Hz."));

PyTypeObject IMDMeasureObjType = ov_ext::type_object<ImdT>(ImdObj_methods, Imd_getset, kImdDoc);

// ---- module functions ------------------------------------------------------------------------

PyMethodDef measure_module_methods[] = {
    ov_ext::function_of<&measure_min_samples>(
        "measure_min_samples",
        "measure_min_samples(fs, target_rbw, bits, dynamic_range_db, complex_input)\n--\n\n"
        "Capture length reaching the resolution bandwidth target_rbw (Hz; <= 0 means span/1000)\nwith the "
        "measurements' window; 0 on bad arguments. The span is fs/2 for real input\n(complex_input 0) and fs "
        "for complex input (non-zero), so a target_rbw of 0 asks\nfor fs/2000 or fs/1000."),
    ov_ext::function_of<&measure_rec_nfft>(
        "measure_rec_nfft", "measure_rec_nfft(n, pad)\n--\n\nSmallest power of two not below n * pad (pad 0 "
                            "counts as 1); 0 beyond 2**63."),
    ov_ext::function_of<&measure_proc_gain>(
        "measure_proc_gain", "measure_proc_gain(nfft)\n--\n\nProcessing gain 10*log10(nfft / 2), dB."),
    ov_ext::function_of<&ov_coherent_freq>(
        "ov_coherent_freq", "ov_coherent_freq(fs, f_target, N)\n--\n\nFrequency near f_target (Hz) whose cycle "
                            "count in N samples is coprime with N;\n0.0 on bad arguments."),
    ov_ext::end_methods(),
};

// The example tone has 1001 cycles in 8192 samples at fs 8192, so it lies exactly on the 1001 Hz
// bin. Its amplitude of 0.5 against full scale 1.0 gives 20*log10(0.5) = -6.02 dBFS.
constexpr const char kMeasureModuleDoc[] =
    "Capture measurements: single-tone metrics (ToneMeasure), noise-power ratio (NPRMeasure)\n"
    "and two-tone intermodulation (IMDMeasure), and functions that plan a capture."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import measure\n"
    ">>> x = (0.5 * np.cos(2 * np.pi * 1001 / 8192 * np.arange(8192))).astype(np.float32)\n"
    ">>> m = measure.ToneMeasure(n=8192, fs=8192.0).analyze(x)\n"
    ">>> m.fund_freq, round(m.fund_dbfs, 2), m.snr > 100\n"
    "(1001.0, -6.02, True)";

// Unlike the impairment module, this one passes a function table, measure_module_methods.
PyModuleDef measure_moduledef = ov_ext::module_def("measure", kMeasureModuleDoc, measure_module_methods);

} // namespace

// Builds the module with its three types and passes Functions::after_types for how the table's
// functions are placed relative to those types.
PyMODINIT_FUNC PyInit_measure(void) {
    return ov_ext::init_module(&measure_moduledef, {&ToneMeasureObjType, &NPRMeasureObjType, &IMDMeasureObjType},
                               ov_ext::Functions::after_types);
}
