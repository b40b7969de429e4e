# Two commands for users:
#   make demo   set up, build the image with the probe kernel and boot it in QEMU
#   make test   set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: demo test

demo:
	@tools/setup.sh
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@tools/demo.sh $(BUILD)

test:
	@tools/setup.sh
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
