# Device RPC and queries: the query definition file, the parameter values and their binary, text and
# JSON forms, the URL query parser, the device connection wrapper and cache, the RPC invoker and
# manager. Mini-XML is used by the query file parser alone.
telvo_library(telvo_rpc DIRS app/client/impl/utelvo DEPS telvo_base telvo_framing)
target_link_libraries(telvo_rpc PUBLIC PkgConfig::JSONCPP PRIVATE PkgConfig::MXML)
