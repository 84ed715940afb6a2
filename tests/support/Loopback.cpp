/*
 * Opens IPv4 sockets on loopback addresses and reads back the port the kernel gave them, so that a
 * test peer needs no fixed port number. A failed call throws std::runtime_error, and the caller
 * owns the returned descriptor and must close it.
 */
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <stdexcept>

int BoundLoopbackSocket(int type) {
    return BoundLoopbackSocketOn(INADDR_LOOPBACK, type);
}

int BoundLoopbackSocketOn(std::uint32_t host, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    // Port 0 lets the kernel pick a free port, which PortOf can read back after the bind.
    sockaddr_in address = LoopbackAddress(0);
    address.sin_addr.s_addr = htonl(host);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("getsockname");
    }
    return ntohs(address.sin_port);
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}
