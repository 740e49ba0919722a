# Front door. Each target installs what is missing first, so a fresh Debian 12
# machine needs nothing but this checkout.
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/api-gateway/morvaine-orchestratord

test: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	cd build/dev && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	bash scripts/install-deps.sh --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bash scripts/run-bench.sh build/bench

clean:
	rm -rf build
