# The flag SDK and the four host libraries. The wrapper always compiles against the declarations
# under platform/*/include. It links either the stand-ins built here or, with
# -DQO_USE_PLATFORM_STANDINS=OFF, the real libraries named by QO_<NAME>_LIBRARY, for instance
#   -DQO_LDCLIENTAPI_LIBRARY=/opt/sdk/lib/libldclientapi.so
#   -DQO_QOBASECORE10_LIBRARY=/opt/host/lib/libQoBaseCore10.so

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
        add_library(${lib} SHARED IMPORTED GLOBAL)
        set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION "${QO_${upper}_LIBRARY}")
        target_link_libraries(${lib} INTERFACE ${lib}_headers)
    endforeach()
    # Tests, examples and benchmarks drive the stand-ins' control surfaces.
    set(QO_BUILD_TESTS OFF CACHE BOOL "" FORCE)
    set(QO_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
    set(QO_BUILD_BENCH OFF CACHE BOOL "" FORCE)
endif()
