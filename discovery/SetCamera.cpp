#include "discovery/SetCamera.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "discovery/BroadcastInterfaces.h"
#include "discovery/ReplyAddress.h"
#include "foundation/GException.h"
#include "net/GIdUDPBase.h"

namespace {

constexpr std::uint8_t kProbeKind = 0x01;
constexpr std::uint8_t kReplyKind = 0x01;
// A reply holds the probe text, the kind, the MAC address and the IPv4 address.
constexpr std::size_t kMacLength = 6;
constexpr std::size_t kIpLength = 4;
// Room for the replies of several thousand cameras (about 1 KiB each in the queue).
constexpr int kReplyQueueBytes = 4 << 20;

void SetBroadcastOption(int handle, int on) {
    if (setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        GIdComponent::RaiseKind(GIdComponent::ErrorKind::Broadcast);
    }
}

}  // namespace

GString IpText(const KS7000Addr& record) {
    GString text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            text += '.';
        }
        text += NumberToGString(record.ip[i]);
    }
    return text;
}

GString KS7000AddrInherit::IpText() const {
    return ::IpText(*this);
}

GString KS7000AddrInherit::SourceText() const {
    KS7000Addr from;
    std::copy_n(source, 4, from.ip);
    return ::IpText(from);
}

bool CompareKS7000Addr::operator()(const KS7000Addr& a, const KS7000Addr& b) const {
    return std::lexicographical_compare(a.mac, a.mac + 6, b.mac, b.mac + 6);
}

SetCamera::SetCamera() : probeText_("Kelvane_Sorent-KS7000"), port_(69) {}

bool SetCamera::ParseReply(const std::uint8_t* data, std::size_t length, KS7000Addr& record) const {
    const std::size_t textLength = probeText_.size();
    const std::size_t kindOffset = textLength;
    const std::size_t macOffset = kindOffset + 1;
    const std::size_t ipOffset = macOffset + kMacLength;
    if (!data || length < ipOffset + kIpLength) {
        return false;
    }
    // The fields sit behind the text, so a text anywhere but at the start
    // would have them read from the wrong place.
    if (!std::equal(probeText_.begin(), probeText_.end(), data)) {
        return false;
    }
    if (data[kindOffset] != kReplyKind) {
        return false;
    }
    std::copy_n(data + macOffset, kMacLength, record.mac);
    std::copy_n(data + ipOffset, kIpLength, record.ip);
    return true;
}

void SetCamera::SendProbe(GIdUDPBase& socket, const GString& probe) const {
    const std::vector<int> interfaces = BroadcastInterfaces();
    if (interfaces.empty()) {
        // Nothing to choose from: the routing table decides, as it always did.
        socket.Broadcast(probe.data(), static_cast<unsigned>(probe.size()),
                         static_cast<unsigned short>(port_));
        return;
    }
    SetBroadcastOption(socket.Handle(), 1);
    int sent = 0;
    int lastError = 0;
    for (int ifindex : interfaces) {
        if (SendBroadcastOn(socket.Handle(), ifindex, probe.data(), probe.size(),
                            static_cast<unsigned short>(port_))) {
            ++sent;
        } else {
            lastError = errno;
        }
    }
    SetBroadcastOption(socket.Handle(), 0);
    if (sent == 0) {
        errno = lastError;
        GIdComponent::RaiseKind(GIdComponent::ErrorKind::Broadcast);
    }
}

unsigned SetCamera::Search(unsigned attempts, unsigned timeoutMs) {
    GIdUDPBase socket;
    GString probe = probeText_;
    probe += static_cast<char>(kProbeKind);
    found_.clear();

    // A thousand cameras answer within a few milliseconds; the default queue
    // of a socket holds a few hundred small datagrams. Beyond the system's
    // limit only a privileged process may go.
    const int queue = kReplyQueueBytes;
    if (setsockopt(socket.Handle(), SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0) {
        setsockopt(socket.Handle(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    }

    // Read before the probe: the temporary addresses are up by now.
    const std::vector<LocalNetwork> networks = WorkstationNetworks();
    refused_ = 0;

    SendProbe(socket, probe);

    // Only a wait that ends without a datagram uses up an attempt: a segment
    // with more cameras than attempts is still heard in full, and a flood of
    // datagrams ends the search after kMaxDatagrams of them.
    //
    // Every wait of the platform overshoots its time-out a little, and on a
    // busy machine by a quarter of a millisecond, so 256 waits of 1 ms would
    // take far longer than the 256 ms they stand for. Each empty wait
    // therefore waits at most the time-out, and no longer than up to its own
    // place in the run of empty waits; a late one still makes its receive,
    // without waiting. A datagram starts that run afresh from its arrival.
    using Clock = std::chrono::steady_clock;
    const std::chrono::microseconds step = std::chrono::milliseconds(timeoutMs);
    Clock::time_point due = Clock::now();
    std::uint8_t buffer[kReplyBufferSize];
    datagrams_ = 0;
    unsigned emptyWaits = 0;
    while (emptyWaits < attempts && datagrams_ < kMaxDatagrams) {
        const Clock::time_point next =
            Clock::time_point::max() - due > step ? due + step : Clock::time_point::max();
        const auto left =
            std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()),
                       std::chrono::microseconds(0), step);
        const timeval timeout{static_cast<time_t>(left.count() / 1000000),
                              static_cast<suseconds_t>(left.count() % 1000000)};
        try {
            GIdAddress from;
            const unsigned received =
                socket.ReceiveBufferFrom(buffer, sizeof buffer, from, timeout);
            ++datagrams_;
            due = Clock::now();
            KS7000AddrInherit record;
            if (!ParseReply(buffer, received, record)) {
                continue;
            }
            if (!UnicastNamedAddress(record.ip)) {
                ++refused_;
                continue;
            }
            std::copy_n(reinterpret_cast<const std::uint8_t*>(&from.sin_addr.s_addr), 4,
                        record.source);
            record.namedLocal = OnLocalNetwork(AddressOf(record.ip), networks);
            found_.insert(record);  // an earlier record of the same MAC stays
        } catch (const GIdETimeout&) {
            ++emptyWaits;
            due = next;
        } catch (const GIdException&) {
            // A datagram too large or empty was read and is dropped.
            ++datagrams_;
            due = Clock::now();
        }
    }
    return static_cast<unsigned>(found_.size());
}
