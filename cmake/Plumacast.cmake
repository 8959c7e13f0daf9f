# Compile options for every target of ours. Third-party sources (whisper.cpp)
# do not link this, so they build with their own flags and no sanitizers.
add_library(plumacast_options INTERFACE)
target_compile_options(plumacast_options INTERFACE -Wall -Wextra)
# Every target compiles with -pthread (the GLib flags bring it to many
# anyway), so all of them can share the precompiled headers below: the
# compiler refuses a header made with another _REENTRANT.
target_compile_options(plumacast_options INTERFACE -pthread)
target_link_options(plumacast_options INTERFACE -pthread)
# gold links our programs about three times faster than the default linker,
# and a cold tree links well over a hundred of them.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold PLUMACAST_HAVE_GOLD)
if(PLUMACAST_HAVE_GOLD)
  target_link_options(plumacast_options INTERFACE -fuse-ld=gold)
endif()
# Likewise with fmt's and nlohmann-json's definitions: every target sees the
# same ones, so the precompiled fmt header fits them all.
target_link_libraries(plumacast_options INTERFACE fmt::fmt nlohmann_json::nlohmann_json)
if(PLUMACAST_WERROR)
  target_compile_options(plumacast_options INTERFACE -Werror)
endif()
# Source locations (panic reports, asserts) name files from the checkout's
# root, so no program carries the build machine's paths.
target_compile_options(plumacast_options INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(PLUMACAST_TSAN)
  target_compile_options(plumacast_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(plumacast_options INTERFACE -fsanitize=thread)
endif()
# The test programs' own code (PLUMACAST_TEST_CODE, see
# plumacast_mark_test_code) is compiled without optimisation in every tree
# (a test unit took about 30 % less time than at -Og); what the tests check
# is the code of the libraries and programs, which keep the tree's level.
target_compile_options(plumacast_options INTERFACE "$<$<BOOL:$<TARGET_PROPERTY:PLUMACAST_TEST_CODE>>:-O0>")
# Test programs link as fixed-address executables: a position-independent
# one spends most of its start on relocations (a million in the
# AddressSanitizer tree's largest), and CTest starts a program per case,
# well over a thousand times. The shipped programs stay position independent.
target_link_options(plumacast_options INTERFACE
  "$<$<AND:$<BOOL:$<TARGET_PROPERTY:PLUMACAST_TEST_CODE>>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-no-pie>")
if(PLUMACAST_SANITIZE)
  # The libraries and programs are checked for memory errors and undefined
  # behaviour; the test programs' own code (PLUMACAST_TEST_CODE, see
  # plumacast_mark_test_code) for memory errors only: UBSan's checks made
  # their compile about half again as long, and the code they exercise is
  # the libraries', which keep every check.
  set(ubsan -fsanitize=undefined -fno-sanitize-recover=undefined)
  target_compile_options(plumacast_options INTERFACE -fsanitize=address -fno-omit-frame-pointer
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:PLUMACAST_TEST_CODE>>>:${ubsan}>")
  target_link_options(plumacast_options INTERFACE -fsanitize=address,undefined)
endif()

# The trees users get are hardened as Debian hardens its own programs
# (dpkg-buildflags with hardening=+all): the program and linkscout parse
# replies from the internet. FORTIFY's checks need optimisation, which the
# test programs' own code goes without. The sanitizer trees leave all of it
# out: their checks cover the same faults, and FORTIFY's wrappers would hide
# accesses from AddressSanitizer.
set(PLUMACAST_HARDENED OFF)
if(NOT PLUMACAST_SANITIZE AND NOT PLUMACAST_TSAN)
  set(PLUMACAST_HARDENED ON)
  set(PLUMACAST_HARDENING_FLAGS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  target_compile_options(plumacast_options INTERFACE ${PLUMACAST_HARDENING_FLAGS}
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:PLUMACAST_TEST_CODE>>>:-D_FORTIFY_SOURCE=2>")
  target_link_options(plumacast_options INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()

# plumacast_discover_tests(TARGET LABELS labels [PROPERTIES props...])
# Registers every test of a GoogleTest program as its own CTest entry with
# all of LABELS ("harness;slow"). Test discovery splits a label list into
# separate properties, so the labels are set by a file of our own that CTest
# reads after the discovered tests. Separate entries let the cases of a slow
# program run side by side instead of one after the other.
function(plumacast_discover_tests target)
  cmake_parse_arguments(D "" "" "LABELS;PROPERTIES" ${ARGN})
  plumacast_mark_test_program(${target} "${D_LABELS}")
  gtest_discover_tests(${target} TEST_LIST ${target}_cases DISCOVERY_TIMEOUT 60
                       PROPERTIES ${D_PROPERTIES})
  # Slow cases start first (CTest runs higher costs first), so their real-time
  # waits overlap the short tests instead of trailing after them.
  set(cost 0)
  if("slow" IN_LIST D_LABELS)
    set(cost 100)
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  # A program left unbuilt (see plumacast_skip_slow_programs) is one entry,
  # named by the discovery, that keeps the labels and so stays filtered out.
  file(WRITE ${file} "if(${target}_cases)\n"
                     "  set_tests_properties(\${${target}_cases} PROPERTIES LABELS \"${D_LABELS}\" COST ${cost})\n"
                     "else()\n"
                     "  set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS \"${D_LABELS}\")\n"
                     "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# plumacast_mark_test_program(TARGET labels)
# Records which trees need the test program TARGET: one that holds only slow
# tests is left out of the sanitizer trees (plumacast_skip_slow_programs), one
# without slow or worker tests out of a tree built without the tests the
# sanitizer trees run (plumacast_skip_sanitized_programs).
function(plumacast_mark_test_program target labels)
  set_target_properties(${target} PROPERTIES PLUMACAST_TEST_LABELS "${labels}")
  if("slow" IN_LIST labels)
    set_target_properties(${target} PROPERTIES PLUMACAST_SLOW_ONLY ON)
  endif()
endfunction()

# plumacast_test(NAME LABEL SOURCES files... LIBS libs... [PROPERTIES props...])
# One GoogleTest executable, registered with CTest and labelled by module.
# Add the label "slow" (LABEL "store;slow") to keep a test out of the
# sanitizer run.
function(plumacast_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock plumacast_options)
  plumacast_discover_tests(${name} LABELS "${label}" PROPERTIES ${T_PROPERTIES})
endfunction()

# The files matching PATTERN in the calling folder and in its sub-folders,
# but not in a sub-folder with a CMakeLists.txt of its own (a separate target).
function(plumacast_folder_files out pattern)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  file(GLOB_RECURSE own CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${own})
    get_filename_component(dir ${list} DIRECTORY)
    list(FILTER found EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# plumacast_module(NAME [DEPS libs...] [PRIVATE_DEPS libs...] [EXCLUDE files...])
# The static library plumacast_NAME from every .cpp of the calling folder and
# its sub-folders (one per platform or concern),
# so adding a source file needs no edit here; EXCLUDE names the files (of
# the calling folder) a library of their own takes.
function(plumacast_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  plumacast_folder_files(sources "*.cpp")
  foreach(file IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  add_library(plumacast_${name} STATIC ${sources})
  target_include_directories(plumacast_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(plumacast_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} plumacast_options)
endfunction()

# plumacast_test_dir(LABEL LIBS libs... [PROPERTIES props...])
# One test executable, LABEL_tests, from every *_test.cpp of the calling
# folder and its sub-folders: linking the static libraries once per folder instead of once per
# file is what keeps the build of a cold tree within CI's budget. Each test
# is still its own CTest entry, named and labelled as before; PROPERTIES
# (a TIMEOUT, say) go to every entry.
function(plumacast_test_dir label)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  plumacast_folder_files(tests "*_test.cpp")
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  plumacast_test(${folder}_tests ${label} SOURCES ${tests} LIBS ${T_LIBS} PROPERTIES ${T_PROPERTIES})
endfunction()

# Precompiled headers. Most of a translation unit's compile time is parsing
# the standard library, nlohmann-json and fmt (about 150 000 lines behind
# every source), so each tree parses them twice in all: once for the
# libraries and programs, once more with GoogleTest for the test programs.
# Every target of ours reuses one of the two (plumacast_use_precompiled_headers
# runs after all targets exist). A target whose flags do not fit the header
# still builds: the compiler then reads the headers themselves.
option(PLUMACAST_PCH "Precompile the common system headers" ON)
set(PLUMACAST_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <deque>
    <expected> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set>
    <span> <stop_token> <string> <string_view> <system_error> <thread> <unordered_map>
    <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)

function(plumacast_pch_target name)
  cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(WRITE ${src} "// The precompiled headers' own translation unit.\n")
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${P_LIBS} plumacast_options)
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

function(plumacast_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    plumacast_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(plumacast_use_precompiled_headers)
  if(NOT PLUMACAST_PCH)
    return()
  endif()
  # Read from a precompiled header, GCC 12 no longer treats the standard
  # library as a system header for the warnings it finds after inlining, and
  # std::string's own copies then raise its known false alarms of these
  # (GCC bugs 105329, 105651), and std::stop_token's of maybe-uninitialized.
  # The sanitizer trees check such accesses for real.
  target_compile_options(plumacast_options INTERFACE -Wno-array-bounds -Wno-stringop-overflow
                                                     -Wno-stringop-overread -Wno-restrict
                                                     -Wno-maybe-uninitialized)
  plumacast_pch_target(plumacast_pch_lib HEADERS ${PLUMACAST_PCH_HEADERS}
                       LIBS fmt::fmt nlohmann_json::nlohmann_json)
  set(have_tests FALSE)
  if(TARGET GTest::gtest)
    set(have_tests TRUE)
    plumacast_pch_target(plumacast_pch_test HEADERS ${PLUMACAST_PCH_HEADERS} <gtest/gtest.h>
                         LIBS fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
  endif()
  plumacast_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^plumacast_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs OR NOT "plumacast_options" IN_LIST libs)
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    if(own)
      continue()
    endif()
    if(have_tests AND ("GTest::gtest" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs))
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM plumacast_pch_test)
    else()
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM plumacast_pch_lib)
    endif()
  endforeach()
endfunction()

# Marks the test programs (everything that links GoogleTest) and their
# precompiled header as test code, compiled without optimisation and, in the
# AddressSanitizer tree, without UBSan's checks (see above).
function(plumacast_mark_test_code)
  plumacast_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(t STREQUAL "plumacast_pch_test" OR "GTest::gtest" IN_LIST libs OR
       "GTest::gtest_main" IN_LIST libs)
      set_target_properties(${t} PROPERTIES PLUMACAST_TEST_CODE ON)
    endif()
  endforeach()
endfunction()

# With PLUMACAST_SLOW_TESTS off (the sanitizer trees, which run everything
# but the tests labelled slow), the programs that hold nothing but slow tests
# are left out of the default build: nothing would run them there. Such a
# program carries the target property PLUMACAST_SLOW_ONLY.
option(PLUMACAST_SLOW_TESTS "Build the programs of the slow end-to-end tests" ON)
function(plumacast_skip_slow_programs)
  if(PLUMACAST_SLOW_TESTS)
    return()
  endif()
  plumacast_collect_test_dirs(${PROJECT_SOURCE_DIR} dirs)
  set(slow_targets "")
  foreach(dir IN LISTS dirs)
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(slow ${t} PLUMACAST_SLOW_ONLY)
      if(slow)
        list(APPEND slow_targets TARGET_FILE:${t})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES slow_targets)
  foreach(ref IN LISTS slow_targets)
    string(REPLACE "TARGET_FILE:" "" t "${ref}")
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
  endforeach()
endfunction()

# With PLUMACAST_SANITIZED_TESTS off (the optimised tree of the test
# command), only the test programs of the tests no sanitizer tree runs are
# built: the slow scenarios and the speech worker's tests (labelled worker:
# the sanitizer trees build no worker). Every other test runs under
# AddressSanitizer and UBSan instead, which catch more than a second,
# optimised run of the same assertions; the libraries and programs
# themselves are built either way.
option(PLUMACAST_SANITIZED_TESTS "Also build the test programs the sanitizer trees run" ON)
function(plumacast_skip_sanitized_programs)
  if(PLUMACAST_SANITIZED_TESTS)
    return()
  endif()
  plumacast_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(labels ${t} PLUMACAST_TEST_LABELS)
    if(NOT labels OR "slow" IN_LIST labels OR "worker" IN_LIST labels)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
  endforeach()
endfunction()

function(plumacast_collect_test_dirs dir out)
  set(found ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    plumacast_collect_test_dirs(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Unity builds: the sources of a library or program are compiled sixteen to
# a translation unit, so the templates they share are instantiated and
# optimised once per batch instead of once per file (eight to a batch took
# about half the compile time of a cold tree; sixteen took another 27-39 %
# off two pairs of the sites library's batches, with AddressSanitizer). A
# source that defines a file-local helper under a name another source of
# its target uses too is compiled on its own (PLUMACAST_UNITY_ALONE,
# paths from the project root). Left out whole (PLUMACAST_UNITY_TARGETS_OFF):
# the desktop library, whose objects must stay apart (its page-asset lookup
# needs the assets only the program links, so no other window code may
# share it).
option(PLUMACAST_UNITY "Compile the sources of a target in batches" ON)
# The test programs are batched too (it halves their compile time); the
# linkscout tests stay apart, their files share fixture names by design.
option(PLUMACAST_UNITY_TESTS "Compile the test programs in batches too" ON)
set(PLUMACAST_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")
set(PLUMACAST_UNITY_TARGETS_OFF plumacast_desktop linkscout_tests)
set(PLUMACAST_UNITY_ALONE
    tests/logins/kuaishou_session_test.cpp
    tests/logins/kuaishou_state_test.cpp
    tests/review/gpu_install_test.cpp
    tests/sites/hooks/douyin_resolver_test.cpp
    tests/sites/hooks/kuaishou_queue_test.cpp
    tests/sites/hooks/kuaishou_resolver_test.cpp
    src/plumacast/finish/mp3_tail.cpp
    src/plumacast/login_windows/taobao_window.cpp
    src/plumacast/os/semaphore.cpp
    src/plumacast/sites/douyin_search.cpp
    src/plumacast/sites/douyin_share_page.cpp
    src/plumacast/store/products.cpp
    src/plumacast/store/recording_parts.cpp
    src/plumacast/store/recordings.cpp)

function(plumacast_use_unity_builds)
  if(NOT PLUMACAST_UNITY)
    return()
  endif()
  plumacast_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t MATCHES "^plumacast_pch_")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT libs OR NOT "plumacast_options" IN_LIST libs OR t IN_LIST PLUMACAST_UNITY_TARGETS_OFF)
      continue()
    endif()
    if(NOT PLUMACAST_UNITY_TESTS AND ("GTest::gtest" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs))
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    # One source gains nothing from a batch, and inside one GCC takes the
    # file for a header (its types then may not use file-local ones).
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx|c)$")
    list(LENGTH sources count)
    if(count LESS 2)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PLUMACAST_UNITY_BATCH})
    foreach(s IN LISTS sources)
      get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      if(rel IN_LIST PLUMACAST_UNITY_ALONE)
        set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
