# The Java natives. They only call the C interface, so the target links nothing: the JNI
# deliverable pulls it in whole next to its own copy of the library.
if(TELVO_BUILD_JAVA)
  telvo_library(telvo_java_binding DIRS binding/java)
  target_include_directories(telvo_java_binding SYSTEM PRIVATE ${TELVO_JNI_INCLUDE_DIRS})
endif()
