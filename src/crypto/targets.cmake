# Certificates and cryptography.
telvo_library(telvo_crypto DIRS crypto DEPS telvo_base)
target_link_libraries(telvo_crypto PUBLIC OpenSSL::Crypto)
