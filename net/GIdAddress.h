#pragma once

#include <netinet/in.h>

#include "foundation/GString.h"

// An IPv4 socket address with the exact layout of sockaddr_in, so it is handed
// to the socket calls as it is. A new address is 255.255.255.255.
struct GIdAddress : sockaddr_in {
    GIdAddress();
    explicit GIdAddress(unsigned short port);

    // Dotted-decimal text of the address, without the port.
    GString ToString() const;
    // Port in host order.
    unsigned short Port() const;
};
