# The two commands of the Quick start are `make demo` and `make test`; the rest is for developers.
# Each first installs whatever Debian packages are missing.
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

# ThreadSanitizer cannot start on kernels that randomize mmap with many bits ("unexpected memory
# mapping"). Running without address-space randomization avoids that and costs nothing elsewhere;
# the build runs under it too, because test discovery starts the test programs.
TSAN_RUN := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)

.PHONY: deps test test-asan test-tsan thread-safety demo bench fuzz format format-check clean

deps:
	@bash scripts/install-deps.sh

# $(1): preset; $(2): command prefix for building and running the tests.
define run_preset
	cmake --preset $(1) $(CMAKE_ARGS)
	$(2) cmake --build --preset $(1) -j $(JOBS)
	$(2) ctest --preset $(1) -j $(JOBS)
endef

test: deps
	$(call run_preset,default,)

test-asan: deps
	$(call run_preset,asan-ubsan,)

test-tsan: deps
	$(call run_preset,tsan,$(TSAN_RUN))

# clang's thread-safety analysis over the whole tree, warnings as errors; a build, nothing runs.
thread-safety: deps
	cmake --preset thread-safety $(CMAKE_ARGS)
	cmake --build --preset thread-safety -j $(JOBS)

demo: deps
	cmake --preset default $(CMAKE_ARGS)
	cmake --build --preset default -j $(JOBS) --target qo-flags
	bash examples/demo.sh build/default

bench: deps
	cmake --preset release $(CMAKE_ARGS)
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh build/release

# The fuzz targets under libFuzzer, FUZZ_SECONDS each (default 60).
fuzz: deps
	bash fuzz/smoke.sh $(or $(FUZZ_SECONDS),60)

format: deps
	git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format -i

# Fails, naming each place, when a tracked C++ file is not formatted as .clang-format says.
format-check: deps
	git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build
