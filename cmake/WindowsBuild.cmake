# What the Windows build needs besides the toolchain file: included by the
# top-level CMakeLists.txt when WIN32.

# Windows 10 APIs (SetThreadDescription is looked up at run time anyway).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Modules are "<Module>.dll", the platform "QORPlatform.dll": no "lib".
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

# The compiler's own runtime DLLs, and zlib's, go beside the programs, so
# that bin/ runs as it is (under wine or on Windows).
set(QOR_MINGW_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
foreach(dll ${QOR_MINGW_RUNTIME_DLLS})
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler does not know where ${dll} is (got \"${path}\")")
  endif()
  file(COPY ${path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# Boost's Asio and Beast are header-only: the tests' HTTP server takes the
# Debian package's headers (the same on every system) through a folder that
# holds only them, never the build machine's other headers.
set(QOR_BOOST_HEADERS /usr/include/boost)
if(NOT EXISTS ${QOR_BOOST_HEADERS}/asio.hpp)
  message(FATAL_ERROR "Boost headers not found in ${QOR_BOOST_HEADERS} (libboost1.81-dev)")
endif()
set(QOR_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${QOR_BOOST_INCLUDE})
file(CREATE_LINK ${QOR_BOOST_HEADERS} ${QOR_BOOST_INCLUDE}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QOR_BOOST_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# GoogleTest from Debian's sources, built with the cross compiler.
set(QOR_GTEST_SOURCES /usr/src/googletest)
if(NOT EXISTS ${QOR_GTEST_SOURCES}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QOR_GTEST_SOURCES} (googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${QOR_GTEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own CMakeLists names them GTest::gtest and GTest::gtest_main.
