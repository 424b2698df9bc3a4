# The shared test helpers include each other as "support/...", and read the build settings the
# library was compiled with.
get_target_property(qo_test_support_type qo_test_support TYPE)
if(NOT qo_test_support_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(qo_test_support PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}
        $<TARGET_PROPERTY:QoLDCSDKWrapper10,BINARY_DIR>/generated)
endif()
