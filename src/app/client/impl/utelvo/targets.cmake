# Device RPC and queries: the query definition file, the parameter values and their binary, text and
# JSON forms, and the URL query parser. Mini-XML is used by the query file parser alone.
telvo_library(telvo_rpc DIRS app/client/impl/utelvo DEPS telvo_base)
target_link_libraries(telvo_rpc PUBLIC PkgConfig::JSONCPP PRIVATE PkgConfig::MXML)
