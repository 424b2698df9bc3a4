# README's example host, built against the installed package and run (label "packaging").
if(NOT QO_USE_PLATFORM_STANDINS)
    return()  # the example plays the host with the stand-ins' control surfaces
endif()
find_program(QO_BASH bash REQUIRED)
# Built with this build's compiler and flags, sanitizers included: a sanitized library cannot be
# loaded by an unsanitized program.
string(JOIN " " readme_host_compile_flags ${CMAKE_CXX_FLAGS} ${QO_SANITIZE_COMPILE_FLAGS})
string(JOIN " " readme_host_link_flags ${CMAKE_EXE_LINKER_FLAGS} ${QO_SANITIZE_LINK_FLAGS})
add_test(NAME packaging.readme_host
    COMMAND ${CMAKE_COMMAND} -E env
            "CMAKE=${CMAKE_COMMAND}"
            "GENERATOR=${CMAKE_GENERATOR}"
            "BUILD_TYPE=${CMAKE_BUILD_TYPE}"
            "CXX_COMPILER=${CMAKE_CXX_COMPILER}"
            "CXX_FLAGS=${readme_host_compile_flags}"
            "EXE_LINKER_FLAGS=${readme_host_link_flags}"
            ${QO_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/readme-host.sh
            ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/packaging/readme-host
            ${PROJECT_SOURCE_DIR}/examples/flags.json)
set_tests_properties(packaging.readme_host PROPERTIES LABELS packaging TIMEOUT 300)
