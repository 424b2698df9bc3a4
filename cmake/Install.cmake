# Install rules: the wrapper, its public headers and the platform libraries it needs, exported as
# the CMake package QoLDCSDKWrapper10. A consumer does
#   find_package(QoLDCSDKWrapper10 REQUIRED)
#   target_link_libraries(app PRIVATE Qo::QoLDCSDKWrapper10)
# and gets the platform declarations, Boost.Filesystem and the platform libraries with it.

include(CMakePackageConfigHelpers)

set(QO_PACKAGE_NAME QoLDCSDKWrapper10)
set(QO_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QO_PACKAGE_NAME})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/LDCSDKWrapper/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The declarations every build compiles against, and our own pause service, which is built here
# also when the host libraries are real.
foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${lib}/include/
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/QoMonotonicSleep10/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(exported_targets QoLDCSDKWrapper10 QoMonotonicSleep10)
foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
    list(APPEND exported_targets ${lib}_headers)
endforeach()
if(QO_USE_PLATFORM_STANDINS)
    # The stand-ins travel with the package, with their control targets and headers, so that a
    # consumer can run and test against them exactly as this tree does.
    foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
        list(APPEND exported_targets ${lib} ${lib}_control)
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${lib}/standin/include/
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endforeach()
    set(QO_PACKAGE_REAL_PLATFORM_FILE "")
    # Only the SDK stand-in's control surface speaks nlohmann/json.
    set(QO_PACKAGE_NEEDS_JSON TRUE)
else()
    # Imported targets cannot be exported: the package recreates them from the recorded paths.
    set(QO_PACKAGE_REAL_PLATFORM_FILE ${QO_PACKAGE_NAME}PlatformLibraries.cmake)
    set(content "# The real platform libraries the wrapper of this package was built against.\n")
    string(APPEND content [=[
function(_qo_import_platform_library name path)
    if(TARGET Qo::${name})
        return()
    endif()
    if(NOT EXISTS "${path}")
        set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE PARENT_SCOPE)
        set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
            "the ${name} library the wrapper was built against is missing: ${path}" PARENT_SCOPE)
        return()
    endif()
    add_library(Qo::${name} SHARED IMPORTED)
    set_target_properties(Qo::${name} PROPERTIES
        IMPORTED_LOCATION "${path}"
        INTERFACE_LINK_LIBRARIES Qo::${name}_headers)
endfunction()
]=])
    foreach(lib IN LISTS QO_PLATFORM_LIBRARIES)
        get_target_property(path Qo::${lib} IMPORTED_LOCATION)
        string(APPEND content "_qo_import_platform_library(${lib} [==[${path}]==])\n")
    endforeach()
    file(WRITE ${PROJECT_BINARY_DIR}/${QO_PACKAGE_REAL_PLATFORM_FILE} "${content}")
    install(FILES ${PROJECT_BINARY_DIR}/${QO_PACKAGE_REAL_PLATFORM_FILE}
            DESTINATION ${QO_PACKAGE_CMAKE_DIR})
    set(QO_PACKAGE_NEEDS_JSON FALSE)
endif()

install(TARGETS ${exported_targets}
    EXPORT ${QO_PACKAGE_NAME}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT ${QO_PACKAGE_NAME}Targets
    NAMESPACE Qo::
    DESTINATION ${QO_PACKAGE_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/${QO_PACKAGE_NAME}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${QO_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${QO_PACKAGE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${QO_PACKAGE_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/${QO_PACKAGE_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${QO_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${QO_PACKAGE_CMAKE_DIR})
