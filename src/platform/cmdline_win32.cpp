// Command lines for CreateProcessW: the quoting rules that CommandLineToArgvW reads back, and
// batch files through cmd.exe.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/cmdline_win32.h"
#include "platform/widetext_win32.h"

namespace vesk::platform {

namespace {

// Characters that cmd.exe reads itself, and the line breaks that end its command: an argument
// holding one could become a command.
constexpr std::string_view kShellCharacters = "&|<>^%\"\r\n";

// One argument as the C runtime and CommandLineToArgvW read it back: quoted when it is empty
// or holds a blank, a tab, a line break or a quote; backslashes doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program's own name, first on the line: the system reads it up to the next blank, or
// between quotes, with no escapes.
void append_program(std::wstring& line, const std::wstring& program) {
    if (program.find_first_of(L" \t") == std::wstring::npos && !program.empty()) {
        line += program;
    } else {
        line += L'"';
        line += program;
        line += L'"';
    }
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = text[text.size() - suffix.size() + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != suffix[i]) return false;
    }
    return true;
}

bool is_batch_file(std::string_view path) {
    return ends_with_ascii_ci(path, ".cmd") || ends_with_ascii_ci(path, ".bat");
}

std::wstring system_cmd_path() {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return L"cmd.exe";
    std::wstring path(folder, n);
    if (path.back() != L'\\') path += L'\\';
    return path + L"cmd.exe";
}

}  // namespace

Result<CommandLine> command_line_of(const std::string& path, const std::string& program,
                                    const std::vector<std::string>& args) {
    CommandLine out;
    if (is_batch_file(path)) {
        for (const auto& arg : args) {
            if (arg.find_first_of(kShellCharacters) != std::string::npos)
                return fail("refusing to pass an argument holding one of & | < > ^ % \" or a line break "
                            "to the batch file " + path,
                            ErrorKind::InvalidInput);
        }
        out.application = system_cmd_path();
        // /d: no AutoRun commands; /s /c: the quotes around the whole command are taken off.
        out.line = L"cmd.exe /d /s /c \"";
        append_program(out.line, to_wide(path));
        for (const auto& arg : args) {
            out.line += L' ';
            append_quoted(out.line, to_wide(arg));
        }
        out.line += L'"';
        return out;
    }
    out.application = to_wide(path);
    append_program(out.line, to_wide(program));
    for (const auto& arg : args) {
        out.line += L' ';
        append_quoted(out.line, to_wide(arg));
    }
    return out;
}


}  // namespace vesk::platform
