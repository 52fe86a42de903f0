# Bundle descriptors and the bundle installer (skins and device-driver bundles).
telvo_library(telvo_guirep DIRS app/client/impl/guirep DEPS telvo_base telvo_unzip telvo_http_client)
target_link_libraries(telvo_guirep PRIVATE OpenSSL::Crypto)
