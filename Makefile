# Entry points: make run, make test, make build, make bench, make fuzz.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: install deb deps build test run bench fuzz format format-check clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# run-tests builds the tree itself, with -Werror.
test: deps $(BUILD)/build.ninja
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

# make install [PREFIX=/opt/tarvex] [DESTDIR=...]: never replaces an existing config.json.
PREFIX ?= /opt/tarvex
install: build
	scripts/install-tree $(BUILD) $(PREFIX)

# make deb: dist/tarvex_<version>_<arch>.deb, installable with apt install ./dist/tarvex_*.deb
deb: build
	scripts/make-deb $(BUILD) dist

clean:
	rm -rf $(BUILD) build-* dist
