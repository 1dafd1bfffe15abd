# CPack settings. Components: "client" (velmor) and "server" (velmor-server).
#   Windows: one NSIS installer of the client. Its silent mode is "/S", which the
#            update script uses; it installs into the same folder every version
#            ("C:\Program Files\Velmor", remembered in the registry), so the program path the update
#            script restarts stays valid, and it removes the previous version first.
#   Linux:   one .deb per component: velmor (with desktop entry and icon) and
#            velmor-server; library dependencies are found by dpkg-shlibdeps.

# Values reach CPack exactly as set here (quotes and backslashes included).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "velmor")
set(CPACK_PACKAGE_VENDOR "Velmor")
set(CPACK_PACKAGE_CONTACT "Velmor maintainers <maintainers@velmor.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The first line of both packages' descriptions; each adds its own body.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmor, the SSH client with an end-to-end encrypted vault")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Velmor")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Velmor")
set(CPACK_PACKAGE_EXECUTABLES "velmor" "Velmor")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    set(CPACK_GENERATOR "NSIS")
    set(CPACK_COMPONENTS_ALL client)
    set(CPACK_PACKAGE_FILE_NAME "Velmor-Setup-${PROJECT_VERSION}")
    set(CPACK_NSIS_PACKAGE_NAME "Velmor")
    set(CPACK_NSIS_DISPLAY_NAME "Velmor")
    # A 64-bit program: "C:\\Program Files", not the 32-bit folder NSIS picks by default.
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    # A 64-bit installer too when this NSIS has the 64-bit stubs (Debian's has; the
    # Windows download has only 32-bit ones, which work as well on 64-bit Windows but
    # not where only 64-bit programs run, as under a 64-bit Wine).
    find_program(VELMOR_MAKENSIS makensis)
    if(VELMOR_MAKENSIS)
        get_filename_component(velmor_nsis_bin "${VELMOR_MAKENSIS}" DIRECTORY)
        find_path(VELMOR_NSIS_AMD64_STUBS lzma-amd64-unicode
            PATHS "${velmor_nsis_bin}/../share/nsis/Stubs" "${velmor_nsis_bin}/Stubs" "${velmor_nsis_bin}/../Stubs"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    endif()
    set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\velmor.exe")
    set(CPACK_NSIS_MUI_FINISHPAGE_RUN "velmor.exe")
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    # Installer attributes of our own go in at the place the NSIS template keeps for
    # them (CPack fills CPACK_NSIS_DEFINES itself and drops a value set here): the
    # template is CMake's own with those lines added, found first on CPACK_MODULE_PATH.
    #  - A later version installs where the first one was put.
    #  - A 64-bit installer when the 64-bit stubs are there.
    set(velmor_nsis_attributes "  InstallDirRegKey HKLM \"Software\\Velmor\\Velmor\" \"\"\n")
    if(VELMOR_NSIS_AMD64_STUBS)
        string(APPEND velmor_nsis_attributes "  Target amd64-unicode\n")
    endif()
    set(velmor_cmake_nsis_template "${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in")
    if(NOT EXISTS "${velmor_cmake_nsis_template}")
        message(FATAL_ERROR "CMake's NSIS template is not at ${velmor_cmake_nsis_template}")
    endif()
    file(READ "${velmor_cmake_nsis_template}" velmor_nsis_template)
    string(REPLACE "@CPACK_NSIS_DEFINES@" "${velmor_nsis_attributes}@CPACK_NSIS_DEFINES@"
        velmor_nsis_template "${velmor_nsis_template}")
    file(WRITE "${PROJECT_BINARY_DIR}/nsis/NSIS.template.in" "${velmor_nsis_template}")
    set(CPACK_MODULE_PATH "${PROJECT_BINARY_DIR}/nsis;${CMAKE_MODULE_PATH}")
    if(VELMOR_ICON_ICO)
        file(TO_NATIVE_PATH "${VELMOR_ICON_ICO}" velmor_native_ico)
        set(CPACK_NSIS_MUI_ICON "${velmor_native_ico}")
        set(CPACK_NSIS_MUI_UNIICON "${velmor_native_ico}")
    endif()
else()
    set(CPACK_GENERATOR "DEB")
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL client server)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SECTION "net")
    set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME "velmor")
    set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION "net")
    set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "velmor-server")
    set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION "net")
    set(CPACK_DEBIAN_CLIENT_DESCRIPTION
        "The desktop client: hosts, passwords and SSH keys in one vault sealed on the\ndevice, synced through a Velmor sync server, with SSH terminal sessions.")
    set(CPACK_DEBIAN_SERVER_DESCRIPTION
        "The self-hostable sync server: keeps vaults in step across devices and stores\nonly ciphertext. SQLite by default, PostgreSQL for larger installations.")
endif()

include(CPack)
