# The portal client and its profile producers.
telvo_library(telvo_portal DIRS app/client/impl/http_client DEPS telvo_http_client telvo_crypto)
