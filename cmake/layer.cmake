# vt_layer(NAME DIR <dir> DEPS <layers...> [PUBLIC <headers...>] [TEST_DEPS <layers...>]
#          [SERVER_SIDE])
#
# One folder, one layer: one static library, vt_NAME, made of every .cc in the folder
# (not its subfolders) except the tests (*_test.cc). The tests of the folder form one
# GoogleTest executable, NAME_test, registered with CTest; it links the layer and the
# layers in TEST_DEPS (a higher layer the tests run against, such as a protocol's
# server side). A layer with no sources yet is an interface library so that the graph
# is complete from the start.
#
# Headers are included as "vornhalt/<dir>/<name>.h", the form they are installed under.
# Each layer gets an include root of its own in the build tree that holds links to its
# own headers only, and sees the roots of the layers in its DEPS (and theirs), so an
# include of a layer that is not declared fails to compile.
#
# PUBLIC names the headers (file names in <dir>) that a program embedding the runtime
# uses: only they are installed; the others stay private to the tree. A public header
# includes public headers only (the layer_deps test checks it).
#
# A SERVER_SIDE layer holds code that only the platform peer, the tests and the tools
# use (the services' side of a protocol): it is no part of vt_runtime and is not
# installed.
function(vt_layer name)
  cmake_parse_arguments(L "SERVER_SIDE" "DIR" "DEPS;PUBLIC;TEST_DEPS" ${ARGN})
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.cc)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.h)
  set(srcs "")
  set(tests "")
  foreach(f ${all_cc})
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()

  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/vornhalt/${L_DIR})
  foreach(h ${headers})
    get_filename_component(hname ${h} NAME)
    file(CREATE_LINK ${h} ${root}/vornhalt/${L_DIR}/${hname} SYMBOLIC)
  endforeach()
  foreach(h ${L_PUBLIC})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${L_DIR}/${h})
      message(FATAL_ERROR "layer ${name}: public header ${L_DIR}/${h} does not exist")
    endif()
  endforeach()
  string(REPLACE ";" "," dep_text "${L_DEPS}")
  string(REPLACE ";" "," public_text "${L_PUBLIC}")
  set_property(GLOBAL APPEND PROPERTY VT_LAYER_LINES "${name}|${L_DIR}|${dep_text}|${public_text}")
  if(NOT L_SERVER_SIDE)
    set_property(GLOBAL APPEND PROPERTY VT_PRODUCT_LAYERS ${name})
  endif()

  set(deps "")
  foreach(d ${L_DEPS})
    list(APPEND deps vt_${d})
  endforeach()
  if(srcs)
    add_library(vt_${name} STATIC ${srcs})
    target_include_directories(vt_${name} PUBLIC $<BUILD_INTERFACE:${root}>
                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(vt_${name} PUBLIC ${deps} Threads::Threads)
  else()
    add_library(vt_${name} INTERFACE)
    target_include_directories(vt_${name} INTERFACE $<BUILD_INTERFACE:${root}>
                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(vt_${name} INTERFACE ${deps} Threads::Threads)
  endif()
  if(NOT L_SERVER_SIDE)
    # The public headers, as the tree includes them: <prefix>/include/vornhalt/<dir>/<name>.h.
    install(TARGETS vt_${name} EXPORT vornhalt-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    list(TRANSFORM L_PUBLIC PREPEND ${CMAKE_SOURCE_DIR}/${L_DIR}/ OUTPUT_VARIABLE public_paths)
    install(FILES ${public_paths} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornhalt/${L_DIR})
  endif()
  if(VT_TESTS AND tests)
    add_executable(${name}_test ${tests})
    list(TRANSFORM L_TEST_DEPS PREPEND vt_ OUTPUT_VARIABLE test_deps)
    target_link_libraries(${name}_test PRIVATE vt_${name} ${test_deps} GTest::gmock
                                               GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      VT_BINARY_DIR="${CMAKE_BINARY_DIR}" VT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name}_test PRIVATE vt_test_support)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
endfunction()

# After the last layer: writes the table of layers for the dependency check and adds the
# checks as tests (the declared lists match the includes; an undeclared include fails
# to compile).
function(vt_layer_checks)
  get_property(lines GLOBAL PROPERTY VT_LAYER_LINES)
  string(REPLACE ";" "\n" text "${lines}")
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
  if(VT_TESTS)
    add_test(NAME layer_deps COMMAND ${CMAKE_COMMAND} -DLAYERS_FILE=${CMAKE_BINARY_DIR}/layers.txt
             -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake)
    # The lowest layer including the highest: must not compile.
    add_library(vt_layer_violation_probe OBJECT EXCLUDE_FROM_ALL
                ${CMAKE_SOURCE_DIR}/cmake/layer_violation_probe.cc)
    target_link_libraries(vt_layer_violation_probe PRIVATE vt_type)
    add_test(NAME layer_violation_refused
             COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target vt_layer_violation_probe)
    set_tests_properties(layer_violation_refused PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()

# The installed package: the product layers' libraries and public headers, the vornhalt::runtime target
# for find_package(vornhalt), and vornhalt.pc for pkg-config. Call after the last layer.
function(vt_install_package)
  include(CMakePackageConfigHelpers)
  install(TARGETS vt_runtime EXPORT vornhalt-targets)
  install(EXPORT vornhalt-targets NAMESPACE vornhalt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornhalt)
  file(WRITE ${CMAKE_BINARY_DIR}/vornhalt-config.cmake
       "include(CMakeFindDependencyMacro)\nfind_dependency(Threads)\n"
       "include(\${CMAKE_CURRENT_LIST_DIR}/vornhalt-targets.cmake)\n"
       "if(NOT TARGET vornhalt::runtime)\n"
       "  add_library(vornhalt::runtime INTERFACE IMPORTED)\n"
       "  set_target_properties(vornhalt::runtime PROPERTIES INTERFACE_LINK_LIBRARIES vornhalt::vt_runtime)\n"
       "endif()\n")
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/vornhalt-config-version.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/vornhalt-config.cmake ${CMAKE_BINARY_DIR}/vornhalt-config-version.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vornhalt)
  # Static libraries in link order: each before the layers it uses.
  get_property(layers GLOBAL PROPERTY VT_PRODUCT_LAYERS)
  set(libs "")
  foreach(layer_name ${layers})
    if(TARGET vt_${layer_name})
      get_target_property(kind vt_${layer_name} TYPE)
      if(kind STREQUAL "STATIC_LIBRARY")
        set(libs "-lvt_${layer_name} ${libs}")
      endif()
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/vornhalt.pc.in ${CMAKE_BINARY_DIR}/vornhalt.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/vornhalt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
