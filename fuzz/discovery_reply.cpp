// Any datagram on the discovery port may reach the reply parser. A reply it
// takes must be a real one: the probe text at the start, kind 1, and the
// record made of the bytes behind them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "discovery/SetCamera.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SetCamera finder;
    static constexpr char kProbe[] = "Kelvane_Sorent-KS7000";
    static constexpr std::size_t kProbeLength = sizeof kProbe - 1;

    // Search receives at most this much; longer datagrams never reach the parser.
    if (size > SetCamera::kReplyBufferSize) {
        return 0;
    }
    // An exact-size copy, so a read past the datagram shows.
    std::uint8_t* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    KS7000Addr record;
    const bool taken = finder.ParseReply(size == 0 ? nullptr : copy, size, record);
    if (taken) {
        const bool real = size >= kProbeLength + 11 &&
                          std::memcmp(copy, kProbe, kProbeLength) == 0 && copy[kProbeLength] == 1 &&
                          std::memcmp(record.mac, copy + kProbeLength + 1, 6) == 0 &&
                          std::memcmp(record.ip, copy + kProbeLength + 7, 4) == 0;
        if (!real) {
            std::fprintf(stderr, "reply taken that is not a camera's answer\n");
            std::abort();
        }
        SetCamera::Found found;
        found.insert(KS7000AddrInherit(record));
        const GString text = found.begin()->IpText();
        if (text.size() < 7 || text.size() > 15) {
            std::fprintf(stderr, "address text '%s' is no dotted address\n", text.c_str());
            std::abort();
        }
    }
    std::free(copy);
    return 0;
}
