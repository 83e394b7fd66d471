# Thin wrapper around CMake. Every target first makes sure the Debian packages are there.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Seconds each fuzz target runs for.
FUZZ_SECONDS ?= 180

# Where `make install` puts the executable, its manual page and completion scripts; DESTDIR
# (empty by default) is put in front of every path, for packaging.
PREFIX ?= /usr/local

.PHONY: all deps build man install test test-tsan fuzz demo bench clean format fresh-check

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target vorna
	@echo "built build/vorna"

# The manual page (build/docs/vorna.1) and the completion scripts, from the command tree.
man: deps
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target man
	@echo "built build/docs/vorna.1 (man -l build/docs/vorna.1)"

install: build man
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

build-asan/CMakeCache.txt:
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORNA_SANITIZE=address $(CMAKE_FLAGS) >/dev/null

test: deps build-asan/CMakeCache.txt
	@cmake -S . -B build-asan >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVORNA_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 300

# libFuzzer targets (clang, ASan and UBSan) for every parser of outside bytes: one summary
# line per target.
fuzz: deps
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DVORNA_FUZZ=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target vorna_fuzzers
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz build-fuzz

demo: build
	@scripts/demo

bench: build
	@scripts/bench

# A newcomer's first run, repeated in a clean Debian root (needs root; not in CI).
fresh-check:
	@scripts/fresh-check

format:
	@find src tests fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan build-fuzz
