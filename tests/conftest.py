def pytest_configure(config):
    config.addinivalue_line(
        "markers", "concurrency: many Python threads on shared and separate estimators")
