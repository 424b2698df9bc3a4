# cmake -D... -P install-and-consume.cmake
#
# Installs a build tree into a fresh prefix, checks what the prefix holds, and builds and runs the
# consumer project against it. With REAL_PLATFORM set it first builds the wrapper anew with
# QO_USE_PLATFORM_STANDINS=OFF, taking the libraries given as QO_<NAME>_LIBRARY for the real
# ones, and installs that build instead.
#
# Inputs: WORK_DIR, CONSUMER_DIR, CXX_COMPILER, C_COMPILER, CXX_FLAGS, C_FLAGS, EXE_LINKER_FLAGS,
# SHARED_LINKER_FLAGS, SANITIZE (the build's QO_SANITIZE) with SANITIZE_COMPILE_FLAGS and
# SANITIZE_LINK_FLAGS, BUILD_TYPE, GENERATOR, LIBDIR, INCLUDEDIR (as the build installs them),
# PLATFORM_LIBRARIES (comma-separated); BUILD_DIR (stand-ins), or REAL_PLATFORM with SOURCE_DIR,
# WERROR and QO_<NAME>_LIBRARY for each platform library.

cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" platform_libraries "${PLATFORM_LIBRARIES}")
if(NOT platform_libraries)
    message(FATAL_ERROR "PLATFORM_LIBRARIES is not set")
endif()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(toolchain_args
    -G "${GENERATOR}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
# The wrapper is built as this build was, sanitizers included; the consumer, a project of its own,
# gets the sanitizers' flags directly.
set(wrapper_toolchain_args ${toolchain_args}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}"
    "-DQO_SANITIZE=${SANITIZE}")
set(consumer_toolchain_args ${toolchain_args}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${SANITIZE_COMPILE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS} ${SANITIZE_LINK_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS} ${SANITIZE_LINK_FLAGS}")

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

if(REAL_PLATFORM)
    set(build "${WORK_DIR}/wrapper-build")
    set(real_args "")
    set(real_dirs "")
    foreach(lib IN LISTS platform_libraries)
        string(TOUPPER "${lib}" upper)
        list(APPEND real_args "-DQO_${upper}_LIBRARY=${QO_${upper}_LIBRARY}")
        get_filename_component(dir "${QO_${upper}_LIBRARY}" DIRECTORY)
        list(APPEND real_dirs "${dir}")
    endforeach()
    run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" ${wrapper_toolchain_args}
        "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${C_FLAGS}"
        -DQO_USE_PLATFORM_STANDINS=OFF "-DQO_WERROR=${WERROR}" "-DCMAKE_INSTALL_LIBDIR=${LIBDIR}"
        "-DCMAKE_INSTALL_INCLUDEDIR=${INCLUDEDIR}" ${real_args})
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    run(${CMAKE_COMMAND} --build "${build}" --parallel ${jobs})
else()
    set(build "${BUILD_DIR}")
endif()
run(${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}")

# What a host gets: the public headers and the package; never the internal headers or the
# generated settings, which hold the enciphered keys.
set(must_exist
    ${INCLUDEDIR}/QoLDCSDKWrapper10/LDCSDKWrapper.h
    ${INCLUDEDIR}/QoLDCSDKWrapper10/LDCSDKWrapperExport.h
    ${INCLUDEDIR}/ldclientapi/ldapi.h
    ${INCLUDEDIR}/QoMonotonicSleep10/MonotonicSleep.h
    ${LIBDIR}/cmake/QoLDCSDKWrapper10/QoLDCSDKWrapper10Config.cmake
    ${LIBDIR}/cmake/QoLDCSDKWrapper10/QoLDCSDKWrapper10ConfigVersion.cmake
    ${LIBDIR}/libQoLDCSDKWrapper10.so
    ${LIBDIR}/libQoMonotonicSleep10.so)
set(must_not_exist ${INCLUDEDIR}/QoLDCSDKWrapper10/LDCSDKWrapperState.h)
foreach(lib IN LISTS platform_libraries)
    if(REAL_PLATFORM)
        # The host ships the real libraries; the package only refers to them.
        list(APPEND must_not_exist ${LIBDIR}/lib${lib}.so ${INCLUDEDIR}/${lib}/Standin.h)
    else()
        list(APPEND must_exist ${LIBDIR}/lib${lib}.so ${INCLUDEDIR}/${lib}/Standin.h)
    endif()
endforeach()
foreach(path IN LISTS must_exist)
    if(NOT EXISTS "${prefix}/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
foreach(path IN LISTS must_not_exist)
    if(EXISTS "${prefix}/${path}")
        message(FATAL_ERROR "installed, but must not be: ${path}")
    endif()
endforeach()
file(GLOB_RECURSE settings_headers "${prefix}/*Settings.h")
if(settings_headers)
    message(FATAL_ERROR "installed, but must not be: ${settings_headers}")
endif()

# A host asking for another major version must not get this one.
set(PACKAGE_VERSION_CHECKS
    "10|TRUE" "10.0|TRUE" "10.0.0|TRUE" "9|FALSE" "11|FALSE" "10.1|FALSE")
foreach(check IN LISTS PACKAGE_VERSION_CHECKS)
    string(REPLACE "|" ";" check "${check}")
    list(GET check 0 wanted)
    list(GET check 1 expected)
    unset(PACKAGE_VERSION_COMPATIBLE)
    set(PACKAGE_FIND_VERSION "${wanted}")
    string(REPLACE "." ";" parts "${wanted}.0.0")
    list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
    list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
    list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
    set(PACKAGE_FIND_VERSION_COUNT 1)
    include("${prefix}/${LIBDIR}/cmake/QoLDCSDKWrapper10/QoLDCSDKWrapper10ConfigVersion.cmake")
    if(PACKAGE_VERSION_COMPATIBLE)
        set(compatible TRUE)
    else()
        set(compatible FALSE)
    endif()
    if(NOT compatible STREQUAL expected)
        message(FATAL_ERROR "version ${wanted} requested: compatible is ${compatible}, "
                            "expected ${expected} (package version ${PACKAGE_VERSION})")
    endif()
endforeach()

set(consumer_build "${WORK_DIR}/consumer-build")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${consumer_build}" ${consumer_toolchain_args}
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${consumer_build}")

if(REAL_PLATFORM)
    # The wrapper finds the host's libraries where the host keeps them.
    string(REPLACE ";" ":" library_path "${real_dirs}")
    set(consumer_command ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${library_path}"
                         "${consumer_build}/consumer")
    run("${CMAKE_CURRENT_LIST_DIR}/check-linkage.sh" "${prefix}/${LIBDIR}/libQoLDCSDKWrapper10.so"
        ${platform_libraries})
else()
    # The installed tree is complete: no library path into the build tree is needed.
    set(consumer_command ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                         "${consumer_build}/consumer")
endif()
run(${consumer_command})
set(expected_output
    "MIN_WAIT_MS=1000\nMAX_WAIT_MS=10000\nUSER_EMAIL=USER_EMAIL\nCUSTOM_ATTRIBUTE=custom\n"
    "type=N2Qo13LDCSDKWrapperE\n")
string(CONCAT expected_output ${expected_output})
if(NOT run_output STREQUAL expected_output)
    message(FATAL_ERROR "consumer printed:\n${run_output}\nexpected:\n${expected_output}")
endif()
message(STATUS "consumer against ${prefix}:\n${run_output}")
