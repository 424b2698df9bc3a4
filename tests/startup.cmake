# The shared test helpers read the build settings the library was compiled with.
target_include_directories(qo_test_support PRIVATE
    $<TARGET_PROPERTY:QoLDCSDKWrapper10,BINARY_DIR>/generated)
