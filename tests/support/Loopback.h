#pragma once
// Plain sockets on 127.0.0.1 for the peers that tests build by hand.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks; throws
// std::runtime_error when that fails.
int BoundLoopbackSocket(int type = SOCK_DGRAM);
// The same on another address of 127/8, e.g. 0x7F000002 for 127.0.0.2 (host order).
int BoundLoopbackSocketOn(std::uint32_t address, int type = SOCK_DGRAM);
// The local port of a bound socket.
std::uint16_t PortOf(int fd);
// 127.0.0.1:port.
sockaddr_in LoopbackAddress(std::uint16_t port);
