"""The Reed-Solomon vectors the native tests compare with must be exactly what
the reedsolo package produces today (the generator script is re-run)."""
import importlib.util
import pathlib

DATA = pathlib.Path(__file__).resolve().parents[1] / "native" / "data"


def test_vectors_match_reedsolo():
    spec = importlib.util.spec_from_file_location("rs_vectors", DATA / "rs_reedsolo_vectors.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    assert (DATA / "rs_reedsolo_vectors.h").read_text() == mod.render()
