// Byte-level helpers of the camera's side of the protocol: TFTP packets (RFC 1350, options of
// RFC 2347/2348), the discovery probe, the register command texts, CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sim::wire {

using Bytes = std::vector<std::uint8_t>;

enum Opcode : std::uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

// RFC 1350 error codes.
enum ErrorCode : std::uint16_t {
    kNotDefined = 0,
    kFileNotFound = 1,
    kAccessViolation = 2,
    kDiskFull = 3,
    kIllegalOperation = 4,
    kUnknownTid = 5,
    kOptionRefused = 8,  // RFC 2347
};

constexpr std::string_view kProbeText = "Kelvane_Sorent-KS7000";
constexpr std::size_t kProbeSize = 22;
constexpr std::uint16_t kMaxBlockSize = 65464;  // RFC 2348
constexpr std::uint16_t kMinBlockSize = 8;

struct Request {
    bool write = false;
    std::string name;
    std::string mode;                      // lower case
    std::optional<std::uint32_t> blksize;  // as asked, when the option was present and numeric
    bool blksizeInvalid = false;           // present but not a number in range
    bool anyOption = false;
};

std::uint16_t Get16(const std::uint8_t* p);
void Put16(Bytes& out, std::uint16_t v);

// Parses an RRQ or WRQ; nullopt for anything that is not a well-formed request.
std::optional<Request> ParseRequest(const std::uint8_t* data, std::size_t size);

Bytes DataPacket(std::uint16_t block, const std::uint8_t* data, std::size_t size);
Bytes AckPacket(std::uint16_t block);
Bytes ErrorPacket(std::uint16_t code, std::string_view message);
Bytes OackPacket(std::uint32_t blksize);

bool IsProbe(const std::uint8_t* data, std::size_t size);

// Text register commands: getreg?page=P;reg=R; and setreg?page=P;reg=R;val=V;
struct TextCommand {
    bool set = false;
    unsigned page = 0;
    unsigned reg = 0;
    unsigned value = 0;
};
// nullopt when the name is not a text register command; `valid` false when it is one but
// its numbers are missing or out of range.
struct TextParse {
    TextCommand command;
    bool valid = false;
};
std::optional<TextParse> ParseTextCommand(std::string_view name);

// Parameters of an image request, "image?res=half;x0=0;...;" (all optional).
struct ImageParams {
    std::optional<bool> half;
    std::optional<int> x0, y0, x1, y1;
    std::optional<int> quality;
    bool percent = false;  // the coordinates are percent of the sensor ("x0=25%")
    bool valid = true;
};
std::optional<ImageParams> ParseImageCommand(std::string_view name);

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace kestrel::sim::wire
