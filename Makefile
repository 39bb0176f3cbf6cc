# A thin layer over CMake: `make demo` names the sample files, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

.PHONY: all build demo test clean

all: build

build:
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds the command quietly (the build's output is shown only when it fails), then names every
# sample. Two samples are unknown on purpose: when they are the only files not named, the
# command's status 1 is this target's success; anything else fails it.
demo:
	@log=$$(mktemp) && \
	if cmake -S . -B $(BUILD_DIR) >"$$log" 2>&1 && \
	   cmake --build $(BUILD_DIR) -j $(JOBS) --target formatprobe_tool >>"$$log" 2>&1; then \
	  rm -f "$$log"; \
	else \
	  cat "$$log" >&2; rm -f "$$log"; exit 1; \
	fi
	@out=$$($(BUILD_DIR)/formatprobe samples/*); status=$$?; printf '%s\n' "$$out"; \
	unnamed=$$(printf '%s\n' "$$out" | sed -n 's/: unknown file type$$//p' | tr '\n' ' '); \
	if [ $$status -eq 1 ] && [ "$$unnamed" = "samples/noise.bin samples/notes.txt " ]; then \
	  echo "(noise.bin and notes.txt are unknown on purpose: no format matches their bytes)"; \
	elif [ $$status -ne 0 ]; then \
	  echo "formatprobe exited with status $$status" >&2; exit 1; \
	fi

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
