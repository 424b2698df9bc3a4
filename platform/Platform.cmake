# The flag SDK and the four host libraries. The wrapper always compiles against the declarations
# under platform/*/include. It links either the stand-ins built here or, with
# -DQO_USE_PLATFORM_STANDINS=OFF, the real libraries named by QO_<NAME>_LIBRARY, for instance
#   -DQO_LDCLIENTAPI_LIBRARY=/opt/sdk/lib/libldclientapi.so
#   -DQO_QOBASECORE10_LIBRARY=/opt/host/lib/libQoBaseCore10.so
#
# Either way each library is reachable as Qo::<name>; that is the name the installed package
# exports, so a consumer sees the same targets whichever libraries the wrapper was built against.

set(QO_PLATFORM_LIBRARIES ldclientapi QoBaseCore10 QoBase10 QoPlatform10 QoTessalyDecrypt10)

foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
    add_library(${lib}_headers INTERFACE)
    add_library(Qo::${lib}_headers ALIAS ${lib}_headers)
    target_include_directories(${lib}_headers INTERFACE
        $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/${lib}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
target_link_libraries(QoPlatform10_headers INTERFACE Boost::filesystem)

if(QO_USE_PLATFORM_STANDINS)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/flagdata ${CMAKE_BINARY_DIR}/platform/flagdata)
    foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
        add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/${lib} ${CMAKE_BINARY_DIR}/platform/${lib})
    endforeach()
else()
    foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
        string(TOUPPER "${lib}" upper)
        set(QO_${upper}_LIBRARY "" CACHE FILEPATH "The real ${lib} shared library")
        if(NOT QO_${upper}_LIBRARY)
            message(FATAL_ERROR "QO_USE_PLATFORM_STANDINS is OFF: set QO_${upper}_LIBRARY")
        endif()
        # The path ends up in the installed package, so it must not depend on where CMake ran.
        get_filename_component(path "${QO_${upper}_LIBRARY}" ABSOLUTE)
        if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
            message(FATAL_ERROR "QO_${upper}_LIBRARY: no such library file: ${path}")
        endif()
        add_library(Qo::${lib} SHARED IMPORTED GLOBAL)
        set_target_properties(Qo::${lib} PROPERTIES IMPORTED_LOCATION "${path}")
        target_link_libraries(Qo::${lib} INTERFACE Qo::${lib}_headers)
        # The unqualified name, as the stand-in build has it.
        add_library(${lib} ALIAS Qo::${lib})
        set(QO_${upper}_LIBRARY_PATH "${path}")
    endforeach()
    # Tests, examples and benchmarks drive the stand-ins' control surfaces.
    set(QO_BUILD_TESTS OFF CACHE BOOL "" FORCE)
    set(QO_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
    set(QO_BUILD_BENCH OFF CACHE BOOL "" FORCE)
endif()
