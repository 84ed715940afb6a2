/*
 * Ties libnl sockets, caches and addresses to C++ scope, so each is released on every return path.
 */
#pragma once
// Small owners for libnl objects, shared by the netlink-backed operations.

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cstddef>

namespace nlsupport {

template <typename T, void (*Release)(T*)>
class Object {
public:
    explicit Object(T* object = nullptr) : object_(object) {}
    ~Object() {
        if (object_) {
            Release(object_);
        }
    }
    // A copy would release the same object twice.
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    T* get() const { return object_; }
    // For libnl calls that fill in a pointer. Use it on an empty owner, since the old pointer is
    // overwritten without being released.
    T** out() { return &object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

// A route netlink socket, connected on construction.
class Socket {
public:
    Socket() : sock_(nl_socket_alloc()) {
        // A failed allocation or connection leaves this false, so test Connected() before using
        // get().
        connected_ = sock_ && nl_connect(sock_.get(), NETLINK_ROUTE) == 0;
    }
    bool Connected() const { return connected_; }
    nl_sock* get() const { return sock_.get(); }

private:
    Object<nl_sock, nl_socket_free> sock_;
    bool connected_ = false;
};

using Cache = Object<nl_cache, nl_cache_free>;

// Drops its reference with nl_addr_put; a failed build leaves it null.
class Address : public Object<nl_addr, nl_addr_put> {
public:
    Address(int family, const void* bytes, size_t length)
        : Object(nl_addr_build(family, bytes, length)) {}
};

}  // namespace nlsupport
