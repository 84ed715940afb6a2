#pragma once

#include <cstdint>

#include "camera/KS7000Calculate.h"

// The camera client the program owns: the most derived class of the chain.
// It watches every transfer of the command channel: fresh time-outs and no
// stale datagrams at the start, a shorter time-out once a transfer is long,
// and the last short packet for the image trailer.
class KS7000Client : public KS7000Calculate {
public:
    // Block number and data length of the last data packet shorter than the
    // block size; (0, 0) when none was seen.
    struct Packet {
        std::uint32_t block = 0;
        std::uint32_t length = 0;

        bool operator==(const Packet&) const = default;
    };

    // Most datagrams dropped from a socket before a transfer.
    static constexpr int kMaxStaleDatagrams = 64;

    explicit KS7000Client(std::uint32_t tag);
    ~KS7000Client() override;

    void OnStart(bool isPut) override;
    void OnProgress(bool isPut, unsigned block, unsigned bytes) override;
    void OnFinish(bool isPut) override;

    // Receive time-out of a transfer's first blocks; later blocks get this
    // divided by the retry count.
    void SetTransferTimeout(std::uint32_t milliseconds) { transferTimeout = milliseconds; }
    std::uint32_t TransferTimeout() const { return transferTimeout; }
    const Packet& LastPacket() const { return *packet; }

protected:
    // cpSENSOR_WIDTH and cpSENSOR_HEIGHT as the camera reports them.
    std::int32_t GetSensorWidth() override;
    std::int32_t GetSensorHeight() override;
    std::int32_t GetSensorLeft();
    std::int32_t GetSensorTop();

    std::uint32_t transferTimeout;
    std::unique_ptr<Packet> packet;
};
