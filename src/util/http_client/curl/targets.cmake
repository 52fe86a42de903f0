# The synchronous HTTP(S) client. libcurl stays behind this target: its headers are included by
# one source file only.
telvo_library(telvo_http_client DIRS util/http_client/curl DEPS telvo_base)
target_link_libraries(telvo_http_client PRIVATE CURL::libcurl)
