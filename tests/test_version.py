"""The version is written once, in src/avgspec/_version.py, and read from there by the build."""

import importlib.metadata
import re
from pathlib import Path

import avgspec


def test_installed_distribution_carries_the_package_version():
    assert importlib.metadata.version("avgspec") == avgspec.__version__


def test_package_version_is_the_checkouts():
    text = (Path(__file__).parents[1] / "src" / "avgspec" / "_version.py").read_text()
    assert re.fullmatch(r'__version__ = "([^"]+)"\n', text).group(1) == avgspec.__version__
