# Entry points: `make demo` and `make test` set everything up on a fresh machine.
SHELL := /bin/bash
JOBS ?= 2
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
TSAN_BUILD := build/tsan
BENCH_BUILD := build/bench
BENCH_ARGS ?=

SOURCES := $(shell find src python -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' \) 2>/dev/null)
STAMP := $(VENV)/.tessel-installed

.PHONY: setup test test-cpp test-python demo bench bench-cpp bench-cpp-build format format-check tsan clean
.PHONY: sanitize sanitize-thread fuzz fuzz-long fuzz-loader leaks

setup: $(STAMP)

$(STAMP): pyproject.toml CMakeLists.txt requirements-dev.txt scripts/setup.sh $(SOURCES)
	./scripts/setup.sh
	touch $@

test: setup format-check test-cpp test-python

test-cpp: setup
	cmake -S . -B $(CPP_BUILD) -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=ON -DTESSEL_WERROR=ON >/dev/null
	cmake --build $(CPP_BUILD) -j$(JOBS)
	ctest --test-dir $(CPP_BUILD) -j$(JOBS) --output-on-failure

test-python: setup
	# Array-API input checks of scikit-learn run only when SciPy is told so before import.
	SCIPY_ARRAY_API=1 $(PY) -m pytest -q

demo: setup
	$(PY) scripts/demo.py

# ThreadSanitizer build of the C++ tests that start threads (only those are built):
# the pools and the parallel-blocks helper, the tree's, the geometry model's and the
# engines' parallel steps at several counts, reduction and expansion.
# tests/cpp/tsan.supp holds the one report it cannot judge (see there).
TSAN_TESTS := $(subst /,_,$(patsubst tests/cpp/%.cpp,%,$(wildcard \
  tests/cpp/common/*_test.cpp tests/cpp/tree/tree_threads_test.cpp \
  tests/cpp/geometry/geometry_threads_test.cpp tests/cpp/geometry/reduction/*_test.cpp \
  tests/cpp/geometry/expansion/*_test.cpp tests/cpp/boosting/thread_count_test.cpp)))
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=ON -DTESSEL_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/cpp/tsan.supp)" \
	  ctest --test-dir $(TSAN_BUILD) -j$(JOBS) --output-on-failure \
    -R '^common_|_threads_test|reduction|expansion|thread_count'

sanitize-thread: tsan

# AddressSanitizer and UndefinedBehaviorSanitizer over the C++ tests (leaks checked
# too), then over the whole Python suite: the instrumented extension is staged in
# its own package directory ahead of the installed one, with the sanitizer runtime
# preloaded into the interpreter (and the C++ runtime with it, which the runtime's
# exception interceptor must find at start-up). Any report stops the run and fails
# the target. -O1 without NDEBUG builds faster and keeps Eigen's index assertions.
SAN_BUILD := build/sanitize
SAN_PKG := $(SAN_BUILD)/python
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
sanitize: setup
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DTESSEL_BUILD_TESTS=ON -DTESSEL_BUILD_PYTHON=ON -DTESSEL_SANITIZE=address,undefined \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" >/dev/null
	cmake --build $(SAN_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 $(UBSAN_ENV) ctest --test-dir $(SAN_BUILD) -j$(JOBS) --output-on-failure
	rm -rf $(SAN_PKG) && mkdir -p $(SAN_PKG)
	cp -r python/tessel $(SAN_PKG)/ && cp $(SAN_BUILD)/_tessel_cpp*.so $(SAN_PKG)/tessel/
	PYTHONPATH=$(abspath $(SAN_PKG)) \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so):$$($(CXX) -print-file-name=libstdc++.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 $(UBSAN_ENV) SCIPY_ARRAY_API=1 \
	  $(PY) -m pytest -q -p no:cacheprovider

# Property-based fuzzing of the estimators (tests/python/test_fuzz.py), each example
# in a child process with a time and memory limit. `make test` runs a smoke part.
FUZZ_EXAMPLES ?= 8000
FUZZ_LONG_EXAMPLES ?= 80000
fuzz: setup
	mkdir -p build
	TESSEL_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) TESSEL_FUZZ_REPORT=build/fuzz-report.json \
	  $(PY) -m pytest -q -p no:cacheprovider -m fuzz tests/python/test_fuzz.py
	@cat build/fuzz-report.json

fuzz-long:
	$(MAKE) fuzz FUZZ_EXAMPLES=$(FUZZ_LONG_EXAMPLES)

# Coverage-guided fuzzing of the saved-model loader: a libFuzzer target built with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer. It first replays the
# committed corpus (real saved models of every engine and format version, and every
# input that once found a fault), then mutates it for FUZZ_LOADER_SECONDS seconds
# in one process. New inputs go to build/fuzz/corpus, and an input
# that fails to build/fuzz/crash-*: once fixed, copy it into the committed corpus.
FUZZ_BUILD := build/fuzz
FUZZ_LOADER_SECONDS ?= 60
FUZZ_LOADER_CORPUS := tests/fuzz/corpus/saved_model
fuzz-loader: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DTESSEL_BUILD_FUZZERS=ON -DTESSEL_SANITIZE=address,undefined >/dev/null
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target saved_model_fuzzer
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/saved_model_fuzzer -runs=0 $(FUZZ_LOADER_CORPUS)
	$(FUZZ_BUILD)/saved_model_fuzzer $(FUZZ_BUILD)/corpus $(FUZZ_LOADER_CORPUS) \
	  -max_total_time=$(FUZZ_LOADER_SECONDS) \
	  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/

# Fit/predict/pickle cycles under valgrind: lost blocks must not grow with the number
# of cycles. Then resident memory over 200 fits in one process.
leaks: setup
	$(PY) tests/python/leak_cycles.py --check
	$(PY) -m pytest -q -p no:cacheprovider tests/python/test_reliability.py -k resident

bench-cpp-build: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j$(JOBS)

# The Google Benchmark programs in bench/, each run whole.
bench-cpp: bench-cpp-build
	@for b in $(BENCH_BUILD)/*_bench; do echo "== $$b"; $$b; done

# Tessel against its peers; tables and plots go to bench/results/.
# `make bench BENCH_ARGS=--quick` is a short run (results in bench/results/quick/).
bench: bench-cpp-build
	$(PY) bench/tessel_vs_peers.py --cpp-build $(BENCH_BUILD) $(BENCH_ARGS)

CLANG_FORMAT_FILES = $(shell find src tests/cpp tests/fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null)

format:
	clang-format -i $(CLANG_FORMAT_FILES)

format-check: setup
	clang-format --dry-run --Werror $(CLANG_FORMAT_FILES)

clean:
	rm -rf build $(VENV)
