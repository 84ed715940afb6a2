// Virtual KS7000 cameras for tests and the network lab.
//
// A CameraServer plays one or several cameras on one background thread. Each camera answers the
// discovery probe and the TFTP command channel on its own UDP port (bound to its IPv4 address)
// and, when enabled, /get?model on its own HTTP port. Tests on loopback give tftpPort and
// httpPort 0 and read the ports actually bound back from the VirtualCamera handles; the lab binds
// 69 and 80 on each camera's address.
//
// Everything a test may want to know about what a camera received is readable through the
// handles, without going through the client under test. All handle operations are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::sim {

using Mac = std::array<std::uint8_t, 6>;

// How a camera treats the text form of the register commands (getreg?..., setreg?...).
enum class TextForm {
    Answer,  // serves them like the binary form
    Silent,  // drops the request: the client times out
    Error,   // answers with an error packet
};

// Outcome of the hardware image apply (112 := 123, then 126 := 144).
enum class ApplyOutcome {
    Succeed,     // register 119 bit 0 set and new sensor words, when an image was received
    FailFirst,   // the first apply fails, later ones succeed
    FailAlways,  // every apply fails
};

// Shares (0.0 to 1.0) of a camera's datagrams that are dropped, passed twice, held back for
// `delayTime`, or held back until the next datagram in the same direction passed, at most for
// `delayTime` (reorder). Decisions come from a generator seeded with `seed`, so a run repeats.
struct Misbehaviour {
    double drop = 0.0;
    double duplicate = 0.0;
    double delay = 0.0;
    double reorder = 0.0;
    std::chrono::milliseconds delayTime{200};
    std::uint32_t seed = 1;
};

struct CameraConfig {
    std::string ip = "127.0.0.1";
    Mac mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

    // Identity. Model 7090 is shown as 7095 in register 122 and 7090 in register 98 of page 3.
    std::uint16_t model = 7010;
    std::uint16_t version = 62100;  // page 3 register 123
    std::uint16_t versionB = 5;     // page 3 register 118
    std::uint16_t sensorA = 0;      // page 3 register 120
    std::uint16_t sensorB = 0;      // page 3 register 121
    bool mini = false;              // page 3 register 26 reads 43690 when set
    bool optionBit = false;         // page 3 register 80 bit 1
    // Largest TFTP block size the camera acknowledges: 1450, or 2904 (page 0 register 6 = 725).
    std::uint16_t blockSize = 1450;

    std::uint16_t tftpPort = 69;  // 0: ephemeral
    bool http = true;             // false: no web server (connections are refused)
    std::uint16_t httpPort = 80;  // 0: ephemeral
    int httpStatus = 200;         // status of /get?model; anything but 200 answers an error page
    // The reason phrase of that status line when not empty, byte for byte: a hostile camera's
    // web server sends markup, terminal controls and bytes that are no UTF-8 there.
    std::string httpReason;

    // Firmware restart: silent for restartSilence, then back with the new version. The new
    // version is firmwareVersionAfter when not 0, else the old version + 1 (firmwareVersionAfter
    // equal to version: back with the same version); a restart without any firmware word
    // received keeps the old version.
    std::chrono::milliseconds restartSilence{3000};
    std::uint16_t firmwareVersionAfter = 0;
    // The restart begins this long after the answer to its command; until then the camera
    // serves requests on its old firmware.
    std::chrono::milliseconds restartDelay{0};

    // Hardware apply: silent for applySilence, then register 119 bit 0 tells the outcome and,
    // on success, the sensor words become sensorAAfter/sensorBAfter (0: the old word + 1).
    std::chrono::milliseconds applySilence{60000};
    ApplyOutcome applyOutcome = ApplyOutcome::Succeed;
    std::uint16_t sensorAAfter = 0;
    std::uint16_t sensorBAfter = 0;

    bool neverComeBack = false;  // stays silent after a restart or an apply
    bool silentRestart = false;  // a restart or apply begins without answering its command
    TextForm textForm = TextForm::Answer;
    Misbehaviour misbehaviour;          // datagrams the camera sends
    Misbehaviour incomingMisbehaviour;  // TFTP datagrams on their way to the camera

    // The camera's own TFTP retransmission: a sent DATA or OACK is repeated after
    // `retransmit` without an answer, at most `retries` times, then the transfer is dropped.
    std::chrono::milliseconds retransmit{1000};
    unsigned retries = 5;
    // How long a finished write still answers a repeated final block with its acknowledgement;
    // 0: as long as `retransmit`.
    std::chrono::milliseconds dally{0};
    // false: a write closes as soon as its last acknowledgement is sent, and a repeated final
    // block finds nothing (some cameras do not linger).
    bool linger = true;
};

enum class CameraState { Running, Restarting, Applying, Dead };

// One TFTP request the camera served (or refused).
struct ServedCommand {
    bool write = false;              // true: write request (the command carried data)
    std::string name;                // the file name as received
    std::vector<std::uint8_t> data;  // data written, or the answer read (first 4096 bytes)
    std::size_t size = 0;            // full size of the data
    bool ok = true;                  // false: answered with an error packet or abandoned
};

struct ReceivedImage {
    std::size_t size = 0;
    std::uint32_t crc32 = 0;  // CRC-32 (IEEE, as zlib's crc32)
};

class CameraServer;

// Handle to one camera of a CameraServer; valid while the server lives.
class VirtualCamera {
public:
    // As configured at construction; what changes later (versions, sensor words, switches)
    // shows in the registers and the getters.
    const CameraConfig& config() const;
    std::uint16_t tftpPort() const;  // port actually bound
    std::uint16_t httpPort() const;  // port actually bound; 0 without a web server

    // Registers: pages 0 to 6 of 256 registers.
    std::uint16_t reg(int page, int reg) const;
    void setReg(int page, int reg, std::uint16_t value);
    int selectedPage() const;  // page of the binary commands (register 127)

    CameraState state() const;
    void endSilence();  // ends a running restart or apply now, as if its time were up

    std::vector<std::uint16_t> firmwareWords() const;    // words held for the next restart
    std::vector<std::uint16_t> lastFirmware() const;     // words the last restart installed
    unsigned restarts() const;                           // completed restarts
    unsigned applies() const;                            // completed hardware applies
    std::optional<ReceivedImage> hardwareImage() const;  // last "j_set" image received
    unsigned hardwareUploads() const;                    // completed "j_set" uploads
    unsigned httpRequests() const;                       // GET /get?model requests answered
    unsigned probes() const;                             // discovery probes answered
    // TFTP requests that reached the running camera twice (incoming duplication).
    unsigned duplicatedRequests() const;

    std::vector<ServedCommand> commands() const;
    void clearCommands();

    // Behaviour switches, effective for the next datagram.
    void setTextForm(TextForm form);
    void setMisbehaviour(const Misbehaviour& m);
    void setIncomingMisbehaviour(const Misbehaviour& m);
    void setApplyOutcome(ApplyOutcome outcome);
    void setNeverComeBack(bool on);
    void setSilences(std::chrono::milliseconds restart, std::chrono::milliseconds apply);
    void setHttpStatus(int status);
    void setLinger(bool on);
    // The next `count` requests whose command (file name up to '?') or whole file name equals
    // `command` get an error packet with `code` instead of being served.
    void failNext(const std::string& command, unsigned count = 1, std::uint16_t code = 0);
    // The same requests go unanswered and change nothing, as if lost on their way.
    void dropNext(const std::string& command, unsigned count = 1);
    // The next `count` writes of the command are carried out, but their final acknowledgement
    // is lost on its way; a repeated final block gets it.
    void loseFinalAckNext(const std::string& command, unsigned count = 1);
    // The trailer of the next picture asks the client to identify the camera again.
    void askIdentification();
    // Later pictures end with only the first `bytes` bytes of the trailer (at most 96), as
    // cameras with a shorter trailer send it.
    void setTrailerSize(std::size_t bytes);

private:
    friend class CameraServer;
    struct Impl;
    VirtualCamera(Impl* impl) : impl_(impl) {}
    Impl* impl_;
};

struct ServerOptions {
    // Also listen for discovery probes sent to a broadcast address on 0.0.0.0:broadcastPort
    // (a socket bound to a camera's own address does not see broadcasts). Used in the lab.
    bool broadcastListener = false;
    std::uint16_t broadcastPort = 69;
};

// Runs cameras until destroyed. The constructor binds every socket and throws
// std::system_error when one cannot be bound; the destructor stops the thread and closes all.
class CameraServer {
public:
    explicit CameraServer(CameraConfig camera, ServerOptions options = {});
    explicit CameraServer(std::vector<CameraConfig> cameras, ServerOptions options = {});
    ~CameraServer();
    CameraServer(const CameraServer&) = delete;
    CameraServer& operator=(const CameraServer&) = delete;

    std::size_t size() const;
    VirtualCamera& camera(std::size_t index = 0);
    VirtualCamera& operator[](std::size_t index) { return camera(index); }

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

// `count` cameras like `first`, the n-th (from 0) with first's IPv4 address plus n and first's
// MAC address plus n in its last three bytes: a whole segment of cameras in one server. Throws
// std::invalid_argument when first's address does not parse or the addresses would run out.
std::vector<CameraConfig> Fleet(const CameraConfig& first, std::size_t count);

// The answer of the discovery probe for one camera (probe text, kind 1, MAC, IPv4).
std::vector<std::uint8_t> DiscoveryReply(const Mac& mac, const std::string& ip);

}  // namespace kestrel::sim
