# Build settings of the wrapper: the environment profiles' keys and the flag service's endpoint.
# The defaults are demo values that work with the stand-in platform libraries; a host build passes
# its own with -D.

# The three enciphered keys below are demo keys, made with the stand-in decryption's tool under the
# default QO_STANDIN_CIPHER_SECRET (qo-encipher <plain key>). They decrypt to
#   production   qo-demo-production-7f3a9c2e41d84b6a
#   staging      qo-demo-staging-2b8e5d1f93a64c07
#   development  qo-demo-development-c61f0a4e7b2d9358
# which are made-up values for the demo and the tests, not keys of any flag service account. A build
# against the real host libraries passes the real enciphered keys with -D; a build that changes
# the stand-in secret must make new ones with the tool.

# qo_demo_key(<name> <default> <description> EARLIER <values>...)
#
# An enciphered key whose default is a demo key. A build folder keeps the value of its first
# configure in its cache, so a default that changed would never reach it; here a cached value that
# is the default of the last configure, or one of the EARLIER demo keys, follows the current
# default. A value given with -D stays as it was given.
function(qo_demo_key name default description)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "EARLIER")
    list(FIND arg_EARLIER "${${name}}" earlier)
    set(last QO_DEMO_DEFAULT_${name})
    if(DEFINED CACHE{${name}} AND
       ((DEFINED CACHE{${last}} AND "${${name}}" STREQUAL "$CACHE{${last}}") OR earlier GREATER -1))
        set(${name} "${default}" CACHE STRING "${description}" FORCE)
    else()
        set(${name} "${default}" CACHE STRING "${description}")
    endif()
    set(${last} "${default}" CACHE INTERNAL "the demo default last configured")
endfunction()

# The EARLIER keys are the demo keys of the stand-in's previous cipher text, 187 characters long.
qo_demo_key(QO_LD_PRODUCTION_CLIENT_KEY_ENCIPHERED
    "HHG9epf2Fw4dJ/g6p8j6OVOpR8bHpt3Wf5lHyIoxnwtk/i9ry087iZuqizfLAFhj1laRrQwMombnwWHHJa1IMelF2vG6W9Wcf3xN4NTxonhdznfglcpsyH2hgNuH6GzaPVyP64HXQgzH4gF6cwDniWDm5QHqixYaFF4lSBT4JJ8"
    "Enciphered client key of the production environment (171 characters of base64)"
    EARLIER
    "UW9LAlj0N+zLw7j6gnnThaj/j2h0am+EWnijWHmcvsHQoOebtyCm31zJv9E6Ju1MyTkvFyRht/OmMbD/J/oSt5Y/Wt1sI/Yq1K4+zVxQybsO/8egT0YkKiWFMox9TTlMONySBJ3LPoIN383DyLi+dUpJ5of8d0zQGZ0o8S4vkrEmWPJP3x4744ouoVQ")
qo_demo_key(QO_LD_STAGING_CLIENT_KEY_ENCIPHERED
    "cNawgZdRWQmdIXyDWA66t/LDWD+jxelJFx300quTtgxgrcbB+IehZDpFXeujwQqsvhTilTXhRzBpqFFFJBjHl22Y11XtXs/xUEmp8OdwcSz60t4wP6CA7nDzrpvetErBAod0R/tXzl0e9RYnRaA8Y33XkU48drdDbsjN/kM5rc4"
    "Enciphered client key of the staging environment (171 characters of base64)"
    EARLIER
    "UW9LAuYM3EEKN6XCGbfqns79g4qj5cp2aRghI/3zZkFARoiHKqAKh2BB468FlgdwOBr1V0zNQF/t88fC8kw4sYY0MfGNSaucM85yI4gBaGuY0OdwNLkUuNmByzdV8mP/swoyCWCV3iG8hkMZImXYZWqzRy/AIPadTChHWdbRsQEn5q8bcuMPXWl/54E")
qo_demo_key(QO_LD_DEVELOPMENT_CLIENT_KEY_ENCIPHERED
    "i+muPIWY0cpAznFVI5MNZJkXSsuxC6lxvfl7Vw7l4c9MacpxX9oOeWFcwMSBH7tBld30kc9VPJ8ZGp+zAPWtwaHkNIT8WczqLpZZgimQWNTwOTMq/M9hVingg3exa8ofSELWF2lVTqr8S+aO8MSwxrX5wptn/OSd8ivBV3LChhU"
    "Enciphered client key of the development environment (171 characters of base64)"
    EARLIER
    "UW9LAnQfx3t5vgPlRE83DZzeh9Rf6jW/CLr/wjfTJLaT3t8Hcz8zn5wdycOIZXX3TrAub46Zdwn97Ic9D3S9V4/B26kG17sNYvZFnNqarUQXjvb+6GTVCBjc0tCiIwQ28habWhRj7ijQNp+JBPa5x3TOq8QM90kGAV+i3xgXlE87i225FwxD2lkF4kw")

set(QO_LD_PRODUCTION_ANONYMOUS_USER_KEY "3f2b8c1e-9a4d-4e6f-b7c2-5d8e1a0f4b93" CACHE STRING
    "Anonymous user key of the production environment (lower-case version-4 UUID)")
set(QO_LD_STAGING_ANONYMOUS_USER_KEY "a71e4d2c-6b3f-4a58-9e1d-0c7b2f8a5e36" CACHE STRING
    "Anonymous user key of the staging environment (lower-case version-4 UUID)")
set(QO_LD_DEVELOPMENT_ANONYMOUS_USER_KEY "c4d9e7a2-1f6b-4c3e-8a5d-2b9f0e7c1a48" CACHE STRING
    "Anonymous user key of the development environment (lower-case version-4 UUID)")

set(QO_LD_STREAMING_ENDPOINT_URL "https://clientstream.flags.example.com" CACHE STRING
    "The flag service's client streaming endpoint; the proxy manager is asked about this URL")

# Only the stand-in decryption uses this: the secret its keys are drawn from. It is a demo value,
# like the keys above, and reaches only the stand-in's own build.
set(QO_STANDIN_CIPHER_SECRET "qo-standin-demo-secret-2026" CACHE STRING
    "Secret of the stand-in key decryption (demo value)")

# The shapes of the settings above, checked here so that a wrong value stops the configure step
# with its name, instead of building a library whose client cannot start, or that hands the SDK a
# user key or an endpoint it does not take. The enciphered keys are never echoed: a plain key
# passed by mistake would land in the build log.
set(qo_hex "[0-9a-f]")
string(REPEAT "${qo_hex}" 4 qo_hex4)
string(REPEAT "${qo_hex}" 8 qo_hex8)
string(REPEAT "${qo_hex}" 12 qo_hex12)
string(REPEAT "${qo_hex}" 3 qo_hex3)
set(qo_uuid4 "^${qo_hex8}-${qo_hex4}-4${qo_hex3}-[89ab]${qo_hex3}-${qo_hex12}$")
# The first line of each report is short enough to stand unwrapped; its details are indented, which
# CMake prints as they are.
set(qo_make_key "Make it with qo-encipher <plain key>, or give the host's enciphered key.")
foreach(environment PRODUCTION STAGING DEVELOPMENT)
    set(name QO_LD_${environment}_CLIENT_KEY_ENCIPHERED)
    string(LENGTH "${${name}}" length)
    if(NOT length EQUAL 171)
        message(FATAL_ERROR "${name} is not 171 characters long:\n"
                            "  an enciphered client key is 171 characters of base64, and this one "
                            "has ${length}. ${qo_make_key}")
    endif()
    if(NOT "${${name}}" MATCHES "^[A-Za-z0-9+/]+$")
        message(FATAL_ERROR "${name} is not base64:\n"
                            "  an enciphered client key holds only A-Z, a-z, 0-9, + and / (no "
                            "padding), 171 of them. ${qo_make_key}")
    endif()

    set(name QO_LD_${environment}_ANONYMOUS_USER_KEY)
    if(NOT "${${name}}" MATCHES "${qo_uuid4}")
        message(FATAL_ERROR "${name} is not a lower-case version-4 UUID:\n"
                            "  \"${${name}}\" is not of the form "
                            "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx (x one of 0-9 and a-f, y one of "
                            "8, 9, a and b).")
    endif()
endforeach()
if(NOT QO_LD_STREAMING_ENDPOINT_URL MATCHES "^https://[^/?#@ ]+([/?#][^ ]*)?$")
    message(FATAL_ERROR "QO_LD_STREAMING_ENDPOINT_URL is not an https:// URL:\n"
                        "  \"${QO_LD_STREAMING_ENDPOINT_URL}\" must start with https:// and name "
                        "a host, with no blanks.")
endif()
foreach(variable qo_make_key qo_hex qo_hex3 qo_hex4 qo_hex8 qo_hex12 qo_uuid4 name length)
    unset(${variable})
endforeach()
