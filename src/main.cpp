#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("vesk 1.9.0\n", stdout);
        return 0;
    }
    std::fputs("usage: vesk [-h] [--version]\n", stderr);
    return 2;
}
