# Entry points: make run, make test, make build, make bench, make fuzz.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build test run bench fuzz format format-check clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests $(BUILD)

# Only the server binary: the example needs no tests or benchmarks. FRESH=1 stages dist/ anew.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tarvex
	FRESH=$(FRESH) scripts/run-example $(BUILD)

bench: build
	@scripts/install-deps --bench
	bench/run

fuzz: deps
	scripts/run-fuzz

format:
	scripts/format

format-check:
	scripts/format --check

clean:
	rm -rf $(BUILD) build-* dist
