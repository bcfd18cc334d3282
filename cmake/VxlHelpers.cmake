# Helpers every module's CMakeLists.txt uses.
#
#   vxl_test(name SOURCES a.cpp ... [LIBS x y] [TSAN] [TIMEOUT s])
#       a GoogleTest program run by ctest; TSAN marks it for the ThreadSanitizer run too.
#   vxl_bench(name SOURCES ... [LIBS ...])   a benchmark program under bench/, never a test;
#       built in every build but the fuzz one (so none goes unbuilt), target "benchmarks";
#       its figures count only from a build without sanitizers
#   vxl_fuzz(name SOURCES ... [LIBS ...])    a libFuzzer target, built only with VXL_FUZZ=ON
#   vxl_version_info(target NAME=VALUE...)   the deliverable's version resource (Windows
#       layout) in its ELF section ".vxlversion", e.g. ProductVersion=6.0.302.040
#   vxl_resources(target TYPE NAME FILE...)  files embedded as the target's resources
#       (win/resources.h); TYPE and NAME are "#<number>" or a text, e.g. "#10" "#134" en.lng
#   vxl_installed(program... [FILES name...] [BUILD target...])
#       programs (and files that the build puts in bin/) that the run command installs; with
#       every shared library of the build (tests' own aside) they make the target
#       `installed-set`, whose file names the build lists in installed-set.txt; BUILD names
#       more targets the set builds without listing them (data the run command copies itself)

include(${CMAKE_CURRENT_LIST_DIR}/VxlSigning.cmake)

set(VXL_WARNINGS -Wall -Wextra -Wno-unused-parameter)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VXL_WARNINGS}>")

if(VXL_SANITIZE)
  add_compile_options(-fsanitize=${VXL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VXL_SANITIZE})
  # GCC 12 reports values "may be used uninitialized" inside libstdc++ and Boost when the
  # sanitizers' checks are inlined: std::regex's NFA states (_StateT's std::function) and
  # Boost.Signals2's group key (boost::optional<int>), in every file that builds a regex or
  # connects a signal; none of them is in our code. The build without sanitizers keeps the
  # warning, and so checks our own code for it.
  add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>")
  # GCC 12 warns in every file that uses Boost.Asio that ThreadSanitizer does not model
  # the fence of Asio's handler invocation (std_fenced_block); the handlers' queues are
  # guarded by Asio's own locks, which it does model.
  if(VXL_SANITIZE MATCHES "thread")
    add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-tsan>")
  endif()
endif()

# Sanitized and fuzzing builds keep line tables only (the last -g level given
# wins): their reports still name file and line of every frame, and the build
# folder is a fraction of the size full debugging information gives it.
# VXL_FULL_DEBUG_INFO=ON keeps the full information for a debugger.
option(VXL_FULL_DEBUG_INFO "Full debugging information in sanitized builds" OFF)
if((VXL_SANITIZE OR VXL_FUZZ) AND NOT VXL_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()
# The sanitizers' per-check data needs a relocation each: packed relative
# relocations and compressed debugging sections keep their programs a third
# smaller (the sanitizers' symbolizers read compressed sections).
if(VXL_SANITIZE OR VXL_FUZZ)
  add_link_options(-Wl,-z,pack-relative-relocs -Wl,--compress-debug-sections=zlib)
  # Thin static libraries: they name their object files instead of holding a
  # second copy of them.
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Where the built programs and libraries are, for tests that install them into a root.
# Only the tests, benchmarks and fuzz targets (and what links the test kit) get them,
# so that a product object does not depend on the folder it is built in.
add_library(vxl_build_paths INTERFACE)
target_compile_definitions(vxl_build_paths INTERFACE VXL_BUILD_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                           VXL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

set_property(GLOBAL PROPERTY VXL_TSAN_TESTS "")
set_property(GLOBAL PROPERTY VXL_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY VXL_INSTALLED_PROGRAMS "")
set_property(GLOBAL PROPERTY VXL_INSTALLED_FILES "")
set_property(GLOBAL PROPERTY VXL_INSTALLED_BUILD "")

function(vxl_installed)
  cmake_parse_arguments(I "" "" "FILES;BUILD" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VXL_INSTALLED_PROGRAMS ${I_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY VXL_INSTALLED_FILES ${I_FILES})
  set_property(GLOBAL APPEND PROPERTY VXL_INSTALLED_BUILD ${I_BUILD})
endfunction()

# The targets of a folder and of the folders below it.
function(_vxl_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subs})
    _vxl_targets_below(${s} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vxl_test name)
  cmake_parse_arguments(T "TSAN;FIXED_PORTS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(VXL_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vxl_build_paths GTest::gmock GTest::gtest GTest::gtest_main
                        Threads::Threads)
  # One label each: a list does not survive the trip through test discovery.
  set(labels unit)
  if(T_TSAN)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY VXL_TSAN_TESTS ${name})
  endif()
  # FIXED_PORTS: the program's tests take an installed system's fixed ports (testkit's
  # FixedPortsLock) for most of its run; the test command runs it in a network namespace
  # of its own.
  if(T_FIXED_PORTS)
    set(labels fixed-ports)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()

function(vxl_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(VXL_FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VXL_BENCH_TARGETS ${name})
  if(VXL_SANITIZE)
    # Built only so that it keeps building: quickly, unoptimised (its figures
    # come from a build without sanitizers).
    target_compile_options(${name} PRIVATE -O0 -g0)
  endif()
  target_link_libraries(${name} PRIVATE ${B_LIBS} vxl_build_paths Threads::Threads)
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
  target_link_libraries(${name} PRIVATE ${F_LIBS} vxl_build_paths)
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

# Warnings are errors for the product's own targets: every program and library the
# product is built from, in the builds the test and run commands make (the fuzz build,
# with clang and its other warnings, only keeps the fuzz targets building). Tests,
# benchmarks, fuzz targets and the helpers they alone use (a name with "test", or a
# source in a tests/, testing/, testpages/, bench/ or fuzz/ folder) keep warnings as
# warnings. VXL_WERROR=OFF turns it off, e.g. for a newer compiler with new warnings.
option(VXL_WERROR "Warnings are errors for the product's targets" ON)
function(_vxl_product_werror targets)
  if(NOT VXL_WERROR OR VXL_FUZZ)
    return()
  endif()
  set(helper_folder "(^|/)(tests?|testing|testpages|test-tools|bench|fuzz)(/|$)")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(imported OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR t MATCHES "test")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    if(rel MATCHES "${helper_folder}")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    set(product TRUE)
    foreach(src ${sources})
      if(src MATCHES "^\\$<")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      file(RELATIVE_PATH r ${CMAKE_SOURCE_DIR} ${src})
      if(r MATCHES "${helper_folder}")
        set(product FALSE)
      endif()
    endforeach()
    if(product)
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:-Werror>")
    endif()
  endforeach()
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(vxl_finish)
  get_property(tsan GLOBAL PROPERTY VXL_TSAN_TESTS)
  if(tsan)
    add_custom_target(tsan-tests DEPENDS ${tsan})
  else()
    add_custom_target(tsan-tests)
  endif()
  get_property(benches GLOBAL PROPERTY VXL_BENCH_TARGETS)
  if(benches)
    add_custom_target(benchmarks DEPENDS ${benches})
  else()
    add_custom_target(benchmarks)
  endif()
  get_property(fuzz GLOBAL PROPERTY VXL_FUZZ_TARGETS)
  if(fuzz)
    add_custom_target(fuzz-targets DEPENDS ${fuzz})
  else()
    add_custom_target(fuzz-targets)
  endif()
  # What the run command installs: the programs named through vxl_installed, every
  # shared library that is not a test's own, and the named files.
  get_property(programs GLOBAL PROPERTY VXL_INSTALLED_PROGRAMS)
  get_property(files GLOBAL PROPERTY VXL_INSTALLED_FILES)
  _vxl_targets_below(${CMAKE_SOURCE_DIR} all)
  set(installed)
  foreach(t ${programs})
    if(TARGET ${t})
      list(APPEND installed ${t})
    endif()
  endforeach()
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if((type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY") AND NOT t MATCHES "test")
      list(APPEND installed ${t})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES installed)
  _vxl_version_notes("${installed}")
  _vxl_product_werror("${all}")
  get_property(extra GLOBAL PROPERTY VXL_INSTALLED_BUILD)
  set(built)
  foreach(t ${extra})
    if(TARGET ${t})
      list(APPEND built ${t})
    endif()
  endforeach()
  add_custom_target(installed-set)
  if(installed OR built)
    add_dependencies(installed-set ${installed} ${built})
  endif()
  set(names)
  foreach(t ${installed})
    list(APPEND names "$<TARGET_FILE_NAME:${t}>")
  endforeach()
  list(APPEND names ${files})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/installed-set.txt CONTENT "$<JOIN:${names},\n>\n")

  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
  foreach(f ${fuzz})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${f}\n")
  endforeach()
endfunction()

function(vxl_version_info target)
  set_property(TARGET ${target} PROPERTY VXL_VERSIONED TRUE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vxlversiongen ${out} ${ARGN}
    DEPENDS vxlversiongen
    COMMENT "Version resource of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

function(vxl_resources target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  set(files)
  set(args ${ARGN})
  list(LENGTH args n)
  set(i 2)
  while(i LESS n)
    list(GET args ${i} f)
    list(APPEND files ${f})
    math(EXPR i "${i} + 3")
  endwhile()
  add_custom_command(OUTPUT ${out}
    COMMAND vxlresgen ${out} ${ARGN}
    DEPENDS vxlresgen ${files}
    COMMENT "Resources of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Every installed program and library carries the version note (win/version_note.h):
# those without vxl_version_info() get one with VXL_FILE_VERSION and VXL_PRODUCT_VERSION.
set(VXL_FILE_VERSION "6.0.302.40" CACHE STRING "File version of the deliverables without their own")
set(VXL_PRODUCT_VERSION "6.0.302.40" CACHE STRING "Product version of the deliverables without their own")
function(_vxl_note_bytes version out)
  string(REPLACE "," "." v "${version}")
  string(REPLACE "." ";" parts "${v}")
  set(bytes)
  foreach(i RANGE 3)
    list(LENGTH parts n)
    set(x 0)
    if(i LESS n)
      list(GET parts ${i} x)
    endif()
    math(EXPR lo "${x} & 255")
    math(EXPR hi "(${x} >> 8) & 255")
    list(APPEND bytes ${lo} ${hi})
  endforeach()
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()
function(_vxl_version_notes targets)
  _vxl_note_bytes("${VXL_FILE_VERSION}" fv)
  _vxl_note_bytes("${VXL_PRODUCT_VERSION}" pv)
  set(all 4 0 0 0 16 0 0 0 1 0 0 0 86 88 76 0 ${fv} ${pv})
  string(REPLACE ";" "," list "${all}")
  set(src ${CMAKE_BINARY_DIR}/vxl_version_note.cpp)
  set(text "// Generated by cmake: the version note of a deliverable without its own.\n__attribute__((section(\".note.vxl.version\"), used, aligned(4)))\nstatic const unsigned char vxl_version_note[32] = {${list}};\n")
  if(EXISTS ${src})
    file(READ ${src} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${src} "${text}")
  endif()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(own ${t} VXL_VERSIONED)
    get_target_property(imported ${t} IMPORTED)
    if((type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
       AND NOT own AND NOT imported)
      target_sources(${t} PRIVATE ${src})
    endif()
  endforeach()
endfunction()
