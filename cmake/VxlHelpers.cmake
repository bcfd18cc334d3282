# Helpers every module's CMakeLists.txt uses.
#
#   vxl_test(name SOURCES a.cpp ... [LIBS x y] [TSAN] [TIMEOUT s])
#       a GoogleTest program run by ctest; TSAN marks it for the ThreadSanitizer run too.
#   vxl_bench(name SOURCES ... [LIBS ...])   a benchmark program under bench/, never a test
#   vxl_fuzz(name SOURCES ... [LIBS ...])    a libFuzzer target, built only with VXL_FUZZ=ON
#   vxl_version_info(target NAME=VALUE...)   the deliverable's version resource (Windows
#       layout) in its ELF section ".vxlversion", e.g. ProductVersion=6.0.302.040

set(VXL_WARNINGS -Wall -Wextra -Wno-unused-parameter)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VXL_WARNINGS}>")

if(VXL_SANITIZE)
  add_compile_options(-fsanitize=${VXL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VXL_SANITIZE})
endif()

# Where the built programs and libraries are, for tests that install them into a root.
add_compile_definitions(VXL_BUILD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                        VXL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

set_property(GLOBAL PROPERTY VXL_TSAN_TESTS "")
set_property(GLOBAL PROPERTY VXL_FUZZ_TARGETS "")

function(vxl_test name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(VXL_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # One label each: a list does not survive the trip through test discovery.
  set(labels unit)
  if(T_TSAN)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY VXL_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()

function(vxl_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(VXL_FUZZ OR VXL_SANITIZE)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  if(TARGET benchmark::benchmark)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
  endif()
endfunction()

function(vxl_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VXL_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY VXL_FUZZ_TARGETS ${name})
endfunction()

#   vxl_component_module(name SOURCES ... [LIBS ...])
#       the shared library libNAME.so of a component on the component shell
#       (components/shell). Only the four Dll* exports are visible: the module
#       keeps its own bus connector, settings classes and singletons even when
#       other components are loaded into the same process.
function(vxl_component_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  target_link_libraries(${name} PRIVATE vxlshell ${M_LIBS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  add_dependencies(${name} msgbus)
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(vxl_finish)
  get_property(tsan GLOBAL PROPERTY VXL_TSAN_TESTS)
  if(tsan)
    add_custom_target(tsan-tests DEPENDS ${tsan})
  else()
    add_custom_target(tsan-tests)
  endif()
  get_property(fuzz GLOBAL PROPERTY VXL_FUZZ_TARGETS)
  if(fuzz)
    add_custom_target(fuzz-targets DEPENDS ${fuzz})
  else()
    add_custom_target(fuzz-targets)
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
  foreach(f ${fuzz})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${f}\n")
  endforeach()
endfunction()

function(vxl_version_info target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vxlversiongen ${out} ${ARGN}
    DEPENDS vxlversiongen
    COMMENT "Version resource of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
