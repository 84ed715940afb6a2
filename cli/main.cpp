// kestrel-cli: the command-line tool for scripted fleet work.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/CliCommands.h"
#include "foundation/GMemoryStream.h"

namespace {

std::atomic<bool> interrupted{false};

// The first Ctrl-C lets the cameras at work finish their step and begins no
// other; the second ends the tool at once.
void OnInterrupt(int) {
    interrupted.store(true);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

// Capacity doubled, so a stream that keeps growing reallocates rarely.
void AllocateDoubled(std::uint8_t** buffer, std::uint32_t* capacity) {
    *capacity *= 2;
    *buffer = new std::uint8_t[*capacity];
}

void FreeBlock(std::uint8_t* block) {
    delete[] block;
}

cli::Terminal DescribeTerminal() {
    cli::Terminal terminal;
    const char* term = std::getenv("TERM");
    terminal.live = ::isatty(STDOUT_FILENO) == 1 && term != nullptr && std::strcmp(term, "dumb");
    winsize size{};
    if (terminal.live && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        terminal.columns = size.ws_col > 0 ? size.ws_col : terminal.columns;
        terminal.rows = size.ws_row > 0 ? size.ws_row : terminal.rows;
    }
    return terminal;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed once, before any camera thread starts.
    GExternalAllocateStream::SetAllocateFunction(AllocateDoubled);
    GExternalAllocateStream::SetFreeFunction(FreeBlock);
    ::signal(SIGINT, OnInterrupt);
    ::signal(SIGTERM, OnInterrupt);
    std::ios::sync_with_stdio(true);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return cli::Run(args, std::cout, std::cerr, DescribeTerminal(), interrupted);
}
