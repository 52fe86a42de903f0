# Template engine: values and symbols, lexer, parser, expressions and built-in functions. It
# depends on nothing else of the library.
telvo_library(telvo_tpt DIRS tpt)
