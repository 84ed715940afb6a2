#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "foundation/GString.h"
#include "net/GIdTFTPClient.h"

// Root of the camera client. Every exchange with a camera is a TFTP transfer
// whose file name is the command: a read carries a command with an answer, a
// write a command with an argument. The transfers run on a pool of TFTP
// clients that take turns, so consecutive commands leave from different
// local sockets.
class KS7000ClientBase {
public:
    using TFTPClient = GIdTFTPClientUse<KS7000ClientBase>;

    // The pool of TFTP clients, all aimed at the same camera.
    class Client {
    public:
        static constexpr std::uint32_t kDefaultBlockSize = 1450;
        static constexpr std::uint16_t kDefaultPort = 69;
        static constexpr std::uint32_t kDefaultTimeout = 500;
        static constexpr std::uint32_t kDefaultRetries = 3;

        // A count of 0 is taken as 1. Every client reports its events to owner.
        Client(KS7000ClientBase* owner, std::uint32_t clientCount);
        ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        void SetBlockSize(std::uint32_t size);
        void SetHost(const GString& host);
        void SetTimeout(std::uint32_t milliseconds);
        // The cameras listen on port 69; other ports are for tests and labs.
        void SetPort(std::uint16_t port);

        // How a command may go again when its answer does not come.
        enum class Repeat {
            Once,    // never: the camera acts on every request it gets
            Resend,  // the request may be sent again before any answer
            Redo,    // also a whole new transfer, three in all, when the
                     // transfer began but did not end
        };

        // Reads the answer of command into stream from its current position.
        void ReadCommand(const GString& command, GStream& stream, Repeat repeat = Repeat::Once);
        // Writes stream from its current position to its end as the argument of command.
        void WriteCommand(GStream& stream, const GString& command, Repeat repeat = Repeat::Once);

        // While kept, every command leaves from one client and one local port,
        // so a request the camera got twice shows as a second answer.
        void KeepPort(bool keep);
        // Requests carried out twice since the port was kept.
        unsigned ExtraAnswers() const { return Current().ExtraAnswers(); }
        // Takes in what still arrives at the kept port for `wait`.
        void CollectStrays(std::chrono::milliseconds wait) { Current().CollectStrays(wait); }
        // Transfers whose request the camera answered, since construction.
        std::uint64_t AnsweredTransfers() const { return answered_; }

        std::uint32_t BlockSize() const { return blockSize_; }
        std::uint32_t ClientCount() const { return static_cast<std::uint32_t>(clients_.size()); }
        // Index of the client that ran the last transfer.
        std::uint32_t CurrentIndex() const { return currentIndex_; }
        std::uint16_t Port() const { return port_; }
        std::uint32_t Timeout() const { return timeout_; }
        std::uint32_t Retries() const { return retries_; }
        const GString& Host() const { return host_; }
        TFTPClient& At(std::uint32_t index) { return *clients_.at(index); }
        TFTPClient& Current() { return *clients_[currentIndex_]; }
        const TFTPClient& Current() const { return *clients_[currentIndex_]; }

        // Whole transfers of a command that may be redone.
        static constexpr unsigned kTransfers = 3;

    private:
        // Moves on to the next client (the same while the port is kept); the transfer runs on it.
        TFTPClient& Next();
        template <class Transfer>
        void Run(Repeat repeat, Transfer transfer);

        KS7000ClientBase* owner_;
        std::uint32_t blockSize_ = kDefaultBlockSize;
        std::uint32_t currentIndex_ = 0;
        std::uint16_t port_ = kDefaultPort;
        std::uint32_t timeout_ = kDefaultTimeout;
        std::uint32_t retries_ = kDefaultRetries;
        GString host_;
        std::vector<std::unique_ptr<TFTPClient>> clients_;
        bool kept_ = false;
        std::uint64_t answered_ = 0;
    };

    KS7000ClientBase(std::uint32_t tag, std::uint32_t clientCount);

    // Events of the pooled clients' transfers; nothing happens here.
    virtual void OnStart(bool isPut);
    virtual void OnConnect(bool isPut);
    virtual void OnProgress(bool isPut, unsigned block, unsigned bytes);
    virtual void OnFinish(bool isPut);
    virtual void OnPacket(unsigned block, unsigned packetSize);

    virtual ~KS7000ClientBase();
    KS7000ClientBase(const KS7000ClientBase&) = delete;
    KS7000ClientBase& operator=(const KS7000ClientBase&) = delete;

    // Aims every pooled client at the camera with this dotted address. No
    // datagram is sent.
    void SetIP(const GString& address);
    GString GetIP() const;
    // Receive time-out of every pooled client.
    void SetTimeout(std::uint32_t milliseconds);
    // The camera's TFTP port; only tests and labs use another than 69.
    void SetPort(std::uint16_t port);

    // Registers are 16-bit values on pages; register 127 selects the page.
    // Both write and read act on the current page. Their streams are
    // GExternalAllocateStreams: the program installs the stream's allocate and
    // free functions before the first register command. SetRegister raises
    // EKSParameterOutOfRange "register value must be less then 65536" for a
    // value above 65535, before anything is sent.
    void SetRegister(std::uint8_t reg, std::uint32_t value);
    // A reply shorter than two bytes raises GIdTFTPException.
    // `resend` false: the request goes once, as a probe of the command form.
    std::uint32_t GetRegister(std::uint8_t reg, bool resend = true);
    void SetPage(std::uint32_t page);

    // Register commands that failed because the camera did not answer, in
    // the binary or the text form, since construction. A camera that stops
    // answering (a restart, an apply) shows here even when a later command
    // form got through.
    // A failure for lack of an answer: a time-out, or a write whose
    // acknowledgement never came. The camera may have acted on the command.
    static bool LostAnswer(const GIdException& failure);

    std::uint32_t UnansweredCommands(bool binaryForm) const {
        return binaryForm ? unansweredBinary : unansweredText;
    }

    Client& Pool() { return *pool; }
    const Client& Pool() const { return *pool; }
    std::uint32_t OwnerTag() const { return ownerTag; }
    bool BinaryCommands() const { return binaryCommands; }
    std::uint32_t CurrentPage() const { return currentPage; }
    std::uint32_t BlockSize() const { return blockSize; }

protected:
    // Kept for the owner; not interpreted.
    std::uint32_t ownerTag;
    std::unique_ptr<Client> pool;
    // true: register commands in the binary form, false: in the text form.
    bool binaryCommands = true;
    // The page the camera is taken to have selected; never read back.
    std::uint32_t currentPage = 0;
    // Block size the camera uses: 1450 or 2904.
    std::uint32_t blockSize = Client::kDefaultBlockSize;

private:
    // Counts a failure for lack of an answer (a time-out, an unacknowledged write).
    void NoteFailure(const GIdException& failure);

    std::uint32_t unansweredBinary = 0;
    std::uint32_t unansweredText = 0;
    // Room a register write reuses for its command text and its answer.
    GString writeCommand;
    GExternalAllocateStream writeStream;
};
