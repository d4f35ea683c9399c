// Stands in for crashpad_handler.exe in the end-to-end test of the crash handler's start on
// Windows: writes its arguments, one a line in UTF-8, into args.txt beside itself, then ends.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    while ((length = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()))) == path.size())
        path.resize(path.size() * 2);
    path.resize(length);
    const std::wstring folder = path.substr(0, path.find_last_of(L"\\/") + 1);
    const std::wstring partial = folder + L"args.tmp";
    FILE* file = _wfopen(partial.c_str(), L"wb");
    if (!file)
        return 1;
    for (int i = 1; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string line(size > 0 ? size - 1 : 0, '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &line[0], size, nullptr, nullptr);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file);
    }
    std::fclose(file);
    return MoveFileExW(partial.c_str(), (folder + L"args.txt").c_str(),
                       MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
