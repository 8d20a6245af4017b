// Windows side of the platform layer: the programs' bytes and Windows'
// UTF-16.
#include "platform/win32/internal.h"

#include "common/utf8.h"

#include <climits>

std::wstring to_wide(const std::string& bytes)
{
    if (bytes.empty() || bytes.size() > INT_MAX)
        return std::wstring();
    const UINT code_page = is_valid_utf8(bytes) ? CP_UTF8 : CP_ACP;
    const int in = static_cast<int>(bytes.size());
    int n = MultiByteToWideChar(code_page, 0, bytes.data(), in, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    n = MultiByteToWideChar(code_page, 0, bytes.data(), in, wide.data(), n);
    wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return wide;
}

std::string to_utf8(const wchar_t* text, std::size_t size)
{
    if (size == 0 || size > INT_MAX)
        return std::string();
    const int in = static_cast<int>(size);
    int n = WideCharToMultiByte(CP_UTF8, 0, text, in, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string bytes(static_cast<std::size_t>(n), '\0');
    n = WideCharToMultiByte(CP_UTF8, 0, text, in, bytes.data(), n, nullptr, nullptr);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}
