// kestrel-bench-put: one large upload through the TFTP client.
//   kestrel-bench-put --make FILE [--size BYTES]
//       writes BYTES (default 12,000,000) of data free of CR and LF bytes
//   kestrel-bench-put --port PORT --file FILE --name NAME [--block 1450] [--host A.B.C.D]
//       uploads FILE as NAME and prints "seconds S" and "blocks N" (data packets sent)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/GMemoryStream.h"
#include "net/GIdTFTPClient.h"

namespace {

// Pseudo-random bytes; CR and LF would be converted by a netascii server.
int Make(const char* path, std::uint32_t size) {
    std::vector<char> bytes(size);
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        unsigned char c = static_cast<unsigned char>(state);
        if (c == '\r' || c == '\n') {
            c = 'x';
        }
        byte = static_cast<char>(c);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}

// Counts the data packets the client sends (re-sent ones included).
class CountingClient : public GIdTFTPClient {
public:
    void OnProgress(bool, unsigned, unsigned) override { ++packets; }
    unsigned long packets = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* make = nullptr;
    const char* file = nullptr;
    const char* name = nullptr;
    std::string host = "127.0.0.1";
    unsigned long port = 0;
    unsigned long block = 1450;
    unsigned long size = 12000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        if (std::strcmp(argv[i], "--make") == 0) {
            make = value;
        } else if (std::strcmp(argv[i], "--size") == 0) {
            size = std::strtoul(value, nullptr, 10);
        } else if (std::strcmp(argv[i], "--file") == 0) {
            file = value;
        } else if (std::strcmp(argv[i], "--name") == 0) {
            name = value;
        } else if (std::strcmp(argv[i], "--host") == 0) {
            host = value;
        } else if (std::strcmp(argv[i], "--port") == 0) {
            port = std::strtoul(value, nullptr, 10);
        } else if (std::strcmp(argv[i], "--block") == 0) {
            block = std::strtoul(value, nullptr, 10);
        } else {
            make = file = nullptr;
            break;
        }
    }
    if (make != nullptr && size > 0 && size <= 100000000) {
        return Make(make, static_cast<std::uint32_t>(size));
    }
    if (file == nullptr || name == nullptr || port == 0 || port > 65535 || block < 8 ||
        block > 65464) {
        std::fprintf(stderr,
                     "usage: kestrel-bench-put --make FILE [--size BYTES]\n"
                     "       kestrel-bench-put --port PORT --file FILE --name NAME [--block N]\n");
        return 2;
    }
    try {
        // As the hardware upload does: reserve, then fill. Without the
        // reservation the stream would grow 8192 bytes at a time.
        GMemoryStream source;
        source.Reserve(static_cast<std::uint32_t>(std::filesystem::file_size(file)));
        source.LoadFromFile(file);
        source.SetPosition(0);
        CountingClient client;
        client.SetHost(host.c_str());
        client.SetPort(static_cast<unsigned short>(port));
        client.SetBlockSize(static_cast<unsigned>(block));
        client.SetTimeout(1000);
        const auto start = std::chrono::steady_clock::now();
        client.Put(source, name);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("seconds %.6f\nblocks %lu\nblock_size %u\n", took.count(), client.packets,
                    client.BlockSize());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
