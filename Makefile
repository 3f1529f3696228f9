# The two commands a newcomer needs: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= 2
CTEST_ARGS ?= --output-on-failure --timeout 300
# The benchmark (CTest label "bench") runs only through `make bench`.
CTEST_SUITE = -LE bench

.PHONY: all bootstrap build build-asan build-tsan test test-plain test-asan test-tsan bench demo install clean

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

test-plain: build
	ctest --test-dir $(BUILD) $(CTEST_ARGS) $(CTEST_SUITE)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) $(CTEST_ARGS) $(CTEST_SUITE) -E $(ONCE_ONLY)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) $(CTEST_ARGS) $(CTEST_SUITE) -R $(TSAN_TESTS) -E $(ONCE_ONLY)

# The whole suite, then the whole suite again under AddressSanitizer + UBSan,
# then the concurrency tests under ThreadSanitizer.
test: test-plain test-asan test-tsan

# Per-exchange cost on the virtual bus and on Debian's libusb (README, Performance).
bench: build
	ctest --test-dir $(BUILD) -L bench --verbose

demo: build
	scripts/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
