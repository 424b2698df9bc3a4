# For developers used to make: every target is the ./qo command of the same name, the one
# implementation of them all, which needs nothing but bash (the Quick start runs `./qo demo` and
# `./qo test` on machines without make). JOBS, CMAKE_ARGS and FUZZ_SECONDS given here reach ./qo,
# for instance `make test CMAKE_ARGS=-DQO_WERROR=ON`. A bare `make` shows the commands.
export JOBS CMAKE_ARGS FUZZ_SECONDS

commands := help deps test test-asan test-tsan thread-safety demo bench fuzz format format-check clean

.DEFAULT_GOAL := help
.PHONY: $(commands)

$(commands):
	@./qo $@
