def pytest_configure(config):
    config.addinivalue_line(
        "markers", "concurrency: many Python threads on shared and separate estimators")
    config.addinivalue_line(
        "markers", "fork: children forked while other threads compute, each in a subprocess")
    config.addinivalue_line(
        "markers", "memory_sweep: transform lengths under address-space limits, in subprocesses")
