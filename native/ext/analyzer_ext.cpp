// orvane.analyzer: the spectrum analyser (Specan). Only execute releases the interpreter lock.
#include "ov_ext.h"

#include "specan/specan_core.h"

namespace {

// parse_enum turns the window string into its position in this list, so "hann" reaches
// specan_create as 0 and "kaiser" as 1. Reordering the list changes the number the core receives.
constexpr const char* kWindows[] = {"hann", "kaiser"};

// Worked geometry: with fs = 1 MHz and span = 400 kHz, fs_out = 1.28 * 400e3 = 512 kHz. The frame
// then spans +-0.390625 * 512e3 = +-200 kHz, exactly half the span either side, because 0.390625 *
// 1.28 = 0.5.
constexpr const char kSpecanDoc[] =
    "Specan(fs, span, rbw, src_center=0.0, center=0.0, offset_db=0.0, full_scale=1.0, bits=0, "
    "window=\"kaiser\", navg=1)\n--\n\n"
    "Spectrum analyser. A plain down-converter mixes `center` (Hz, on the scale of `src_center`,\n"
    "the input's centre frequency) to 0 Hz and decimates fs to fs_out = min(1.28 * span, fs);\n"
    "an averaging PSD of navg segments of n samples, zero-padded to nfft = 2n, whose window\n"
    "(\"kaiser\" with beta chosen for the RBW, or \"hann\") realises rbw. execute() turns a block\n"
    "into at most one frame of display_size dB values, lowest frequency first:\n"
    "10*log10(power / full_scale**2 + 1e-20) + offset_db, so a complex tone of amplitude\n"
    "full_scale reads 0 dB. bits != 0 makes full_scale 2**(bits-1).\n\n"
    "The frame's points are transform bins fs_out / nfft apart, centred on `center`: with\n"
    "B = display_size // 2, point i lies at\n\n"
    "    f[i] = center + (i - B) * fs_out / nfft    (Hz, on the scale of src_center)\n\n"
    "so the frame covers center +- B * fs_out / nfft, about +-0.390625 * fs_out. While\n"
    "1.28 * span <= fs that is the span; a wider span leaves fs_out = fs, and the frame\n"
    "then covers only center +- 0.390625 * fs, less than the span.\n\n"
    "execute() frames the last complete block of n * navg decimated samples counted from the\n"
    "first one pending: of a long block, the last whole n * navg, with the newest up to\n"
    "n * navg - 1 samples held back for the next call (feed blocks of n * navg * fs / fs_out\n"
    "inputs to frame what just came in).\n\n"
    "With D = fs / fs_out, plans below 8 are half-band filters (2 and 4) or a polyphase\n"
    "resampler; from 8 three half-bands (8) or two and the resampler (up to 16); from 16 a CIC\n"
    "that stops at 4 to 8 times fs_out, with its droop compensated, then a half-band, then a\n"
    "second half-band (D a power of two up to 8192) or the resampler. Every plan is flat within\n"
    "0.02 dB across the span, and a signal outside the span reads 60 dB or more below its own\n"
    "level once past the window's own skirt (from about 2 RBW beyond the edge with v, below,\n"
    "near 2, 4.5 RBW with \"hann\", farther for a small beta); the worst, near 0.61 fs_out from\n"
    "the centre, lands on the span's edge through the last half-band. The CIC takes its input under a power-of-two range gain, so any level\n"
    "needs no scaling and quiet input reads as below 8 (a -110 dBFS tone, noise of -90 dBFS in\n"
    "all, no line at 0 Hz of its own): full_scale and bits only set what reads 0 dB.\n\n"
    "The first frame after creation, reset() or retune() holds the down-converter's start-up:\n"
    "its first decimated samples (up to about 30) carry the filters filling, or after a retune\n"
    "the input mixed at the old centre leaving them. A tone reads low in it by up to 2.5 dB at\n"
    "n = 64 under a rectangular window (0.8 dB with \"hann\"), 0.6 dB at n = 256 and 0.15 dB at\n"
    "n = 1024, and after a retune by up to 3.4 dB (0.9), 0.75 dB and 0.2 dB; later frames hold\n"
    "none of it. A zero input reads -200 dB (plus offset_db) from the first frame on.\n\n"
    "The \"kaiser\" window is rectangular (beta 0) when fs_out / rbw is a power of two (n is\n"
    "then fs_out / rbw): its sidelobes, -13 dB and falling 6 dB an octave, spread a strong tone\n"
    "across the span (a -60 dBc tone 11 points, 5.5 bins of fs_out / n, from a 0 dBFS one reads\n"
    "up to -25 dBc; 11 bins away, up to -32.5 dBc). Just above that, with v = rbw * n / fs_out\n"
    "near 1, beta stays small: the highest sidelobe is -15 dB at v = 1.01, -19 at 1.05, -22 at\n"
    "1.1, -27 at 1.2, -33 at 1.3 and -46 at 1.5. An rbw of 1.3 to 1.9 times fs_out / n keeps\n"
    "them below -33 dB.\n\n"
    "fs, span and rbw must be positive and finite, navg at least 1, and n * navg must fit the\n"
    "state blob. rbw = fs_out / 2 plans two-point segments (n = 2, a display of 5 values whose\n"
    "last, +fs_out / 2, repeats the first), which only a flat window shows: \"hann\" needs rbw\n"
    "below fs_out / 2, \"kaiser\" at most fs_out / 2. Otherwise orvane.ArgumentError (a\n"
    "ValueError and a MemoryError) names the argument and the limit it broke, then\n"
    "\"specan_create returned NULL\".";

// Unlike AgcT, these traits spell out create themselves, to parse keywords, two counts and the
// window name before calling the core. They carry no doc member and no telemetry hook.
struct SpecanT {
    using core_t = specan_t;
    static constexpr const char* name = "analyzer.Specan";
    static void destroy(core_t* c) { specan_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        // Keyword names follow the order of the format string's ten converters below. The trailing
        // nullptr ends the list for the parser.
        static const char* kws[] = {"fs",        "span", "rbw",    "src_center", "center", "offset_db",
                                    "full_scale", "bits", "window", "navg",       nullptr};
        // fs, span and rbw sit before the '|' and have no defaults. The parser leaves an omitted
        // optional output untouched, so these initialisers are the Python defaults.
        double fs, span, rbw, src_center = 0.0, center = 0.0, offset_db = 0.0, full_scale = 1.0;
        // Both counts are parsed through ov_ext::to_count via "O&". Each carries its own name for
        // messages and its default: 0 for bits, 1 for navg.
        ov_ext::UnsignedArg bits{"bits", 0}, navg{"navg", 1};
        // The "s" format points window at the argument's UTF-8 text, which stays valid while args
        // holds it, long enough for parse_enum below.
        const char* window = "kaiser";
        // Format: three required doubles, then four optional doubles (src_center, center,
        // offset_db, full_scale), bits through a converter, window as a string and navg through a
        // converter. On a parse failure the parser's error stands and nothing is created.
        if (!PyArg_ParseTupleAndKeywords(args, kw, "ddd|ddddO&sO&", const_cast<char**>(kws), &fs, &span, &rbw,
                                         &src_center, &center, &offset_db, &full_scale, ov_ext::to_count, &bits,
                                         &window, ov_ext::to_count, &navg))
            return nullptr;
        // A negative index means the name is not in kWindows, and creation stops before the core
        // is touched.
        const int w = ov_ext::parse_enum(window, "window", kWindows);
        if (w < 0)
            return nullptr;
        // Clearing first means any refusal that create_failed reports below was recorded during
        // this specan_create call.
        ov::clear_refusal();  // the conversions above may have run Python code
        // The core's argument order differs from the Python signature: bits, the window index and
        // navg lead, then the seven doubles in keyword order.
        core_t* a = specan_create(bits.value, w, navg.value, fs, span, rbw, src_center, center, offset_db, full_scale);
        // On null, create_failed builds the error, which per the class doc names the broken
        // argument and limit, then "specan_create returned NULL".
        return a ? a : ov_ext::create_failed("specan_create");
    }
    // Reset and the state hooks map straight onto core functions. The method table exposes them
    // through ov_ext::state rather than the AGC's state_blob.
    static constexpr auto reset = &specan_reset;
    static constexpr auto state_bytes = &specan_state_bytes;
    static constexpr auto get_state = &specan_get_state;
    static constexpr auto set_state = &specan_set_state;
};
using SpecanObj = ov_ext::Object<SpecanT>;

// Form (b) with float32 results, None when the block completed no frame (a new array is dropped,
// a caller's `out` is not written). The object is busy during the unlocked core call, so another
// thread's destroy() is refused rather than freeing the analyser under it.
PyMethodDef* SpecanObj_methods = ov_ext::methods(
    ov_ext::bounded_method<SpecanT, ov_cf32, float, &specan_execute, &specan_execute_max_out, ov_ext::Gil::release,
                           ov_ext::Empty::none>(
        "execute", "execute($self, /, x, out=None)\n--\n\nDown-convert a block of complex64 samples; once n * navg "
                   "decimated samples are pending,\nreturn the frame of the last complete block of n * navg counted "
                   "from the first\npending one (display_size float32 dB values), else None. Older complete blocks "
                   "of the\nsame call are dropped, and up to n * navg - 1 of the newest samples stay pending. `out`, if "
                   "given,\nmust be a writable C-contiguous float32 array of at least max(len(x), display_size)\n"
                   "elements; the result is then a view of it, and it is left untouched when no frame\nis made. "
                   "Releases the interpreter lock."),
    ov_ext::max_out_method<SpecanT, &specan_execute_max_out>("execute"),
    ov_ext::method_of<SpecanT, &specan_retune>(
        "retune", "retune($self, /, center)\n--\n\nMove the display centre to `center` Hz. The oscillator's phase "
                  "continues and the\nfilters are kept; pending samples are dropped, so the next frame holds only "
                  "later\nsamples."),
    ov_ext::state<SpecanT>(),
    ov_ext::lifecycle<SpecanT>());

// Every entry is an ov_ext::getter over a core function, with no field bindings as the AGC has.
// rbw reports the realised bandwidth, not the one requested.
PyGetSetDef* Specan_getset = ov_ext::getset(
    ov_ext::getter<SpecanT, &specan_fs_out>("fs_out", "Decimated sample rate, Hz: min(1.28 * span, fs)."),
    ov_ext::getter<SpecanT, &specan_span>("span", "Span, Hz."),
    ov_ext::getter<SpecanT, &specan_rbw>(
        "rbw", "Realised resolution bandwidth, Hz: the window's equivalent noise bandwidth in bins\ntimes fs_out / n "
               "(not the requested value)."),
    ov_ext::getter<SpecanT, &specan_center>("center", "Display centre, Hz (moved by retune)."),
    ov_ext::getter<SpecanT, &specan_beta>("beta", "Kaiser beta in use (0 for \"hann\" or when one bin is the RBW)."),
    ov_ext::getter<SpecanT, &specan_n>("n", "Segment and window length, samples."),
    ov_ext::getter<SpecanT, &specan_nfft>("nfft", "Transform length, 2n."),
    ov_ext::getter<SpecanT, &specan_navg>("navg", "Segments averaged per frame."),
    ov_ext::getter<SpecanT, &specan_display_size>("display_size", "Values per frame."));

// SpecanT has no doc member, so the class doc is passed here as a third argument.
PyTypeObject SpecanObjType = ov_ext::type_object<SpecanT>(SpecanObj_methods, Specan_getset, kSpecanDoc);

// In the example fs_out = 512 kHz, and 512e3 / 1.5e3 is about 341.3, not a power of two, so the
// Kaiser window is shaped. The unit-amplitude tone equals full_scale 1.0 and reads 0.0 dB at 100
// kHz.
constexpr const char kAnalyzerModuleDoc[] =
    "Spectrum analysis instruments: the spectrum analyser (Specan)."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import analyzer\n"
    ">>> fs = 1e6\n"
    ">>> x = np.exp(2j * np.pi * 100e3 / fs * np.arange(65536)).astype(np.complex64)\n"
    ">>> sa = analyzer.Specan(fs, span=400e3, rbw=1.5e3)  # fs_out / rbw not a power of two: a shaped window\n"
    ">>> frame = sa.execute(x)\n"
    ">>> f = sa.center + (np.arange(sa.display_size) - sa.display_size // 2) * sa.fs_out / sa.nfft\n"
    ">>> float(f[np.argmax(frame)]), round(float(frame.max()), 1)\n"
    "(100000.0, 0.0)";

// The methods argument is nullptr because this module has no functions of its own, only the type.
PyModuleDef analyzer_moduledef = ov_ext::module_def("analyzer", kAnalyzerModuleDoc, nullptr);

} // namespace

// Registers Specan as the module's only type.
PyMODINIT_FUNC PyInit_analyzer(void) { return ov_ext::init_module(&analyzer_moduledef, {&SpecanObjType}); }
