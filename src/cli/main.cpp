#include <vector>

#include "cli/entry.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
    vesk::platform::use_binary_standard_streams();
    const std::vector<std::string> args = vesk::platform::process_arguments(argc, argv);
    std::vector<const char*> texts;
    texts.reserve(args.size());
    for (const auto& arg : args) texts.push_back(arg.c_str());
    return vesk::run_main(static_cast<int>(texts.size()), texts.data());
}
