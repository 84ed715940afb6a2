#pragma once

#include "net/GIdComponent.h"

// An IPv4 UDP socket, open from construction on.
class GIdDatagram : public GIdComponent {
public:
    GIdDatagram();
    int CreateSocket() override;
};
