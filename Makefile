# avgspec: build, test and demo from a fresh machine.
#   make test   installs what is missing, builds, runs the C++ and Python tests
#   make demo   installs what is missing, builds, runs the command-line tool on its built-in signal
#   make bench  avgspec against scipy, matplotlib and pyFFTW; writes bench/results.md and .png
#               (BENCH_ARGS=--quick for a short smoke run; BENCH_ARGS="--only dropin" for the
#               drop-in functions against scipy.signal's only, the other rows kept)

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := test

JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON    ?= python3
# CPython 3.10 is tested too where pyenv (or the system) has one.
PYTHON310 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.10*/bin/python3.10) $(shell command -v python3.10 2>/dev/null))
SYSTEM_PACKAGES := libfftw3-dev libgtest-dev libbenchmark-dev pkg-config cmake g++
PY_TEST_PACKAGES := numpy scipy pytest hypothesis scikit-build-core tqdm matplotlib nanobind

.PHONY: test deps engine-test engine-asan engine-tsan py-test venv-default clean

test: deps engine-test engine-asan engine-tsan py-test py-asan py-tsan

# ---- system packages --------------------------------------------------------
deps:
	@missing=""; for p in $(SYSTEM_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	  elif ! command -v dpkg >/dev/null && pkg-config --exists fftw3 fftw3f; then :; \
	  else echo "please install:$$missing (for example: sudo apt-get install$$missing)"; exit 1; fi; \
	fi

# ---- engine (C++) -----------------------------------------------------------
define engine_build
	cmake -S . -B build/$(1) -DCMAKE_BUILD_TYPE=$(2) -DAVGSPEC_SANITIZE=$(3) >/dev/null
	cmake --build build/$(1) -j $(JOBS)
	cd build/$(1) && ctest --output-on-failure -j $(JOBS)
endef

engine-test: deps
	$(call engine_build,engine,Release,)

# ASan + UBSan over every engine test; any report fails the run.
engine-asan: deps
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(call engine_build,engine-asan,RelWithDebInfo,address)

# TSan over the engine tests (the threaded estimator and concurrent planning).
engine-tsan: deps
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(call engine_build,engine-tsan,RelWithDebInfo,thread)

# The engine's Google Benchmark in the Release build that pip makes: psd and cross against the
# bare transforms, the threaded engine at 1, 2 and 4 workers; the ratios are printed at the end.
ENGINE_BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
.PHONY: bench-engine
bench-engine: deps
	cmake -S . -B build/bench-engine -DCMAKE_BUILD_TYPE=Release -DAVGSPEC_BUILD_BENCH=ON -DAVGSPEC_BUILD_TESTS=OFF >/dev/null
	cmake --build build/bench-engine -j $(JOBS) --target engine_bench
	build/bench-engine/bench/engine_bench $(ENGINE_BENCH_ARGS)

# ---- Python package ---------------------------------------------------------
# $(1): interpreter, $(2): virtual environment directory.
# Tests run through the venv's pytest script, not "python -m pytest", so that the source tree
# (without the built extension) never shadows the installed package.
define py_venv
	[ -x $(2)/bin/python ] || $(1) -m venv $(2)
	$(2)/bin/python -m pip install -q --disable-pip-version-check $(PY_TEST_PACKAGES)
	$(2)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
endef

venv-default: deps
	$(call py_venv,$(PYTHON),.venv)

py-test: venv-default
	.venv/bin/pytest -q tests
	@if [ -n "$(PYTHON310)" ]; then \
	  $(MAKE) --no-print-directory py-test-310; \
	else echo "no CPython 3.10 on this machine: tested with $$($(PYTHON) --version) only"; fi

.PHONY: py-test-310
py-test-310: deps
	$(call py_venv,$(PYTHON310),.venv310)
	.venv310/bin/pytest -q tests

# ---- Python package under sanitizers ----------------------------------------
# The extension built with ASan + UBSan (the whole suite runs on it) and with TSan (the
# concurrency tests), each in a venv and a build directory of its own. The interpreter, numpy
# and scipy are not instrumented: the runtime is preloaded ahead of them, and Python allocates
# with plain malloc so that the sanitizer sees every block. Any report fails the run. Leaks
# that the interpreter, numpy and scipy keep until exit are suppressed; those of the extension
# and of FFTW are reported (tests/lsan_suppressions.txt).
SAN_CC    ?= gcc
SAN_BUILD ?= build
ASAN_VENV ?= .venv-asan
TSAN_VENV ?= .venv-tsan
ASAN_ENV = LD_PRELOAD="$(shell $(SAN_CC) -print-file-name=libasan.so):$(shell $(SAN_CC) -print-file-name=libubsan.so)" \
  PYTHONMALLOC=malloc AVGSPEC_SANITIZE=address \
  ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan_suppressions.txt:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = LD_PRELOAD="$(shell $(SAN_CC) -print-file-name=libtsan.so)" \
  PYTHONMALLOC=malloc AVGSPEC_SANITIZE=thread TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# $(1): address or thread, $(2): virtual environment directory.
define py_sanitized_venv
	[ -x $(2)/bin/python ] || $(PYTHON) -m venv $(2)
	$(2)/bin/python -m pip install -q --disable-pip-version-check $(PY_TEST_PACKAGES)
	$(2)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=$(SAN_BUILD)/py-$(1) -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.AVGSPEC_SANITIZE=$(1) .
endef

.PHONY: py-asan py-tsan
# The out-of-memory tests limit the address space, which ASan's shadow memory cannot live with.
py-asan: deps
	$(call py_sanitized_venv,address,$(ASAN_VENV))
	$(ASAN_ENV) $(ASAN_VENV)/bin/pytest -q -k "not out_of_memory" tests

py-tsan: deps
	$(call py_sanitized_venv,thread,$(TSAN_VENV))
	$(TSAN_ENV) $(TSAN_VENV)/bin/pytest -q -m concurrency tests

# ---- demo -------------------------------------------------------------------
# The command-line tool on its built-in signal: prints the table, draws build/demo.png.
.PHONY: demo
demo: venv-default
	mkdir -p build
	.venv/bin/avgspec --plot build/demo.png

# ---- benchmark --------------------------------------------------------------
# In a virtual environment of its own; the engine's Google Benchmark, where it builds, gives
# the engine's own time per segment for the per-call overhead.
BENCH_VENV ?= .venv-bench
BENCH_ARGS ?=

.PHONY: bench
bench: deps
	[ -x $(BENCH_VENV)/bin/python ] || $(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements.txt
	$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check pyfftw \
	  || echo "pyFFTW did not install: the benchmark leaves its loop out"
	$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
	  --no-deps -C build-dir=build/bench-py .
	@engine=""; \
	if cmake -S . -B build/bench-engine -DCMAKE_BUILD_TYPE=Release -DAVGSPEC_BUILD_BENCH=ON \
	     -DAVGSPEC_BUILD_TESTS=OFF >/dev/null \
	   && cmake --build build/bench-engine -j $(JOBS) --target engine_bench >/dev/null; then \
	  engine=build/bench-engine/bench/engine_bench; \
	else echo "the engine's benchmark did not build: the overhead is estimated in Python only"; fi; \
	$(BENCH_VENV)/bin/python bench/run.py $${engine:+--engine-bench $$engine} $(BENCH_ARGS)

clean:
	rm -rf build .venv .venv310 $(BENCH_VENV) $(ASAN_VENV) $(TSAN_VENV)
