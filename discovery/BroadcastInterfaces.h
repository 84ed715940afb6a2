#pragma once
// The interfaces the discovery probe leaves through, and the send out of one.

#include <cstddef>
#include <vector>

// Indexes of the links that are up, can broadcast, are not loopback and hold
// an IPv4 address, in ascending order. Empty when the links cannot be read.
std::vector<int> BroadcastInterfaces();

// Sends one datagram from the socket `handle` to 255.255.255.255:port out of
// interface `ifindex` (the socket must allow broadcasts). False on failure,
// with errno set.
bool SendBroadcastOn(int handle, int ifindex, const void* data, std::size_t length,
                     unsigned short port);
