# The TLS and proxy benchmark runs a real qo-flag-service (over HTTP and HTTPS, with certificates
# made at run time) and a real tinyproxy, through the fixtures the network tests use.
find_package(CURL REQUIRED)
add_executable(qo_bench_tlsproxy tlsproxy_bench.cpp)
target_compile_definitions(qo_bench_tlsproxy PRIVATE
    QO_BENCH_FLAGS="${PROJECT_SOURCE_DIR}/examples/flags.json")
target_link_libraries(qo_bench_tlsproxy PRIVATE qo_bench_support qo_bench_service QoBase10
    CURL::libcurl Boost::filesystem)
add_dependencies(qo_bench qo_bench_tlsproxy)
