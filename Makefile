# The two commands of the README: `make run` and `make test`.
# SANITIZE=1 (or address) builds with AddressSanitizer and UBSan; SANITIZE=thread with TSan.

JOBS ?= $(shell nproc)
SANITIZE ?=
ifeq ($(SANITIZE),1)
  SAN := address
else
  SAN := $(SANITIZE)
endif
ifeq ($(SAN),)
  BUILD_DIR ?= build
else
  BUILD_DIR ?= build-$(SAN)
endif
CTEST_ARGS ?=

.PHONY: all deps configure build run test bench fuzz clean install

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DQD_SANITIZE=$(SAN) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/cmd/qdterminal/qdterminal $(ARGS)

test: build
	@bash scripts/run-tests $(BUILD_DIR) $(JOBS) $(CTEST_ARGS)

bench: build
	@bash scripts/run-benchmarks $(BUILD_DIR)

fuzz: deps
	@bash scripts/run-fuzz

install: build
	@cmake --install $(BUILD_DIR)

clean:
	rm -rf build build-address build-thread build-fuzz
