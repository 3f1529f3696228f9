# The two commands a newcomer needs: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= 2
CTEST_ARGS ?= --output-on-failure --timeout 300
# The benchmark (CTest label "bench") runs only through `make bench`.
CTEST_SUITE = -LE bench

.PHONY: all bootstrap build build-asan build-tsan build-fuzz test test-plain test-asan test-tsan test-fuzz fuzz bench demo docs install clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

build-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# The tests of several callers at once and of the device-event wait, the only
# ones the ThreadSanitizer pass builds and runs.
TSAN_TARGETS = scenarios_vbus_test concurrency_test core_test
TSAN_TESTS   = 'Two|Wait|Cancel'
# Waits out the key's lock bound (20 s): once is enough, in the plain pass.
ONCE_ONLY    = KeyHeldPastTheBound

build-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_SANITIZE_THREAD=ON -DTOLVEX_MACOS_STANDIN=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TARGETS)

# The libFuzzer targets of fuzz/, built with clang into their own folder.
build-fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_FUZZ=ON -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_MACOS_STANDIN=OFF
	cmake --build $(FUZZ_BUILD) --target tolvex_fuzzers -j$(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) $(CTEST_ARGS) $(CTEST_SUITE)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) $(CTEST_ARGS) $(CTEST_SUITE) -E $(ONCE_ONLY)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) $(CTEST_ARGS) $(CTEST_SUITE) -R $(TSAN_TESTS) -E $(ONCE_ONLY)

# Every fuzz target replays its checked-in corpus once.
test-fuzz: build-fuzz
	ctest --test-dir $(FUZZ_BUILD)/fuzz $(CTEST_ARGS) -L fuzz

# The whole suite, then the whole suite again under AddressSanitizer + UBSan, then
# the concurrency tests under ThreadSanitizer, then the fuzz corpus.
test: test-plain test-asan test-tsan test-fuzz

# Each fuzz target for FUZZ_SECONDS, from the checked-in corpus (fuzz/README.md).
fuzz: build-fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Per-exchange cost on the virtual bus and on Debian's libusb (README, Performance).
bench: build
	ctest --test-dir $(BUILD) -L bench --verbose

demo: build
	scripts/demo.sh $(BUILD)

# The reference of include/TolvexSKF.h: HTML and man pages in $(BUILD)/docs.
docs: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) --target docs

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
