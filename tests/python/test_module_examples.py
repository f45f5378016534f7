"""Each module's docstring ends with an Examples section (as help(orvane.track) shows it):
a short session with the module's main type that must run and print exactly what it shows."""
import doctest
import importlib

import pytest

MODULES = ["track", "analyzer", "spectral", "measure", "acquire", "wfm", "cvt", "arith", "ber", "coding",
           "telemetry", "source", "detection", "agc", "impairment"]
SECTION = "\n\nExamples\n--------\n"


@pytest.mark.parametrize("name", MODULES)
def test_module_example_runs_as_shown(name):
    doc = importlib.import_module(f"orvane.{name}").__doc__
    _, found, session = doc.rpartition(SECTION)
    assert found, f"orvane.{name}: the docstring has no Examples section"
    test = doctest.DocTestParser().get_doctest(session, {}, f"orvane.{name}", None, 0)
    assert test.examples and test.examples[-1].want, f"orvane.{name}: the example shows no result"
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
