/*
 * Runs simulated cameras that serve TFTP transfers, discovery probes and a small HTTP query on
 * real sockets. One thread drives them: each turn it ends due silences, hands ready descriptors to
 * their camera, then runs the timers that resend, release held datagrams and erase closed
 * transfers. An Impl holds one camera's registers, transfers and log, and its traffic passes
 * through filters that can drop, double or delay datagrams. The thread holds a mutex except while
 * it waits in epoll, and VirtualCamera calls that lock take the same one. Handlers merely mark
 * transfers closed, so pointers held by the event loop stay valid until the timers run.
 */
#include "sim/VirtualCamera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "sim/ImageCoder.h"
#include "sim/Wire.h"

namespace kestrel::sim {

using Clock = std::chrono::steady_clock;
using wire::Bytes;

namespace {

// Just the start of a command's data is kept in its log entry; the entry's size still gives the
// full length.
constexpr std::size_t kLogDataLimit = 4096;
// Once the log is this long, each new entry pushes out the oldest.
constexpr std::size_t kLogLimit = 200000;
constexpr std::size_t kUploadLimit = 64u << 20;  // larger uploads get "disk full"
constexpr std::size_t kTrailerSize = 96;
constexpr std::size_t kHttpRequestLimit = 8192;
constexpr auto kHttpTimeout = std::chrono::seconds(5);
constexpr int kPages = 7;
// Finished writes kept open per camera to answer a repeated last block; beyond this the oldest
// stops dallying early, so a fast client does not pile up open sockets.
constexpr std::size_t kDallyLimit = 64;

// Socket owned by shared pointer, so a datagram held back by a misbehaviour can still leave
// through the socket of a transfer that has ended meanwhile.
struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};
using SocketPtr = std::shared_ptr<Socket>;

// Reads errno, so it has to be called right after the system call that failed.
[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Takes dotted IPv4 text, not host names; other text throws EINVAL.
sockaddr_in MakeAddress(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        throw std::system_error(EINVAL, std::generic_category(), "bad IPv4 address " + ip);
    }
    return a;
}

// Port 0 lets the kernel choose, so the real port is known only after bind. This reads it back in
// host byte order.
std::uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ThrowErrno("getsockname");
    }
    return ntohs(a.sin_port);
}

// The descriptor is handed to a Socket before anything else can throw, so a failed bind closes it.
// SO_REUSEADDR has to be set before bind to count; it lets a wildcard socket and one bound to a
// single address use the same port.
SocketPtr UdpSocket(const std::string& ip, std::uint16_t port, bool reuse, bool broadcast = true) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ThrowErrno("socket");
    }
    auto s = std::make_shared<Socket>(fd);
    int one = 1;
    if (reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (broadcast) {
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    auto a = MakeAddress(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ThrowErrno("bind UDP " + ip + ":" + std::to_string(port));
    }
    return s;
}

// SO_REUSEADDR permits binding again while connections of an earlier run are still in TIME_WAIT.
SocketPtr TcpListener(const std::string& ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ThrowErrno("socket");
    }
    auto s = std::make_shared<Socket>(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = MakeAddress(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ThrowErrno("bind TCP " + ip + ":" + std::to_string(port));
    }
    if (::listen(fd, 16) != 0) {
        ThrowErrno("listen");
    }
    return s;
}

// Both fields are in network order on either side, so they compare directly. Address and port must
// both match, as a client is known by the pair.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Full picture size by model, also the upper limit for picture windows. Models not listed, 7090
// and 7095 among them, get 1600 x 1200.
std::pair<int, int> SensorMax(std::uint16_t model) {
    switch (model) {
        case 7040:
            return {1280, 1024};
        case 7000:
            return {1536, 1140};
        case 7020:
        case 7024:
            return {2048, 1536};
        case 7050:
            return {2592, 1944};
        default:
            return {1600, 1200};
    }
}

// These models take the picture window from registers alone and have a trailer layout of their
// own; see Picture.
bool Multisensor(std::uint16_t model) {
    return model == 7090 || model == 7095;
}

// One TFTP transfer in either direction, on a socket of its own. Handlers set `closed` and leave
// the erasing to Loop::Timers, because an event target holds a raw pointer to this object.
struct Transfer {
    std::uint64_t id = 0;  // never reused, so a held-back datagram finds its transfer or none
    SocketPtr socket;
    sockaddr_in peer{};
    bool write = false;
    std::string name;
    std::size_t logIndex = 0;
    // TFTP's block size when the client does not negotiate one.
    std::size_t blockSize = 512;
    Bytes data;                 // read: the answer; write: what arrived so far
    // Counted in 32 bits while the wire carries the low 16, so long transfers wrap: block 65536
    // travels as 0. Comparisons with received numbers must mask this value.
    std::uint32_t block = 0;    // read: block last sent; write: block last acknowledged
    bool awaitingAck0 = false;  // read: OACK sent, waiting for ACK 0
    bool finished = false;      // write: last block acknowledged, dallying for duplicates
    bool closed = false;
    bool watched = false;  // registered with the server's event loop
    // The exact packet, kept for resending after a time-out or when the peer repeats a block.
    Bytes lastSent;
    // Time of the next resend, or the end of the dallying once `finished` is set.
    Clock::time_point deadline;
    // Timer resends of lastSent so far; Transmit sets it back to 0 for a new packet.
    unsigned tries = 0;
    std::function<void()> after;  // runs once the answer is complete (restart, apply)
};

// An outgoing datagram. DatagramFilter needs the field `due` in its items, as it sets it and sorts
// by it.
struct Held {
    Clock::time_point due;
    SocketPtr socket;
    sockaddr_in to{};
    Bytes bytes;
};

// A datagram on its way to the camera, held back: for transfer `transfer`, or for the
// request port when 0.
struct Arrival {
    Clock::time_point due;
    std::uint64_t transfer = 0;
    sockaddr_in from{};
    Bytes bytes;
};

// What a misbehaving network does to the datagrams of one direction. Items carry a `due`
// time; a held item waits in `held` (delay) or `reordered` (until the next one passes).
template <typename Item>
class DatagramFilter {
public:
    enum class Fate { Pass, Twice, Drop, Held };

    explicit DatagramFilter(std::uint32_t seed) : rng_(seed) {}
    void Seed(std::uint32_t seed) { rng_.seed(seed); }

    // Draws only when some share is set, so a run without faults leaves the generator alone.
    // Holds (moves from) `item` when the fate is Held.
    Fate Route(const Misbehaviour& m, Item& item) {
        if (m.drop <= 0 && m.duplicate <= 0 && m.delay <= 0 && m.reorder <= 0) {
            return Fate::Pass;
        }
        // One draw in [0, 1) decides among the four faults, whose shares lie end to end. With drop
        // 0.1 and duplicate 0.2, u = 0.25 is beyond the drop share, leaves 0.15 and so means a
        // duplicate.
        double u = static_cast<double>(rng_() >> 8) / 16777216.0;
        if (u < m.drop) {
            return Fate::Drop;
        }
        u -= m.drop;
        if (u < m.duplicate) {
            return Fate::Twice;
        }
        u -= m.duplicate;
        if (u < m.delay) {
            item.due = Clock::now() + m.delayTime;
            // The delay can change between items, so appending would not keep the order, and
            // Release looks just at the front. upper_bound puts an equal time behind the ones
            // already there, which keeps their sequence.
            auto pos = std::upper_bound(held_.begin(), held_.end(), item.due,
                                        [](auto t, const Item& x) { return t < x.due; });
            held_.insert(pos, std::move(item));
            return Fate::Held;
        }
        u -= m.delay;
        // There is a single slot. While it is taken, a further reorder draw lets the item pass,
        // and that item then brings out the waiting one.
        if (u < m.reorder && !reordered_) {
            // The due time is the fallback: if no later datagram passes, Release delivers the item
            // anyway.
            item.due = Clock::now() + m.delayTime;
            reordered_ = std::move(item);
            return Fate::Held;
        }
        return Fate::Pass;
    }

    // Delivers a passing item once or twice; a reordered one then follows it.
    template <typename Deliver>
    void Pass(Fate fate, const Item& item, Deliver deliver) {
        // A dropped or held item is no traffic on the wire, so it does not bring out the reordered
        // one either.
        if (fate != Fate::Pass && fate != Fate::Twice) {
            return;
        }
        deliver(item);
        if (fate == Fate::Twice) {
            deliver(item);
        }
        FlushReordered(deliver);
    }

    template <typename Deliver>
    void FlushReordered(Deliver deliver) {
        if (reordered_) {
            // Moved out before the delivery, because an incoming datagram can start a restart, and
            // Begin then clears this very filter.
            Item item = std::move(*reordered_);
            reordered_.reset();
            deliver(item);
        }
    }

    // Delivers the held items that are due; returns the next due time, if any.
    template <typename Deliver>
    std::optional<Clock::time_point> Release(Clock::time_point now, Deliver deliver) {
        while (!held_.empty() && held_.front().due <= now) {
            // Taken off the queue before it is delivered, for the same reason as in
            // FlushReordered; the loop condition then looks at the queue afresh.
            Item item = std::move(held_.front());
            held_.pop_front();
            deliver(item);
        }
        if (reordered_ && reordered_->due <= now) {
            FlushReordered(deliver);
        }
        std::optional<Clock::time_point> due;
        if (!held_.empty()) {
            due = held_.front().due;
        }
        if (reordered_) {
            due = due ? std::min(*due, reordered_->due) : reordered_->due;
        }
        return due;
    }

    void Clear() {
        held_.clear();
        reordered_.reset();
    }

private:
    std::mt19937 rng_;
    std::deque<Item> held_;  // ordered by due time
    std::optional<Item> reordered_;
};

// An accepted connection collecting its request. The deadline is set once on accept and not
// extended, so a client that sends slowly is cut off too.
struct HttpConn {
    SocketPtr socket;
    std::string request;
    Clock::time_point deadline;
    bool done = false;
};

// Each hit counts a rule down. Used-up rules stay in their vector with count 0 and are skipped.
struct FailRule {
    std::string command;  // the command (file name up to '?'), or the whole file name
    unsigned count = 0;
    std::uint16_t code = 0;
    bool drop = false;  // lost on the way: no answer, nothing done
};

}  // namespace

// State and behaviour of one camera. It does no locking itself: once the server runs, its caller
// must hold the server's mutex, either as the loop thread or in a locked VirtualCamera call.
struct VirtualCamera::Impl {
    std::mutex* mu = nullptr;
    // Cuts the loop's epoll wait short, so that a change made by another thread is acted on at
    // once.
    std::function<void()> wake;
    const CameraConfig initial;
    CameraConfig cfg;  // current: versions and switches change while the camera runs
    SocketPtr socket;
    SocketPtr http;
    std::uint16_t tftpPort = 0;
    std::uint16_t httpPort = 0;

    // Indexed by page, then register. WriteRegister and WriteIdentity keep register 127, the page
    // selector, equal on all pages.
    std::array<std::array<std::uint16_t, 256>, kPages> regs{};
    // A register by the numbers of the wire, checked against the ranges by the caller.
    std::uint16_t& Reg(int pg, int reg) {
        return regs[static_cast<std::size_t>(pg)][static_cast<std::size_t>(reg)];
    }
    std::uint16_t Reg(int pg, int reg) const {
        return regs[static_cast<std::size_t>(pg)][static_cast<std::size_t>(reg)];
    }
    int page = 0;
    int selected = 0;  // register chosen by reg_sset

    // Begin leads from Running to Restarting or Applying; EndSilence leads back to Running, or to
    // Dead when the camera is set never to return.
    CameraState state = CameraState::Running;
    Clock::time_point silenceEnd;
    // Set by endSilence() on another thread and acted on by Loop::Step.
    bool silenceEndsNow = false;
    // A restart answered but not yet begun (restartDelay).
    bool restartPending = false;
    Clock::time_point restartAt;

    // Firmware words received so far. EndSilence copies them to `installed` at the end of a
    // restart and empties this list.
    std::vector<std::uint16_t> words;
    std::vector<std::uint16_t> installed;
    unsigned restarts = 0;

    Bytes image;
    bool haveImage = false;
    std::optional<ReceivedImage> imageInfo;
    unsigned uploads = 0;
    unsigned applies = 0;
    unsigned applyAttempts = 0;

    unsigned httpCount = 0;
    unsigned probeCount = 0;
    std::deque<ServedCommand> log;
    std::size_t logBase = 0;  // index of log.front() among all entries ever logged
    std::vector<FailRule> failRules;
    // Writes whose final acknowledgement is lost on its way (the command is carried out).
    std::vector<FailRule> lostFinalAcks;
    bool identifyRequest = false;  // the next picture's trailer asks for identification
    std::size_t trailerSize = kTrailerSize;
    // A list, since event targets point at its elements and those must not move when others are
    // added or erased.
    std::list<Transfer> transfers;
    // The next transfer's socket, made after the last request was answered so
    // that making it costs the next request no time; its port is the kernel's
    // choice all the same.
    SocketPtr spareTransferSocket;
    bool keepsSpareSocket = false;
    std::list<HttpConn> conns;
    DatagramFilter<Held> out;
    DatagramFilter<Arrival> in;
    unsigned duplicatedRequestCount = 0;
    // Starts at 1 because 0 in an Arrival stands for the request port.
    std::uint64_t nextTransferId = 1;

    // Members are initialised in the order they are declared: `initial` copies `c` before `cfg`
    // moves from it, and the filters read their seeds from the finished `cfg`.
    explicit Impl(CameraConfig c)
        : initial(c),
          cfg(std::move(c)),
          out(cfg.misbehaviour.seed),
          in(IncomingSeed(cfg.incomingMisbehaviour.seed)) {
        Reset();
    }

    // Sets the registers as at first power-on. Just the constructor calls it: a restart keeps the
    // register contents except for what EndSilence clears or rewrites.
    void Reset() {
        for (auto& p : regs) {
            p.fill(0);
        }
        auto [w, h] = SensorMax(cfg.model);
        auto& r3 = regs[3];
        // Both multisensor models report 7095 here; register 98 tells the 7090 apart.
        r3[122] = Multisensor(cfg.model) ? 7095 : cfg.model;
        r3[98] = cfg.model == 7090 ? 7090 : 0;
        r3[2] = 100;
        r3[70] = 0;
        r3[71] = 0;
        r3[72] = static_cast<std::uint16_t>(w);
        r3[73] = static_cast<std::uint16_t>(h);
        r3[78] = 1;
        r3[81] = 0;
        r3[82] = 0;
        r3[83] = 1280;
        r3[84] = 1024;
        // Defaults that Picture falls back on. 103 to 106 are the window as x0, y0, x1, y1, 107 is
        // the quality level and 108 = 1 means half size. Multisensor models use 212 to 215
        // instead, in the order x0, x1, y0, y1, with the level in 237.
        r3[103] = 0;
        r3[104] = 0;
        r3[105] = static_cast<std::uint16_t>(w);
        r3[106] = static_cast<std::uint16_t>(h);
        r3[107] = 3;
        r3[108] = 0;
        r3[212] = 0;
        r3[213] = static_cast<std::uint16_t>(w);
        r3[214] = 0;
        r3[215] = static_cast<std::uint16_t>(h);
        r3[216] = 0;
        r3[217] = static_cast<std::uint16_t>(w / 2);
        r3[218] = 0;
        r3[219] = static_cast<std::uint16_t>(h / 2);
        r3[237] = r3[238] = r3[239] = 3;
        regs[4][4] = static_cast<std::uint16_t>(w + 7);
        regs[4][3] = static_cast<std::uint16_t>(h + 7);
        WriteIdentity();
    }

    // Copies what the camera is from cfg to the registers. It has to run again after a silence,
    // since a restart or an apply changes versions in cfg and resets the page.
    void WriteIdentity() {
        auto& r3 = regs[3];
        r3[123] = cfg.version;
        r3[118] = cfg.versionB;
        r3[120] = cfg.sensorA;
        r3[121] = cfg.sensorB;
        r3[26] = cfg.mini ? 43690 : 0;
        // Replaces bit 1 alone; the other bits of register 80 keep what clients wrote.
        r3[80] = static_cast<std::uint16_t>((r3[80] & ~2u) | (cfg.optionBit ? 2u : 0u));
        regs[0][6] = cfg.blockSize == 2904 ? 725 : 0;
        for (auto& p : regs) {
            p[127] = static_cast<std::uint16_t>(page);
        }
    }

    // Registers that Reset and WriteIdentity fill and clients cannot change. Register 80 of page 3
    // is not among them, so its option bit can be overwritten until the next WriteIdentity.
    static bool ReadOnly(int pg, int reg) {
        if (pg == 0) {
            return reg == 6;
        }
        return pg == 3 && (reg == 122 || reg == 123 || reg == 118 || reg == 120 || reg == 121 ||
                           reg == 98 || reg == 26);
    }

    // Holds for Dead as well as for the two timed silences.
    bool Silent() const { return state != CameraState::Running; }

    // ---- datagrams out and in, through the misbehaviour filters ----
    static std::uint32_t IncomingSeed(std::uint32_t seed) { return seed ^ 0x9E3779B9u; }

    // The result of sendto is ignored: the socket does not block, and a datagram lost here is
    // treated like one lost on the network, which the resend timer covers.
    void SendNow(const SocketPtr& s, const sockaddr_in& to, const Bytes& b) {
        ::sendto(s->fd, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

    void SendHeld(const Held& h) { SendNow(h.socket, h.to, h.bytes); }

    // Each call draws a fate of its own, so a resent packet can be lost again.
    void Send(const SocketPtr& s, const sockaddr_in& to, Bytes b) {
        Held h{{}, s, to, std::move(b)};
        const auto fate = out.Route(cfg.misbehaviour, h);
        out.Pass(fate, h, [this](const Held& x) { SendHeld(x); });
    }

    // `transfer` is 0 for the request port. The bytes are copied into the Arrival, because the
    // loop reuses its packet buffer for the next datagram while this one may be held.
    void Receive(std::uint64_t transfer, const Bytes& d, const sockaddr_in& from) {
        Arrival a{{}, transfer, from, d};
        const auto fate = in.Route(cfg.incomingMisbehaviour, a);
        // Counts doubled requests that reach a running camera; doubled DATA or ACK packets and
        // probes stay out of the number.
        if (fate == DatagramFilter<Arrival>::Fate::Twice && transfer == 0 && !Silent() &&
            wire::ParseRequest(d.data(), d.size())) {
            ++duplicatedRequestCount;
        }
        in.Pass(fate, a, [this](const Arrival& x) { Deliver(x); });
    }

    void Deliver(const Arrival& a) {
        if (a.transfer == 0) {
            OnDatagram(a.bytes, a.from);
            return;
        }
        for (auto& t : transfers) {
            if (t.id == a.transfer) {
                OnTransferDatagram(t, a.bytes, a.from);  // ignores it once closed
                return;
            }
        }
    }

    // ---- log ----
    SocketPtr NewTransferSocket() const {
        // Transfer sockets answer one peer only: no broadcast permission needed.
        return UdpSocket(cfg.ip, 0, false, false);
    }

    // The first call also switches on the keeping of a spare. Moving the pointer out leaves it
    // null, so the timers make a new one later in the same turn. A failure throws, and OnDatagram
    // turns that into an error packet.
    SocketPtr TakeTransferSocket() {
        keepsSpareSocket = true;
        if (spareTransferSocket) {
            return std::move(spareTransferSocket);
        }
        return NewTransferSocket();
    }

    void MakeSpareTransferSocket() {
        // Only cameras that serve transfers hold one.
        if (spareTransferSocket || !keepsSpareSocket) {
            return;
        }
        try {
            spareTransferSocket = NewTransferSocket();
        } catch (const std::system_error&) {
            // made again when a request needs it, and refused then if it still fails
        }
    }

    // Returns a running number that stays right when old entries are dropped. With logBase 10 and
    // three entries after the push, the new one is number 12.
    std::size_t Log(bool write, const std::string& name) {
        if (log.size() >= kLogLimit) {
            log.pop_front();
            ++logBase;
        }
        ServedCommand c;
        c.write = write;
        c.name = name;
        log.push_back(std::move(c));
        return logBase + log.size() - 1;
    }

    // Null once the entry has been pushed out or cleared, which the callers take as nothing to
    // update. The first test also keeps the unsigned subtraction from wrapping.
    ServedCommand* LogEntry(std::size_t index) {
        if (index < logBase || index - logBase >= log.size()) {
            return nullptr;
        }
        return &log[index - logBase];
    }

    void LogData(std::size_t index, const Bytes& data, bool ok) {
        if (auto* e = LogEntry(index)) {
            e->size = data.size();
            e->data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(data.size(), kLogDataLimit)));
            e->ok = ok;
        }
    }

    void LogFailed(std::size_t index) {
        if (auto* e = LogEntry(index)) {
            e->ok = false;
        }
    }

    // ---- registers and their side effects ----
    // Returns an empty string on success, else the reason for an error packet. `effect`
    // receives what the write starts once its answer is out.
    std::string WriteRegister(int pg, int reg, unsigned value, std::function<void()>& effect) {
        // The numbers come from the wire, so they are checked here, before the array is indexed.
        if (pg < 0 || pg >= kPages || reg < 0 || reg > 255 || value > 0xFFFF) {
            return "register out of range";
        }
        auto v = static_cast<std::uint16_t>(value);
        if (reg == 127) {
            if (v >= kPages) {
                return "page out of range";
            }
            // The selector is one value shown on all pages, so a client can change the page from
            // whichever page it is on.
            page = v;
            for (auto& p : regs) {
                p[127] = v;
            }
            return {};
        }
        if (ReadOnly(pg, reg)) {
            return {};  // identity registers keep what the camera is
        }
        Reg(pg, reg) = v;
        // Each write to register 25 of page 2 adds a firmware word, provided registers 26 to 28
        // are all zero. Writing any of those three empties the list first.
        if (pg == 2 && reg >= 26 && reg <= 28) {
            words.clear();  // a new firmware upload begins
        } else if (pg == 2 && reg == 25 && regs[2][26] == 0 && regs[2][27] == 0 &&
                   regs[2][28] == 0) {
            words.push_back(v);
        } else if (pg == 3 && reg == 126 && regs[3][112] == 123) {
            // Register 112 must hold 123 for these commands to count: 160 restarts, 144 applies
            // the uploaded image. EndSilence clears both registers, so a client has to arm them
            // again each time. With a restartDelay the camera goes on answering until the delay is
            // over.
            if (v == 160 && cfg.restartDelay.count() > 0 && !cfg.silentRestart) {
                // Nothing starts yet. Begin closes the transfers and clears both filters, so the
                // caller runs the effect after it has dealt with the answer.
                effect = [this] {
                    restartPending = true;
                    restartAt = Clock::now() + cfg.restartDelay;
                };
            } else if (v == 160) {
                effect = [this] { Begin(CameraState::Restarting, cfg.restartSilence); };
            } else if (v == 144) {
                effect = [this] { Begin(CameraState::Applying, cfg.applySilence); };
            }
        }
        return {};
    }

    std::uint16_t ReadRegister(int pg, int reg) const { return Reg(pg, reg); }

    // Starts a silence: open transfers are closed and datagrams still held in either filter are
    // discarded. The silence is timed from this call.
    void Begin(CameraState s, std::chrono::milliseconds silence) {
        state = s;
        silenceEnd = Clock::now() + silence;
        for (auto& t : transfers) {
            // A finished write has carried out its command and keeps its success; other open
            // transfers were cut off and count as failed. The transfer that caused the silence has
            // `closed` or `finished` set beforehand, so its entry stays as it is.
            if (!t.closed && (!t.write || !t.finished)) {
                LogFailed(t.logIndex);
            }
            t.closed = true;
        }
        out.Clear();
        in.Clear();
    }

    // Carries out the restart or apply. The results appear at the end of the silence, not at its
    // start.
    void EndSilence() {
        auto was = state;
        if (was == CameraState::Running || was == CameraState::Dead) {
            return;
        }
        regs[3][112] = 0;
        regs[3][126] = 0;
        page = 0;
        selected = 0;
        if (was == CameraState::Restarting) {
            // A restart without uploaded words keeps the version. Otherwise it becomes
            // firmwareVersionAfter, or goes up by one when that is 0: 41228 turns into 41229,
            // which also raises the quality levels from 5 to 25.
            if (!words.empty()) {
                cfg.version = cfg.firmwareVersionAfter != 0
                                  ? cfg.firmwareVersionAfter
                                  : static_cast<std::uint16_t>(cfg.version + 1);
            }
            // Also copied when empty, so lastFirmware() reports on the latest restart and not on
            // the latest upload.
            installed = words;
            words.clear();
            ++restarts;
        } else {
            // applyAttempts goes up after this test and is not set back, so FailFirst fails one
            // attempt in the camera's lifetime.
            bool fail = cfg.applyOutcome == ApplyOutcome::FailAlways ||
                        (cfg.applyOutcome == ApplyOutcome::FailFirst && applyAttempts == 0);
            ++applyAttempts;
            bool ok = haveImage && !fail;
            // Bit 0 of register 119 tells the client whether the apply worked; the other bits are
            // left alone.
            regs[3][119] = static_cast<std::uint16_t>((regs[3][119] & ~1u) | (ok ? 1u : 0u));
            if (ok) {
                cfg.sensorA = cfg.sensorAAfter != 0 ? cfg.sensorAAfter
                                                    : static_cast<std::uint16_t>(cfg.sensorA + 1);
                cfg.sensorB = cfg.sensorBAfter != 0 ? cfg.sensorBAfter
                                                    : static_cast<std::uint16_t>(cfg.sensorB + 1);
            }
            // The attempt uses up the upload even when it fails, so another apply needs a new one.
            // shrink_to_fit asks for the memory back, which can be up to the upload limit.
            image.clear();
            image.shrink_to_fit();
            haveImage = false;
            ++applies;
        }
        // Has to follow the changes of version and page above, or the registers would show the old
        // ones.
        WriteIdentity();
        // Read at this moment, so setNeverComeBack still counts when it is called during the
        // silence.
        state = cfg.neverComeBack ? CameraState::Dead : CameraState::Running;
    }

    // ---- commands ----
    struct Answer {
        Bytes data;
        std::uint16_t errorCode = 0;
        std::string error;  // non-empty: answer with an error packet
        bool drop = false;  // no answer at all
        // For the caller to run after the answer, or in place of it with silentRestart.
        std::function<void()> effect;
    };

    // Without a '?', find returns npos and substr gives the whole name.
    static std::string Command(const std::string& name) { return name.substr(0, name.find('?')); }

    // The first matching rule with uses left takes the hit, so rules for the same command are used
    // in the order they were added. A client that repeats its request uses up another count.
    bool Failing(const std::string& name, Answer& a) {
        auto cmd = Command(name);
        for (auto& r : failRules) {
            if (r.count > 0 && (r.command == cmd || r.command == name)) {
                --r.count;
                if (r.drop) {
                    a.drop = true;
                } else {
                    a.errorCode = r.code;
                    a.error = "refused";
                }
                return true;
            }
        }
        return false;
    }

    // Matches like Failing, but is asked after the write has been carried out.
    bool LoseFinalAck(const std::string& name) {
        const auto cmd = Command(name);
        for (auto& r : lostFinalAcks) {
            if (r.count > 0 && (r.command == cmd || r.command == name)) {
                --r.count;
                return true;
            }
        }
        return false;
    }

    // Works out the complete answer before any data is sent. A register write in text form takes
    // place here, while the restart or apply it may start waits in the answer's effect. The block
    // size matters to pictures alone, which are padded to it.
    Answer Read(const std::string& name, std::size_t blockSize) {
        Answer a;
        if (Failing(name, a)) {
            return a;
        }
        if (name == "reg_get") {
            wire::Put16(a.data, ReadRegister(page, selected));
            return a;
        }
        if (auto text = wire::ParseTextCommand(name)) {
            // Silent sends nothing, so the client runs into its own time-out; Error refuses
            // well-formed text commands too.
            if (cfg.textForm == TextForm::Silent) {
                a.drop = true;
                return a;
            }
            if (cfg.textForm == TextForm::Error || !text->valid) {
                a.errorCode = wire::kFileNotFound;
                a.error = text->valid ? "unknown command" : "bad register command";
                return a;
            }
            const auto& c = text->command;
            if (c.set) {
                a.error = WriteRegister(static_cast<int>(c.page), static_cast<int>(c.reg), c.value,
                                        a.effect);
            }
            // A set is answered with the value read back, so a write to a read-only register shows
            // the client that the old value is still there.
            if (a.error.empty()) {
                wire::Put16(a.data,
                            ReadRegister(static_cast<int>(c.page), static_cast<int>(c.reg)));
            }
            return a;
        }
        if (auto img = wire::ParseImageCommand(name)) {
            return Picture(*img, blockSize);
        }
        a.errorCode = wire::kFileNotFound;
        a.error = "unknown command";
        return a;
    }

    // Checks a write request before its data arrives.
    Answer AcceptWrite(const std::string& name) {
        Answer a;
        if (Failing(name, a)) {
            return a;
        }
        if (name != "reg_set" && name != "reg_sset" && name != "j_set") {
            a.errorCode = wire::kAccessViolation;
            a.error = "unknown command";
        }
        return a;
    }

    // Carries out a write command once its data is complete. j_set moves the data out, so `data`
    // must not be read afterwards.
    Answer Written(const std::string& name, Bytes& data) {
        Answer a;
        if (name == "reg_set") {
            if (data.size() != 3) {
                a.errorCode = wire::kIllegalOperation;
                a.error = "reg_set needs 3 bytes";
                return a;
            }
            // The first byte is the register on the selected page, the other two are the value,
            // high byte first: 7F 00 03 selects page 3.
            a.error = WriteRegister(page, data[0], wire::Get16(&data[1]), a.effect);
        } else if (name == "reg_sset") {
            if (data.size() != 1) {
                a.errorCode = wire::kIllegalOperation;
                a.error = "reg_sset needs 1 byte";
                return a;
            }
            selected = data[0];
        } else if (name == "j_set") {
            // Size and checksum have to be taken before the move empties `data`.
            imageInfo = ReceivedImage{data.size(), wire::Crc32(data.data(), data.size())};
            image = std::move(data);
            haveImage = !image.empty();
            ++uploads;
        }
        // WriteRegister gives a text but no code, so its refusals get one here.
        if (!a.error.empty() && a.errorCode == 0) {
            a.errorCode = wire::kIllegalOperation;
        }
        return a;
    }

    // Works out window, size and quality, codes the picture and arranges the bytes so that the
    // trailer travels as the short last block. Values in the request take precedence over the
    // registers, except on multisensor models, where window and level come from registers.
    Answer Picture(const wire::ImageParams& p, std::size_t block) {
        Answer a;
        auto fail = [&](const char* why) {
            a.errorCode = wire::kIllegalOperation;
            a.error = why;
            return a;
        };
        if (!p.valid) {
            return fail("bad image request");
        }
        // A block shorter than the block size is what ends a TFTP transfer, so the trailer has to
        // fit in less than one block.
        if (block <= kTrailerSize) {
            return fail("block size too small for a picture");
        }
        auto [maxW, maxH] = SensorMax(cfg.model);
        const auto& r3 = regs[3];
        int x0, y0, x1, y1;
        bool half;
        int level;
        if (Multisensor(cfg.model)) {
            x0 = r3[212];
            x1 = r3[213];
            y0 = r3[214];
            y1 = r3[215];
            half = false;
            level = r3[237];
        } else {
            x0 = p.x0.value_or(r3[103]);
            y0 = p.y0.value_or(r3[104]);
            x1 = p.x1.value_or(r3[105]);
            y1 = p.y1.value_or(r3[106]);
            half = p.half.value_or(r3[108] == 1);
            level = p.quality.value_or(r3[107]);
            // Percentages refer to the full sensor: with a width of 1600, x1 = 50 becomes 800.
            if (p.percent) {
                x0 = x0 * maxW / 100;
                x1 = x1 * maxW / 100;
                y0 = y0 * maxH / 100;
                y1 = y1 * maxH / 100;
            }
        }
        // Checked after the scaling, in sensor pixels. 16 x 8 is one coding unit at 2x1 sampling;
        // a half-size picture may be smaller than that.
        if (x0 < 0 || y0 < 0 || x1 > maxW || y1 > maxH || x1 - x0 < 16 || y1 - y0 < 8) {
            return fail("window out of range");
        }
        int levels = QualityLevels(cfg.version);
        // A register can hold a level that the current version does not have, so it is brought
        // into range. A level named in the request is refused instead.
        if (!p.quality) {
            level = std::clamp(level, 1, levels);
        }
        if (level < 1 || level > levels) {
            return fail("quality out of range");
        }
        int w = (x1 - x0) / (half ? 2 : 1);
        int h = (y1 - y0) / (half ? 2 : 1);
        // The last MAC byte serves as the pattern, so neighbouring cameras made by Fleet show
        // different bars.
        auto scan = EncodeScan(w, h, QualityScale(cfg.version, level),
                               static_cast<std::uint32_t>(cfg.mac[5]));
        // Two lead bytes (the client's header overwrites them), the scan filling whole blocks
        // (0xFF fill bytes before the end-of-image marker), then the trailer alone.
        Bytes data{0x3F, 0x00};
        // Leaves out the end-of-image marker, which is put back behind the fill bytes.
        data.insert(data.end(), scan.begin(), scan.end() - 2);
        std::size_t total = data.size() + 2;
        // Rounds up to whole blocks with the marker counted in. With 1000 bytes so far and a block
        // of 512, total is 1002 and padded 1024, so 22 fill bytes go in.
        std::size_t padded = (total + block - 1) / block * block;
        data.insert(data.end(), padded - total, 0xFF);
        data.push_back(0xFF);
        data.push_back(0xD9);
        Bytes trailer(kTrailerSize, 0);
        std::copy(cfg.mac.begin(), cfg.mac.end(), trailer.begin() + 6);
        // Writes the low 16 bits, high byte first.
        auto put = [&](std::size_t at, int v) {
            trailer[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
            trailer[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
        };
        auto window = [&](std::size_t at) {
            put(at, x0);
            put(at + 2, y0);
            put(at + 4, x1);
            put(at + 6, y1);
        };
        if (identifyRequest) {
            trailer[0] |= 1;
            identifyRequest = false;
        }
        if (cfg.model == 7024) {
            // The 7024 reports the window of the picture it sent, in its own pixels.
            const int d = half ? 2 : 1;
            put(12, x0 / d);
            put(14, y0 / d);
            // The ends are start plus size, so they agree with the coded picture after rounding.
            // At half size, x0 = 101 and x1 = 1000 give w = 449 and a range of 50 to 499, where
            // 1000 / 2 would say 500.
            put(16, x0 / d + w);
            put(18, y0 / d + h);
            trailer[20] = 0;
        } else if (Multisensor(cfg.model)) {
            trailer[12] = 0;
            trailer[13] = static_cast<std::uint8_t>(level);
            window(14);
        } else {
            trailer[80] = half ? 0 : 4;
            trailer[81] = static_cast<std::uint8_t>(level);
            window(82);
        }
        // A smaller trailerSize cuts bytes off the end. With 0 the file ends on a block boundary,
        // and an empty block ends the transfer.
        data.insert(data.end(), trailer.begin(),
                    trailer.begin() + static_cast<std::ptrdiff_t>(trailerSize));
        a.data = std::move(data);
        return a;
    }

    // ---- TFTP ----
    void SendError(const SocketPtr& s, const sockaddr_in& to, std::uint16_t code,
                   const std::string& msg) {
        // Error packets are not kept in lastSent, so the timer does not repeat them.
        Send(s, to, wire::ErrorPacket(code, msg));
    }

    // Handles the request port, and probes from the broadcast listener. A probe is answered at
    // once; a request is checked and, if accepted, gets a Transfer with its own socket, whose port
    // the client must use from then on.
    void OnDatagram(const Bytes& d, const sockaddr_in& from) {
        if (Silent()) {
            return;
        }
        if (wire::IsProbe(d.data(), d.size())) {
            ++probeCount;
            // Sent from the camera's own socket even when the probe came by broadcast, so the
            // source address is that of this camera.
            Send(socket, from, DiscoveryReply(cfg.mac, cfg.ip));
            return;
        }
        auto req = wire::ParseRequest(d.data(), d.size());
        if (!req) {
            if (d.size() >= 2 && d[0] == 0 && d[1] >= wire::kRrq && d[1] <= wire::kOack) {
                if (d[1] <= wire::kWrq) {
                    SendError(socket, from, wire::kIllegalOperation, "malformed request");
                }
                // DATA, ACK, ERROR, OACK on the request port: not ours, ignored
            }
            return;
        }
        // A new request from the address and port of a finished write means that client has
        // moved on: the old transfer need not dally any longer.
        for (auto& t : transfers) {
            if (t.write && t.finished && !t.closed && SameAddress(t.peer, from)) {
                t.closed = true;
            }
        }
        // Logged before the checks, so that refused requests show up as well, marked as failed.
        auto index = Log(req->write, req->name);
        if (req->mode != "netascii" && req->mode != "octet") {
            LogFailed(index);
            SendError(socket, from, wire::kIllegalOperation, "unsupported mode");
            return;
        }
        if (req->blksizeInvalid) {
            LogFailed(index);
            SendError(socket, from, wire::kOptionRefused, "bad blksize");
            return;
        }
        // With the option, the smallest of the client's wish, the camera's limit and the
        // protocol's limit is used. The wish can be lowered but not raised, and the OACK tells the
        // client the result.
        std::size_t blockSize = 512;
        if (req->blksize) {
            blockSize = std::min<std::uint32_t>(
                {*req->blksize, cfg.blockSize, static_cast<std::uint32_t>(wire::kMaxBlockSize)});
        }
        // A read is fully answered at this point; a write has just its name checked, as its data
        // is still to come.
        Answer a = req->write ? AcceptWrite(req->name) : Read(req->name, blockSize);
        if (a.effect && cfg.silentRestart) {
            LogData(index, a.data, true);
            a.effect();  // gone before the answer
            return;
        }
        if (a.drop) {
            LogFailed(index);
            return;
        }
        if (!a.error.empty()) {
            LogFailed(index);
            SendError(socket, from, a.errorCode, a.error);
            return;
        }
        Transfer t;
        try {
            t.socket = TakeTransferSocket();
        } catch (const std::system_error&) {
            LogFailed(index);
            SendError(socket, from, wire::kNotDefined, "no transfer socket");
            return;
        }
        t.id = nextTransferId++;
        t.peer = from;
        t.write = req->write;
        t.name = req->name;
        t.logIndex = index;
        t.blockSize = blockSize;
        if (!t.write) {
            t.data = std::move(a.data);
            // A read counts as served from the start; an ERROR packet, a time-out or a silence
            // later marks it as failed.
            LogData(index, t.data, true);
            t.after = std::move(a.effect);
        }
        transfers.push_back(std::move(t));
        // The list element must be used from here on, since `t` has been moved from.
        auto& tr = transfers.back();
        // With a block size option the OACK comes first: a reader confirms it with ACK 0, a writer
        // by sending block 1. Without it a write is opened by ACK 0 and a read starts with block 1
        // directly.
        if (req->blksize) {
            tr.awaitingAck0 = !tr.write;
            Transmit(tr, wire::OackPacket(static_cast<std::uint32_t>(tr.blockSize)));
        } else if (tr.write) {
            Transmit(tr, wire::AckPacket(0));
        } else {
            SendBlock(tr, 1);
        }
    }

    // Sends a new packet and starts its timer and resend count. Repeats go through Send instead,
    // which leaves the count alone.
    void Transmit(Transfer& t, Bytes packet) {
        t.lastSent = packet;
        t.tries = 0;
        t.deadline = Clock::now() + cfg.retransmit;
        Send(t.socket, t.peer, std::move(packet));
    }

    // Blocks count from 1. With 1100 bytes and 512 per block, block 3 starts at 1024 and carries
    // 76 bytes, which makes it the last. With exactly 1024 bytes block 3 is sent empty, since the
    // client needs a short block to see the end.
    void SendBlock(Transfer& t, std::uint32_t block) {
        t.block = block;
        std::size_t offset = static_cast<std::size_t>(block - 1) * t.blockSize;
        std::size_t n = offset < t.data.size() ? std::min(t.blockSize, t.data.size() - offset) : 0;
        bool last = n < t.blockSize;
        Transmit(t, wire::DataPacket(static_cast<std::uint16_t>(block & 0xFFFF),
                                     t.data.data() + std::min(offset, t.data.size()), n));
        if (last && t.after) {
            // the camera acts once its answer is out; it will not wait for the last ACK
            auto after = std::move(t.after);
            t.after = nullptr;
            // Must come before after(), because Begin would log a read that is still open as
            // failed.
            t.closed = true;
            after();
        }
    }

    // For reads, whose data is complete from the start. With 1024 bytes and 512 per block, block 2
    // gives 1024 > 1024, which is false, so the empty block 3 still follows.
    bool IsLastBlock(const Transfer& t) const {
        return static_cast<std::size_t>(t.block) * t.blockSize > t.data.size();
    }

    // Takes one packet for a transfer: ACKs drive a read, DATA packets drive a write, and other
    // opcodes apart from ERROR are ignored.
    void OnTransferDatagram(Transfer& t, const Bytes& d, const sockaddr_in& from) {
        if (Silent() || t.closed) {
            return;
        }
        if (!SameAddress(from, t.peer)) {
            // TFTP answers a stranger with an error and goes on with the transfer. This goes past
            // the filter, so it uses up no random draw.
            SendNow(t.socket, from, wire::ErrorPacket(wire::kUnknownTid, "unknown transfer ID"));
            return;
        }
        // Opcode and block number are read from the first four bytes.
        if (d.size() < 4) {
            return;
        }
        auto op = wire::Get16(d.data());
        auto block = wire::Get16(d.data() + 2);
        if (op == wire::kError) {
            LogFailed(t.logIndex);
            t.closed = true;
            return;
        }
        if (!t.write) {
            if (op != wire::kAck) {
                return;
            }
            if (t.awaitingAck0) {
                if (block == 0) {
                    t.awaitingAck0 = false;
                    SendBlock(t, 1);
                }
                return;
            }
            // Resending on a repeated ACK would let one doubled packet double the blocks that
            // follow.
            if (block != (t.block & 0xFFFF)) {
                return;  // an old acknowledgement; our own timer resends
            }
            if (IsLastBlock(t)) {
                t.closed = true;
            } else {
                SendBlock(t, t.block + 1);
            }
            return;
        }
        if (op != wire::kData) {
            return;
        }
        // Tested before `finished`, so that a repeated last block is answered during the dallying
        // too.
        if (block == (t.block & 0xFFFF)) {
            // the acknowledgement was lost: repeat it
            Send(t.socket, t.peer, t.lastSent);
            return;
        }
        // Blocks are taken strictly in order. Anything but the next one is dropped, and the
        // resends bring it again.
        if (t.finished || block != ((t.block + 1) & 0xFFFF)) {
            return;
        }
        std::size_t n = d.size() - 4;
        if (n > t.blockSize) {
            LogFailed(t.logIndex);
            SendError(t.socket, t.peer, wire::kIllegalOperation, "block too large");
            t.closed = true;
            return;
        }
        // Tested before the bytes are stored, so a transfer does not hold more than the limit.
        if (t.data.size() + n > kUploadLimit) {
            LogFailed(t.logIndex);
            SendError(t.socket, t.peer, wire::kDiskFull, "too large");
            t.closed = true;
            return;
        }
        t.data.insert(t.data.end(), d.begin() + 4, d.end());
        ++t.block;
        // A full block means that more follows; a shorter one, even an empty one, ends the write.
        if (n == t.blockSize) {
            Transmit(t, wire::AckPacket(block));
            return;
        }
        // Last block: run the command, then acknowledge or refuse it.
        LogData(t.logIndex, t.data, true);
        // The log copy above has to come first, as Written may move the data away.
        Answer a = Written(t.name, t.data);
        // Set before any effect runs, so that Begin leaves this write logged as a success.
        t.finished = true;
        if (a.effect && cfg.silentRestart) {
            t.closed = true;
            a.effect();  // gone before the acknowledgement
            return;
        }
        if (!a.error.empty()) {
            LogFailed(t.logIndex);
            SendError(t.socket, t.peer, a.errorCode, a.error);
            t.closed = true;
            return;
        }
        if (LoseFinalAck(t.name)) {
            // Kept for a repeated final block, which gets it again.
            t.lastSent = wire::AckPacket(block);
            t.tries = 0;
        } else {
            Transmit(t, wire::AckPacket(block));
        }
        // Replaces the resend time set by Transmit: from here on the deadline ends the dallying. A
        // dally of 0 falls back to the retransmit time.
        t.deadline = Clock::now() + (cfg.dally.count() > 0 ? cfg.dally : cfg.retransmit);
        // Without linger a repeated last block gets no answer.
        if (!cfg.linger) {
            t.closed = true;
        }
        // Runs after the acknowledgement was handed to Send. If the filter is holding that packet,
        // a silence that begins here discards it.
        if (a.effect) {
            a.effect();
        }
    }

    void OnTransferTimer(Transfer& t, Clock::time_point now) {
        if (t.closed || now < t.deadline) {
            return;
        }
        if (t.finished) {
            t.closed = true;  // dallying over: no duplicate of the last block came
            return;
        }
        // With retries = 3 the timer resends three times and gives up when it expires a fourth
        // time.
        if (t.tries >= cfg.retries) {
            // a read whose last block went out but whose last ACK never came is served
            if (t.write || !IsLastBlock(t)) {
                LogFailed(t.logIndex);
            }
            t.closed = true;
            return;
        }
        ++t.tries;
        t.deadline = now + cfg.retransmit;
        Send(t.socket, t.peer, t.lastSent);
    }

    // ---- HTTP ----
    std::string ModelText() const { return "KS" + std::to_string(cfg.model); }

    // Looks at the request line alone and gives one response per connection; `done` then lets the
    // timers close it.
    void OnHttpRequest(HttpConn& c) {
        auto lineEnd = c.request.find("\r\n");
        // Without a line end, substr takes the whole text, which can happen when the size limit
        // ended the reading.
        std::string line = c.request.substr(0, lineEnd);
        int status = 404;
        std::string body = "not found\n";
        // The space, or the end of the line, keeps longer names that begin the same way from
        // matching.
        if (line.starts_with("GET /get?model ") || line == "GET /get?model") {
            ++httpCount;
            status = cfg.httpStatus;
            body = status == 200 ? ModelText() : "error\n";
        } else if (!line.starts_with("GET ")) {
            status = 405;
            body = "method not allowed\n";
        }
        std::string reason = status == 200   ? "OK"
                             : status == 404 ? "Not Found"
                             : status == 405 ? "Method Not Allowed"
                                             : "Error";
        if (line.starts_with("GET /get?model") && !cfg.httpReason.empty()) {
            reason = cfg.httpReason;
        }
        std::string response =
            "HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        ::send(c.socket->fd, response.data(), response.size(), MSG_NOSIGNAL);
        c.done = true;
    }
};

// ---------------------------------------------------------------------------------------------

struct CameraServer::Loop {
    // What a descriptor of the event loop belongs to.
    enum class Kind { Wake, Broadcast, Request, Http, Transfer, Conn };
    // Looked up by descriptor number. `item` stays valid because the lists do not move their
    // elements and Timers removes the target before it erases the element.
    struct Target {
        Kind kind = Kind::Wake;
        VirtualCamera::Impl* camera = nullptr;
        void* item = nullptr;  // the Transfer or HttpConn
    };

    std::mutex mu;
    // Held by pointer so that each Impl keeps its address, which handles and targets store.
    std::vector<std::unique_ptr<VirtualCamera::Impl>> impls;
    std::vector<VirtualCamera> handles;
    SocketPtr broadcast;
    int wakeFd = -1;
    int epollFd = -1;
    bool stop = false;
    std::thread thread;
    std::unordered_map<int, Target> targets;
    // One receive buffer for every datagram, and the packet handed on (keeps its capacity).
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    Bytes packet;
    Clock::time_point next;  // earliest timer of any camera

    // The thread must have ended before this runs. ~CameraServer joins it, and a constructor that
    // throws earlier has not started it.
    ~Loop() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        if (epollFd >= 0) {
            ::close(epollFd);
        }
    }

    // Adds to the eventfd counter, which makes it readable and ends the wait. Several calls before
    // the loop reads it merge into one wake-up.
    void Wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // The target is stored after epoll has accepted the descriptor, so a failure leaves no entry
    // behind.
    bool Watch(int fd, Target target) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            return false;
        }
        targets[fd] = target;
        return true;
    }

    // Must run before the Socket is released: closing frees the descriptor number, and a new
    // socket with that number would meet the old target.
    void Unwatch(const SocketPtr& s) {
        targets.erase(s->fd);
        if (s.use_count() > 1) {
            // a held-back datagram keeps the socket open: closing will not unregister it
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, s->fd, nullptr);
        }
    }

    // One datagram into `packet`; the loop is level-triggered, so more wait for the next turn.
    bool ReceiveOne(int fd, sockaddr_in& from) {
        socklen_t len = sizeof from;
        // With MSG_TRUNC the call returns the datagram's real length, so one larger than the
        // buffer is noticed and dropped instead of being cut.
        auto n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                            reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) {
            return false;  // nothing, or larger than any packet we take
        }
        packet.assign(buffer.data(), buffer.data() + n);
        return true;
    }

    // The thread's body. The lock is released just for the wait, so calls from other threads get
    // in between two turns and see the state a whole turn has left.
    void Run() {
        std::unique_lock lock(mu);
        std::array<epoll_event, 64> events{};
        next = Clock::now();
        while (!stop) {
            auto now = Clock::now();
            long long wait = 0;
            if (next > now) {
                // rounded up: waking before the deadline would only spin
                wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            }
            lock.unlock();
            // The upper clamp bounds a wait to 100 ms, which also fits the int that epoll_wait
            // takes.
            int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::clamp<long long>(wait, 0, 100)));
            lock.lock();
            if (stop) {
                break;
            }
            // An interrupted wait returns -1, which becomes zero events; the timers still have to
            // run.
            Step(events.data(), std::max(n, 0));
        }
    }

    // Order matters. Silences end first, so a datagram of the same turn meets a camera that runs
    // again. Events come next, and Timers last, since it erases the transfers and connections that
    // the targets of these events point to.
    void Step(const epoll_event* events, int count) {
        auto now = Clock::now();
        for (auto& c : impls) {
            // The silence of a delayed restart is timed from here, not from the client's request.
            if (c->restartPending && now >= c->restartAt) {
                c->restartPending = false;
                c->Begin(CameraState::Restarting, c->cfg.restartSilence);
            }
            if ((c->state == CameraState::Restarting || c->state == CameraState::Applying) &&
                (c->silenceEndsNow || now >= c->silenceEnd)) {
                // Cleared here, so that the next silence runs its full time.
                c->silenceEndsNow = false;
                c->EndSilence();
            }
        }
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            auto it = targets.find(fd);
            if (it == targets.end()) {
                continue;
            }
            Target target = it->second;
            sockaddr_in from{};
            switch (target.kind) {
                case Kind::Wake: {
                    // Reading sets the counter back to zero; otherwise the level-triggered loop
                    // would wake again at once.
                    std::uint64_t v;
                    [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
                    break;
                }
                case Kind::Broadcast:
                    // Nothing but probes is taken from the broadcast socket, and each camera
                    // answers for itself. These go directly to OnDatagram, past the incoming
                    // filter.
                    if (ReceiveOne(fd, from) && wire::IsProbe(packet.data(), packet.size())) {
                        for (auto& c : impls) {
                            c->OnDatagram(packet, from);
                        }
                    }
                    break;
                case Kind::Request:
                    if (ReceiveOne(fd, from)) {
                        target.camera->Receive(0, packet, from);
                    }
                    break;
                case Kind::Transfer: {
                    auto& t = *static_cast<Transfer*>(target.item);
                    // A transfer closed earlier in this turn is left alone until Timers removes
                    // it.
                    if (!t.closed && ReceiveOne(fd, from)) {
                        target.camera->Receive(t.id, packet, from);
                    }
                    break;
                }
                case Kind::Http:
                    Accept(*target.camera, now);
                    break;
                case Kind::Conn:
                    ReadHttp(*target.camera, *static_cast<HttpConn*>(target.item));
                    break;
            }
        }
        // Read again because the events may have taken a while, coding pictures for example.
        now = Clock::now();
        // The latest time for the next turn; Timers can just bring it forward.
        next = now + std::chrono::milliseconds(100);
        for (auto& c : impls) {
            Timers(*c, now);
        }
    }

    // Retransmissions, ends of dallying, held datagrams and HTTP time-outs; registers new
    // transfers and drops closed ones; notes the next deadline.
    void Timers(VirtualCamera::Impl& c, Clock::time_point now) {
        // Comes first, because a released datagram can start, advance or close transfers, and the
        // steps below must see the result.
        if (auto due = c.in.Release(now, [&c](const Arrival& a) { c.Deliver(a); })) {
            next = std::min(next, *due);
        }
        std::size_t dallying = 0;
        for (auto& t : c.transfers) {
            c.OnTransferTimer(t, now);
            if (!t.closed && t.write && t.finished) {
                ++dallying;
            }
        }
        // Transfers are appended as they start, so the front has the oldest. With 66 writes
        // dallying, the first two are closed.
        for (auto& t : c.transfers) {
            if (dallying <= kDallyLimit) {
                break;
            }
            if (!t.closed && t.write && t.finished) {
                t.closed = true;  // the oldest stop first
                --dallying;
            }
        }
        for (auto it = c.transfers.begin(); it != c.transfers.end();) {
            if (it->closed) {
                if (it->watched) {
                    Unwatch(it->socket);
                }
                it = c.transfers.erase(it);
                continue;
            }
            if (!it->watched) {
                // A transfer started in this turn is registered here. Packets that arrived for it
                // meanwhile wait in its socket.
                if (!Watch(it->socket->fd, {Kind::Transfer, &c, &*it})) {
                    c.LogFailed(it->logIndex);  // could never hear its peer
                    it = c.transfers.erase(it);
                    continue;
                }
                it->watched = true;
            }
            next = std::min(next, it->deadline);
            ++it;
        }
        // Comes after the resends above, so that `next` also covers a datagram they have just put
        // on hold.
        if (auto due = c.out.Release(now, [&c](const Held& h) { c.SendHeld(h); })) {
            next = std::min(next, *due);
        }
        c.MakeSpareTransferSocket();
        // Wakes the loop when the silence ends, even if no packet arrives.
        if (c.state == CameraState::Restarting || c.state == CameraState::Applying) {
            next = std::min(next, c.silenceEnd);
        }
        if (c.restartPending) {
            next = std::min(next, c.restartAt);
        }
        for (auto it = c.conns.begin(); it != c.conns.end();) {
            if (it->done || now >= it->deadline) {
                // The connection holds the last reference to its socket, so erasing it closes the
                // descriptor.
                Unwatch(it->socket);
                it = c.conns.erase(it);
                continue;
            }
            next = std::min(next, it->deadline);
            ++it;
        }
    }

    void Accept(VirtualCamera::Impl& c, Clock::time_point now) {
        // Takes up to 16 connections per turn; epoll reports again if more are waiting, and the
        // other cameras get their turn.
        for (int i = 0; i < 16; ++i) {
            int fd = ::accept4(c.http->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            auto s = std::make_shared<Socket>(fd);
            if (c.Silent()) {
                continue;  // restarting: the connection is dropped unanswered
            }
            c.conns.push_back({s, {}, now + kHttpTimeout, false});
            if (!Watch(fd, {Kind::Conn, &c, &c.conns.back()})) {
                c.conns.pop_back();
            }
        }
    }

    static void ReadHttp(VirtualCamera::Impl& c, HttpConn& h) {
        if (h.done) {
            return;
        }
        char buf[2048];
        auto n = ::recv(h.socket->fd, buf, sizeof buf, 0);
        // 0 means that the client has closed. EAGAIN just means that nothing is there yet, so the
        // connection is kept.
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                h.done = true;
            }
            return;
        }
        h.request.append(buf, static_cast<std::size_t>(n));
        // The camera went silent after accepting: the connection closes without an answer.
        if (c.Silent()) {
            h.done = true;
            return;
        }
        // An empty line ends the request. One that outgrows the limit is handled as it stands, so
        // the text cannot grow without bound.
        if (h.request.find("\r\n\r\n") != std::string::npos ||
            h.request.size() > kHttpRequestLimit) {
            c.OnHttpRequest(h);
        }
    }
};

// ---------------------------------------------------------------------------------------------

CameraServer::CameraServer(CameraConfig camera, ServerOptions options)
    : CameraServer(std::vector<CameraConfig>{std::move(camera)}, options) {}

// Opens and registers all sockets first and starts the thread last, so this code needs no lock,
// and an exception on the way leaves no thread behind.
CameraServer::CameraServer(std::vector<CameraConfig> cameras, ServerOptions options)
    : loop_(std::make_unique<Loop>()) {
    auto& L = *loop_;
    L.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (L.wakeFd < 0) {
        ThrowErrno("eventfd");
    }
    L.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (L.epollFd < 0) {
        ThrowErrno("epoll_create1");
    }
    auto watch = [&L](int fd, Loop::Target target) {
        if (!L.Watch(fd, target)) {
            ThrowErrno("epoll_ctl");
        }
    };
    watch(L.wakeFd, {Loop::Kind::Wake});
    for (auto& cfg : cameras) {
        auto impl = std::make_unique<VirtualCamera::Impl>(std::move(cfg));
        impl->mu = &L.mu;
        impl->wake = [&L] { L.Wake(); };
        impl->socket = UdpSocket(impl->cfg.ip, impl->cfg.tftpPort, options.broadcastListener);
        impl->tftpPort = BoundPort(impl->socket->fd);
        if (impl->cfg.http) {
            impl->http = TcpListener(impl->cfg.ip, impl->cfg.httpPort);
            impl->httpPort = BoundPort(impl->http->fd);
        }
        L.impls.push_back(std::move(impl));
    }
    if (options.broadcastListener) {
        L.broadcast = UdpSocket("0.0.0.0", options.broadcastPort, true);
        watch(L.broadcast->fd, {Loop::Kind::Broadcast});
    }
    for (auto& impl : L.impls) {
        L.handles.push_back(VirtualCamera(impl.get()));
        watch(impl->socket->fd, {Loop::Kind::Request, impl.get()});
        if (impl->http) {
            watch(impl->http->fd, {Loop::Kind::Http, impl.get()});
        }
    }
    L.thread = std::thread([&L] { L.Run(); });
}

// `stop` is set under the lock and Wake cuts the wait short. The join has to finish before loop_
// is destroyed, since the thread works on it.
CameraServer::~CameraServer() {
    {
        std::lock_guard lock(loop_->mu);
        loop_->stop = true;
    }
    loop_->Wake();
    loop_->thread.join();
}

std::size_t CameraServer::size() const {
    return loop_->handles.size();
}

VirtualCamera& CameraServer::camera(std::size_t index) {
    // The vector is complete when the constructor returns, so the reference holds as long as the
    // server. at() throws for an index out of range.
    return loop_->handles.at(index);
}

// ---------------------------------------------------------------------------------------------

const CameraConfig& VirtualCamera::config() const {
    return impl_->cfg;
}
std::uint16_t VirtualCamera::tftpPort() const {
    return impl_->tftpPort;
}
std::uint16_t VirtualCamera::httpPort() const {
    return impl_->httpPort;
}

std::uint16_t VirtualCamera::reg(int page, int reg) const {
    std::lock_guard lock(*impl_->mu);
    if (page < 0 || page >= kPages || reg < 0 || reg > 255) {
        throw std::out_of_range("register out of range");
    }
    return impl_->Reg(page, reg);
}

// Stores the value directly, without the read-only check and side effects of WriteRegister:
// writing 127 here does not change the selected page. The next WriteIdentity overwrites the
// registers it fills.
void VirtualCamera::setReg(int page, int reg, std::uint16_t value) {
    std::lock_guard lock(*impl_->mu);
    if (page < 0 || page >= kPages || reg < 0 || reg > 255) {
        throw std::out_of_range("register out of range");
    }
    impl_->Reg(page, reg) = value;
}

int VirtualCamera::selectedPage() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->page;
}

CameraState VirtualCamera::state() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->state;
}

// Just asks for the end: the loop thread carries it out shortly after this call. The lock is
// released before the wake-up, so that thread need not wait for it.
void VirtualCamera::endSilence() {
    {
        std::lock_guard lock(*impl_->mu);
        impl_->silenceEndsNow = true;
    }
    impl_->wake();
}

// Words of the upload under way; empty again after a restart.
std::vector<std::uint16_t> VirtualCamera::firmwareWords() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->words;
}

std::vector<std::uint16_t> VirtualCamera::lastFirmware() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->installed;
}

unsigned VirtualCamera::restarts() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->restarts;
}

unsigned VirtualCamera::applies() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->applies;
}

// Describes the latest upload and stays available after an apply has used up the image itself.
std::optional<ReceivedImage> VirtualCamera::hardwareImage() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->imageInfo;
}

unsigned VirtualCamera::hardwareUploads() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->uploads;
}

unsigned VirtualCamera::httpRequests() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->httpCount;
}

unsigned VirtualCamera::probes() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->probeCount;
}

// A copy. It includes commands still under way, whose entries can yet change to failed.
std::vector<ServedCommand> VirtualCamera::commands() const {
    std::lock_guard lock(*impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

void VirtualCamera::clearCommands() {
    std::lock_guard lock(*impl_->mu);
    // Moves the base past the removed entries, so that a running transfer's old index finds
    // nothing instead of a newer entry. Five entries on base 0 give base 5.
    impl_->logBase += impl_->log.size();
    impl_->log.clear();
}

void VirtualCamera::setTextForm(TextForm form) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.textForm = form;
}

// Seeding again restarts the random sequence, so the same traffic meets the same faults. Datagrams
// already held keep their due times.
void VirtualCamera::setMisbehaviour(const Misbehaviour& m) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.misbehaviour = m;
    impl_->out.Seed(m.seed);
}

void VirtualCamera::setIncomingMisbehaviour(const Misbehaviour& m) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.incomingMisbehaviour = m;
    // Same derivation as in the constructor: equal seeds for both directions still give different
    // sequences.
    impl_->in.Seed(VirtualCamera::Impl::IncomingSeed(m.seed));
}

unsigned VirtualCamera::duplicatedRequests() const {
    std::lock_guard lock(*impl_->mu);
    return impl_->duplicatedRequestCount;
}

void VirtualCamera::setApplyOutcome(ApplyOutcome outcome) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.applyOutcome = outcome;
}

void VirtualCamera::setNeverComeBack(bool on) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.neverComeBack = on;
}

// Used by the next restart or apply; a silence already running keeps its end.
void VirtualCamera::setSilences(std::chrono::milliseconds restart,
                                std::chrono::milliseconds apply) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.restartSilence = restart;
    impl_->cfg.applySilence = apply;
}

void VirtualCamera::setHttpStatus(int status) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.httpStatus = status;
}

void VirtualCamera::setLinger(bool on) {
    std::lock_guard lock(*impl_->mu);
    impl_->cfg.linger = on;
}

void VirtualCamera::failNext(const std::string& command, unsigned count, std::uint16_t code) {
    std::lock_guard lock(*impl_->mu);
    impl_->failRules.push_back({command, count, code, false});
}

// The code 0 is not used, since a drop rule sends no answer.
void VirtualCamera::dropNext(const std::string& command, unsigned count) {
    std::lock_guard lock(*impl_->mu);
    impl_->failRules.push_back({command, count, 0, true});
}

void VirtualCamera::loseFinalAckNext(const std::string& command, unsigned count) {
    std::lock_guard lock(*impl_->mu);
    // LoseFinalAck looks at command and count alone; the other two values have no effect here.
    impl_->lostFinalAcks.push_back({command, count, 0, true});
}

void VirtualCamera::askIdentification() {
    std::lock_guard lock(*impl_->mu);
    impl_->identifyRequest = true;
}

void VirtualCamera::setTrailerSize(std::size_t bytes) {
    std::lock_guard lock(*impl_->mu);
    // Can shorten the trailer but not lengthen it. Picture counts on that when it compares the
    // block size with kTrailerSize.
    impl_->trailerSize = std::min(bytes, kTrailerSize);
}

// Copies the first configuration `count` times with consecutive IP and MAC addresses. The ports
// are copied unchanged, which works as each camera binds an address of its own.
std::vector<CameraConfig> Fleet(const CameraConfig& first, std::size_t count) {
    in_addr a{};
    if (::inet_pton(AF_INET, first.ip.c_str(), &a) != 1) {
        throw std::invalid_argument("bad camera address: " + first.ip);
    }
    const std::uint32_t base = ntohl(a.s_addr);
    // count - 1 is the largest offset, so the first test keeps base + n from wrapping past the
    // last IPv4 address. 0x1000000 is the number of values three bytes can hold, so the MAC
    // addresses stay distinct.
    if (count > 0 && (count - 1 > 0xFFFFFFFFu - base || count > 0x1000000)) {
        throw std::invalid_argument("too many cameras for the addresses after " + first.ip);
    }
    const std::uint32_t macBase = static_cast<std::uint32_t>(first.mac[3]) << 16 |
                                  static_cast<std::uint32_t>(first.mac[4]) << 8 | first.mac[5];
    std::vector<CameraConfig> out;
    out.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        CameraConfig c = first;
        in_addr ip{};
        // The sum is formed in host byte order, where adding 1 gives the next address, and then
        // turned back.
        ip.s_addr = htonl(base + static_cast<std::uint32_t>(n));
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &ip, text, sizeof text);
        c.ip = text;
        // Counts within the lower three bytes and leaves the upper three alone: from 0xFFFFFF, the
        // next camera gets 0.
        const std::uint32_t low = (macBase + static_cast<std::uint32_t>(n)) & 0xFFFFFF;
        c.mac[3] = static_cast<std::uint8_t>(low >> 16);
        c.mac[4] = static_cast<std::uint8_t>(low >> 8);
        c.mac[5] = static_cast<std::uint8_t>(low);
        out.push_back(std::move(c));
    }
    return out;
}

// Reply layout: the probe text, a byte 1, the MAC, then four address bytes. An address that does
// not parse gives four zero bytes, so the length stays the same.
std::vector<std::uint8_t> DiscoveryReply(const Mac& mac, const std::string& ip) {
    Bytes out(wire::kProbeText.begin(), wire::kProbeText.end());
    out.push_back(1);
    out.insert(out.end(), mac.begin(), mac.end());
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) == 1) {
        // s_addr is already in network order, so its bytes are copied as they lie in memory.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
        out.insert(out.end(), b, b + 4);
    } else {
        out.insert(out.end(), 4, 0);
    }
    return out;
}

}  // namespace kestrel::sim
