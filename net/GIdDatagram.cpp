/*
 * Opens a close-on-exec UDP socket at construction and again on Reset; a failure leaves the handle
 * invalid and throws.
 */
#include "net/GIdDatagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

GIdDatagram::GIdDatagram() {
    GIdDatagram::CreateSocket();
}

int GIdDatagram::CreateSocket() {
    handle_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle_ < 0) {
        handle_ = kInvalidSocket;
        RaiseSocketError("Allocating socket failed!");
    }
    return handle_;
}
