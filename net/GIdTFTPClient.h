#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/GMemoryStream.h"
#include "foundation/GString.h"
#include "foundation/Pool_Static.h"
#include "net/GIdUDPClient.h"

// Packet kinds and limits of the trivial file transfer protocol (RFC 1350,
// block-size option of RFC 2347/2348).
class GIdTFTPBase {
public:
    static constexpr unsigned char kOpReadRequest = 1;
    static constexpr unsigned char kOpWriteRequest = 2;
    static constexpr unsigned char kOpData = 3;
    static constexpr unsigned char kOpAck = 4;
    static constexpr unsigned char kOpError = 5;
    static constexpr unsigned char kOpOptionAck = 6;
};

// Synchronous TFTP client: Get and Put return when the transfer is complete or
// throw a GIdException. Every request asks for mode "netascii" and the
// "blksize" option; the data itself is moved byte for byte.
class GIdTFTPClient : public GIdUDPClient, public GIdTFTPBase {
public:
    static constexpr unsigned kDefaultBlockSize = 512;
    static constexpr unsigned kCycleLimit = 4096;
    static constexpr unsigned kMaxBlockSize = 65532;
    static constexpr unsigned kRequestAttempts = 3;
    static constexpr unsigned kRequestSends = 3;
    static constexpr unsigned kDefaultRetries = 3;
    // A write ends after this many failed receives, or this many wrong
    // answers, with no acknowledgement of a block between them.
    static constexpr unsigned kWriteTimeouts = 3;
    static constexpr unsigned kWrongAckLimit = 4;
    // Copies of the previous block's acknowledgement that say the block sent
    // now never arrived (one more than a duplicating network makes).
    static constexpr unsigned kPreviousAckRepeats = 2;
    // Late copies of earlier acknowledgements a write waits through for the
    // acknowledgement of one block (and late copies of the option
    // acknowledgement after the final block).
    static constexpr unsigned kLateAckLimit = 8;
    // Acknowledgements at most this many blocks behind count as late copies.
    static constexpr unsigned kLateAckWindow = 0x7FFF;
    static constexpr const char* kMode = "netascii";

    GIdTFTPClient();

    // Block size to ask for; after a transfer, the one the server acknowledged.
    void SetBlockSize(unsigned blockSize) { blockSize_ = blockSize; }
    unsigned BlockSize() const { return blockSize_; }
    // Consecutive time-outs tolerated while reading.
    void SetRetries(unsigned retries) { retries_ = retries; }
    unsigned Retries() const { return retries_; }
    // A repeatable request is sent again when its answer does not come, at
    // most kRequestSends times in all. Only the caller knows whether the
    // server carrying a request out twice does harm; by default it is sent once.
    void SetRequestRepeatable(bool repeatable) { requestRepeatable_ = repeatable; }
    bool RequestRepeatable() const { return requestRepeatable_; }

    // While kept, every transfer leaves from the same local port, so a second
    // answer to one request (the server got it twice and opened a transfer
    // for each) arrives where it can be seen. Turning it on starts a new
    // count; turning it off gives the port up.
    void KeepLocalPort(bool keep);
    bool LocalPortKept() const { return keepPort_; }
    // Transfers the server opened beyond the requests sent since the port was
    // kept: requests it carried out twice.
    unsigned ExtraAnswers() const;
    // Takes in, for `wait`, what still arrives at the kept port.
    void CollectStrays(std::chrono::milliseconds wait);
    // The last transfer got an answer to its request.
    bool Answered() const { return answered_; }

    // An overall limit for each transfer: `base` plus a second for every
    // `bytesPerSecond` bytes moved, so a peer that trickles blocks just inside
    // the time-out cannot hold a transfer for long. Past it the transfer ends
    // with GIdETimeout. A zero base: no limit (the default).
    void SetTimeLimit(std::chrono::milliseconds base, std::uint32_t bytesPerSecond);
    using Now = std::chrono::steady_clock::time_point (*)();
    // The clock the limit is measured on; tests hand in their own.
    void SetClock(Now now) { now_ = now; }

    // Reads the named file into target from its current position on.
    void Get(const GString& fileName, GStream& target);
    // Writes source from its current position to its end under the given name.
    void Put(GStream& source, const GString& fileName);

    // Progress events, raised in this order by every transfer; empty here.
    virtual void OnStart(bool isPut);
    virtual void OnConnect(bool isPut);
    virtual void OnProgress(bool isPut, unsigned block, unsigned bytes);
    virtual void OnFinish(bool isPut);
    virtual void OnPacket(unsigned block, unsigned packetSize);

private:
    // Copies of every block a read received, by block number (1 .. kCycleLimit).
    // Its room stays from transfer to transfer: counting takes no allocation
    // and no lock once the first transfers have run.
    class BlockCounts {
    public:
        void clear() {
            copies_.clear();
            distinct_ = 0;
        }
        bool empty() const { return distinct_ == 0; }
        // One more copy of block; returns the copies of it so far.
        unsigned Add(unsigned block) {
            if (block >= copies_.size()) {
                copies_.resize(block + 1, 0);
            }
            if (copies_[block] == 0) {
                ++distinct_;
            }
            return ++copies_[block];
        }
        // Exactly the blocks 1 .. N, N at least 1.
        bool Complete() const {
            return distinct_ != 0 && copies_[0] == 0 && distinct_ == copies_.size() - 1;
        }

    private:
        std::vector<std::uint8_t> copies_;
        std::size_t distinct_ = 0;
    };

    // What one receive of a write brought.
    enum class WriteAnswer { Acknowledged, LateCopy, Wrong, TimedOut, OptionAck };
    // Copies of earlier answers received while one block waits for its
    // acknowledgement.
    struct LateAnswers {
        unsigned copies = 0;
        unsigned previousRepeats = 0;
    };

    void SendRequest(unsigned char opcode, const GString& fileName);
    // Receives the answer to the request into the work buffer, sending a
    // repeatable request again on a time-out.
    void ReceiveAnswer(GIdAddress& server, unsigned& sends);
    // Waits for the first answer to the request and takes its sender as the peer.
    void AwaitConnect(bool isPut);
    void GetConnect();
    void PutConnect();
    void GetReal(GStream& target);
    void PutReal(GStream& source);
    bool HandleData(GStream& target);
    void SendDataBlock(GStream& source, unsigned block, unsigned& length);
    WriteAnswer ReceiveWriteAnswer(unsigned block, bool finalSent, LateAnswers& late);
    void ReceivePacket();
    void StartTimeLimit();
    static bool OpensTransfer(const unsigned char* data, unsigned size);
    // Notes the server's transfer port of an answer that opens a transfer.
    void NoteAnswer(const GIdAddress& from, const unsigned char* data, unsigned size);
    // A datagram from a transfer of an earlier request on the kept port.
    bool EarlierTransfer(const GIdAddress& from) const;
    void SweepQueued();

protected:
    void OnStranger(const GIdAddress& from, const unsigned char* data, unsigned size) override;

private:
    unsigned char ReadOpcode();
    unsigned ReadBlockNumber();
    unsigned ReadErrorCode();
    void ParseOptionAck();
    void SkipZeroBytes();
    void SendAck(unsigned block);
    // Gives up the last transfer's port for one not used in recent transfers.
    void TakeNewLocalPort();

    unsigned blockSize_ = kDefaultBlockSize;
    unsigned retries_ = kDefaultRetries;
    bool requestRepeatable_ = false;
    bool answered_ = false;
    bool keepPort_ = false;
    // On the kept port: requests sent (resends included), the server ports
    // that opened a transfer, and how many of those came before the current request.
    unsigned requestsSent_ = 0;
    std::vector<std::uint16_t> answerPorts_;
    std::size_t earlierPorts_ = 0;
    // The local ports of the latest transfers, oldest overwritten first: a
    // server transfer that outlived its request (a duplicated request opens
    // two) still sends to its port for a while, and a new request on that
    // port would take its datagrams for the answer.
    class RecentPorts {
    public:
        static constexpr std::size_t kCount = 1024;
        bool Holds(std::uint16_t port) const { return (bits_[port >> 6] >> (port & 63)) & 1U; }
        // The oldest port makes room; no port is held twice.
        void Add(std::uint16_t port) {
            if (size_ == kCount) {
                const std::uint16_t oldest = ring_[next_];
                bits_[oldest >> 6] &= ~(std::uint64_t{1} << (oldest & 63));
            } else {
                ++size_;
            }
            ring_[next_] = port;
            next_ = (next_ + 1) % kCount;
            bits_[port >> 6] |= std::uint64_t{1} << (port & 63);
        }

    private:
        std::array<std::uint64_t, 65536 / 64> bits_{};
        std::array<std::uint16_t, kCount> ring_{};
        std::size_t size_ = 0;
        std::size_t next_ = 0;
    };
    RecentPorts recentPorts_;
    // The block size the last request asked for: a server may only lower it.
    unsigned requestedBlockSize_ = kDefaultBlockSize;
    // The last request as sent, kept for sending it again, and where its
    // block size option begins (0 before the first request).
    std::string request_;
    std::size_t optionOffset_ = 0;

    unsigned lastAck_ = 0;
    std::uint32_t basePosition_ = 0;
    // End of the data stored by the current read.
    std::uint64_t dataEnd_ = 0;
    unsigned char ackPacket_[4] = {0, kOpAck, 0, 0};
    unsigned char lastOpcode_ = 0;
    BlockCounts counts_;
    // The server's transfer address, the only one the data phase talks to.
    GIdAddress peer_;

    std::chrono::milliseconds limitBase_{0};
    std::uint32_t limitRate_ = 1;
    Now now_ = &std::chrono::steady_clock::now;
    std::chrono::steady_clock::time_point started_{};
    bool limited_ = false;
    std::uint64_t moved_ = 0;
    bool expired_ = false;
};

// The client with its events forwarded to member functions of an owner; an
// empty slot does nothing.
template <class T>
class GIdTFTPClientUse : public GIdTFTPClient {
public:
    using StartHandler = void (T::*)(bool isPut);
    using ConnectHandler = void (T::*)(bool isPut);
    using ProgressHandler = void (T::*)(bool isPut, unsigned block, unsigned bytes);
    using FinishHandler = void (T::*)(bool isPut);
    using PacketHandler = void (T::*)(unsigned block, unsigned packetSize);

    explicit GIdTFTPClientUse(T* owner) : owner_(owner) {}

    void SetOnStart(StartHandler handler) { onStart_ = handler; }
    void SetOnConnect(ConnectHandler handler) { onConnect_ = handler; }
    void SetOnProgress(ProgressHandler handler) { onProgress_ = handler; }
    void SetOnFinish(FinishHandler handler) { onFinish_ = handler; }
    void SetOnPacket(PacketHandler handler) { onPacket_ = handler; }

    void OnStart(bool isPut) override {
        if (onStart_ != nullptr) {
            (owner_->*onStart_)(isPut);
        }
    }
    void OnConnect(bool isPut) override {
        if (onConnect_ != nullptr) {
            (owner_->*onConnect_)(isPut);
        }
    }
    void OnProgress(bool isPut, unsigned block, unsigned bytes) override {
        if (onProgress_ != nullptr) {
            (owner_->*onProgress_)(isPut, block, bytes);
        }
    }
    void OnFinish(bool isPut) override {
        if (onFinish_ != nullptr) {
            (owner_->*onFinish_)(isPut);
        }
    }
    void OnPacket(unsigned block, unsigned packetSize) override {
        if (onPacket_ != nullptr) {
            (owner_->*onPacket_)(block, packetSize);
        }
    }

private:
    T* owner_;
    StartHandler onStart_ = nullptr;
    ConnectHandler onConnect_ = nullptr;
    ProgressHandler onProgress_ = nullptr;
    FinishHandler onFinish_ = nullptr;
    PacketHandler onPacket_ = nullptr;
};
