# The two commands of the Quick start are `make demo` and `make test`; the rest is for developers.
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps test test-asan test-tsan demo bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

define run_preset
	cmake --preset $(1) $(CMAKE_ARGS)
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(JOBS)
endef

test: deps
	$(call run_preset,default)

test-asan: deps
	$(call run_preset,asan-ubsan)

test-tsan: deps
	$(call run_preset,tsan)

demo: deps
	cmake --preset default $(CMAKE_ARGS)
	cmake --build --preset default -j $(JOBS) --target qo-flags
	bash examples/demo.sh build/default

bench: deps
	cmake --preset release $(CMAKE_ARGS)
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh build/release

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
