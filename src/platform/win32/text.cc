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

bool is_exact_in_ansi_code_page(const std::string& bytes)
{
    if (bytes.empty() || bytes.size() > INT_MAX || GetACP() == CP_UTF8)
        return false;
    const int in = static_cast<int>(bytes.size());
    // No byte that the code page lacks, nor a lead byte without its trail.
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
    if (n <= 0)
        return false;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), n) != n)
        return false;
    // And back to the same bytes: some code pages spell one character in
    // two ways (932 has NEC's and IBM's rows of the same signs), and
    // both spellings would name one file.
    BOOL defaulted = FALSE;
    int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0, nullptr,
                                &defaulted);
    if (m != in || defaulted)
        return false;
    std::string back(static_cast<std::size_t>(m), '\0');
    m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, back.data(), m, nullptr,
                            &defaulted);
    return m == in && !defaulted && back == bytes;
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
