# Front for the CMake build. `make` builds build/zorvel; `make test` runs
# every test under AddressSanitizer and UndefinedBehaviorSanitizer.
JOBS      ?= $(shell nproc)
PREFIX    ?= /usr/local
CMAKE_GEN := -G Ninja
# Let every checkout (a CI clone, a worktree) share ccache entries: paths are
# hashed relative to the checkout, not as absolute paths.
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps test tsan bench fuzz install format clean demo

all: deps build/build.ninja
	cmake --build build -j $(JOBS)

# The release tree also builds the benchmark programs, so a change that
# breaks one shows at once; `make bench` runs them from this tree.
build/build.ninja:
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZORVEL_BENCH=ON

deps:
	./scripts/install-deps

build-asan/build.ninja:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZORVEL_TESTS=ON \
	  -DZORVEL_SANITIZE=address,undefined

test: deps build-asan/build.ninja
	./scripts/test-setup
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 4 --timeout 300
	$(MAKE) tsan

build-tsan/build.ninja:
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZORVEL_TESTS=ON -DZORVEL_SANITIZE=thread

# Concurrency tests (test names containing "Concurrency") under ThreadSanitizer;
# only the test binaries holding them are built. tests/tsan.supp silences
# Debian's uninstrumented gRPC and abseil, nothing else.
tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j 2 --timeout 300 -R Concurrency

bench: deps all
	./scripts/test-setup
	./scripts/run-benchmarks build

# libFuzzer targets, built by clang in their own tree and run FUZZ_SECONDS
# (default 60) each from the seed corpus in fuzz/corpus/. Not part of CI.
build-fuzz/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -fsanitize=fuzzer-no-link" -DZORVEL_FUZZ=ON \
	  -DZORVEL_SANITIZE=address,undefined

fuzz:
	./scripts/install-fuzz-deps
	$(MAKE) build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzz_framing fuzz_settings fuzz_servers fuzz_session
	./scripts/run-fuzz build-fuzz

install: all
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

demo: all
	./scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz
