def pytest_configure(config):
    config.addinivalue_line(
        "markers", "concurrency: many Python threads on shared and separate estimators")
    config.addinivalue_line(
        "markers", "packaging: the built wheel in a fresh venv (make wheel-test)")
    config.addinivalue_line(
        "markers", "typing: mypy --strict on code that uses the package (make typecheck)")
    config.addinivalue_line(
        "markers", "docs: the built documentation site (make docs-test)")
