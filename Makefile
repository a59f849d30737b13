# The two set-up commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
TSAN_DIR := build/tsan
RELEASE_DIR := build/release

.PHONY: run test deps ui debug release bench format format-check layers-check ui-lint tidy-check clean

deps:
	@bash scripts/install-deps

# The front end is built before the C++ targets that embed it.
ui: deps
	@if [ -f ui/package.json ]; then bash scripts/build-ui; fi

release: ui
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WITH_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

debug: ui
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
	cmake --build $(DEBUG_DIR) -j $(JOBS)

run: release
	$(RELEASE_DIR)/src/quorvane

# Checks the C++ formatting, the layering of src/ and clang-tidy's findings, lints and
# format-checks the front end, starts the test servers, runs every test inside them, then builds
# and runs the concurrency-heavy tests under ThreadSanitizer, stops them; non-zero on any failure.
test: format-check layers-check tidy-check ui-lint debug
	@python3 scripts/check-layers --objects $(DEBUG_DIR)
	bash scripts/run-tests $(DEBUG_DIR) $(TSAN_DIR)

# Every benchmark in a Release tree of its own, then the table of the application against the
# engines' own clients (bench/results/compare). The options are stated in full, so a tree that
# a script or a person configured otherwise is put back to what the benchmarks need.
bench: ui
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WITH_BENCH=ON \
	  -DQV_WITH_TESTS=OFF -DQV_WITH_WINDOW=ON -DQV_SANITIZE=OFF -DQV_TSAN=OFF
	cmake --build build/bench -j $(JOBS)
	bash bench/run-all build/bench

format: ui
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
	cd ui && npm run --silent format

format-check: deps
	@bash scripts/check-format

# Every include and library link of src/ points to a folder listed before it in the top
# CMakeLists.txt; it names the offending file and line otherwise. The includes are the
# preprocessor's and the links CMake's, in a tree of the check's own (build/layers); `make test`
# checks the symbols of the built Debug tree too.
layers-check: deps
	@python3 scripts/check-layers --jobs $(JOBS)

# clang-tidy's bug-prone and performance checks (.clang-tidy) over src/, in a tree of its own,
# the sources that test NDEBUG also with it defined; then that every escape hatch says why
# (scripts/check-escapes) and the locking rules of scripts/check-locking.
tidy-check: deps
	@bash scripts/check-tidy build/tidy $(JOBS)

# ESLint (typescript-eslint, the rules of hooks) and Prettier over the front end.
ui-lint: ui
	cd ui && npm run --silent lint

clean:
	rm -rf build
