# Commands for users:
#   make demo   set up, build the image with the probe kernel and boot it in QEMU
#   make test   set up, build and run every test
#   make fuzz   run every fuzz target for a while (FUZZ_SECONDS, FUZZ_JOBS)
# BUILD is the build folder (default build/); the host programs and tests are
# built a second time with clang in $(BUILD)/clang (BOOT_HOST_ONLY), where the
# fuzz targets live too.
BUILD ?= build
CLANG_BUILD := $(BUILD)/clang
JOBS ?= $(shell nproc)

.PHONY: demo test fuzz setup configure clang-configure

setup:
	@BUILD_DIR=$(abspath $(BUILD)) tools/setup.sh

configure: setup
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) >/dev/null

demo: configure
	@cmake --build $(BUILD) -j $(JOBS)
	@tools/demo.sh $(BUILD)

clang-configure: configure
	@[ -f $(CLANG_BUILD)/CMakeCache.txt ] || cmake -S . -B $(CLANG_BUILD) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBOOT_HOST_ONLY=ON \
	  -DZSTD_SOURCE_DIR=$(abspath $(BUILD))/_deps/zstd >/dev/null

test: clang-configure
	@cmake --build $(BUILD) -j $(JOBS)
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(CLANG_BUILD) && ctest --output-on-failure -j $(JOBS)

# The fuzz targets for long: FUZZ_SECONDS each (600), FUZZ_JOBS at a time (6).
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 6
fuzz: clang-configure
	@cmake --build $(CLANG_BUILD) -j $(JOBS) --target fuzz_targets
	@tools/run_fuzzers.sh $(CLANG_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)
