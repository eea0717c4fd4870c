# Project-wide build helpers: one static library per domain directory, one
# GoogleTest executable per library, benchmarks only on request.

set(QUILLOMAR_WARNINGS -Wall -Wextra)

# Sanitizers go on the project's own targets only (not on the guest preload library, which must depend on libc alone).
set(QUILLOMAR_SANITIZE_COMPILE)
set(QUILLOMAR_SANITIZE_LINK)
if(QUILLOMAR_SANITIZE)
  set(QUILLOMAR_SANITIZE_COMPILE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  set(QUILLOMAR_SANITIZE_LINK -fsanitize=address,undefined)
endif()
# With clang, one sanitizer build also serves the libFuzzer targets: the libraries a fuzz program exercises carry the
# fuzzer's coverage instrumentation (fuzz/CMakeLists.txt adds it to them alone), so the sanitizer tests and the fuzz
# programs link the same library objects instead of compiling the tree a third time.
set(QUILLOMAR_FUZZ_SHARES_SANITIZE OFF)
if(QUILLOMAR_SANITIZE AND QUILLOMAR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QUILLOMAR_FUZZ_SHARES_SANITIZE ON)
endif()

# Where two linked files hold a copy of the same inline function (a container's find, a string comparison), mold keeps
# the copy of the file named first on its command line. Test files are compiled without optimisation, so in the usual
# order (the program's own objects, then its libraries) their copies would replace the optimised ones the libraries
# call, and a library's hash lookups or byte comparisons would run unoptimised in every test program. The libraries
# are therefore named before the objects as well; mold takes an archive's members wherever the archive stands, and a
# linker that reads archives in order still finds everything in the libraries named after the objects.
if(QUILLOMAR_MOLD)
  set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <LINK_LIBRARIES> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(tl-expected REQUIRED)

# Test code is compiled without optimisation in both builds: it is mostly GoogleTest expansion and tables of cases,
# while the libraries under test keep their -O2 (optimised build) or -O1 (sanitizer build). With the sanitizers, clang
# compiles a test batch about three times faster at -O0 than at -O1: the optimiser's time goes into the instrumented
# code of large test bodies. Most tests spend their run waiting on the file system and hardly notice.
# -pthread everywhere because some test executables get it from the libraries they link, and a precompiled header
# is only used where it defines the same macros (-pthread defines _REENTRANT).
set(QUILLOMAR_TEST_COMPILE ${QUILLOMAR_WARNINGS} ${QUILLOMAR_SANITIZE_COMPILE} $<$<CONFIG:Release,Sanitize>:-O0> -pthread)
# A test program listed here keeps the sanitizer build's -O1 instead, for one whose own code computes so much that its
# unoptimised run costs more CPU time than compiling it at -O1 does. None is listed: since the libraries' optimised
# copies of inline functions are kept at link time (above), each test measured (the property-test models, the
# generated-input tests, the object store and collection tests) ran at most nine CPU-seconds longer at -O0 while its
# compile at -O1 cost two to four times as much.
set(QUILLOMAR_CPU_BOUND_TESTS)
set(QUILLOMAR_CPU_BOUND_TEST_COMPILE ${QUILLOMAR_WARNINGS} ${QUILLOMAR_SANITIZE_COMPILE} $<$<CONFIG:Release>:-O0> -pthread)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Without the build time stamped into the precompiled header, ccache can reuse the files compiled against it.
  list(APPEND QUILLOMAR_TEST_COMPILE "SHELL:-Xclang -fno-pch-timestamp")
  list(APPEND QUILLOMAR_CPU_BOUND_TEST_COMPILE "SHELL:-Xclang -fno-pch-timestamp")
endif()

# quillomar_pch_holder(<name> <header in cmake/> FLAGS ...): a target whose only work is one precompiled header, built
# with exactly the flags of the targets that take it over (target_precompile_headers(... REUSE_FROM <name>)).
function(quillomar_pch_holder name header)
  cmake_parse_arguments(ARG "" "" "FLAGS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/Precompiled.cpp)
  target_compile_options(${name} PRIVATE ${ARG_FLAGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/${header})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()

# One precompiled header shared by every test executable: GoogleTest and the project's widest headers are parsed once
# per build instead of once per test file. Sharing needs the same compile flags in every test target, so the holder
# target below takes exactly the flags quillomar_test gives (executables are position-independent with -fPIE).
quillomar_pch_holder(quillomar_test_pch TestPrecompiled.h FLAGS ${QUILLOMAR_TEST_COMPILE} -fPIE)
target_link_libraries(quillomar_test_pch PRIVATE GTest::gtest)
set_target_properties(quillomar_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
# The optimised test programs of the sanitizer build need their own (a header made at -O0 does not fit -O1 code).
if(QUILLOMAR_SANITIZE AND QUILLOMAR_CPU_BOUND_TESTS)
  quillomar_pch_holder(quillomar_cpu_bound_test_pch TestPrecompiled.h FLAGS ${QUILLOMAR_CPU_BOUND_TEST_COMPILE} -fPIE)
  target_link_libraries(quillomar_cpu_bound_test_pch PRIVATE GTest::gtest)
  set_target_properties(quillomar_cpu_bound_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endif()

# The libraries share one precompiled header the same way (LibraryPrecompiled.h: the standard library and the base
# headers that nearly every unity batch parses). A library source compiles with exactly these flags.
set(QUILLOMAR_LIBRARY_FLAGS ${QUILLOMAR_WARNINGS} ${QUILLOMAR_SANITIZE_COMPILE} -pthread)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QUILLOMAR_LIBRARY_FLAGS "SHELL:-Xclang -fno-pch-timestamp")
endif()
quillomar_pch_holder(quillomar_library_pch LibraryPrecompiled.h FLAGS ${QUILLOMAR_LIBRARY_FLAGS})
# The fuzzer's coverage instrumentation is part of what a clang precompiled header must match, so the instrumented
# libraries share a second one.
if(QUILLOMAR_FUZZ_SHARES_SANITIZE)
  quillomar_pch_holder(quillomar_library_fuzz_pch LibraryPrecompiled.h
    FLAGS ${QUILLOMAR_LIBRARY_FLAGS} -fsanitize=fuzzer-no-link)
endif()

# quillomar_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(quillomar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUILLOMAR_LIBRARY_FLAGS})
  target_precompile_headers(${name} REUSE_FROM quillomar_library_pch)
  target_link_options(${name} INTERFACE ${QUILLOMAR_SANITIZE_LINK})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 12)
endfunction()

# quillomar_test(<name> SOURCES ... DEPS ...): one test executable, one CTest entry.
function(quillomar_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(QUILLOMAR_SANITIZE AND name IN_LIST QUILLOMAR_CPU_BOUND_TESTS)
    target_compile_options(${name} PRIVATE ${QUILLOMAR_CPU_BOUND_TEST_COMPILE})
    target_precompile_headers(${name} REUSE_FROM quillomar_cpu_bound_test_pch)
  else()
    target_compile_options(${name} PRIVATE ${QUILLOMAR_TEST_COMPILE})
    target_precompile_headers(${name} REUSE_FROM quillomar_test_pch)
  endif()
  target_link_options(${name} PRIVATE ${QUILLOMAR_SANITIZE_LINK})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quillomar_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 12)
  set_property(GLOBAL APPEND PROPERTY QUILLOMAR_LINKED_PROGRAMS ${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set(labels unit ${ARG_LABELS})
  if(QUILLOMAR_SANITIZE)
    list(APPEND labels sanitize)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 900)
endfunction()

# quillomar_bench(<name> SOURCES ... DEPS ...): Google Benchmark program, never part of the test run.
function(quillomar_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUILLOMAR_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUILLOMAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# quillomar_directory_library(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# The library of one domain directory: every .cpp beside the CMakeLists.txt except *_test.cpp, and its test
# executable <name>_test from the *_test.cpp files (when there are any).
function(quillomar_directory_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  quillomar_library(${name} SOURCES ${lib_sources} PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(test_sources)
    quillomar_test(${name}_test SOURCES ${test_sources} DEPS ${name} ${ARG_TEST_DEPS} LABELS ${ARG_TEST_LABELS})
  endif()
endfunction()

# quillomar_embed_files(<target> NAMESPACE <ns> SYMBOL <fn> BASE <dir> FILES ...): compiles the files into <target> as
# a sqlmigrate::EmbeddedFS returned by `<ns>::<fn>()`, paths relative to BASE. Regenerated when a file changes.
function(quillomar_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;SYMBOL;BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_SYMBOL}_embedded.cpp")
  # A list would be split into several command arguments; "|" carries it as one.
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DNAMESPACE=${ARG_NAMESPACE}" "-DSYMBOL=${ARG_SYMBOL}"
            "-DBASE=${ARG_BASE}" "-DFILES=${files_arg}" -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake"
    DEPENDS ${ARG_FILES} "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# quillomar_links_webkit(<target> <out var>): whether WebKit is anywhere in what <target> links, through the link
# interfaces of its libraries (a static library's private dependencies appear there as $<LINK_ONLY:...>). The window
# hosts reach GTK and WebKit through an imported pkg-config target that only their own directory can see, so a
# GTK-named item counts as well.
function(quillomar_links_webkit target out)
  get_target_property(pending ${target} LINK_LIBRARIES)
  set(seen)
  set(found OFF)
  while(pending AND NOT found)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "webkit2gtk|GTK")
      set(found ON)
    elseif(TARGET ${item} AND NOT item IN_LIST seen)
      list(APPEND seen ${item})
      get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND pending ${next})
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once after every target is defined. The sanitizer build links its test and fuzz programs with mold as well,
# except those that link WebKit (see the top-level CMakeLists.txt); that is where most of its link time goes.
function(quillomar_choose_linker)
  if(NOT QUILLOMAR_MOLD OR NOT QUILLOMAR_SANITIZE)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY QUILLOMAR_LINKED_PROGRAMS)
  foreach(p IN LISTS programs)
    quillomar_links_webkit(${p} webkit)
    if(NOT webkit)
      target_link_options(${p} PRIVATE -fuse-ld=mold)
    endif()
  endforeach()
endfunction()
