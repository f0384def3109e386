// Registry keys that a test makes and removes again, for the tests of the start-up's presence
// probes (unit and system), which run in a Wine prefix of their own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// A registry key made for one test, with every level of its path that did not exist before;
// those levels are deleted again, deepest first.
class CTestRegistryKey {
public:
    CTestRegistryKey(HKEY hRoot, const std::wstring& strPath) : m_hRoot(hRoot)
    {
        size_t nEnd = 0;
        do {
            nEnd = strPath.find(L'\\', nEnd + 1);
            const std::wstring strLevel = strPath.substr(0, nEnd);
            HKEY hKey = nullptr;
            DWORD nDisposition = 0;
            if (RegCreateKeyExW(hRoot, strLevel.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &hKey, &nDisposition) != ERROR_SUCCESS) {
                m_bCreated = false;
                return;
            }
            RegCloseKey(hKey);
            if (nDisposition == REG_CREATED_NEW_KEY) {
                m_created.push_back(strLevel);
            }
        } while (nEnd != std::wstring::npos);
        m_bCreated = true;
    }
    ~CTestRegistryKey()
    {
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
            RegDeleteKeyW(m_hRoot, it->c_str());
        }
    }
    CTestRegistryKey(const CTestRegistryKey&) = delete;
    CTestRegistryKey& operator=(const CTestRegistryKey&) = delete;

    bool IsCreated() const { return m_bCreated; }

private:
    HKEY m_hRoot;
    bool m_bCreated = false;
    std::vector<std::wstring> m_created;
};

inline bool KeyExists(HKEY hRoot, const wchar_t* szPath)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, szPath, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(hKey);
    return true;
}
