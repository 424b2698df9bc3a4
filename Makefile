# For developers: the build and test targets forward to ./qo, the one implementation of those
# commands, which needs nothing but bash (the Quick start runs `./qo demo` and `./qo test` on
# machines without make). JOBS, CMAKE_ARGS and FUZZ_SECONDS given here reach ./qo, for instance
# `make test CMAKE_ARGS=-DQO_WERROR=ON`.
export JOBS CMAKE_ARGS FUZZ_SECONDS

.PHONY: deps test test-asan test-tsan thread-safety demo bench fuzz format format-check clean

deps test test-asan test-tsan thread-safety demo bench fuzz:
	./qo $@

format: deps
	git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format -i

# Fails, naming each place, when a tracked C++ file is not formatted as .clang-format says.
format-check: deps
	git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build
