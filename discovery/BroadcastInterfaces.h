#pragma once
// The interfaces the discovery probe leaves through.

#include <vector>

// Indexes of the links that are up, can broadcast, are not loopback and hold
// an IPv4 address, in ascending order. Empty when the links cannot be read.
std::vector<int> BroadcastInterfaces();
