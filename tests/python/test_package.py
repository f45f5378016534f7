import orvane


def test_package_imports_from_installed_location():
    # The tests run against the installed wheel, never the source tree.
    assert "site-packages" in orvane.__file__
    assert orvane.__version__
