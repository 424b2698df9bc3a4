# The TLS and proxy suites: real certificates made at test time, a real tinyproxy, and the network
# flag service. They carry the label `network`.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QO_TLSPROXY_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_compile_definitions(qo_test_support PRIVATE
    QO_MAKE_TEST_CERTS="${CMAKE_CURRENT_SOURCE_DIR}/support/make-test-certs.sh"
    QO_RUN_TINYPROXY="${CMAKE_CURRENT_SOURCE_DIR}/support/run-tinyproxy.sh")

# The cases against the flag service build on the network client's fixture.
add_library(qo_tlsproxy_support STATIC ${CMAKE_CURRENT_LIST_DIR}/tlsproxy/TlsProxyCase.cpp)
target_link_libraries(qo_tlsproxy_support PUBLIC qo_netclient_support CURL::libcurl)

target_link_libraries(tlsproxy_fixtures_test PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
    PkgConfig::QO_TLSPROXY_HTTPLIB)
target_link_libraries(tls_network_test PRIVATE qo_tlsproxy_support)
target_link_libraries(proxy_network_test PRIVATE qo_tlsproxy_support)
set(tlsproxy_suites tlsproxy_fixtures_test tls_network_test proxy_network_test)

# Their tests are discovered at build time, so the label is applied by a script that ctest runs
# after it has read the discovered tests.
set(tlsproxy_labels_script ${CMAKE_CURRENT_BINARY_DIR}/tlsproxy_labels.cmake)
set(tlsproxy_labels_content "")
foreach(name IN LISTS tlsproxy_suites)
    string(APPEND tlsproxy_labels_content
        "foreach(test IN LISTS ${name}_TESTS)\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES LABELS network)\n"
        "endforeach()\n")
endforeach()
file(GENERATE OUTPUT ${tlsproxy_labels_script} CONTENT "${tlsproxy_labels_content}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${tlsproxy_labels_script})
