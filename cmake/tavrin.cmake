# tavrin_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable, registered with CTest per test case, or, when
# TAVRIN_TEST_SHARDS is above 0, as that many shards of the whole program.
include(GoogleTest)
function(tavrin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(TAVRIN_TEST_SHARDS GREATER 0)
    math(EXPR last "${TAVRIN_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard${shard} COMMAND ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
      set_tests_properties(${name}.shard${shard} PROPERTIES LABELS "${T_LABELS}"
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${TAVRIN_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
    return()
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# Sources that instantiate Beast's stream templates take minutes each; they
# compile on their own so that no batch waits on them.
function(tavrin_keep_heavy_sources_apart dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      if(path MATCHES "\\.cpp$" AND EXISTS ${path})
        file(STRINGS ${path} beast REGEX "#include <boost/beast/" LIMIT_COUNT 1)
        if(beast)
          set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
                                      SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tavrin_keep_heavy_sources_apart(${subdir})
  endforeach()
endfunction()

# Compiles a target with another compiler than the tree's, through the
# launcher cmake/compile-with. Both compilers share libstdc++ and the C++ ABI,
# and their sanitizer instrumentation calls the same runtime.
function(tavrin_compile_with target compiler)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
    "${PROJECT_SOURCE_DIR}/cmake/compile-with;${compiler};${CMAKE_CXX_COMPILER_LAUNCHER};--")
endfunction()

# qpdf's headers do not compile with clang over libstdc++ 12 in C++23 (a
# vector of a class still being defined), so the targets that include them
# always compile with GCC.
function(tavrin_includes_qpdf target)
  set_target_properties(${target} PROPERTIES TAVRIN_INCLUDES_QPDF ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    find_program(TAVRIN_GXX g++ REQUIRED)
    tavrin_compile_with(${target} ${TAVRIN_GXX})
  endif()
endfunction()

# Every target under dir compiles with compiler, except what includes qpdf;
# each target there also links the libraries that follow, if any (a library
# passes them on to whatever links it).
function(tavrin_compile_folder_with dir compiler)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(qpdf ${target} TAVRIN_INCLUDES_QPDF)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND NOT qpdf)
      tavrin_compile_with(${target} ${compiler})
    endif()
    if(NOT ARGN OR target IN_LIST ARGN)
      continue()
    elseif(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE ${ARGN})
    elseif(type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${target} INTERFACE ${ARGN})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tavrin_compile_folder_with(${subdir} ${compiler} ${ARGN})
  endforeach()
endfunction()
