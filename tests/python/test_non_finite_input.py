"""What a NaN or infinite input sample does to the spectrum instruments, the correlation detector,
the Doppler channel and the capture measurements, as the README's section on non-finite input
states it (the loops, receivers, AGC, acquisition, meters and decoders are held to it in their
own modules' tests)."""
import numpy as np
import pytest

from orvane import analyzer, impairment, measure, spectral

BAD = [np.nan, np.inf, -np.inf]


def noise(n, seed=1):
    g = np.random.default_rng(seed)
    return (0.1 * (g.standard_normal(n) + 1j * g.standard_normal(n))).astype(np.complex64)


def hit(x, at, bad):
    y = x.copy()
    y[at] = bad
    return y


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("mode, kw", [("mean", {}), ("exp", {"alpha": 0.5}), ("maxhold", {}), ("minhold", {})])
def test_psd_frame_with_a_bad_sample(mode, kw, bad):
    """A frame that holds the sample reads NaN in every bin (an infinity: +inf or NaN). The mean
    and exponential averages then read NaN until reset(); the holds leave the frame out, except
    that max hold takes its +inf bins."""
    x = noise(3 * 1024)
    y = hit(x, 1500, bad)
    alone = spectral.PSD(n=1024, mode=mode, **kw)
    alone.accumulate(y[1024:2048])
    one = alone.psd_db()
    assert np.all(np.isnan(one) | (np.isposinf(one) & np.isinf(bad)))
    clean, p = spectral.PSD(n=1024, mode=mode, **kw), spectral.PSD(n=1024, mode=mode, **kw)
    clean.accumulate(np.concatenate([x[:1024], x[2048:]]))
    p.accumulate(y)
    assert p.count == 3
    if mode in ("mean", "exp"):
        assert np.all(np.isnan(p.psd_db()))
        p.accumulate(x[:1024])
        assert np.all(np.isnan(p.psd_db()))
        p.reset()
        p.accumulate(x[:1024])
        assert np.all(np.isfinite(p.psd_db()))
    else:
        want = np.where(np.isposinf(one), one, clean.psd_db()) if mode == "maxhold" else clean.psd_db()
        assert same_bits(p.psd_db(), want)


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("fs, rbw, cic", [(1e6, 2e3, False), (1.6e6, 500, False), (3.2e6, 2e3, True)])
def test_specan_frames_around_a_bad_sample(fs, rbw, cic, bad):
    """Without a CIC in the plan (a resampler at D 7.8; two half-bands and the resampler at 12.5)
    the frame whose samples hold it reads NaN at every point, the next one too when it came
    within the down-converter's reach of the first one's end (below), and the frames after those
    are the clean run's. A plan that decimates first by a CIC (D 25) codes NaN as 0 and an
    infinity as the top of its range, so every frame stays finite."""
    sa, ref = (analyzer.Specan(fs=fs, span=1e5, rbw=rbw) for _ in range(2))
    x = noise(12 * 4096)
    y = hit(x, 6 * 4096 - 100, bad)
    nan_frames = []
    for k in range(0, len(x), 4096):
        frame, want = sa.execute(y[k:k + 4096]), ref.execute(x[k:k + 4096])
        if cic or not np.all(np.isnan(frame)):
            assert np.all(np.isfinite(frame)), k
            if not cic and nan_frames:
                assert same_bits(frame, want), k
        else:
            nan_frames.append(k // 4096)
    assert cic or nan_frames in ([5], [6], [5, 6]), nan_frames  # the filters delay what holds it


@pytest.mark.parametrize("decimation, reach", [(2, 18), (4, 22), (5, 18), (8, 28), (12.5, 28)])
def test_specan_bad_sample_near_a_frame_end_reaches_the_next(decimation, reach):
    """Calls of one block each, a NaN at every decimated sample of two frames (and half a sample
    later): one that falls near a frame's end is still in the down-converter's filters when the
    next frame's samples pass through them, so that frame reads NaN too. It reaches two frames at
    most, from at most `reach` decimated samples before a frame's end (the filters' reach, as
    the README states), and the frames after those are the clean run's."""
    fs = 128e3 * decimation
    a0 = analyzer.Specan(fs=fs, span=1e5, rbw=1e3)
    per_call = int(round(a0.n * decimation))
    x = noise(8 * per_call)
    clean = analyzer.Specan(fs=fs, span=1e5, rbw=1e3)
    want = [clean.execute(x[k * per_call:(k + 1) * per_call]) for k in range(8)]
    twos = 0
    for j in range(2 * a0.n):
        for half in (0.0, 0.5):
            sa = analyzer.Specan(fs=fs, span=1e5, rbw=1e3)
            y = hit(x, int(3 * per_call + (j + half) * decimation), np.nan)
            frames = [sa.execute(y[k * per_call:(k + 1) * per_call]) for k in range(8)]
            bad = [k for k, f in enumerate(frames) if f is not None and np.isnan(f).any()]
            assert 1 <= len(bad) <= 2 and bad == list(range(bad[0], bad[0] + len(bad))), (j, bad)
            twos += len(bad) == 2
            assert all(same_bits(frames[k], want[k]) for k in range(bad[-1] + 1, 8)), j
    assert 0 < twos <= 2 * 2 * (reach + 1)  # two frame ends, two phases a sample


@pytest.mark.parametrize("bad", BAD)
def test_corr_detector_reports_nothing_for_a_bad_frame(bad):
    """A frame holding the sample is never a detection (its statistic reads 0: reported, with a NaN
    peak, only when threshold is 0); every other frame's dump is as without it."""
    x = noise(20000)
    ref, y = x[:256].copy(), hit(x, 19 * 256 + 7, bad)
    clean = spectral.CorrDetector(ref=ref, threshold=0.0).push(x)  # every dump, one per frame
    every = spectral.CorrDetector(ref=ref, threshold=0.0).push(y)
    lag, peak, noise_est, stat = every[19]
    assert stat == 0.0 and np.isnan(peak)
    assert every[:19] == clean[:19] and every[20:] == clean[20:]
    assert clean[19][3] > 2.0  # the clean frame would have been reported
    got = spectral.CorrDetector(ref=ref, threshold=2.0).push(y)
    assert got == [d for i, d in enumerate(clean) if i != 19 and d[3] > 2.0]


@pytest.mark.parametrize("bad", BAD)
def test_doppler_channel_spreads_a_bad_sample_over_its_interpolator(bad):
    """The interpolator's 19 outputs from the sample on come out NaN or infinite; every other
    output is the clean run's to the bit."""
    x = noise(20000)
    make = lambda: impairment.DopplerChannel(fs=1e6, doppler_ppm=300, carrier_hz=2e9)
    a, b = make().execute(x), make().execute(hit(x, 5000, bad))
    differ = np.flatnonzero(a.view(np.uint64) != b.view(np.uint64))
    assert differ.tolist() == list(range(5000, 5019))
    assert not np.any(np.isfinite(b[differ]))


@pytest.mark.parametrize("bad", BAD)
def test_measurements_of_a_capture_with_a_bad_sample(bad):
    """ToneMeasure and IMDMeasure return an all-zero record, NPRMeasure a NaN ratio."""
    n = 4096
    t = np.arange(2 * n)
    x = (np.cos(2 * np.pi * 100 * t / n) + 0.5 * np.cos(2 * np.pi * 130 * t / n)).astype(np.float32)
    y = x.copy()
    y[5] = bad
    assert all(v == 0 for v in measure.ToneMeasure(n=n).analyze(y))
    assert all(v == 0 for v in measure.IMDMeasure(n=n).analyze(y))
    assert measure.ToneMeasure(n=n).analyze(x).snr != 0 and measure.IMDMeasure(n=n).analyze(x).p1_dbfs != 0
    r = measure.NPRMeasure(n=n).analyze(y, 0.05, 0.45, 0.2, 0.25)
    assert np.isnan(r.npr_db)
