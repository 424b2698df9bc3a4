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
set(QO_LD_PRODUCTION_CLIENT_KEY_ENCIPHERED
    "UW9LAQIfYigkTMquX1/h4COZqwD3upJVJKxgTQZ3zRYKytbNB8O89sjN1FyGJXWPRD6gNxQ1qb+yMvrvtI7AauKheEMXe0+HTuoEsmi5tAkDQF7J9lRKRXGmD7DheOkx0WLeOY/VpyKBL7wFnT/V3Vmc4Flme/fJwmM+F6PnS1Y"
    CACHE STRING
    "Enciphered client key of the production environment (171 characters of base64)")
set(QO_LD_STAGING_CLIENT_KEY_ENCIPHERED
    "UW9LAV9oovO3quyQ+J5a2yCbWprl2ViZO8tV7PO6kxRPo7DTwBjLOckmB7BBXLBpkjhyc2HDgEFOijUrbn+fqWo/3EuErVlClvMEOV3LJpf738IKtT0lKrblN//JLTAxJmBQRbLjGC7ErfmFP0vSSZ23/ihVGrkIuhdDhFC+vXg"
    CACHE STRING
    "Enciphered client key of the staging environment (171 characters of base64)")
set(QO_LD_DEVELOPMENT_CLIENT_KEY_ENCIPHERED
    "UW9LAa/d3IYCsC99D7JX8iTktLdYhkYT46Vz3RioiT4R4khiyHFRn/mBYwoOPCgJ3fosFhJg+93FjiW8moqBle8s4lkA28jZyWFCT+5hDVsuf5ZbJIcI+MhpXDl/olrgX/WLrtstIk5g6rziESZXVuztOtQA2XGiCLwL62qI8Q4"
    CACHE STRING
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
