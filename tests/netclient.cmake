# The network client's suites (network_*_test.cpp, label "network"): the stand-in SDK as an OFREP
# client over loopback, against a small test service of their own and against qo-flag-service.
# Each test starts and stops the servers it needs, on free ports.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QO_CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(Threads REQUIRED)

file(GLOB netclient_support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/netclient/*.cpp)
add_library(qo_netclient_support STATIC ${netclient_support_sources})
target_link_libraries(qo_netclient_support PUBLIC
    qo_test_support PkgConfig::QO_CPP_HTTPLIB Threads::Threads)

file(GLOB network_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/network_*_test.cpp)
set(network_labels_script ${CMAKE_CURRENT_BINARY_DIR}/network_labels.cmake)
set(network_labels_content "")
foreach(source IN LISTS network_sources)
    get_filename_component(name ${source} NAME_WE)
    target_link_libraries(${name} PRIVATE qo_netclient_support)
    string(APPEND network_labels_content
        "foreach(test IN LISTS ${name}_TESTS)\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES LABELS network)\n"
        "endforeach()\n")
endforeach()
file(GENERATE OUTPUT ${network_labels_script} CONTENT "${network_labels_content}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${network_labels_script})
