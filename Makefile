BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: build test bench demo deps configure clean

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	scripts/windows-tests $(abspath $(BUILD_DIR))/windows
	scripts/windows-syntax-check $(abspath $(BUILD_DIR))/windows-syntax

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

clean:
	rm -rf $(BUILD_DIR)
