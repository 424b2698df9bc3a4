# Build settings of the wrapper: the environment profiles' keys and the flag service's endpoint.
# The defaults are demo values that work with the stand-in platform libraries; a host build passes
# its own with -D.

set(QO_LD_PRODUCTION_CLIENT_KEY_ENCIPHERED "PLACEHOLDER" CACHE STRING
    "Enciphered client key of the production environment (171 characters of base64)")
set(QO_LD_STAGING_CLIENT_KEY_ENCIPHERED "PLACEHOLDER" CACHE STRING
    "Enciphered client key of the staging environment (171 characters of base64)")
set(QO_LD_DEVELOPMENT_CLIENT_KEY_ENCIPHERED "PLACEHOLDER" CACHE STRING
    "Enciphered client key of the development environment (171 characters of base64)")

set(QO_LD_PRODUCTION_ANONYMOUS_USER_KEY "3f2b8c1e-9a4d-4e6f-b7c2-5d8e1a0f4b93" CACHE STRING
    "Anonymous user key of the production environment (lower-case version-4 UUID)")
set(QO_LD_STAGING_ANONYMOUS_USER_KEY "a71e4d2c-6b3f-4a58-9e1d-0c7b2f8a5e36" CACHE STRING
    "Anonymous user key of the staging environment (lower-case version-4 UUID)")
set(QO_LD_DEVELOPMENT_ANONYMOUS_USER_KEY "c4d9e7a2-1f6b-4c3e-8a5d-2b9f0e7c1a48" CACHE STRING
    "Anonymous user key of the development environment (lower-case version-4 UUID)")

set(QO_LD_STREAMING_ENDPOINT_URL "https://clientstream.flags.example.com" CACHE STRING
    "The flag service's client streaming endpoint; the proxy manager is asked about this URL")

# Only the stand-in decryption uses this: the secret its cipher texts are made with.
set(QO_STANDIN_CIPHER_SECRET "qo-standin-demo-secret-2026" CACHE STRING
    "Secret of the stand-in key decryption (demo value)")
