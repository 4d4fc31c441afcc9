def pytest_configure(config):
    config.addinivalue_line(
        "markers", "concurrency: many Python threads on shared and separate estimators")
    config.addinivalue_line(
        "markers", "scipy_suite: scipy's own spectral tests, run in a subprocess on avgspec")
    config.addinivalue_line(
        "markers", "interrupt: Ctrl-C during a long spectral call, in a subprocess")
