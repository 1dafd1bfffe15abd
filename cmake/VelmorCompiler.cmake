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

if(VELMOR_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMOR_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
endif()
