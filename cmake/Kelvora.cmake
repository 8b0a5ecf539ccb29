# Shared helpers for the layer CMake files.

if(KELVORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KELVORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KELVORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELVORA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A fuzz tree: every library carries the fuzzer's coverage hooks and the
# sanitizers; only the programs in fuzz/ link the fuzzer's own main.
if(KELVORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT KELVORA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KELVORA_FUZZ needs clang (CC=clang CXX=clang++) and no KELVORA_SANITIZE")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=fuzzer-no-link,address,undefined)
endif()

# The hardening Debian builds its own packages with, for code that reads
# what the network sends: stack protector, the C library's checked calls
# (they need the optimiser), and relocations made read-only at start. The
# sanitizer and fuzz trees check more than this already.
if(KELVORA_SANITIZE STREQUAL "" AND NOT KELVORA_FUZZ)
  add_compile_options(-fstack-protector-strong
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Warnings on our own code (not on generated moc files' includes); as errors
# only when asked (KELVORA_WERROR=ON, as the test script and CI build), so a
# distribution compiler with a new warning does not break a user's build.
function(kelvora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KELVORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kelvora_library(NAME [SHARED] [SOURCES files...] [PUBLIC libs...] [PRIVATE libs...])
# Without SOURCES, every *.cpp of the current folder (not of sub-folders).
# PUBLIC: what the library's own headers need, so its users get it too;
# PRIVATE: what only its sources use (a static library still passes these on
# to the link of a program).
function(kelvora_library name)
  cmake_parse_arguments(K "SHARED" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT K_SOURCES)
    file(GLOB K_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT K_SOURCES)
    message(FATAL_ERROR "kelvora_library(${name}): no sources")
  endif()
  if(K_SHARED)
    add_library(${name} SHARED ${K_SOURCES})
  else()
    add_library(${name} STATIC ${K_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_PUBLIC} PRIVATE ${K_PRIVATE})
  kelvora_warnings(${name})
endfunction()

# kelvora_tests(LAYER [LIBS libs...] [LABELS extra...] [TIMEOUT seconds])
# One GoogleTest program per test folder from its *_test.cpp files, each test
# registered with CTest and labelled by layer (ctest -L engine).
function(kelvora_tests layer)
  cmake_parse_arguments(K "" "TIMEOUT" "LIBS;LABELS;SOURCES" ${ARGN})
  if(NOT K_SOURCES)
    file(GLOB K_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT K_SOURCES)
    message(FATAL_ERROR "kelvora_tests(${layer}): no *_test.cpp files")
  endif()
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 120)
  endif()
  set(exe ${layer}_tests)
  add_executable(${exe} ${K_SOURCES})
  target_link_libraries(${exe} PRIVATE ${K_LIBS} kelvora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  kelvora_warnings(${exe})
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${exe}_TESTS
    PROPERTIES TIMEOUT ${K_TIMEOUT})
  # List-valued properties (several labels, several variables) cannot go
  # through gtest_discover_tests's PROPERTIES: its generated file splits them
  # into separate arguments, so "core;tsan" left the tests without the tsan
  # label, timeout and environment. They are set after discovery instead.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
  file(WRITE ${props}
    "if(${exe}_TESTS)\n"
    "set_tests_properties(\${${exe}_TESTS} PROPERTIES\n"
    "  LABELS [==[${layer};${K_LABELS}]==]\n"
    "  ENVIRONMENT [==[KELVORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KELVORA_BIN_DIR=${PROJECT_BINARY_DIR}/bin]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
