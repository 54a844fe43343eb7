# The tests of the Windows build, run under Wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR,
# tools/wine.sh): the tests of the pure modules, each against those modules alone, and the
# tests of the Windows platform modules (tests/<folder>/*_win32_test.cpp, and the platform tests
# written for both systems) against the program's libraries. GoogleTest is built from Debian's
# source package for the cross compiler.
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing (tools/setup.sh --windows installs them)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

list(TRANSFORM VESK_PURE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE VESK_PURE_PATHS)
add_library(vesk_pure STATIC ${VESK_PURE_PATHS})
target_include_directories(vesk_pure PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vesk_pure PUBLIC nlohmann_json::nlohmann_json)

set(VESK_WINDOWS_PURE_TESTS)
foreach(src ${VESK_PURE_SOURCES})
  string(REGEX REPLACE "^src/([a-z]+)/([a-z0-9_]+)\\.cpp$" "\\1/\\2_test.cpp" test ${src})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${test})
    list(APPEND VESK_WINDOWS_PURE_TESTS ${test})
  endif()
endforeach()
list(REMOVE_DUPLICATES VESK_WINDOWS_PURE_TESTS)
# Tests of pure modules that check them against Linux programs (zbarimg reading the QR codes,
# dash and bash reading shell lines back).
list(REMOVE_ITEM VESK_WINDOWS_PURE_TESTS cli/qr_test.cpp service/shellline_test.cpp)
# Tests of pure modules that also test modules beside them: against the program's libraries.
set(VESK_WINDOWS_LIBRARY_TESTS files/filetype_test.cpp net/wsframe_test.cpp
    transcripts/timestamps_test.cpp)
list(REMOVE_ITEM VESK_WINDOWS_PURE_TESTS ${VESK_WINDOWS_LIBRARY_TESTS})
if(NOT VESK_WINDOWS_PLATFORM_COMPLETE)
  set(VESK_WINDOWS_LIBRARY_TESTS)
endif()
# The unit tests of the modules that do I/O, against the program's libraries: each of these
# files holds only cases that mean the same on Windows; what is POSIX alone (modes, /proc,
# signals, fork) sits in a *_posix_test.cpp beside it, built on Linux only. The files left out
# run Linux programs (python3, git, openssl, a shell, the fake tavro), a pty or Unix sockets,
# or read paths in their POSIX form throughout.
set(VESK_WINDOWS_UNIT_TESTS
    state/cmdsettings_test.cpp
    state/devices_test.cpp
    state/hostcontext_test.cpp
    state/paths_test.cpp
    state/platform_fs_test.cpp
    state/state_test.cpp
    state/tokens_test.cpp
    files/gitstatus_test.cpp
    files/uploadlimit_test.cpp
    files/upload_test.cpp
    net/crypto_test.cpp
    net/tcpconnect_test.cpp
    net/httpresponse_test.cpp
    runtime/runtime_test.cpp
    async/changes_test.cpp
    async/clock_test.cpp
    async/taskguard_test.cpp
    agents/stopgate_test.cpp
    agents/stoptext_test.cpp
    base/json_test.cpp
    gateway/auth_test.cpp
    gateway/devicewatch_test.cpp
    gateway/longpoll_test.cpp
    gateway/serverstate_test.cpp
    push/pushapi_test.cpp
    relay/channel_test.cpp
    relay/mainout_test.cpp
    relay/output_test.cpp
    relay/state_test.cpp
    server/router_test.cpp
    workspace/compress_test.cpp
)
if(VESK_WINDOWS_PLATFORM_COMPLETE)
  list(APPEND VESK_WINDOWS_LIBRARY_TESTS ${VESK_WINDOWS_UNIT_TESTS})
endif()
file(GLOB VESK_WINDOWS_PLATFORM_TESTS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/*/*_win32_test.cpp)
# Tests of platform modules written once for both systems, over the fixtures of support/.
list(APPEND VESK_WINDOWS_PLATFORM_TESTS platform/logqueue_test.cpp)
if(NOT VESK_WINDOWS_PLATFORM_COMPLETE)
  set(VESK_WINDOWS_PLATFORM_TESTS)
endif()

foreach(test ${VESK_WINDOWS_PURE_TESTS} ${VESK_WINDOWS_LIBRARY_TESTS} ${VESK_WINDOWS_PLATFORM_TESTS})
  get_filename_component(name ${test} NAME_WE)
  get_filename_component(dir ${test} DIRECTORY)
  set(name "${dir}_${name}")
  add_executable(${name} ${test})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(test IN_LIST VESK_WINDOWS_PURE_TESTS)
    target_link_libraries(${name} PRIVATE vesk_pure OpenSSL::Crypto)
  else()
    target_link_libraries(${name} PRIVATE vesk_cli vesk_trust_testca)
    target_compile_definitions(${name} PRIVATE VESK_BINARY="$<TARGET_FILE:vesk>")
    add_dependencies(${name} vesk)
  endif()
  target_link_libraries(${name} PRIVATE gtest gtest_main gmock)
  target_compile_definitions(${name} PRIVATE
    VESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VESK_FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes")
  # The first start in a new Wine prefix takes seconds: discovery gets room for it.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS windows)
endforeach()
