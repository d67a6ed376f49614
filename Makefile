# Quick start: `make run` starts the local cluster with the operator; `make test` runs every test.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30

.PHONY: all deps k8s configure build test unit e2e e2e-real asan fuzz run bench format clean

all: build

deps:
	@scripts/deps.sh

# The real control plane (kube-apiserver, etcd, kube-controller-manager) and the
# kubectl the end-to-end tests drive, built from Go modules at pinned versions.
k8s: deps
	@scripts/k8s.sh $(BUILD_DIR)/k8s/bin

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build k8s
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) asan

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

e2e: build k8s
	ctest --test-dir $(BUILD_DIR) --output-on-failure -L '^e2e$$'

# The same end-to-end tests against the real control plane.
e2e-real: build k8s
	ctest --test-dir $(BUILD_DIR) --output-on-failure -L '^e2e-real$$'

# Unit and controller tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
	  -DTAVRIN_UNIT_ONLY=ON -DTAVRIN_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -L unit

# libFuzzer targets (clang); each runs FUZZ_SECONDS.
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVRIN_FUZZ=ON -DTAVRIN_UNIT_ONLY=ON -DTAVRIN_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	scripts/fuzz.sh $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS)

bench: build
	scripts/bench.sh $(BUILD_DIR)

run: build k8s
	scripts/run-local.sh $(BUILD_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
