# Packaging tests (label "packaging"): what a host sees of the build. The installed package builds
# and links a consumer project outside the tree, against the stand-ins and against "real" platform
# libraries; the wrapper exports nothing but its class; it carries a versioned SONAME and depends on
# each platform library. Fixture libraries show that the export and linkage checks catch faults.

set(packaging_dir ${CMAKE_CURRENT_LIST_DIR}/packaging)
set(packaging_work ${CMAKE_CURRENT_BINARY_DIR}/packaging)

find_program(QO_NM nm REQUIRED)
find_program(QO_READELF readelf REQUIRED)
find_program(QO_BASH bash REQUIRED)

# The consumer is built with this build's compiler and flags, sanitizers included: a sanitized
# library cannot be loaded by an unsanitized program. Lists travel comma-separated, since a
# semicolon would split the argument.
string(JOIN " " sanitize_compile_flags ${QO_SANITIZE_COMPILE_FLAGS})
string(JOIN " " sanitize_link_flags ${QO_SANITIZE_LINK_FLAGS})
string(JOIN "," platform_libraries ${QO_PLATFORM_LIBRARIES})
set(packaging_toolchain
    "-DGENERATOR=${CMAKE_GENERATOR}"
    "-DBUILD_TYPE=${CMAKE_BUILD_TYPE}"
    "-DCXX_COMPILER=${CMAKE_CXX_COMPILER}"
    "-DC_COMPILER=${CMAKE_C_COMPILER}"
    "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DC_FLAGS=${CMAKE_C_FLAGS}"
    "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    "-DSHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}"
    "-DSANITIZE=${QO_SANITIZE}"
    "-DSANITIZE_COMPILE_FLAGS=${sanitize_compile_flags}"
    "-DSANITIZE_LINK_FLAGS=${sanitize_link_flags}"
    "-DPLATFORM_LIBRARIES=${platform_libraries}"
    "-DLIBDIR=${CMAKE_INSTALL_LIBDIR}"
    "-DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}"
    "-DCONSUMER_DIR=${packaging_dir}/consumer")

add_test(NAME packaging.consumer_against_standins
    COMMAND ${CMAKE_COMMAND} ${packaging_toolchain}
            "-DWORK_DIR=${packaging_work}/standins"
            "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
            -P ${packaging_dir}/install-and-consume.cmake)

# The stand-ins built here play the host's real libraries.
set(real_platform_args "")
foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
    string(TOUPPER "${lib}" upper)
    list(APPEND real_platform_args "-DQO_${upper}_LIBRARY=$<TARGET_FILE:${lib}>")
endforeach()
if(QO_WERROR)
    set(packaging_werror ON)
else()
    set(packaging_werror OFF)
endif()
add_test(NAME packaging.consumer_against_real_platform
    COMMAND ${CMAKE_COMMAND} ${packaging_toolchain}
            "-DWORK_DIR=${packaging_work}/real-platform"
            -DREAL_PLATFORM=ON
            "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
            "-DWERROR=${packaging_werror}"
            ${real_platform_args}
            -P ${packaging_dir}/install-and-consume.cmake)

add_test(NAME packaging.exports_only_the_class
    COMMAND ${QO_BASH} ${packaging_dir}/check-exports.sh $<TARGET_FILE:QoLDCSDKWrapper10>)
add_test(NAME packaging.soname_and_platform_dependencies
    COMMAND ${QO_BASH} ${packaging_dir}/check-linkage.sh $<TARGET_FILE:QoLDCSDKWrapper10>
            ${QO_PLATFORM_LIBRARIES})
# The stand-in decryption is real cryptography, from libsodium rather than our own.
add_test(NAME packaging.standin_decryption_needs_libsodium
    COMMAND ${QO_BASH} ${packaging_dir}/check-linkage.sh $<TARGET_FILE:QoTessalyDecrypt10> sodium)

# Fixtures for the checks: "clean" is shaped and linked as the wrapper is (instrumented builds add
# symbols of their own, which the version script hides); "stray" exports one symbol too many, has
# no SONAME and depends on no platform library.
add_library(qo_packaging_fixture_clean SHARED ${packaging_dir}/fixtures/fixture.cpp)
target_link_libraries(qo_packaging_fixture_clean PRIVATE ${QO_PLATFORM_LIBRARIES})
target_link_options(qo_packaging_fixture_clean PRIVATE "LINKER:--no-as-needed"
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/LDCSDKWrapper/exports.map")
set_target_properties(qo_packaging_fixture_clean PROPERTIES VERSION 3.1.4 SOVERSION 3)

add_library(qo_packaging_fixture_stray SHARED ${packaging_dir}/fixtures/fixture.cpp)
target_compile_definitions(qo_packaging_fixture_stray PRIVATE QO_FIXTURE_STRAY)
set_target_properties(qo_packaging_fixture_stray PROPERTIES NO_SONAME ON)

# name | check | fixture | the violation it must report ("" when it must pass)
set(packaging_check_cases
    "exports_accept_clean|check-exports|clean|"
    "exports_catch_stray|check-exports|stray|unexpected export: Qo::strayHelper()"
    "linkage_accept_clean|check-linkage|clean|"
    "linkage_catch_missing_soname|check-linkage|stray|no versioned SONAME"
    "linkage_catch_missing_platform|check-linkage|stray|not a dependency: libQoTessalyDecrypt10")
set(packaging_tests
    packaging.consumer_against_standins packaging.consumer_against_real_platform
    packaging.exports_only_the_class packaging.soname_and_platform_dependencies
    packaging.standin_decryption_needs_libsodium)
foreach(case IN LISTS packaging_check_cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 check)
    list(GET case 2 fixture)
    list(GET case 3 violation)
    set(check_command ${QO_BASH} ${packaging_dir}/${check}.sh
                      $<TARGET_FILE:qo_packaging_fixture_${fixture}>)
    if(check STREQUAL "check-linkage")
        list(APPEND check_command ${QO_PLATFORM_LIBRARIES})
    endif()
    if(violation)
        add_test(NAME packaging.checks.${name}
            COMMAND ${QO_BASH} ${packaging_dir}/expect-failure.sh "${violation}" ${check_command})
    else()
        add_test(NAME packaging.checks.${name} COMMAND ${check_command})
    endif()
    list(APPEND packaging_tests packaging.checks.${name})
endforeach()

set_tests_properties(${packaging_tests} PROPERTIES LABELS packaging TIMEOUT 300)
# The real-platform case builds the wrapper once more.
set_tests_properties(packaging.consumer_against_real_platform PROPERTIES TIMEOUT 900)
