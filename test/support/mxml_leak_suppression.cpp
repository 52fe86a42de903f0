// Mini-XML 3.3 loses the node it was filling when an attribute of the root element is malformed
// (`<a x="1" y/>`): the library's own allocation, unreachable from the caller. Linked into the
// programs that feed it such documents, so that the leak checker still watches everything else.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libmxml.so\n"; }
