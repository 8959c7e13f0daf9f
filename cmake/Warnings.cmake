# Compile options for every target of ours. Third-party sources (whisper.cpp)
# do not link this, so they build with their own flags and no sanitizers.
add_library(plumacast_options INTERFACE)
target_compile_options(plumacast_options INTERFACE -Wall -Wextra)
if(PLUMACAST_WERROR)
  target_compile_options(plumacast_options INTERFACE -Werror)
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
  gtest_discover_tests(${name} PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
endfunction()
