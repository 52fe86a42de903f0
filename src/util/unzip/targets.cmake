# Zip extraction (minizip), for the skin and device-driver bundles.
telvo_library(telvo_unzip DIRS util/unzip DEPS telvo_base)
target_link_libraries(telvo_unzip PRIVATE PkgConfig::MINIZIP)
