# Warnings, sanitizers and the interface target every Korvan target links.
add_library(korvan_options INTERFACE)
target_compile_options(korvan_options INTERFACE -Wall -Wextra)
if(KORVAN_WERROR)
    target_compile_options(korvan_options INTERFACE -Werror)
endif()

# The hardening Debian's dpkg-buildflags gives a package (hardening=+all;
# position-independent code comes from CMAKE_POSITION_INDEPENDENT_CODE and
# the compiler's default). Source fortification needs an optimising build and
# is left to the sanitizers when they are on.
option(KORVAN_HARDENING "Build with Debian's hardening flags" ON)
if(KORVAN_HARDENING)
    target_compile_options(korvan_options INTERFACE -fstack-protector-strong)
    if(KORVAN_SANITIZE STREQUAL "")
        target_compile_definitions(korvan_options INTERFACE
            $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()
    target_link_options(korvan_options INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()

# Debug sections compressed: a full build with its test programs stays a
# fraction of its size, so that it fits on a small build machine.
option(KORVAN_COMPRESS_DEBUG "Compress the debug information of objects and programs" ON)
if(KORVAN_COMPRESS_DEBUG AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gz>)
    add_link_options($<$<CONFIG:Debug,RelWithDebInfo>:-gz>)
endif()

if(KORVAN_SANITIZE STREQUAL "address")
    set(_korvan_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KORVAN_SANITIZE STREQUAL "thread")
    set(_korvan_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KORVAN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KORVAN_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_korvan_san)
    # Applied globally so that every static library and executable agrees.
    add_compile_options(${_korvan_san})
    add_link_options(${_korvan_san})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC 12 reports false "may be used uninitialized" warnings inside
        # std::regex and std::function once sanitizers instrument them.
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

# Headers are included by subsystem path: "catalog/repo.h", "d2xx/d2xx.h",
# "lab/...", "support/..." (tests).
set(KORVAN_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR})

# Helper: a static library of one subsystem with the common options.
function(korvan_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${KORVAN_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC korvan_options ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# korvan_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark executable
# in bench/; run it by hand (build/bench/...) to print its figures.
function(korvan_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${KORVAN_INCLUDE_DIRS})
    # Benchmarks run on the lab, with the lab's families.
    target_link_libraries(${name} PRIVATE korvan_options ${ARG_LIBS} korvan_lab_families
                          benchmark::benchmark)
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, so that a
# new test, bench or lab folder needs no edit elsewhere. With RECURSE, folders
# at any depth are added, and their own CMakeLists.txt never add subfolders.
function(korvan_add_child_dirs)
    cmake_parse_arguments(ARG "RECURSE" "" "" ${ARGN})
    if(ARG_RECURSE)
        set(mode GLOB_RECURSE)
    else()
        set(mode GLOB)
    endif()
    file(${mode} lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(list_file IN LISTS lists)
        get_filename_component(dir ${list_file} DIRECTORY)
        add_subdirectory(${dir})
    endforeach()
endfunction()
