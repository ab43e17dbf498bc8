# The two set-up commands: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
NOTSK_BUILD ?= build-notsk
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: run test asan notsk bench fuzz deps test-deps build clean

deps:
	@sh scripts/install-deps.sh

test-deps:
	@sh scripts/install-deps.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target pixelfund -j $(JOBS)

run: build
	./$(BUILD)/pixelfund

test: test-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

asan: test-deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS=-O1 -DPIXELFUND_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# A build without The Sleuth Kit: its self-test must report the library
# missing (exit status 1) and the deep scan must still work.
notsk: test-deps
	cmake -S . -B $(NOTSK_BUILD) $(CMAKE_GEN) -DPIXELFUND_WITH_TSK=OFF
	cmake --build $(NOTSK_BUILD) --target pixelfund carving_tests fsscan_tests app_tests -j $(JOBS)
	@out=$$($(NOTSK_BUILD)/pixelfund --selftest); rc=$$?; echo "$$out"; \
	  if [ $$rc -ne 1 ]; then echo "notsk: self-test exit status $$rc, expected 1"; exit 1; fi; \
	  echo "$$out" | grep -q '^  \[FEHLT\] The Sleuth Kit (Dateisystem-Scan): ' || \
	  { echo "notsk: the self-test does not report The Sleuth Kit missing"; exit 1; }
	$(NOTSK_BUILD)/tests/carving_tests
	$(NOTSK_BUILD)/tests/fsscan_tests
	$(NOTSK_BUILD)/tests/app_tests

bench: test-deps
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPIXELFUND_TESTS=OFF -DPIXELFUND_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	sh bench/run.sh $(BENCH_BUILD)

fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPIXELFUND_TESTS=OFF -DPIXELFUND_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh tools/run-fuzzers.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-30}

# The sources as a Mac build compiles them (syntax only, stand-in headers for
# the Apple interfaces, Linux-only names poisoned): tools/macos-check/.
MACOS_CHECK_BUILD ?= build-macos-check
.PHONY: macos-check
macos-check: test-deps
	bash tools/macos-check/run.sh $(MACOS_CHECK_BUILD) $(JOBS)

clean:
	rm -rf $(MACOS_CHECK_BUILD)
	rm -rf $(BUILD) $(ASAN_BUILD) $(NOTSK_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
