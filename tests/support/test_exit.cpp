/*
 * Recognises Wine by an export that only its ntdll has; the streams are flushed by hand there
 * because TerminateProcess skips the C runtime's own flushing.
 */
#include "support/test_exit.h"

#include <cstdio>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace velmor::test {

int finishTestProcess(int code) {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll && GetProcAddress(ntdll, "wine_get_version")) {
        std::fflush(stdout);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    }
#endif
    return code;
}

} // namespace velmor::test
