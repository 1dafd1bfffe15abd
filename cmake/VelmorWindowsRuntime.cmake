# What a Windows program of a cross build needs beside it at run time, besides the
# DLLs of the targets it links ($<TARGET_RUNTIME_DLLS:...>, which names Qt's and
# libssh's): Qt's plugins, OpenSSL's DLLs (found through import libraries, so CMake
# does not know them), and the MinGW runtime.

# The DLL files of the plugins and libraries, as a list of "<file>|<subfolder>".
function(velmor_windows_runtime_files out)
    set(files "")
    foreach(entry
            Qt6::QWindowsIntegrationPlugin|platforms
            Qt6::QOffscreenIntegrationPlugin|platforms
            Qt6::QWindowsVistaStylePlugin|styles
            Qt6::QSchannelBackendPlugin|tls
            Qt6::QNetworkListManagerNetworkInformationPlugin|networkinformation)
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 target)
        list(GET parts 1 folder)
        if(TARGET ${target})
            list(APPEND files "$<TARGET_FILE:${target}>|${folder}")
        endif()
    endforeach()
    foreach(dll libcrypto-3-x64.dll libssl-3-x64.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        find_file(VELMOR_DLL_${dll} ${dll}
            PATHS ${CMAKE_FIND_ROOT_PATH} ${CMAKE_PREFIX_PATH}
            PATH_SUFFIXES bin lib
            NO_CMAKE_FIND_ROOT_PATH)
        if(NOT VELMOR_DLL_${dll})
            # The compiler's own runtime lives beside libgcc.
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(EXISTS "${found}")
                set(VELMOR_DLL_${dll} "${found}" CACHE FILEPATH "" FORCE)
            endif()
        endif()
        if(VELMOR_DLL_${dll})
            list(APPEND files "${VELMOR_DLL_${dll}}|.")
        else()
            message(WARNING "${dll} not found: the Windows program will not start without it")
        endif()
    endforeach()
    set(${out} "${files}" PARENT_SCOPE)
endfunction()

# Installs the runtime files into bin/ of the component.
function(velmor_install_windows_runtime target component)
    velmor_windows_runtime_files(files)
    foreach(entry IN LISTS files)
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 file)
        list(GET parts 1 folder)
        if(folder STREQUAL "platforms" AND file MATCHES "offscreen")
            continue()
        endif()
        install(FILES "${file}" DESTINATION "bin/${folder}" COMPONENT ${component})
    endforeach()
endfunction()
