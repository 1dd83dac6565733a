# vt_layer(NAME DIR <dir> [ONLY <regex>] [EXCEPT <regex>] DEPS <layers...>)
#
# ONLY / EXCEPT select files of the folder by their name (without the folder), for the
# one folder that holds two layers (base/: interned names below the database, the
# registration above it).
#
# One static library per layer, made of every .cc in the layer's folder except the
# tests (*_test.cc). The tests of the folder form one GoogleTest executable,
# NAME_test, registered with CTest. A layer with no sources yet is an interface
# library so that the graph is complete from the start.
function(vt_layer name)
  cmake_parse_arguments(L "" "DIR;ONLY;EXCEPT" "DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.cc)
  set(srcs "")
  set(tests "")
  foreach(f ${all_cc})
    get_filename_component(fname ${f} NAME)
    if(L_ONLY AND NOT fname MATCHES "${L_ONLY}")
      continue()
    endif()
    if(L_EXCEPT AND fname MATCHES "${L_EXCEPT}")
      continue()
    endif()
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  set(deps "")
  foreach(d ${L_DEPS})
    list(APPEND deps vt_${d})
  endforeach()
  if(srcs)
    add_library(vt_${name} STATIC ${srcs})
    target_include_directories(vt_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(vt_${name} PUBLIC ${deps} Threads::Threads)
  else()
    add_library(vt_${name} INTERFACE)
    target_include_directories(vt_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(vt_${name} INTERFACE ${deps} Threads::Threads)
  endif()
  if(VT_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE vt_${name} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VT_BINARY_DIR="${CMAKE_BINARY_DIR}" VT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(TARGET vt_test_support)
      target_link_libraries(${name}_test PRIVATE vt_test_support)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
endfunction()
