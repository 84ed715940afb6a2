#include "net/GIdTFTPClient.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/GException.h"

namespace {

constexpr timeval kNoWait{0, 0};
constexpr char kBlockSizeOption[] = "blksize";
constexpr unsigned kBlockSizeOptionLength = sizeof kBlockSizeOption - 1;
constexpr unsigned kHeaderSize = 4;  // opcode and block number
// No block of a read can be counted more often than this.
constexpr unsigned kMaxCopies = 8;
// Most datagrams taken from the kept port at once.
constexpr unsigned kDropLimit = 256;

// The failure texts of the wait for a request's answer.
struct ConnectTexts {
    const char* limit;
    const char* error;
    const char* unknown;
};
constexpr ConnectTexts kGetConnectTexts{
    "Get: connection limit is up", "Error From Destination On GetConnect, code: ",
    "Destination host send unknown command on GetConnect, Command: "};
constexpr ConnectTexts kPutConnectTexts{
    "Put: connection limit is up", "Error From Destination On PutConnect, code: ",
    "Destination host send unknown command on PutConnect, Command: "};

[[noreturn]] void Fail(const char* text, unsigned number) {
    throw GIdTFTPException(std::string(text) + std::to_string(number));
}

}  // namespace

GIdTFTPClient::GIdTFTPClient() = default;

void GIdTFTPClient::OnStart(bool) {}
void GIdTFTPClient::OnConnect(bool) {}
void GIdTFTPClient::OnProgress(bool, unsigned, unsigned) {}
void GIdTFTPClient::OnFinish(bool) {}
void GIdTFTPClient::OnPacket(unsigned, unsigned) {}

unsigned char GIdTFTPClient::ReadOpcode() {
    GMemoryStream& packet = WorkBuffer();
    if (packet.Size() < 3) {
        throw GIdTFTPException("Line size is too small");
    }
    packet.SetPosition(2);
    lastOpcode_ = packet.Memory()[1];
    return lastOpcode_;
}

unsigned GIdTFTPClient::ReadBlockNumber() {
    GMemoryStream& packet = WorkBuffer();
    const unsigned position = packet.Position();
    if (packet.Size() < position || packet.Size() - position < 2) {
        throw GIdTFTPException("data packet is corrupt");
    }
    const unsigned char* bytes = packet.Memory() + position;
    packet.SetPosition(position + 2);
    return static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
}

unsigned GIdTFTPClient::ReadErrorCode() {
    GMemoryStream& packet = WorkBuffer();
    if (packet.Size() < 4) {
        return 0;
    }
    const unsigned char* bytes = packet.Memory();
    return static_cast<unsigned>(bytes[2]) << 8 | bytes[3];
}

void GIdTFTPClient::SkipZeroBytes() {
    GMemoryStream& packet = WorkBuffer();
    const unsigned char* bytes = packet.Memory();
    unsigned position = packet.Position();
    while (position < packet.Size() && bytes[position] == 0) {
        ++position;
    }
    packet.SetPosition(position);
}

// Only the first option of the acknowledgement is read; it must be the block size.
void GIdTFTPClient::ParseOptionAck() {
    GMemoryStream& packet = WorkBuffer();
    const unsigned char* bytes = packet.Memory();
    // The usual answer grants the block size asked for, spelt as it was asked.
    const std::size_t optionBytes = request_.size() - optionOffset_;
    if (optionOffset_ != 0 && requestedBlockSize_ <= kMaxBlockSize &&
        packet.Size() == 2 + optionBytes &&
        std::memcmp(bytes + 2, request_.data() + optionOffset_, optionBytes) == 0) {
        packet.SetPosition(packet.Size());
        blockSize_ = requestedBlockSize_;
        return;
    }
    SkipZeroBytes();
    unsigned position = packet.Position();
    unsigned matched = 0;
    // The usual spelling needs no case folding: lower-case letters fold to themselves.
    if (position <= packet.Size() && packet.Size() - position >= kBlockSizeOptionLength &&
        std::memcmp(bytes + position, kBlockSizeOption, kBlockSizeOptionLength) == 0) {
        matched = kBlockSizeOptionLength;
        position += kBlockSizeOptionLength;
    }
    while (matched < kBlockSizeOptionLength && position < packet.Size() &&
           std::tolower(bytes[position]) == kBlockSizeOption[matched]) {
        ++matched;
        ++position;
    }
    if (matched < kBlockSizeOptionLength) {
        throw GIdTFTPException("blksize field is corrupt");
    }
    packet.SetPosition(position);
    SkipZeroBytes();
    position = packet.Position();

    std::int64_t value = 0;
    unsigned digits = 0;
    bool overflow = false;
    while (position < packet.Size()) {
        const unsigned char c = bytes[position++];
        if (c < '0' || c > '9') {
            break;  // the terminating byte is consumed
        }
        ++digits;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) {
            overflow = true;
            value = INT32_MAX;
        }
    }
    packet.SetPosition(position);
    // A server may lower the block size asked for, never raise it.
    if (digits == 0 || overflow || value < 1 || value > kMaxBlockSize ||
        value > requestedBlockSize_) {
        throw GIdTFTPException("block size is unknown");
    }
    blockSize_ = static_cast<unsigned>(value);
}

void GIdTFTPClient::SendAck(unsigned block) {
    lastAck_ = block;
    ackPacket_[0] = 0;
    ackPacket_[1] = kOpAck;
    ackPacket_[2] = static_cast<unsigned char>(block >> 8);
    ackPacket_[3] = static_cast<unsigned char>(block);
    SendBufferTo(peer_, ackPacket_, sizeof ackPacket_, kNoWait);
}

void GIdTFTPClient::SetTimeLimit(std::chrono::milliseconds base, std::uint32_t bytesPerSecond) {
    limitBase_ = base;
    limitRate_ = std::max<std::uint32_t>(bytesPerSecond, 1);
}

void GIdTFTPClient::StartTimeLimit() {
    // Without a limit, the clock is not read at all.
    limited_ = limitBase_.count() > 0;
    if (limited_) {
        started_ = now_();
    }
    moved_ = 0;
    expired_ = false;
}

void GIdTFTPClient::ReceivePacket() {
    if (limited_) {
        const auto allowed = limitBase_ + std::chrono::milliseconds(moved_ * 1000 / limitRate_);
        if (now_() - started_ > allowed) {
            expired_ = true;
            RaiseKind(ErrorKind::Timeout);
        }
    }
    GMemoryStream& packet = WorkBuffer();
    packet.Clear();
    packet.SetSize(ReceiveBufferFromPeer(packet.Memory(), packet.Capacity(), peer_, Timeout()));
}

void GIdTFTPClient::KeepLocalPort(bool keep) {
    if (keep == keepPort_) {
        return;
    }
    keepPort_ = keep;
    requestsSent_ = 0;
    answerPorts_.clear();
    earlierPorts_ = 0;
    ReleaseLocalPort();
    if (keep) {
        // The kept port is a fresh one too.
        TakeNewLocalPort();
    }
}

unsigned GIdTFTPClient::ExtraAnswers() const {
    return answerPorts_.size() > requestsSent_
               ? static_cast<unsigned>(answerPorts_.size() - requestsSent_)
               : 0;
}

bool GIdTFTPClient::OpensTransfer(const unsigned char* data, unsigned size) {
    // The option acknowledgement, or a write's acknowledgement of block 0
    // when the server takes no options.
    return size >= 4 &&
           (data[1] == kOpOptionAck || (data[1] == kOpAck && data[2] == 0 && data[3] == 0));
}

void GIdTFTPClient::NoteAnswer(const GIdAddress& from, const unsigned char* data, unsigned size) {
    if (!keepPort_ || size < 4 || from.sin_addr.s_addr != RemoteAddress().sin_addr.s_addr ||
        from.Port() == Port()) {
        return;
    }
    if (OpensTransfer(data, size) &&
        std::find(answerPorts_.begin(), answerPorts_.end(), from.Port()) == answerPorts_.end()) {
        answerPorts_.push_back(from.Port());
    }
}

bool GIdTFTPClient::EarlierTransfer(const GIdAddress& from) const {
    const auto earlier = answerPorts_.begin() + static_cast<std::ptrdiff_t>(earlierPorts_);
    return keepPort_ && from.sin_addr.s_addr == RemoteAddress().sin_addr.s_addr &&
           std::find(answerPorts_.begin(), earlier, from.Port()) != earlier;
}

void GIdTFTPClient::OnStranger(const GIdAddress& from, const unsigned char* data, unsigned size) {
    NoteAnswer(from, data, size);
}

void GIdTFTPClient::SweepQueued() {
    GMemoryStream& packet = WorkBuffer();
    for (unsigned i = 0; i < kDropLimit; ++i) {
        GIdAddress from;
        packet.Clear();
        try {
            const unsigned size =
                ReceiveBufferFrom(packet.Memory(), packet.Capacity(), from, kNoWait);
            NoteAnswer(from, packet.Memory(), size);
        } catch (const GIdException&) {
            return;  // nothing more queued
        }
    }
}

void GIdTFTPClient::CollectStrays(std::chrono::milliseconds wait) {
    if (!keepPort_) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + wait;
    GMemoryStream& packet = WorkBuffer();
    for (unsigned i = 0; i < kDropLimit; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        const timeval timeout{static_cast<time_t>(left.count() / 1000000),
                              static_cast<suseconds_t>(left.count() % 1000000)};
        GIdAddress from;
        packet.Clear();
        try {
            const unsigned size =
                ReceiveBufferFrom(packet.Memory(), packet.Capacity(), from, timeout);
            NoteAnswer(from, packet.Memory(), size);
        } catch (const GIdETimeout&) {
            return;
        }
    }
}

void GIdTFTPClient::SendRequest(unsigned char opcode, const GString& fileName) {
    if (keepPort_) {
        // Whatever queued on the kept port is counted, not dropped unseen.
        SweepQueued();
        earlierPorts_ = answerPorts_.size();
        ++requestsSent_;
    }
    // The port of the last transfer was given up before the start, and what
    // still queued from then is dropped as it is read: no answer to this request.
    const char* const name = fileName.c_str();
    const std::size_t nameLength = std::strlen(name);
    // A command sent again as it was last time (a register written over and
    // over) needs no new packet: the kept copy is sent as it stands.
    const bool same = requestedBlockSize_ == blockSize_ && request_.size() > 2 + nameLength &&
                      request_[1] == static_cast<char>(opcode) &&
                      request_[2 + nameLength] == '\0' &&
                      std::memcmp(request_.data() + 2, name, nameLength) == 0;
    if (!same) {
        // Built once into the copy kept for resending (its room is reused
        // from request to request).
        char size[16];
        const std::size_t sizeLength = static_cast<std::size_t>(
            std::to_chars(size, size + sizeof size, blockSize_).ptr - size);
        const std::size_t modeLength = std::strlen(kMode);
        // The opcode, then every text with its terminating zero (from the fill).
        request_.assign(
            2 + nameLength + 1 + modeLength + 1 + kBlockSizeOptionLength + 1 + sizeLength + 1,
            '\0');
        char* out = request_.data();
        out[1] = static_cast<char>(opcode);
        out += 2;
        out = std::copy_n(name, nameLength, out) + 1;
        out = std::copy_n(kMode, modeLength, out) + 1;
        optionOffset_ = static_cast<std::size_t>(out - request_.data());
        out = std::copy_n(kBlockSizeOption, kBlockSizeOptionLength, out) + 1;
        std::copy_n(size, sizeLength, out);
    }
    requestedBlockSize_ = blockSize_;
    Send(reinterpret_cast<const unsigned char*>(request_.data()),
         static_cast<unsigned>(request_.size()));
}

void GIdTFTPClient::ReceiveAnswer(GIdAddress& server, unsigned& sends) {
    GMemoryStream& packet = WorkBuffer();
    for (;;) {
        packet.Clear();
        try {
            // Only the address asked may open the transfer, from any port;
            // another's datagram is a stray and the wait runs on.
            packet.SetSize(ReceiveBufferFromHost(packet.Memory(), packet.Capacity(),
                                                 RemoteAddress(), server, Timeout()));
            return;
        } catch (const GIdETimeout&) {
            if (!requestRepeatable_ || sends >= kRequestSends) {
                throw;
            }
        }
        // On the same socket: a late answer to the first send still counts.
        ++sends;
        if (keepPort_) {
            ++requestsSent_;
        }
        Send(reinterpret_cast<const unsigned char*>(request_.data()),
             static_cast<unsigned>(request_.size()));
    }
}

void GIdTFTPClient::AwaitConnect(bool isPut) {
    const ConnectTexts& texts = isPut ? kPutConnectTexts : kGetConnectTexts;
    unsigned sends = 1;
    unsigned earlier = 0;
    for (unsigned attempt = 1;; ++attempt) {
        if (attempt > kRequestAttempts) {
            throw GIdTFTPException(texts.limit);
        }
        GIdAddress server;
        ReceiveAnswer(server, sends);
        if (EarlierTransfer(server) && !OpensTransfer(WorkBuffer().Memory(), WorkBuffer().Size()) &&
            ++earlier <= kLateAckLimit) {
            // A late datagram of an earlier transfer on the kept port. An
            // opening answer is taken even from a port seen before: the
            // server may have given that port to a new transfer.
            --attempt;
            continue;
        }
        NoteAnswer(server, WorkBuffer().Memory(), WorkBuffer().Size());
        switch (ReadOpcode()) {
            case kOpData:
                continue;  // data without an option acknowledgement is not served
            case kOpError:
                Fail(texts.error, ReadErrorCode());
            case kOpOptionAck:
                ParseOptionAck();
                peer_ = server;
                answered_ = true;
                return;
            case kOpAck:
                // A write may start without the option; a read may not.
                if (isPut) {
                    peer_ = server;
                    answered_ = true;
                    return;
                }
                break;
            default:
                break;
        }
        Fail(texts.unknown, lastOpcode_);
    }
}

void GIdTFTPClient::GetConnect() {
    AwaitConnect(false);
    SendAck(0);  // of the option acknowledgement, the only answer a read takes
}

void GIdTFTPClient::PutConnect() {
    AwaitConnect(true);
}

bool GIdTFTPClient::HandleData(GStream& target) {
    GMemoryStream& packet = WorkBuffer();
    const unsigned packetSize = packet.Size();
    const bool last = packetSize < blockSize_ + kHeaderSize;
    const unsigned block = ReadBlockNumber();
    // Block 0 would land before the caller's start, and a block above the
    // cycle limit can never belong to a complete read; refuse both before
    // anything is stored.
    if (block == 0 || block > kCycleLimit) {
        throw GIdTFTPException("data packet is corrupt");
    }
    const std::uint64_t offset =
        std::uint64_t{basePosition_} + std::uint64_t{block - 1} * blockSize_;
    const unsigned dataBytes = packetSize - kHeaderSize;
    // More bytes than a block would spill into the next block's place, and a
    // last block that ends before bytes already stored (a higher block, or a
    // longer copy of itself) would leave them behind the end of the file.
    if (dataBytes > blockSize_ || offset + dataBytes > UINT32_MAX ||
        (last && dataEnd_ > offset + dataBytes)) {
        throw GIdTFTPException("data packet is corrupt");
    }
    OnPacket(block, packetSize);
    SendAck(block);
    dataEnd_ = std::max(dataEnd_, offset + dataBytes);

    if (target.Size() < offset) {
        target.SetSize(static_cast<std::uint32_t>(offset));
    }
    target.SetPosition(static_cast<std::uint32_t>(offset));
    target.Write(packet.Memory() + kHeaderSize, dataBytes);

    if (counts_.Add(block) > kMaxCopies) {
        Fail("Error many same packets, packet: ", block);
    }
    moved_ += dataBytes;
    OnProgress(false, block, dataBytes);
    return last;
}

void GIdTFTPClient::GetReal(GStream& target) {
    unsigned timeouts = 0;
    unsigned cycles = 0;
    bool finished = false;
    while (!finished && cycles < kCycleLimit) {
        ++cycles;
        try {
            ReceivePacket();
            timeouts = 0;
            switch (ReadOpcode()) {
                case kOpData:
                    finished = HandleData(target);
                    break;
                case kOpError:
                    Fail("Error From Destination On GetReal, code: ", ReadErrorCode());
                case kOpOptionAck: {
                    // Blocks already stored were placed by the old size.
                    const unsigned before = blockSize_;
                    ParseOptionAck();
                    if (!counts_.empty() && blockSize_ != before) {
                        throw GIdTFTPException("block size is unknown");
                    }
                    SendAck(0);
                    break;
                }
                default:
                    Fail("Opcode is bad on GetReal, code: ", lastOpcode_);
            }
        } catch (const GIdETimeout&) {
            if (expired_ || ++timeouts > retries_) {
                throw;
            }
            try {
                SendAck(lastAck_);
            } catch (const GIdException&) {
                // the next cycle tries again
            }
        }
    }
    if (!finished) {
        throw GIdTFTPException("cycles out of range");
    }
    // Complete means exactly the blocks 1 .. N.
    if (!counts_.Complete()) {
        throw GIdTFTPNoAllPacketsException("some packets are absent");
    }
}

void GIdTFTPClient::SendDataBlock(GStream& source, unsigned block, unsigned& length) {
    const std::uint64_t offset =
        std::uint64_t{basePosition_} + std::uint64_t{block - 1} * blockSize_;
    const std::uint32_t start =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, UINT32_MAX));
    source.SetPosition(start);
    const std::uint32_t size = source.Size();
    length = size > start ? std::min<std::uint32_t>(blockSize_, size - start) : 0;

    GMemoryStream& packet = WorkBuffer();
    packet.Clear();
    packet.SetSize(kHeaderSize + length);
    unsigned char* out = packet.Memory();
    out[0] = 0;
    out[1] = kOpData;
    out[2] = static_cast<unsigned char>(block >> 8);
    out[3] = static_cast<unsigned char>(block);
    if (length > 0) {
        std::memcpy(out + kHeaderSize, source.Memory() + start, length);
    }
    SendBufferTo(peer_, out, kHeaderSize + length, kNoWait);
    moved_ += length;
    OnProgress(true, block, length);
}

GIdTFTPClient::WriteAnswer GIdTFTPClient::ReceiveWriteAnswer(unsigned block, bool finalSent,
                                                             LateAnswers& late) {
    try {
        ReceivePacket();
    } catch (const GIdException&) {
        if (expired_) {
            throw;
        }
        return WriteAnswer::TimedOut;
    }
    switch (ReadOpcode()) {
        case kOpAck: {
            // Block numbers travel as their low 16 bits.
            const unsigned acked = ReadBlockNumber();
            const unsigned behind = (block - acked) & 0xFFFF;
            if (acked == (block & 0xFFFF)) {
                return WriteAnswer::Acknowledged;
            }
            if (behind == 1 && block > 1 && ++late.previousRepeats >= kPreviousAckRepeats) {
                // The server repeats its acknowledgement of the block before
                // this one: it never got this block, and may give up before
                // our wait ends. Send it again now.
                late.previousRepeats = 0;
                return WriteAnswer::Wrong;
            }
            if (behind >= 1 && behind <= std::min(block, kLateAckWindow) &&
                ++late.copies <= kLateAckLimit) {
                // A late copy of an earlier acknowledgement (duplicated or
                // delayed on the way) is no answer to this block: wait on for
                // one. Sending the block again would make the peer acknowledge
                // it twice, and so every later block would go out twice, then
                // more often. A lost block is still sent again once the wait
                // times out.
                return WriteAnswer::LateCopy;
            }
            return WriteAnswer::Wrong;
        }
        case kOpError:
            Fail("Error From Destination On PutReal, code: ", ReadErrorCode());
        case kOpOptionAck:
            // After the final block a repeated option acknowledgement is a
            // late copy of the first one, as above.
            if (block != 1 && finalSent && ++late.copies <= kLateAckLimit) {
                return WriteAnswer::LateCopy;
            }
            return WriteAnswer::OptionAck;
        default:
            Fail("Opcode is bad on PutReal, code: ", lastOpcode_);
    }
}

void GIdTFTPClient::PutReal(GStream& source) {
    unsigned block = 1;
    unsigned timeouts = 0;
    unsigned wrongAcks = 0;
    LateAnswers late;
    unsigned lastLength = blockSize_;
    bool finished = false;
    // The final block is sent again like any other: a lost acknowledgement
    // of it costs a resend, and the server answers a repeated final block
    // with its acknowledgement.
    while (!finished && timeouts < kWriteTimeouts && wrongAcks < kWrongAckLimit) {
        SendDataBlock(source, block, lastLength);
        const bool finalSent = lastLength < blockSize_;
        WriteAnswer answer;
        do {
            answer = ReceiveWriteAnswer(block, finalSent, late);
        } while (answer == WriteAnswer::LateCopy);
        switch (answer) {
            case WriteAnswer::Acknowledged:
                timeouts = 0;
                wrongAcks = 0;
                late = {};
                ++block;
                finished = finalSent;
                break;
            case WriteAnswer::Wrong:
                ++wrongAcks;
                break;
            case WriteAnswer::TimedOut:
                ++timeouts;
                break;
            case WriteAnswer::OptionAck:
                if (block == 1) {
                    // The server still waits for block 1: it was lost on its
                    // way. Send it again at once, within the limit of wrong
                    // acknowledgements.
                    ++wrongAcks;
                } else {
                    block = 1;
                }
                ParseOptionAck();
                break;
            case WriteAnswer::LateCopy:
                break;  // waited through above
        }
    }
    // A write whose final block was never acknowledged (the server repeated
    // its option acknowledgement instead) is no success either.
    if (timeouts != 0 || wrongAcks != 0 || !finished) {
        throw GIdTFTPException("Ack Timeout");
    }
}

void GIdTFTPClient::TakeNewLocalPort() {
    recentPorts_.Add(
        BindFreshPort([this](std::uint16_t port) { return recentPorts_.Holds(port); }));
}

void GIdTFTPClient::Get(const GString& fileName, GStream& target) {
    try {
        StartTimeLimit();
        basePosition_ = target.Position();
        dataEnd_ = 0;
        counts_.clear();
        answered_ = false;
        // Answers to earlier requests go to the old port and are never seen.
        if (!keepPort_) {
            TakeNewLocalPort();
        }
        OnStart(false);
        SendRequest(kOpReadRequest, fileName);
        GetConnect();
        OnConnect(false);
        GetReal(target);
    } catch (const GIdException&) {
        OnFinish(false);
        throw;
    }
    OnFinish(false);
}

void GIdTFTPClient::Put(GStream& source, const GString& fileName) {
    try {
        StartTimeLimit();
        basePosition_ = source.Position();
        counts_.clear();
        answered_ = false;
        if (!keepPort_) {
            TakeNewLocalPort();
        }
        OnStart(true);
        SendRequest(kOpWriteRequest, fileName);
        PutConnect();
        OnConnect(true);
        PutReal(source);
    } catch (const GIdException&) {
        OnFinish(true);
        throw;
    }
    OnFinish(true);
}
