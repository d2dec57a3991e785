# Entry points; see README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The programs the demo runs; `make demo` builds only these.
DEMO_TARGETS = hj212-driver station-sim platform-sim

.PHONY: all setup configure build test demo package release sanitize tsan bench fuzz format clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds, then runs the whole suite. Tests that need a broker start their own
# (mosquitto, rabbitmq-server on loopback, free ports) and stop it afterwards.
test: build
	bash scripts/run-tests.sh $(BUILD_DIR)

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD_DIR)

# Debian packages hj212-driver and hj212-driver-tools, from the release build,
# in build-release/packages/.
package: release
	cd build-release && cpack

# The release build: profile-guided optimisation after a training run on
# loopback (mosquitto, station-sim), in build-release/.
release: setup
	JOBS=$(JOBS) bash scripts/pgo-build.sh build-release

sanitize: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHJ_SANITIZE=address -DHJ_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	bash scripts/run-tests.sh build-asan

tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHJ_SANITIZE=thread -DHJ_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	bash scripts/run-tests.sh build-tsan

bench: build
	bash scripts/run-bench.sh $(BUILD_DIR)

fuzz: setup
	bash fuzz/run.sh

format:
	find src tools tests bench fuzz -name '*.h' -o -name '*.cc' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-release
