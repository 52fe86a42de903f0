# Certificates and cryptography.
telvo_library(telvo_crypto DIRS crypto DEPS telvo_base)
target_link_libraries(telvo_crypto PUBLIC OpenSSL::Crypto)
# Uses OpenSSL's older digest calls, which it may only see with its own setting made before the
# first OpenSSL header: compiled on its own in unity builds.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/shared_key_crypto_aes.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
