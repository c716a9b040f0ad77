# Build helpers shared by every folder of the tree.
#
# The recorder is compiled twice from one source set, once per edition:
#   mobrec_varlo260  (MOBREC_EDITION_QLT580=0)
#   mobrec_qlt580    (MOBREC_EDITION_QLT580=1)
# Each recorder module folder calls mobrec_sources() and, for what it links,
# mobrec_link(); the two edition libraries are made by mobrec_build_editions().
#
# Programs and tests that run on the simulated board call board_program();
# at the very end mobrec_link_programs() links the seam's back end into them
# (and, on the simulated board, every simulated device library; these are
# object libraries, so that the drivers' static registrations are kept).
# Simulated device libraries must not depend on an edition library.

set(MOBREC_EDITIONS varlo260 qlt580)
set(MOBREC_APP_DIR ${CMAKE_SOURCE_DIR}/mobrec_app/app)
set(MOBREC_INCLUDE_DIRS
  ${MOBREC_APP_DIR}/include
  ${MOBREC_APP_DIR}/main
  ${MOBREC_APP_DIR}/system
  ${MOBREC_APP_DIR}/hal/orvil
  ${MOBREC_APP_DIR}/hal/orvil/audio
  ${MOBREC_APP_DIR}/encoder
  ${MOBREC_APP_DIR}/record
  ${MOBREC_APP_DIR}/disk
  ${MOBREC_APP_DIR}/event
  ${MOBREC_APP_DIR}/io
  ${MOBREC_APP_DIR}/lanefind
  ${MOBREC_APP_DIR}/playback
  ${CMAKE_SOURCE_DIR}/board/include)   # the platform's device interfaces

function(mobrec_sources)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY MOBREC_SOURCES ${abs})
  endforeach()
endfunction()

function(mobrec_link)
  set_property(GLOBAL APPEND PROPERTY MOBREC_LIBS ${ARGN})
endfunction()

# The hardware layer as one library: orvil_hal_library(NAME [REPLACE module
# variant ...] [ADD source ...]) builds ORVIL_HAL_MODULES (paths relative to
# mobrec_app/app/hal/orvil), each module named in REPLACE taken from its
# variant instead, plus the ADD sources.  The recorder's is "orvil_hal".
function(orvil_hal_library name)
  cmake_parse_arguments(H "" "" "REPLACE;ADD" ${ARGN})
  set(srcs "")
  foreach(m ${ORVIL_HAL_MODULES})
    list(FIND H_REPLACE ${m} i)
    if(i EQUAL -1)
      list(APPEND srcs ${ORVIL_HAL_DIR}/${m})
    else()
      math(EXPR j "${i} + 1")
      list(GET H_REPLACE ${j} variant)
      get_filename_component(variant ${variant} ABSOLUTE)
      list(APPEND srcs ${variant})
    endif()
  endforeach()
  foreach(a ${H_ADD})
    get_filename_component(a ${a} ABSOLUTE)
    list(APPEND srcs ${a})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${ORVIL_HAL_DIR} ${ORVIL_HAL_DIR}/audio)
  target_link_libraries(${name} PUBLIC board PkgConfig::ALSA Threads::Threads)
endfunction()

function(mobrec_edition_define ed out)
  if(ed STREQUAL "qlt580")
    set(${out} MOBREC_EDITION_QLT580=1 PARENT_SCOPE)
  else()
    set(${out} MOBREC_EDITION_QLT580=0 PARENT_SCOPE)
  endif()
endfunction()

function(mobrec_build_editions)
  get_property(srcs GLOBAL PROPERTY MOBREC_SOURCES)
  get_property(libs GLOBAL PROPERTY MOBREC_LIBS)
  foreach(ed ${MOBREC_EDITIONS})
    mobrec_edition_define(${ed} def)
    if(srcs)
      add_library(mobrec_${ed} STATIC ${srcs})
    else()
      add_library(mobrec_${ed} INTERFACE)
    endif()
    if(srcs)
      target_include_directories(mobrec_${ed} PUBLIC ${MOBREC_INCLUDE_DIRS})
      target_compile_definitions(mobrec_${ed} PUBLIC ${def})
      target_link_libraries(mobrec_${ed} PUBLIC board qvcommon ${libs} Threads::Threads)
    else()
      target_include_directories(mobrec_${ed} INTERFACE ${MOBREC_INCLUDE_DIRS})
      target_compile_definitions(mobrec_${ed} INTERFACE ${def})
      target_link_libraries(mobrec_${ed} INTERFACE board qvcommon ${libs} Threads::Threads)
    endif()
  endforeach()
endfunction()

# A library of the simulated board (a device model, a driver, the kernel
# stand-in, the module itself): linked whole into every board program.
function(board_sim_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/board ${CMAKE_SOURCE_DIR}/board/include
    ${CMAKE_SOURCE_DIR}/board/sim)
  set_property(GLOBAL APPEND PROPERTY BOARD_SIM_LIBS ${name})
endfunction()

function(board_program tgt)
  set_property(GLOBAL APPEND PROPERTY BOARD_PROGRAMS ${tgt})
endfunction()

function(mobrec_link_programs)
  get_property(progs GLOBAL PROPERTY BOARD_PROGRAMS)
  get_property(simlibs GLOBAL PROPERTY BOARD_SIM_LIBS)
  foreach(p ${progs})
    if(BOARD_BACKEND STREQUAL "sim")
      # Object libraries: their objects (and static registrations) are
      # always part of the program.
      target_link_libraries(${p} PRIVATE board_sim ${simlibs})
    endif()
  endforeach()
endfunction()

# Unit tests.  mobrec_test() builds one test program per edition against the
# edition's recorder library; unit_test() builds one edition-independent test.
# Tests are discovered by CTest with the labels "unit" and the edition.
function(mobrec_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  foreach(ed ${MOBREC_EDITIONS})
    add_executable(${name}_${ed} ${T_SOURCES})
    target_link_libraries(${name}_${ed} PRIVATE mobrec_${ed} board_testing GTest::gtest_main GTest::gmock ${T_LIBS})
    board_program(${name}_${ed})
    gtest_discover_tests(${name}_${ed} TEST_PREFIX "${ed}." DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "unit;${ed};${T_LABELS}" ENVIRONMENT "TZ=UTC")
  endforeach()
endfunction()

function(unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE board_testing GTest::gtest_main GTest::gmock ${T_LIBS})
  board_program(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "unit;${T_LABELS}" ENVIRONMENT "TZ=UTC")
endfunction()

# Whole-program tests on a fresh board root: label "system".  They are run
# by the same CTest invocation; each test lays its own root and namespace.
# PROGRAMS names targets the test runs: each is built first and its path is
# the compile definition PROGRAM_<target> (e.g. PROGRAM_board_probe).
function(system_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;DEPENDS;PROGRAMS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE board_testing GTest::gtest_main GTest::gmock ${T_LIBS})
  # Whole programs may be run through the board CLI.
  add_dependencies(${name} board_cli)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  foreach(p ${T_PROGRAMS})
    add_dependencies(${name} ${p})
    target_compile_definitions(${name} PRIVATE "PROGRAM_${p}=\"$<TARGET_FILE:${p}>\"")
  endforeach()
  board_program(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "system;${T_LABELS}" ENVIRONMENT "TZ=UTC" TIMEOUT 600)
endfunction()

# A libFuzzer target: mobrec_fuzz(name SOURCES ... LIBS ... [CORPUS dir]).
# The sources define LLVMFuzzerTestOneInput().  With MOBREC_FUZZ=ON (clang)
# it is built with -fsanitize=fuzzer and registered as the CTest test
# "fuzz.<name>" (label "fuzz") that fuzzes for MOBREC_FUZZ_SECONDS seconds;
# otherwise it is built with a small driver that runs the corpus files (and
# a few fixed inputs) once, as the unit test "fuzz.<name>.corpus", so that
# the target always compiles and its corpus stays a regression test.
set(MOBREC_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest -L fuzz")
if(MOBREC_FUZZ)
  # Coverage for everything the fuzz targets link; "fuzz_all" builds them.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz_all)
endif()
function(mobrec_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(F_CORPUS)
    get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  else()
    set(corpus "")
  endif()
  if(MOBREC_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/board/testing)
    board_program(${name})
    add_dependencies(fuzz_all ${name})
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${dir})
    add_test(NAME fuzz.${name}
      COMMAND ${name} -max_total_time=${MOBREC_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${dir} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz" ENVIRONMENT "TZ=UTC"
      TIMEOUT 600)
  elseif(NOT BOARD_BACKEND STREQUAL "target")
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/board/testing/fuzz_driver.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/board/testing)
    board_program(${name})
    add_test(NAME fuzz.${name}.corpus COMMAND ${name} ${corpus})
    set_tests_properties(fuzz.${name}.corpus PROPERTIES LABELS "unit" ENVIRONMENT "TZ=UTC")
  endif()
endfunction()

# The clock check: the system's programs (edition libraries, the partner,
# the common library, and every program added later) reach the clock,
# sleeps and timed waits only through the seam.  board_clock_checked(TARGET...)
# enrols a library or program target (an executable's own objects are
# checked, not the simulated board linked into it); board_clock_check_test()
# adds the test "SeamClock.ProgramsCallNoClockOfTheirOwn" over all of them
# (nm -u against board/seam_clock_calls.txt).
function(board_clock_checked)
  set_property(GLOBAL APPEND PROPERTY BOARD_CLOCK_CHECKED ${ARGN})
endfunction()

function(board_clock_check_test)
  if(NOT BOARD_BACKEND STREQUAL "sim")
    return()
  endif()
  get_property(tgts GLOBAL PROPERTY BOARD_CLOCK_CHECKED)
  set(files)
  foreach(t ${tgts})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND files $<TARGET_FILE:${t}>)
    elseif(type STREQUAL "EXECUTABLE" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND files $<TARGET_OBJECTS:${t}>)
    endif()
  endforeach()
  add_test(NAME SeamClock.ProgramsCallNoClockOfTheirOwn
           COMMAND ${CMAKE_SOURCE_DIR}/tools/check_clock_calls.sh ${CMAKE_SOURCE_DIR}/board/seam_clock_calls.txt ${files})
  set_tests_properties(SeamClock.ProgramsCallNoClockOfTheirOwn PROPERTIES LABELS "unit")
endfunction()
