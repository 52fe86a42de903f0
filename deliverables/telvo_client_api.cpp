// The exported functions live in the API target, pulled in whole by the link; this file only
// gives the shared library a translation unit of its own.
