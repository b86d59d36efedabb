# make demo: set everything up and show what the estimators learn.
# make test: every test, C++ and Python, then the C++ tests under sanitizers.
# make quality: held-out error of the default estimators next to scikit-learn on real data sets.
# make bench: C++ timing split, then fit time, memory and prediction speed next to peer libraries
#   (make bench BENCH_ARGS="--sizes 2000x20,10000x100 --repeats 1").
SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: demo test bootstrap build cpp-test module python-test sanitize-test tsan-test bench quality clean

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	@$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@$(CMAKE) --build build/release -j $(JOBS)

cpp-test: build
	@cd build/release && ctest --output-on-failure -j $(JOBS)

module: bootstrap
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation .

python-test: module
	@if ls tests/python/test_*.py >/dev/null 2>&1; then $(PY) -m pytest -q tests/python; \
	 else echo "no Python tests yet"; fi

sanitize-test: bootstrap
	@$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTARNEL_SANITIZE=address,undefined >/dev/null
	@$(CMAKE) --build build/asan -j $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The concurrent components once more under ThreadSanitizer (CMake lists them, label concurrency).
tsan-test: bootstrap
	@$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE=thread >/dev/null
	@$(CMAKE) --build build/tsan -j $(JOBS) --target concurrency_tests
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L concurrency

test: cpp-test python-test sanitize-test tsan-test

demo: module
	@$(PY) examples/quickstart.py

# Comparison packages stay out of requirements-dev.txt so that make test never needs them;
# a stamp per file reinstalls only when the file changes.
define pip_reqs
	@if [ ! -f $(VENV)/.$(1)-stamp ] || [ $(1) -nt $(VENV)/.$(1)-stamp ]; then \
	  echo "installing $(1) into $(VENV)"; \
	  $(PY) -m pip install -q --disable-pip-version-check -r $(1) && touch $(VENV)/.$(1)-stamp; fi
endef

BENCH_ARGS ?=
bench: module
	@$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_BENCH=ON -DTARNEL_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build build/bench -j $(JOBS) --target tarnel_bench
	@build/bench/bench/tarnel_bench
	$(call pip_reqs,requirements-bench.txt)
	@echo
	@$(PY) bench/peers.py $(BENCH_ARGS)

QUALITY_ARGS ?=
quality: module
	$(call pip_reqs,requirements-quality.txt)
	@$(PY) bench/quality.py $(QUALITY_ARGS)

clean:
	rm -rf build
