# Entry points: `make demo` and `make test` set everything up on a fresh machine.
SHELL := /bin/bash
JOBS ?= 2
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
TSAN_BUILD := build/tsan
BENCH_BUILD := build/bench

SOURCES := $(shell find src python -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' \) 2>/dev/null)
STAMP := $(VENV)/.tessel-installed

.PHONY: setup test test-cpp test-python demo bench format format-check tsan clean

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

# ThreadSanitizer build of the C++ tests that start threads.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=ON -DTESSEL_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $(TSAN_BUILD) -j$(JOBS) --output-on-failure -R 'parallel|reduction|expansion'

bench: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j$(JOBS)
	@for b in $(BENCH_BUILD)/*_bench; do echo "== $$b"; $$b; done

CLANG_FORMAT_FILES = $(shell find src tests/cpp bench -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null)

format:
	clang-format -i $(CLANG_FORMAT_FILES)

format-check: setup
	clang-format --dry-run --Werror $(CLANG_FORMAT_FILES)

clean:
	rm -rf build $(VENV)
