# Every third-party dependency, found once here so layer folders only link targets.

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)

if(VELMOR_BUILD_CLIENT)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent Test)
    find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Network)
    find_package(libssh CONFIG REQUIRED)
    pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
    pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
endif()

if(VELMOR_BUILD_SERVER OR VELMOR_BUILD_TESTS)
    # Debian's cpp-httplib is a compiled library: its compile definitions (TLS, zlib,
    # brotli) must reach every user, or the headers and the library disagree at run time.
    # Tests use it too, for small scripted HTTP peers.
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

if(VELMOR_BUILD_SERVER)
    find_package(SQLite3 REQUIRED)
    find_package(PostgreSQL REQUIRED)
endif()

if(VELMOR_BUILD_TESTS)
    find_package(GTest REQUIRED)
    pkg_check_modules(VTERM IMPORTED_TARGET vterm)
endif()
