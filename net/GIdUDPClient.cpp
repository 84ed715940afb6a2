/*
 * Keeps one remote address and a receive time-out and passes both to the base class's datagram
 * calls; changing the host or port first resets the socket.
 */
#include "net/GIdUDPClient.h"

#include <arpa/inet.h>

#include <cstring>

namespace {
constexpr timeval kNoWait{0, 0};
}

GIdUDPClient::GIdUDPClient() = default;

void GIdUDPClient::SetHost(const char* host) {
    if (host == nullptr) {
        host = "";
    }
    // The comparison is by text, so another spelling of the current address also resets the
    // socket.
    if (remote_.ToString() == host) {
        return;
    }
    Reset();
    remote_.sin_addr.s_addr = inet_addr(host);
}

void GIdUDPClient::SetHost(const GString& host) {
    SetHost(host.c_str());
}

void GIdUDPClient::SetPort(unsigned short port) {
    if (remote_.Port() == port) {
        return;
    }
    Reset();
    remote_.sin_port = htons(port);
}

void GIdUDPClient::SetTimeout(unsigned milliseconds) {
    // 1500 ms becomes 1 s and 500000 µs, keeping tv_usec below one million.
    timeout_.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout_.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
}

unsigned GIdUDPClient::Send(const void* data, unsigned length) {
    return SendBufferTo(remote_, data, length, kNoWait);
}

unsigned GIdUDPClient::ReceiveFrom(void* buffer, unsigned size, GIdAddress& from) {
    return ReceiveBufferFrom(buffer, size, from, timeout_);
}

unsigned GIdUDPClient::Receive(void* buffer, unsigned size) {
    return ReceiveBuffer(buffer, size, timeout_);
}
