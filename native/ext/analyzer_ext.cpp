// orvane.analyzer: the spectrum analyser (Specan). Only execute releases the interpreter lock.
#include "ov_ext.h"

#include "specan/specan_core.h"

namespace {

constexpr const char* kWindows[] = {"hann", "kaiser"};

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
    "The down-converter has no compensation of its own. With D = fs / fs_out, plans with D\n"
    "below 8 (half-band filters for 2 and 4, a polyphase resampler otherwise) are flat within\n"
    "0.02 dB across the span. Plans with D of 8 or more decimate first by a bare 4-stage CIC\n"
    "of R, the largest power of two up to D (at most 2048), then by a resampler for the rest,\n"
    "flat within 0.01 dB across the span; the display shows the CIC's droop in amplitude,\n"
    "[sin(pi R f/fs) / (R sin(pi f/fs))]**4 for a tone f Hz from the centre. At the span edge\n"
    "that is -9.07 to -9.20 dB when D is a power of two (fs 2.048e6, span 200e3, D = 8:\n"
    "-2.17 dB at 50 kHz, -9.07 dB at 100 kHz), -5.69 dB at D = 10 and -3.91 dB at D = 12,\n"
    "easing to about -2.2 dB as D nears the next power of two. The CIC never decimates below\n"
    "fs_out, so a tone in the span is never folded: its images stay more than 60 dB below it.\n"
    "A tone outside the span can alias into it through the CIC: at fs 2.048e6 and span 200e3\n"
    "one at +156 kHz lands on the -100 kHz edge only 24 dB down. CIC plans also clip each\n"
    "input component at |x| >= 2, whatever full_scale or bits say: those only set the 0 dB\n"
    "reference. The CIC starts in the state a zero input leaves, so a zero input reads\n"
    "-200 dB (plus offset_db) from the first frame on.\n\n"
    "fs, span and rbw must be positive and finite, navg at least 1, and n * navg must fit the\n"
    "state blob. rbw = fs_out / 2 plans two-point segments (n = 2, a display of 5 values whose\n"
    "last, +fs_out / 2, repeats the first), which only a flat window shows: \"hann\" needs rbw\n"
    "below fs_out / 2, \"kaiser\" at most fs_out / 2. Otherwise orvane.ArgumentError (a\n"
    "ValueError and a MemoryError) names the argument and the limit it broke, then\n"
    "\"specan_create returned NULL\".";

struct SpecanT {
    using core_t = specan_t;
    static constexpr const char* name = "analyzer.Specan";
    static void destroy(core_t* c) { specan_destroy(c); }
    static core_t* create(PyObject* args, PyObject* kw) {
        static const char* kws[] = {"fs",        "span", "rbw",    "src_center", "center", "offset_db",
                                    "full_scale", "bits", "window", "navg",       nullptr};
        double fs, span, rbw, src_center = 0.0, center = 0.0, offset_db = 0.0, full_scale = 1.0;
        ov_ext::UnsignedArg bits{"bits", 0}, navg{"navg", 1};
        const char* window = "kaiser";
        if (!PyArg_ParseTupleAndKeywords(args, kw, "ddd|ddddO&sO&", const_cast<char**>(kws), &fs, &span, &rbw,
                                         &src_center, &center, &offset_db, &full_scale, ov_ext::to_count, &bits,
                                         &window, ov_ext::to_count, &navg))
            return nullptr;
        const int w = ov_ext::parse_enum(window, "window", kWindows);
        if (w < 0)
            return nullptr;
        core_t* a = specan_create(bits.value, w, navg.value, fs, span, rbw, src_center, center, offset_db, full_scale);
        return a ? a : ov_ext::create_failed("specan_create");
    }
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
                   "decimated samples are pending,\nreturn the frame of the newest n * navg of them (display_size "
                   "float32 dB values),\nelse None. Older complete blocks of the same call are dropped. `out`, if "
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

PyTypeObject SpecanObjType = ov_ext::type_object<SpecanT>(SpecanObj_methods, Specan_getset, kSpecanDoc);

constexpr const char kAnalyzerModuleDoc[] =
    "Spectrum analysis instruments: the spectrum analyser (Specan)."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import analyzer\n"
    ">>> fs = 1e6\n"
    ">>> x = np.exp(2j * np.pi * 100e3 / fs * np.arange(65536)).astype(np.complex64)\n"
    ">>> sa = analyzer.Specan(fs, span=400e3, rbw=1e3)\n"
    ">>> frame = sa.execute(x)\n"
    ">>> f = sa.center + (np.arange(sa.display_size) - sa.display_size // 2) * sa.fs_out / sa.nfft\n"
    ">>> float(f[np.argmax(frame)]), round(float(frame.max()), 1)\n"
    "(100000.0, 0.0)";

PyModuleDef analyzer_moduledef = ov_ext::module_def("analyzer", kAnalyzerModuleDoc, nullptr);

} // namespace

PyMODINIT_FUNC PyInit_analyzer(void) { return ov_ext::init_module(&analyzer_moduledef, {&SpecanObjType}); }
