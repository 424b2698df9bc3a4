# The stand-in decryption's suite also runs the qo-encipher tool it ships.
target_compile_definitions(standin_host_decrypt_test PRIVATE
    QO_ENCIPHER_TOOL="$<TARGET_FILE:qo-encipher>")
qo_runs_program(standin_host_decrypt_test qo-encipher)
