// What the preparation steps share: paths that are refused rather than cut, and system libraries
// loaded by their full path.
#include "plugin/ProcessEnv.h"

#include <cwchar>

namespace ProcessEnv {

bool ConcatPath(wchar_t* pszOut, size_t nOutChars, const wchar_t* szHead, size_t nHeadChars,
                const wchar_t* szTail)
{
    if (nOutChars == 0) {
        return false;
    }
    const size_t nTail = std::wcslen(szTail);
    if (nHeadChars >= nOutChars || nTail >= nOutChars - nHeadChars) {
        pszOut[0] = L'\0';
        return false;
    }
    std::wmemcpy(pszOut, szHead, nHeadChars);
    std::wmemcpy(pszOut + nHeadChars, szTail, nTail + 1);
    return true;
}

HMODULE LoadSystemLibrary(const wchar_t* szTail)
{
    wchar_t szFolder[kPathChars] = {};
    const UINT nFolder = ::GetSystemDirectoryW(szFolder, kPathChars);
    wchar_t szPath[kPathChars];
    if (nFolder == 0 || nFolder >= kPathChars ||
        !ConcatPath(szPath, kPathChars, szFolder, nFolder, szTail)) {
        return nullptr;
    }
    return ::LoadLibraryW(szPath);
}

}  // namespace ProcessEnv
