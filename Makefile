# A thin layer over CMake: `make demo` names the sample files, `make test` runs every test.
# Each first brings the Debian packages it needs (deps/debian-packages.txt): installed when
# this runs as root or with sudo that asks no password, otherwise the apt-get line to run is
# printed and the build goes on with what there is. INSTALL_PACKAGES=0 turns installing off.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
INSTALL_PACKAGES ?= 1
MAKEFLAGS += --no-print-directory
export FORMATPROBE_INSTALL_PACKAGES := $(INSTALL_PACKAGES)
ENSURE = deps/ensure --build-dir $(BUILD_DIR)

.PHONY: all build demo test deps clean

all: build

build:
	cmake -S . -B $(BUILD_DIR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The packages the build and the tests use.
deps:
	@$(ENSURE) build test

# Builds the command quietly (the build's output is shown only when it fails), then names every
# sample. Two samples are unknown on purpose: when they are the only files not named, the
# command's status 1 is this target's success; anything else fails it.
demo:
	@$(ENSURE) build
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

test: deps
	@$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
