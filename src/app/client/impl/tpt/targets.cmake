# The template wrapper: renders skin and device-driver templates into documents or error pages.
telvo_library(telvo_tpt_template DIRS app/client/impl/tpt DEPS telvo_tpt telvo_base)
