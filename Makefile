# Entry points: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps configure build build-asan build-tsan test test-release test-asan test-tsan run bench load-bridge \
  load load-tunnel fuzz clean

deps:
	bash scripts/install-deps.sh

# The release build also cross-compiles the arm64 tunnel server that deployment carries.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_ARM64_TUNNEL=ON

# The sanitizer builds leave out the desktop window: GTK and WebKit are not built with the
# sanitizers, so TSan cannot see their locks and LeakSanitizer reports their caches.
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON \
	  -DVELK_BUILD_BENCH=OFF -DVELK_DESKTOP=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELK_TSAN=ON \
	  -DVELK_BUILD_BENCH=OFF -DVELK_DESKTOP=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

configure: deps $(BUILD)/build.ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The networking suites under ThreadSanitizer; any race report fails the run.
TSAN_SUITES := velk_common_tests velk_engine_tests velk_tunnel_tests velk_app_tests velk_bridge_tests \
  velk_deploy_tests velk velk-tunnel
build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_SUITES)

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L '^(common|engine|tunnel|app|bridge|deploy)$$'

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# All tests, in the normal and the sanitizer builds. Every stage runs even when an earlier one
# fails, so one run shows every failure; the run still fails if any stage did.
test:
	@failed=""; \
	for stage in test-release test-asan test-tsan; do \
	  $(MAKE) --no-print-directory $$stage || failed="$$failed $$stage"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed"; exit 1; fi

# Only the program (which pulls in the built front end), not the tests and benchmarks.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velk
	$(BUILD)/tools/velk/velk $(ARGS)

bench: build
	$(BUILD)/bench/velk_bench $(BENCH_ARGS)

# End-to-end load runs against real peers on loopback (a few minutes each); only the programs
# they start are built. LOAD_ARGS, e.g. "--only velk,dante --tests rate", picks a subset.
load: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velk_load
	$(BUILD)/bench/velk_load $(LOAD_ARGS)

load-tunnel: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velk_tunnel_load
	$(BUILD)/bench/velk_tunnel_load $(LOAD_ARGS)

load-bridge: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velk_bridge_load
	$(BUILD)/bench/velk_bridge_load

# Fuzzes the tunnel's frame handling and hello/datagram codecs with libFuzzer (clang, apt
# packages clang and libclang-rt-14-dev), each target for FUZZ_TIME seconds from seeds of valid
# traffic. Corpora grow in build-fuzz/corpus; findings land in build-fuzz/corpus/crashes.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
fuzz:
	@command -v clang++ >/dev/null || { echo "fuzz: needs clang++ (apt-get install clang libclang-rt-14-dev)"; exit 1; }
	test -f $(FUZZ_BUILD)/build.ninja || cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVELK_FUZZ=ON \
	  -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_frames fuzz_hello fuzz_seeds
	$(FUZZ_BUILD)/tests/fuzz/fuzz_seeds $(FUZZ_BUILD)/corpus/seeds
	set -e; for t in frames hello; do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/corpus/crashes; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) \
	    -rss_limit_mb=2048 -timeout=60 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/corpus/crashes/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/corpus/seeds/$$t; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
