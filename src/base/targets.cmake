# The built-in certificate files (resources/roots, resources/users) are compiled into
# telvo_base, so the library can install them without any file next to it. Changing one of
# them re-runs CMake and regenerates the data file.
set(telvo_resource_dir ${PROJECT_SOURCE_DIR}/resources)
set(telvo_resource_files
    cacrt roots/ca.crt
    ca2016crt roots/ca-2016.crt
    cacertpem roots/cacert.pem
    guestcrt users/guest.crt
    guestkey users/guest.key
    guest2016crt users/guest-2016.crt
    guest2016key users/guest-2016.key)
set(telvo_resource_cpp ${CMAKE_CURRENT_BINARY_DIR}/static_resources_data.cpp)
set(telvo_resource_text "// Generated from resources/ by src/base/targets.cmake.\nnamespace telvo::resource_data {\n")
list(LENGTH telvo_resource_files telvo_resource_n)
math(EXPR telvo_resource_last "${telvo_resource_n} - 1")
foreach(i RANGE 0 ${telvo_resource_last} 2)
  math(EXPR j "${i} + 1")
  list(GET telvo_resource_files ${i} telvo_resource_name)
  list(GET telvo_resource_files ${j} telvo_resource_path)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${telvo_resource_dir}/${telvo_resource_path})
  file(READ ${telvo_resource_dir}/${telvo_resource_path} telvo_resource_content)
  string(APPEND telvo_resource_text
         "extern const char* const ${telvo_resource_name};\n"
         "const char* const ${telvo_resource_name} = R\"telvo_res(${telvo_resource_content})telvo_res\";\n")
endforeach()
string(APPEND telvo_resource_text "}  // namespace telvo::resource_data\n")
file(CONFIGURE OUTPUT ${telvo_resource_cpp} CONTENT "${telvo_resource_text}" @ONLY)
target_sources(telvo_base PRIVATE ${telvo_resource_cpp})
