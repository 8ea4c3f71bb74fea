BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Each kind of instrumented build keeps a folder of its own.
FUZZ_DIR ?= build-fuzz
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60
# Instrumented builds need only what ctest runs, not the benchmarks.
TEST_TARGETS = zelvo_tests zelvo_fuzz_replays
SANITIZER_OPTIONS = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: build test bench demo deps configure clean fuzz fuzz-merge test-sanitized test-thread windows

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	scripts/windows-tests $(abspath $(BUILD_DIR))/windows-platform
	scripts/windows-syntax-check $(abspath $(BUILD_DIR))/windows-syntax

# zelvo.exe and zelvo_tests.exe, cross-built with MinGW-w64 against the libraries that
# scripts/windows-libs builds once per machine from Debian's sources. A new set of libraries
# (other sources) starts the configuration afresh, so no path to the old set stays cached.
WINDOWS_DIR ?= $(BUILD_DIR)/windows
# The suite beside the program; scripts/windows-tests --suite $(WINDOWS_DIR) runs it under Wine.
WINDOWS_TARGETS ?= zelvo zelvo_tests
windows:
	@scripts/install-deps --windows
	@libs=$$(scripts/windows-libs --prefix) || exit 1; \
	if ! grep -qsx "ZELVO_WINDOWS_LIBS:PATH=$$libs" $(WINDOWS_DIR)/CMakeCache.txt; then \
	  rm -f $(WINDOWS_DIR)/CMakeCache.txt; \
	  cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(abspath windows/cross-toolchain.cmake) \
	    -DZELVO_WINDOWS_LIBS:PATH=$$libs; \
	fi
	cmake --build $(WINDOWS_DIR) -j $(JOBS) --target $(WINDOWS_TARGETS)

# Every run gets a new folder, since the demonstration refuses one that exists.
demo: build
	@runs="$(abspath $(BUILD_DIR))/demo-runs"; mkdir -p "$$runs"; \
	stamp=$$(date +%Y%m%d-%H%M%S); n=1; \
	while [ -e "$$runs/demo-$$stamp-$$n" ]; do n=$$((n + 1)); done; \
	folder="$$runs/demo-$$stamp-$$n"; \
	echo "Demonstration folder: $$folder"; \
	$(BUILD_DIR)/zelvo demo --data "$$folder"

bench:
	@scripts/install-deps --bench
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	scripts/run-bench $(BUILD_DIR)
	$(BUILD_DIR)/zelvo_cycle_bench $(BUILD_DIR)/bench-data

# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS over its corpus.
fuzz:
	@scripts/install-deps --fuzz
	@[ -f $(FUZZ_DIR)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DZELVO_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	$(SANITIZER_OPTIONS) scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# Keeps, of what the last fuzz runs found, the inputs that add coverage to fuzz/corpus.
fuzz-merge:
	scripts/run-fuzz --merge $(FUZZ_DIR)

# The whole suite, fuzz replays included, under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitized: deps
	@[ -f $(ASAN_DIR)/build.ninja ] || cmake -S . -B $(ASAN_DIR) -G Ninja -DZELVO_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(TEST_TARGETS)
	cd $(ASAN_DIR) && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(JOBS)

# The agent's threads, the servers, the stores and the vault's overlapped requests under
# ThreadSanitizer. It runs code several times slower, so the command-line and demo tests,
# whose binaries and megabyte uploads then outlast the peers' fixed 2 s loopback timeout,
# are left to the other builds, and few tests run at once. The vault's suites upload
# megabytes too: while the disk is still writing back gigabytes (just after `make bench`)
# they can time out the same way, which shows as a failure without a ThreadSanitizer report.
TSAN_SUITES = ^(Backup|Service|SqliteStore|Managed|PeerIdentity|RelayStep|RelayedClient|Engines|Postgres|Membership|ProofMessage|SigningKey|TrustedOrigin|Catalogue|Overlap|RestoreTest|Vault|VerifyTest|Agent|PlainControl|CapableControl|JobControl|HttpServer|PeerServer|StoreTest|Runner|InstanceLock|AtomicBytes|SaveJson|SecretEnvelope|HttpClient|UpdateCheck|fuzz_replay)
test-thread: deps
	@[ -f $(TSAN_DIR)/build.ninja ] || cmake -S . -B $(TSAN_DIR) -G Ninja -DZELVO_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TEST_TARGETS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j 2 -R '$(TSAN_SUITES)'

clean:
	rm -rf $(BUILD_DIR)
