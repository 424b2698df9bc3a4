# Compiler and linker options every target of the tree gets: warnings, sanitizers, and the fuzz
# build's coverage instrumentation.

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(QO_WERROR)
    add_compile_options(-Werror)
endif()
# Clang proves that guarded state is only touched under its lock, and (-Wthread-safety-beta) that
# locks held together are taken in their declared order (common/include/qo/ThreadSafety.h); other
# compilers do not know the annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()

# QO_SANITIZE_COMPILE_FLAGS and QO_SANITIZE_LINK_FLAGS are also handed to the packaging tests'
# consumer build: a sanitized library cannot be loaded by an unsanitized program.
set(QO_SANITIZE_COMPILE_FLAGS "")
set(QO_SANITIZE_LINK_FLAGS "")
if(QO_SANITIZE)
    if(NOT QO_SANITIZE MATCHES "^(address|undefined|address,undefined|undefined,address|thread)$")
        message(FATAL_ERROR "QO_SANITIZE: '${QO_SANITIZE}' is none of address,undefined, thread")
    endif()
    set(QO_SANITIZE_COMPILE_FLAGS -fsanitize=${QO_SANITIZE} -fno-omit-frame-pointer)
    if(NOT QO_SANITIZE STREQUAL "thread")
        # A finding stops the program, so that a test cannot pass over it.
        list(APPEND QO_SANITIZE_COMPILE_FLAGS -fno-sanitize-recover=all)
    endif()
    set(QO_SANITIZE_LINK_FLAGS -fsanitize=${QO_SANITIZE})
    add_compile_options(${QO_SANITIZE_COMPILE_FLAGS})
    add_link_options(${QO_SANITIZE_LINK_FLAGS})
endif()

if(QO_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "QO_BUILD_FUZZ needs clang (libFuzzer): use the fuzz preset")
    endif()
    # Coverage for libFuzzer in everything the targets run, the library and the stand-ins
    # included; only the targets themselves link libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
