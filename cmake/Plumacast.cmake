# Compile options for every target of ours. Third-party sources (whisper.cpp)
# do not link this, so they build with their own flags and no sanitizers.
add_library(plumacast_options INTERFACE)
target_compile_options(plumacast_options INTERFACE -Wall -Wextra)
if(PLUMACAST_WERROR)
  target_compile_options(plumacast_options INTERFACE -Werror)
endif()
if(PLUMACAST_TSAN)
  target_compile_options(plumacast_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(plumacast_options INTERFACE -fsanitize=thread)
endif()
if(PLUMACAST_SANITIZE)
  target_compile_options(plumacast_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(plumacast_options INTERFACE -fsanitize=address,undefined)
endif()

# plumacast_test(NAME LABEL SOURCES files... LIBS libs...)
# One GoogleTest executable, registered with CTest and labelled by module.
# Add the label "slow" (LABEL "store;slow") to keep a test out of the
# sanitizer run.
function(plumacast_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock plumacast_options)
  # Test discovery splits a label list ("store;slow") into separate
  # properties, so such a program is one CTest entry that keeps all labels.
  list(LENGTH label label_count)
  if(label_count GREATER 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${label}")
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# plumacast_module(NAME [DEPS libs...] [PRIVATE_DEPS libs...])
# The static library plumacast_NAME from every .cpp of the calling folder,
# so adding a source file needs no edit here.
function(plumacast_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(plumacast_${name} STATIC ${sources})
  target_include_directories(plumacast_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(plumacast_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} plumacast_options)
endfunction()

# plumacast_test_dir(LABEL LIBS libs...)
# One test executable, LABEL_tests, from every *_test.cpp of the calling
# folder: linking the static libraries once per folder instead of once per
# file is what keeps the build of a cold tree within CI's budget. Each test
# is still its own CTest entry, named and labelled as before.
function(plumacast_test_dir label)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  plumacast_test(${folder}_tests ${label} SOURCES ${tests} LIBS ${T_LIBS})
endfunction()
