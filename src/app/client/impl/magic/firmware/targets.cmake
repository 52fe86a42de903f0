# Firmware update of a device on the local network: the update service and its worker, the device
# descriptor and image layout, the TFTP client and the announcement listener. Asio stays inside
# this target's headers, which only its own sources and tests include.
telvo_library(telvo_firmware DIRS app/client/impl/magic/firmware DEPS telvo_base telvo_crypto)
# The firmware pages (in the page engine's command folder) start updates through the service.
target_link_libraries(telvo_api PUBLIC telvo_firmware)
