# The post-data helper of the self pages.
telvo_library(telvo_http_post DIRS app/client/impl/http_post DEPS telvo_base)
