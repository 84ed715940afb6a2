#include "camera/KS7000ClientBase.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "foundation/GException.h"

namespace {

constexpr std::uint8_t kPageRegister = 127;
constexpr std::uint32_t kMaxRegisterValue = 65535;

// Binary register commands: the register number and value travel as data.
const char* const kRegSet = "reg_set";
const char* const kRegSelect = "reg_sset";
const char* const kRegGet = "reg_get";

// Every command ends within 30 s, plus a second for every 16 KiB of a
// picture or upload: a camera that trickles its blocks cannot hold one longer.
constexpr std::chrono::milliseconds kCommandTimeLimit{30000};
constexpr std::uint32_t kCommandBytesPerSecond = 16384;

GString Decimal(std::uint32_t value) {
    return NumberToGString(value, 10);
}

// Appends `text` (of N - 1 characters) at `out`; returns the end.
template <std::size_t N>
char* Put(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

// Appends the decimal digits of `value` at `out` (ten at most); returns the end.
char* PutDecimal(char* out, std::uint32_t value) {
    return std::to_chars(out, out + 10, value).ptr;
}

using Repeat = KS7000ClientBase::Client::Repeat;

// A write the camera carries out twice must leave it as carrying it out once.
// The firmware data register appends a word per write; in the text form the
// request itself is the write, while in the binary form the camera acts on
// the data, which one transfer carries once however often the request went,
// but a second transfer carries it again. The arming, apply and restart
// registers start what must happen once.
Repeat WriteRepeat(bool binary, std::uint32_t page, std::uint8_t reg) {
    if (page == 2 && reg == 25) {
        return binary ? Repeat::Resend : Repeat::Once;
    }
    if (page == 3 && (reg == 112 || reg == 113 || reg == 126)) {
        return Repeat::Once;
    }
    return Repeat::Redo;
}

}  // namespace

// ---- the pool -----------------------------------------------------------------

KS7000ClientBase::Client::Client(KS7000ClientBase* owner, std::uint32_t clientCount)
    : owner_(owner), host_("127.0.0.1") {
    if (clientCount == 0) {
        clientCount = 1;
    }
    clients_.reserve(clientCount);
    for (std::uint32_t i = 0; i < clientCount; ++i) {
        clients_.push_back(std::make_unique<TFTPClient>(owner_));
        TFTPClient& client = *clients_.back();
        client.SetBlockSize(blockSize_);
        client.SetTimeout(timeout_);
        client.SetRetries(retries_);
        client.SetHost(host_);
        client.SetPort(port_);
        client.SetTimeLimit(kCommandTimeLimit, kCommandBytesPerSecond);
    }
}

KS7000ClientBase::Client::~Client() = default;

void KS7000ClientBase::Client::SetBlockSize(std::uint32_t size) {
    blockSize_ = size;
    for (auto& client : clients_) {
        client->SetBlockSize(size);
    }
}

void KS7000ClientBase::Client::SetHost(const GString& host) {
    for (auto& client : clients_) {
        client->SetHost(host);
    }
    host_ = host;
}

void KS7000ClientBase::Client::SetTimeout(std::uint32_t milliseconds) {
    for (auto& client : clients_) {
        client->SetTimeout(milliseconds);
    }
    timeout_ = milliseconds;
}

void KS7000ClientBase::Client::SetPort(std::uint16_t port) {
    for (auto& client : clients_) {
        client->SetPort(port);
    }
    port_ = port;
}

KS7000ClientBase::TFTPClient& KS7000ClientBase::Client::Next() {
    if (kept_) {
        return *clients_[currentIndex_];
    }
    ++currentIndex_;
    if (currentIndex_ >= clients_.size()) {
        currentIndex_ = 0;
    }
    return *clients_[currentIndex_];
}

void KS7000ClientBase::Client::KeepPort(bool keep) {
    kept_ = keep;
    Current().KeepLocalPort(keep);
}

template <class Transfer>
void KS7000ClientBase::Client::Run(Repeat repeat, Transfer transfer) {
    for (unsigned attempt = 1;; ++attempt) {
        TFTPClient& client = Next();
        client.SetRequestRepeatable(repeat != Repeat::Once);
        try {
            transfer(client);
            ++answered_;
            return;
        } catch (const GIdException& e) {
            if (client.Answered()) {
                ++answered_;
            }
            if (repeat != Repeat::Redo || !client.Answered() || !KS7000ClientBase::LostAnswer(e) ||
                attempt >= kTransfers) {
                throw;
            }
        }
    }
}

void KS7000ClientBase::Client::ReadCommand(const GString& command, GStream& stream, Repeat repeat) {
    const std::uint32_t start = stream.Position();
    Run(repeat, [&](TFTPClient& client) {
        // A redone read starts over; a failed one may have stored blocks.
        if (stream.Size() > start) {
            stream.SetSize(start);
        }
        stream.SetPosition(start);
        client.Get(command, stream);
    });
}

void KS7000ClientBase::Client::WriteCommand(GStream& stream, const GString& command,
                                            Repeat repeat) {
    const std::uint32_t start = stream.Position();
    Run(repeat, [&](TFTPClient& client) {
        stream.SetPosition(start);
        client.Put(stream, command);
    });
}

// ---- the channel --------------------------------------------------------------

KS7000ClientBase::KS7000ClientBase(std::uint32_t tag, std::uint32_t clientCount)
    : ownerTag(tag), pool(std::make_unique<Client>(this, clientCount)) {
    // Virtual member pointers: the most derived class's overrides get the events.
    for (std::uint32_t i = 0; i < pool->ClientCount(); ++i) {
        TFTPClient& client = pool->At(i);
        client.SetOnStart(&KS7000ClientBase::OnStart);
        client.SetOnConnect(&KS7000ClientBase::OnConnect);
        client.SetOnProgress(&KS7000ClientBase::OnProgress);
        client.SetOnFinish(&KS7000ClientBase::OnFinish);
        client.SetOnPacket(&KS7000ClientBase::OnPacket);
    }
}

KS7000ClientBase::~KS7000ClientBase() = default;

void KS7000ClientBase::OnStart(bool) {}
void KS7000ClientBase::OnConnect(bool) {}
void KS7000ClientBase::OnProgress(bool, unsigned, unsigned) {}
void KS7000ClientBase::OnFinish(bool) {}
void KS7000ClientBase::OnPacket(unsigned, unsigned) {}

void KS7000ClientBase::SetIP(const GString& address) {
    if (address == pool->Host()) {
        return;
    }
    pool->SetBlockSize(blockSize);
    pool->SetHost(address);
}

GString KS7000ClientBase::GetIP() const {
    return pool->Host();
}

void KS7000ClientBase::SetTimeout(std::uint32_t milliseconds) {
    pool->SetTimeout(milliseconds);
}

void KS7000ClientBase::SetPort(std::uint16_t port) {
    pool->SetPort(port);
}

// ---- registers ------------------------------------------------------------------

void KS7000ClientBase::SetRegister(std::uint8_t reg, std::uint32_t value) {
    if (value > kMaxRegisterValue) {
        throw EKSParameterOutOfRange("register value must be less then 65536");
    }
    if (reg == kPageRegister) {
        currentPage = value;
    }
    // Register 78 of page 3 is never written as 0.
    if (currentPage == 3 && reg == 78 && value == 0) {
        value = 1;
    }
    const Repeat repeat = WriteRepeat(binaryCommands, currentPage, reg);
    // The answer of a write is not kept; one stream serves every write.
    GExternalAllocateStream& stream = writeStream;
    stream.Clear();
    if (binaryCommands) {
        const std::uint8_t data[3] = {reg, static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value & 0xFF)};
        stream.Write(data, sizeof data);
        stream.SetPosition(0);
        try {
            pool->WriteCommand(stream, kRegSet, repeat);
        } catch (const GIdException& e) {
            NoteFailure(e);
            throw;
        }
        return;
    }
    // The text form names the page in every command, so a page select stays local.
    if (reg == kPageRegister) {
        return;
    }
    // Built in the room of the last command: a firmware upgrade sends one per word.
    char text[64];
    char* end = PutDecimal(Put(text, "setreg?page="), currentPage);
    end = PutDecimal(Put(end, ";reg="), reg);
    end = Put(PutDecimal(Put(end, ";val="), value), ";");
    writeCommand.assign(text, static_cast<std::size_t>(end - text));
    try {
        pool->ReadCommand(writeCommand, stream, repeat);
    } catch (const GIdException& e) {
        NoteFailure(e);
        throw;
    }
}

bool KS7000ClientBase::LostAnswer(const GIdException& failure) {
    return dynamic_cast<const GIdETimeout*>(&failure) != nullptr ||
           std::strcmp(failure.what(), "Ack Timeout") == 0;
}

void KS7000ClientBase::NoteFailure(const GIdException& failure) {
    if (LostAnswer(failure)) {
        ++(binaryCommands ? unansweredBinary : unansweredText);
    }
}

std::uint32_t KS7000ClientBase::GetRegister(std::uint8_t reg, bool resend) {
    GExternalAllocateStream stream;
    // Reading changes nothing in the camera: every request may go twice, and
    // a transfer that lost its answer may be done again.
    const Repeat repeat = resend ? Repeat::Redo : Repeat::Once;
    try {
        if (binaryCommands) {
            stream.Write(&reg, 1);
            stream.SetPosition(0);
            pool->WriteCommand(stream, kRegSelect, repeat);
            stream.SetSize(0);
            pool->ReadCommand(kRegGet, stream, repeat);
        } else {
            const GString command =
                "getreg?page=" + Decimal(currentPage) + ";reg=" + Decimal(reg) + ";";
            pool->ReadCommand(command, stream, repeat);
        }
    } catch (const GIdException& e) {
        NoteFailure(e);
        throw;
    }
    // A short reply is a broken exchange, not a value: callers retry network errors.
    if (stream.Size() < 2) {
        throw GIdTFTPException("register reply is too short");
    }
    std::uint8_t value[2] = {0, 0};
    stream.SetPosition(0);
    stream.Read(value, 2);
    return value[0] * 256u + value[1];
}

void KS7000ClientBase::SetPage(std::uint32_t page) {
    // SetRegister checks the value before it takes the page as current.
    SetRegister(kPageRegister, page);
}
