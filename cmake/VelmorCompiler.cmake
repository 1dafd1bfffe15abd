# Compiler settings shared by every target: warnings, sanitizers, ccache.

find_program(VELMOR_CCACHE ccache)
if(VELMOR_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER "${VELMOR_CCACHE}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${VELMOR_CCACHE}")
endif()

if(MSVC)
    add_compile_options(/W4 /permissive- /utf-8 /Zc:__cplusplus)
else()
    add_compile_options(-Wall -Wextra)
endif()

if(VELMOR_SANITIZE)
    if(MSVC)
        message(FATAL_ERROR "VELMOR_SANITIZE is for GCC and Clang builds")
    endif()
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(VELMOR_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "VELMOR_FUZZ needs clang (configure with CC=clang CXX=clang++)")
    endif()
    # Everything is instrumented for coverage; only the fuzz executables link the
    # libFuzzer driver (velmor_add_fuzzer).
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
endif()

# velmor_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer executable. Run it as
#   build-fuzz/fuzz/<name> -max_total_time=180 <corpus dir>
function(velmor_add_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
