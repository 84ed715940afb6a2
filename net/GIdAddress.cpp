/*
 * Keeps address and port in network order inside the sockaddr_in base, converting only at the
 * edges: htons going in, ntohs or inet_ntop coming out.
 */
#include "net/GIdAddress.h"

#include <arpa/inet.h>

#include <cstring>

GIdAddress::GIdAddress() : GIdAddress(0) {}

GIdAddress::GIdAddress(unsigned short port) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_port = htons(port);
    sin_addr.s_addr = INADDR_NONE;
}

GString GIdAddress::ToString() const {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin_addr, text, sizeof text);
    return GString(text);
}

unsigned short GIdAddress::Port() const {
    return ntohs(sin_port);
}
