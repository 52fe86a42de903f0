# With TELVO_TESTS_SHARED the test programs, the simulated peers and the probes link the library
# as one shared object instead of each linking its own static copy of it. A static copy of the
# whole library under the sanitizers is some 200 MB per program and took most of the link time of
# the sanitizer build; the shared object is linked once.
#
# The subsystem targets stay static libraries: the deliverables are linked from them as before
# (their version scripts keep exporting only the C interface), and the usage requirements of a
# test's DEPS are those of the targets it names. Only the link items change: after every target
# is declared, each link item naming a subsystem target in a target under test/ is replaced by the
# shared object.
#
# The shared object must export what the tests call, so this mode builds with default visibility.
# Its file name leaves out the product's name: the library finds its own module by looking for a
# mapped object named like the product (environment_unix.cpp), and this one stands for the
# program's own code, which static linking put into the executable.

# Kept out (by target name): a test that loads a shared module which must carry its own copy, and
# one that replaces OpenSSL's allocator before anything asks it for memory (the shared object's
# start-up code, all of every archive's, would have asked already).
set(TELVO_TESTS_SHARED_EXCLUDED telvo_module_probe test_crypto_allocations)

function(telvo_register_library name)
  set_property(GLOBAL APPEND PROPERTY TELVO_LIBRARY_TARGETS ${name})
endfunction()

# All targets declared in `dir` and the folders below it.
function(telvo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    telvo_targets_below(${sub} found)
    list(APPEND targets ${found})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Replaces the subsystem targets among the items of a link property of `target`.
function(telvo_relink_property target property libs)
  get_target_property(items ${target} ${property})
  if(NOT items)
    return()
  endif()
  set(result "")
  set(changed FALSE)
  foreach(item ${items})
    set(mapped "${item}")
    if(item IN_LIST libs)
      set(mapped telvo_tests_shared)
    elseif(item MATCHES "^\\$<LINK_ONLY:([A-Za-z0-9_]+)>$" AND CMAKE_MATCH_1 IN_LIST libs)
      set(mapped "$<LINK_ONLY:telvo_tests_shared>")
    endif()
    if(NOT mapped STREQUAL item)
      set(changed TRUE)
    endif()
    if(NOT mapped IN_LIST result)
      list(APPEND result "${mapped}")
    endif()
  endforeach()
  if(changed)
    set_property(TARGET ${target} PROPERTY ${property} "${result}")
  endif()
endfunction()

function(telvo_link_tests_shared)
  get_property(libs GLOBAL PROPERTY TELVO_LIBRARY_TARGETS)
  # The Java natives need a virtual machine; only the JNI deliverable carries them.
  list(REMOVE_ITEM libs telvo_java_binding)

  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tests_shared.cpp
       CONTENT "// The library for the test programs: its code comes from the subsystem archives.\n")
  add_library(telvo_tests_shared SHARED ${PROJECT_BINARY_DIR}/tests_shared.cpp)
  set_target_properties(telvo_tests_shared PROPERTIES OUTPUT_NAME internal_shared)
  # Every member of every archive; listing the archives again afterwards brings in their own
  # dependencies (Boost, OpenSSL, libcurl...) and relinks the object when one of them changes.
  set(archives "")
  foreach(lib ${libs})
    list(APPEND archives "$<TARGET_FILE:${lib}>")
  endforeach()
  target_link_options(telvo_tests_shared PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  target_link_libraries(telvo_tests_shared PRIVATE ${libs})

  # What a consumer needs besides: the outside libraries the archives link (a test may call them
  # itself), their include folders and definitions (through the same imported targets).
  set(outside "")
  foreach(lib ${libs})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${lib} ${property})
      if(NOT items)
        continue()
      endif()
      foreach(item ${items})
        if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
          set(item "${CMAKE_MATCH_1}")
        endif()
        if(NOT item IN_LIST libs AND NOT item STREQUAL "telvo_java_binding" AND NOT item IN_LIST outside)
          list(APPEND outside "${item}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  target_link_libraries(telvo_tests_shared INTERFACE ${outside})
  # And the subsystem targets' own requirements (the source folders, their definitions).
  foreach(lib ${libs})
    foreach(property INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(values ${lib} INTERFACE_${property})
      if(NOT values)
        continue()
      endif()
      get_property(have TARGET telvo_tests_shared PROPERTY INTERFACE_${property})
      foreach(value ${values})
        if(NOT value IN_LIST have)
          set_property(TARGET telvo_tests_shared APPEND PROPERTY INTERFACE_${property} "${value}")
          list(APPEND have "${value}")
        endif()
      endforeach()
    endforeach()
  endforeach()

  telvo_targets_below(${PROJECT_SOURCE_DIR}/test consumers)
  foreach(target ${consumers})
    get_target_property(type ${target} TYPE)
    if(target IN_LIST TELVO_TESTS_SHARED_EXCLUDED OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    telvo_relink_property(${target} LINK_LIBRARIES "${libs}")
    telvo_relink_property(${target} INTERFACE_LINK_LIBRARIES "${libs}")
  endforeach()
endfunction()
