// Writes kestrel-cli's bash completion, made from its list of commands, to the
// file named by the one argument. Run at build time; not installed.
#include <cstdio>
#include <fstream>

#include "cli/CliCommandList.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrel-cli-completion FILE\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << cli::CompletionScript();
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrel-cli-completion: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
