# The README's two commands. `make run` installs, builds and starts the application;
# `make test` installs, builds every variant and runs the whole suite through CTest.
JOBS ?= $(shell nproc)
# Tests side by side: more than the cores, as the end-to-end tests spend about half their time
# waiting (countdowns, scrolls, windows) and the sanitizer variants compile meanwhile.
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n + (n + 1) / 2 > n + 2 ? n + (n + 1) / 2 : n + 2 )))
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
	cd $(BUILD)/release && ctest --output-on-failure -j $(TEST_JOBS) --timeout 1200

format:
	git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
