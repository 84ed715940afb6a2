#include "camera/KS7000Client.h"

#include "camera/ModelRules.h"
#include "foundation/GException.h"

KS7000Client::KS7000Client(std::uint32_t tag)
    : KS7000Calculate(tag), transferTimeout(pool->Timeout()), packet(std::make_unique<Packet>()) {
    BuildParameterTables();
    BuildWindowTables();
}

KS7000Client::~KS7000Client() = default;

// ---- transfer events ----------------------------------------------------------

void KS7000Client::OnStart(bool) {
    *packet = Packet{};
    TFTPClient& client = pool->Current();
    if (client.BlockSize() != blockSize) {
        client.SetBlockSize(blockSize);
    }
    // Drop what earlier transfers left queued, without waiting. An error the
    // socket holds (the ICMP answer to a last acknowledgement that reached a
    // closed port) is dropped the same way: it belongs to the old transfer.
    // Without an exception per transfer for the empty queue at the end.
    client.SetTimeout(0);
    client.DiscardQueued(static_cast<unsigned>(kMaxStaleDatagrams));
    client.SetTimeout(transferTimeout);
}

void KS7000Client::OnProgress(bool, unsigned block, unsigned bytes) {
    TFTPClient& client = pool->Current();
    // A long transfer is going well: a lost packet should cost less time.
    if (block == 3 && pool->Retries() != 0) {
        client.SetTimeout(transferTimeout / pool->Retries());
    }
    if (bytes < client.BlockSize()) {
        *packet = Packet{block, bytes};
    }
}

void KS7000Client::OnFinish(bool) {
    pool->Current().SetTimeout(transferTimeout);
}

// ---- sensor window --------------------------------------------------------------

std::int32_t KS7000Client::GetSensorLeft() {
    SetPage(3);
    if (IsMultisensor(GetModel())) {
        return multisensorRegime == imHALF ? 2 * static_cast<std::int32_t>(GetRegister(216))
                                           : static_cast<std::int32_t>(GetRegister(212));
    }
    return static_cast<std::int32_t>(GetRegister(70));
}

std::int32_t KS7000Client::GetSensorTop() {
    SetPage(3);
    if (IsMultisensor(GetModel())) {
        return multisensorRegime == imHALF ? 2 * static_cast<std::int32_t>(GetRegister(218))
                                           : static_cast<std::int32_t>(GetRegister(214));
    }
    return static_cast<std::int32_t>(GetRegister(71));
}

std::int32_t KS7000Client::GetSensorWidth() {
    SetPage(3);
    if (IsMultisensor(GetModel())) {
        const std::int32_t right = multisensorRegime == imHALF
                                       ? 2 * static_cast<std::int32_t>(GetRegister(217))
                                       : static_cast<std::int32_t>(GetRegister(213));
        return right - GetSensorLeft();
    }
    if (HasSensorWindowRegisters(GetVersion())) {
        return static_cast<std::int32_t>(GetRegister(72));
    }
    // Older firmware keeps the sensor size in page 4, offset by 7.
    SetPage(4);
    return static_cast<std::int32_t>(GetRegister(4)) - 7;
}

std::int32_t KS7000Client::GetSensorHeight() {
    SetPage(3);
    if (IsMultisensor(GetModel())) {
        const std::int32_t bottom = multisensorRegime == imHALF
                                        ? 2 * static_cast<std::int32_t>(GetRegister(219))
                                        : static_cast<std::int32_t>(GetRegister(215));
        return bottom - GetSensorTop();
    }
    if (HasSensorWindowRegisters(GetVersion())) {
        return static_cast<std::int32_t>(GetRegister(73));
    }
    SetPage(4);
    return static_cast<std::int32_t>(GetRegister(3)) - 7;
}
