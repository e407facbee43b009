# The README's two commands. `make run` installs, builds and starts the application;
# `make test` installs, builds every variant and runs the whole suite through CTest.
JOBS ?= $(shell nproc)
BUILD := build

.PHONY: deps build run test format clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	bash scripts/run-app.sh

test: deps
	bash scripts/build-all.sh
	cd $(BUILD)/release && ctest --output-on-failure -j $(JOBS) --timeout 1200

format:
	git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
