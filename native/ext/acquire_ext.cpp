// orvane.acquire: carrier acquisition from a cold start (CarrierAcquisition). No call releases the
// interpreter lock.
#include "ov_ext.h"

#include "acquire/carrier_acq.h"

namespace {

// Each window word is parsed to an int that create casts straight to psd_window_t, so the order of
// these words has to follow that enum's order.
constexpr const char* kWindowWords[] = {"hann", "kaiser", "blackman-harris"};
constexpr ov_ext::Enum kWindow = ov_ext::enum_of(kWindowWords);

// The opening "name(...)\n--\n\n" form is CPython's text-signature convention, which gives the
// type its introspectable signature. The defaults written here (resolution_hz 0.0, zero_pad 4,
// window hann, beta 0.0, pfa 0.001, pd 0.9, design_snr 2.0, sequential True, max_n_blocks 100000)
// repeat those set in create, so a change to one needs the same change in the other.
constexpr const char kAcqDoc[] =
    "CarrierAcquisition(sample_rate_hz, symbol_rate_hz, resolution_hz=0.0, zero_pad=4, window=\"hann\", "
    "beta=0.0, psd_template=None, pfa=0.001, pd=0.9, design_snr=2.0, sequential=True, max_n_blocks=100000)\n"
    "--\n\n"
    "Finds the residual carrier of a modulated signal: the power spectrum is averaged block by\n"
    "block (blocks of round(fs / resolution) samples; resolution_hz <= 0 means a tenth of the\n"
    "symbol rate), correlated with the spectral shape psd_template (nfft float32 values; None or\n"
    "empty: the sinc**2 spectrum of rectangular symbols) and a detection declared when the\n"
    "correlation peak stands far enough above its median. Sequential mode tests after every\n"
    "block (up to max_n_blocks); otherwise one test is made at dwell_target blocks, sized from\n"
    "design_snr, pd and pfa. Construction may be slow (the dwell search).\n\n"
    "The test only says that a carrier-shaped spectrum is there: pfa sets its false alarms on\n"
    "noise alone, and a clear signal passes it on its first block at any pfa, when that block's\n"
    "spectrum is shaped by its symbols as much as by the carrier. So after the test has passed\n"
    "the average goes on, with a new estimate from every block, and ready is set only once the\n"
    "estimate's spread, measured on the averaged spectrum (data and noise alike), puts 3.5\n"
    "standard deviations within half a resolution cell r = fs / round(fs / resolution), on no\n"
    "fewer than 64 blocks counted from the one that passed the test. After a detection the\n"
    "average stops at max_n_blocks blocks in all, in either mode; reaching that first leaves\n"
    "ready False. ready is a bool: a detection whose estimate is still being averaged shows only\n"
    "in the state blob (its ready field reads 2 or more).\n\n"
    "Only blocks that hold the signal are taken as its evidence, whatever came before it:\n"
    "- a block whose power (windowed) steps away from the average's by more than steady noise\n"
    "  strays once in 1e10 blocks starts the average, and the search, again with itself: silence,\n"
    "  or noise the burst stands clearly above (at 8 samples per symbol, Es/N0 above about\n"
    "  14 dB), is dropped where the burst begins, and the burst is acquired exactly as from a\n"
    "  cold start; a burst that ends before its estimate is dropped where it ends;\n"
    "- after a detection the carrier's own level and its pull on the correlation peak are\n"
    "  watched block by block, and the average starts again once either has moved further than\n"
    "  steady input does once in 1e10 blocks: a burst that ends into noise nearly as strong, or a\n"
    "  new carrier that takes its place, some blocks after it happens (about 20 at cells of\n"
    "  Rs / 4). No estimate is reported while either leans towards a change (odds of 20 to 1),\n"
    "  which steady input delays by a block now and then;\n"
    "- the blocks averaged before the one that passed the test may not hold the signal: the\n"
    "  spread counts the spectrum's floor over all of them but the rest over the blocks from the\n"
    "  test on, and the 64 count from there too. After noise the signal does not clearly step\n"
    "  above, the estimate takes longer than from a cold start (200 blocks of noise, then QPSK\n"
    "  at Es/N0 10, 6 and 3 dB: 12-15% more blocks) but is as good; in single-test mode, with\n"
    "  dwell_target D, about D blocks more than in sequential mode.\n"
    "n_blocks counts every block taken since reset, towards max_n_blocks. What this cannot tell\n"
    "apart is a carrier that takes another's place within about 3 cells, with no pause between or\n"
    "one of fewer than about 10 blocks: the average holds both, and the estimate can lie between\n"
    "them (up to 0.9 cells off in the runs measured). Nor can it tell a report due on the first\n"
    "block or two of a carrier that takes another's place with no pause: it gives the old one (4\n"
    "runs in 800 with the change 40 to 140 blocks into the first carrier, cells of Rs / 4 and\n"
    "Rs / 10, every one within 3 blocks of it).\n\n"
    "With sequential=False the search ends for good when the one test at dwell_target blocks\n"
    "finds nothing, or when the average starts again after that block: ready stays False and\n"
    "steps ignores its input until reset.\n\n"
    "Blocks to an estimate, in units of Rs / r (Rs the symbol rate), measured with the defaults\n"
    "on QPSK at 8 samples per symbol for r from Rs / 10 to Rs / 125 (a block is fs / r samples,\n"
    "so an estimate takes about blocks x Rs / r symbols):\n\n"
    "    Es/N0 (dB)                    0     3     6    10    20  clean\n"
    "    rectangular symbols          87    40    24  16.5  12.5     12\n"
    "    root-raised-cosine 0.35      72    37    24  17.5    14     14\n\n"
    "The error is 0.09 r to 0.16 r RMS at each of these Es/N0, and the report waits for 3.5 of\n"
    "its standard deviations to fit in 0.5 r, so a few runs in 10000 pass 0.5 r (3 of 11000 runs\n"
    "at Es/N0 0 to 6 dB reached 0.51 to 0.55 r): more signal buys fewer blocks, not a smaller\n"
    "error. BPSK takes as many blocks; its clean estimate is exact (its spectrum is symmetric\n"
    "about the carrier). For example, fs 1 MHz and Rs 125 kHz: at the default r = Rs / 10,\n"
    "120-180 blocks of 80 samples; at r = 1 kHz, 1500-1750 blocks of 1000 samples clean and\n"
    "2000-2200 at Es/N0 10 dB. Coarser cells than Rs / 10 take at least the 64 blocks; at\n"
    "Rs / 4, 1 run in 3600 reached 0.51 r.\n\n"
    "A block holding a NaN or infinite sample, or whose spectrum would overflow single\n"
    "precision, is left out as if it had not come: it enters no average, does not count in\n"
    "n_blocks or towards the block limit, and acquisition goes on with the next block. No\n"
    "separate count of such blocks is kept; while searching, it is the number of whole blocks\n"
    "fed since the last reset less n_blocks.";

// Binds the carrier_acq C functions to the ov_ext templates used below (method_of, state,
// lifecycle, getter, type_object), which read the name, create, destroy, reset and state members
// from it.
struct AcqT {
    using core_t = carrier_acq_t;
    static constexpr const char* name = "acquire.CarrierAcquisition";
    static constexpr auto destroy = &carrier_acq_destroy;
    // Builds the core object from Python arguments. It returns null on a bad argument, an unknown
    // window word or a template that cannot be opened, and goes no further in each case.
    static core_t* create(PyObject* args, PyObject* kw) {
        // Keyword names in positional order. The list must end with nullptr and line up one for
        // one with the format string's units below.
        static const char* kws[] = {"sample_rate_hz", "symbol_rate_hz", "resolution_hz", "zero_pad", "window",
                                    "beta", "psd_template", "pfa", "pd", "design_snr", "sequential",
                                    "max_n_blocks", nullptr};
        // fs and rs get no defaults because the format's "dd|" makes them required. The rest start
        // at the documented defaults and are kept when not passed.
        double fs, rs, res = 0.0, pfa = 1e-3, pd = 0.9, snr = 2.0;
        // Taken through the "O&" converter ov_ext::to_count, so these two are read as counts into
        // .value rather than as plain C ints.
        ov_ext::UnsignedArg zero_pad{"zero_pad", 4}, max_n_blocks{"max_n_blocks", 100000};
        const char* window = "hann";
        // Stays float because its format unit is "f", not "d". Widening it to double would make
        // the parser write 8 bytes into a 4-byte target.
        float beta = 0.0f;
        // Filled by "O", a borrowed reference, so it is neither released here nor kept past this
        // call.
        PyObject* tmpl = Py_None;
        // The "p" unit stores any object's truth value here as 0 or 1.
        int sequential = 1;
        // Format units in order: fs, rs required; then res, zero_pad (O&), window (s), beta (f),
        // tmpl (O), pfa, pd, design_snr, sequential (p), max_n_blocks (O&).
        if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dO&sfOdddpO&", const_cast<char**>(kws), &fs, &rs, &res,
                                         ov_ext::to_count, &zero_pad, &window, &beta, &tmpl, &pfa, &pd, &snr,
                                         &sequential, ov_ext::to_count, &max_n_blocks))
            return nullptr;
        // A negative result means the word matched none of kWindowWords, and the call fails there.
        const int w = kWindow.parse(window, "window");
        if (w < 0)
            return nullptr;
        // tp points into t's storage, so t is declared at function scope and stays open across the
        // carrier_acq_create call that reads through tp.
        ov_ext::Input<float> t;
        const float* tp = nullptr;
        uint64_t tlen = 0;
        // With None, tp stays null and tlen stays 0, the case the docstring gives the sinc**2
        // spectrum of rectangular symbols.
        if (tmpl != Py_None) {
            if (!t.open(tmpl))
                return nullptr;
            tp = t.data();
            tlen = t.size();
        }
        ov::clear_refusal();  // the conversions above may have run Python code
        // The core takes its arguments in a different order from the Python keywords: zero_pad,
        // window, template and length, sequential, max_n_blocks, then the doubles and beta.
        // sequential is passed as 1 or 0.
        core_t* o = carrier_acq_create(zero_pad.value, static_cast<psd_window_t>(w), tp, tlen, sequential ? 1 : 0,
                                       max_n_blocks.value, fs, rs, res, beta, pfa, pd, snr);
        // A null from the core is routed through create_failed, which is handed the core
        // function's name.
        return o ? o : ov_ext::create_failed("carrier_acq_create");
    }
    // These pointers let ov_ext::state and ov_ext::lifecycle build the reset and state-blob
    // methods without wrappers.
    static constexpr auto reset = &carrier_acq_reset;
    static constexpr auto state_bytes = &carrier_acq_state_bytes;
    static constexpr auto get_state = &carrier_acq_get_state;
    static constexpr auto set_state = &carrier_acq_set_state;
};

// Method table: steps wraps carrier_acq_steps, followed by the shared state-blob and lifecycle
// entries that AcqT's members feed.
PyMethodDef* AcqObj_methods = ov_ext::methods(
    ov_ext::method_of<AcqT, &carrier_acq_steps>(
        "steps", "steps($self, /, x)\n--\n\nFeeds the complex64 samples x; returns None. Input after a detection "
                 "or after\nthe block limit is ignored; a block that cannot be averaged (a NaN or infinite\n"
                 "sample, a spectrum beyond single precision) is left out."),
    ov_ext::state<AcqT>(),
    ov_ext::lifecycle<AcqT>());

// carrier_acq_ready returns an int. Comparing it with 0 turns it into a bool, so Python sees True
// or False and not the raw value.
bool acq_ready(const carrier_acq_t* o) { return carrier_acq_ready(o) != 0; }

// Only getters are listed, so every attribute here is read-only from Python.
PyGetSetDef* Acq_getset = ov_ext::getset(
    ov_ext::getter<AcqT, &acq_ready>("ready", "True once a detection fired and its estimate is good to half "
                                               "a\nresolution cell (a bool: a detection still being "
                                               "averaged reads False)."),
    ov_ext::getter<AcqT, &carrier_acq_residual_hz>("residual_hz", "Refined carrier frequency, Hz (0.0 until "
                                                                  "ready)."),
    ov_ext::getter<AcqT, &carrier_acq_n_blocks>("n_blocks", "Blocks taken since reset (the average holds those since it last "
                                                             "started\nagain)."),
    ov_ext::getter<AcqT, &carrier_acq_dwell_target>("dwell_target", "Block count of the single test of "
                                                                     "non-sequential mode."),
    ov_ext::getter<AcqT, &carrier_acq_max_n_blocks>("max_n_blocks", "Block limit of the search in sequential "
                                                                     "mode, and of the\naverage after a detection "
                                                                     "in both modes."),
    ov_ext::getter<AcqT, &carrier_acq_nfft>("nfft", "Transform length of the averaged spectrum."));

// Combines the method table, the getters and kAcqDoc into one type, named through AcqT::name.
PyTypeObject CarrierAcquisitionObjType = ov_ext::type_object<AcqT>(AcqObj_methods, Acq_getset, kAcqDoc);

// The module has no functions of its own; the table holds only its end marker.
PyMethodDef acquire_module_methods[] = {
    ov_ext::end_methods(),
};

// A worked case for the example: fs / rs = 20 samples per symbol, so 4000 bits repeated 20 times
// fill 80000 samples. The default resolution rs / 10 = 5 kHz gives round(1e6 / 5e3) = 200-sample
// blocks, or 400 blocks in all. That is enough above the 64-block minimum for the 12 kHz tone to
// read back as 12000.
constexpr const char kAcquireModuleDoc[] =
    "Carrier acquisition from a cold start (CarrierAcquisition)."
    "\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from orvane import acquire\n"
    ">>> fs, rs = 1e6, 50e3\n"
    ">>> bits = np.random.default_rng(1).integers(0, 2, 4000)\n"
    ">>> x = np.repeat(1.0 - 2 * bits, 20) * np.exp(2j * np.pi * 12e3 / fs * np.arange(80000))\n"
    ">>> acq = acquire.CarrierAcquisition(fs, rs)\n"
    ">>> acq.steps(x.astype(np.complex64))\n"
    ">>> acq.ready, round(acq.residual_hz)\n"
    "(True, 12000)";

// The module name "acquire" has to agree with the PyInit_acquire symbol below, which Python looks
// up when importing.
PyModuleDef acquire_moduledef = ov_ext::module_def("acquire", kAcquireModuleDoc, acquire_module_methods);

} // namespace

// Builds the module and registers CarrierAcquisitionObjType on it, returning the module object
// that Python's import needs.
PyMODINIT_FUNC PyInit_acquire(void) { return ov_ext::init_module(&acquire_moduledef, {&CarrierAcquisitionObjType}); }
