/*
 * Turns raw datagrams and command texts into structs and builds the answer packets, with sizes
 * passed in and no state kept beyond a constant CRC table. ParseRequest takes a TFTP request
 * apart; the file name it returns is what ParseTextCommand and ParseImageCommand read, both
 * splitting their parameters through ForEachParam. Those two return nullopt for a name of another
 * kind and `valid` false for the right kind with bad values, so a caller can try one after the
 * other and still tell the two cases apart.
 */
#include "sim/Wire.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace kestrel::sim::wire {

// Network byte order, high byte first: 05 AA gives 1450. The caller must have checked that two
// bytes are there.
std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        // The cast to unsigned char matters: std::tolower is undefined for the negative values a
        // plain char can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Reads the zero-terminated string at pos; nullopt when no terminator is left.
std::optional<std::string_view> Field(const std::uint8_t* data, std::size_t size,
                                      std::size_t& pos) {
    // pos must not exceed size. It moves past the terminator only on success, so it may end up
    // equal to size, where the next call finds an empty range and returns nullopt. The view points
    // into the caller's buffer.
    const auto* begin = data + pos;
    const auto* end = data + size;
    const auto* zero = std::find(begin, end, std::uint8_t{0});
    if (zero == end) {
        return std::nullopt;
    }
    std::string_view field(reinterpret_cast<const char*>(begin),
                           static_cast<std::size_t>(zero - begin));
    pos += field.size() + 1;
    return field;
}

std::optional<unsigned> Number(std::string_view s, unsigned max) {
    // Ten digits are enough for 4294967295, the largest limit in use. The full-length check below
    // refuses "12x", and from_chars takes neither spaces nor a plus sign.
    if (s.empty() || s.size() > 10) {
        return std::nullopt;
    }
    unsigned long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v > max) {
        return std::nullopt;
    }
    return static_cast<unsigned>(v);
}

std::optional<int> SignedNumber(std::string_view s) {
    if (s.empty() || s.size() > 11) {
        return std::nullopt;
    }
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v < -1000000 || v > 1000000) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

// Splits "a=1;b=2;" into pairs; false on an item without '='.
template <typename F>
bool ForEachParam(std::string_view params, F&& f) {
    while (!params.empty()) {
        auto semi = params.find(';');
        auto item = params.substr(0, semi);
        // The last item may lack its semicolon. Without this test npos + 1 would wrap to 0 and the
        // loop would read the same text forever.
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        if (item.empty()) {
            continue;
        }
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            return false;
        }
        if (!f(item.substr(0, eq), item.substr(eq + 1))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Request> ParseRequest(const std::uint8_t* data, std::size_t size) {
    // Two opcode bytes and the terminators of name and mode make 4 bytes the shortest request.
    if (size < 4) {
        return std::nullopt;
    }
    auto op = Get16(data);
    if (op != kRrq && op != kWrq) {
        return std::nullopt;
    }
    std::size_t pos = 2;
    auto name = Field(data, size, pos);
    auto mode = name ? Field(data, size, pos) : std::nullopt;
    if (!name || !mode) {
        return std::nullopt;
    }
    Request r;
    r.write = op == kWrq;
    r.name = std::string(*name);
    r.mode = Lower(*mode);
    // Options come in name/value pairs; an incomplete trailing pair is ignored.
    while (pos < size) {
        auto opt = Field(data, size, pos);
        auto value = opt ? Field(data, size, pos) : std::nullopt;
        if (!opt || !value) {
            break;
        }
        r.anyOption = true;
        if (Lower(*opt) == "blksize") {
            auto v = Number(*value, 0xFFFFFFFFu);
            // Sizes below 8 count as invalid, but no upper limit is applied: 100000 is stored as
            // asked, and the caller has to cap it.
            if (v && *v >= kMinBlockSize) {
                r.blksize = *v;
            } else {
                r.blksizeInvalid = true;
            }
        }
    }
    return r;
}

// A size of 0 gives a bare 4-byte header, the block that ends a TFTP transfer whose length is a
// multiple of the block size.
Bytes DataPacket(std::uint16_t block, const std::uint8_t* data, std::size_t size) {
    Bytes out;
    out.reserve(4 + size);
    Put16(out, kData);
    Put16(out, block);
    out.insert(out.end(), data, data + size);
    return out;
}

Bytes AckPacket(std::uint16_t block) {
    Bytes out;
    Put16(out, kAck);
    Put16(out, block);
    return out;
}

Bytes ErrorPacket(std::uint16_t code, std::string_view message) {
    // The zero fill supplies the high opcode byte and the terminator after the message: code 1
    // with "no" becomes 00 05 00 01 6E 6F 00.
    Bytes out(4 + message.size() + 1, 0);
    out[1] = kError;
    out[2] = static_cast<std::uint8_t>(code >> 8);
    out[3] = static_cast<std::uint8_t>(code & 0xFF);
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

// For 1450 this is 15 bytes: the opcode, "blksize" and "1450", both strings zero-terminated.
Bytes OackPacket(std::uint32_t blksize) {
    Bytes out;
    Put16(out, kOack);
    std::string text = "blksize";
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    text = std::to_string(blksize);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

bool IsProbe(const std::uint8_t* data, std::size_t size) {
    // The size test comes first because it guards the reads after it: 21 characters of text, then
    // the kind byte at index 21. Longer datagrams pass too.
    return size >= kProbeSize &&
           std::equal(kProbeText.begin(), kProbeText.end(), reinterpret_cast<const char*>(data)) &&
           data[kProbeText.size()] == 1;
}

std::optional<TextParse> ParseTextCommand(std::string_view name) {
    TextParse out;
    std::string_view params;
    if (name.starts_with("getreg?")) {
        params = name.substr(7);
    } else if (name.starts_with("setreg?")) {
        out.command.set = true;
        params = name.substr(7);
    } else {
        return std::nullopt;
    }
    std::optional<unsigned> page, reg, val;
    bool ok = ForEachParam(params, [&](std::string_view key, std::string_view value) {
        std::optional<unsigned>* slot = nullptr;
        unsigned max = 0;
        if (key == "page") {
            slot = &page;
            max = 6;
        } else if (key == "reg") {
            slot = &reg;
            max = 255;
        } else if (key == "val" && out.command.set) {
            slot = &val;
            max = 65535;
        } else {
            return false;
        }
        *slot = Number(value, max);
        return slot->has_value();
    });
    // A set needs val and a get must not have one: "setreg?page=3;reg=80;val=2;" is valid, the
    // same text without val is not. The numbers are copied only when valid.
    out.valid = ok && page && reg && (val.has_value() == out.command.set);
    if (out.valid) {
        out.command.page = *page;
        out.command.reg = *reg;
        out.command.value = val.value_or(0);
    }
    return out;
}

std::optional<ImageParams> ParseImageCommand(std::string_view name) {
    if (name == "image") {
        return ImageParams{};
    }
    if (!name.starts_with("image?")) {
        return std::nullopt;
    }
    ImageParams p;
    p.valid = ForEachParam(name.substr(6), [&](std::string_view key, std::string_view value) {
        if (key == "res") {
            if (value != "full" && value != "half") {
                return false;
            }
            p.half = value == "half";
            return true;
        }
        std::optional<int>* slot = nullptr;
        if (key == "x0") {
            slot = &p.x0;
        } else if (key == "y0") {
            slot = &p.y0;
        } else if (key == "x1") {
            slot = &p.x1;
        } else if (key == "y1") {
            slot = &p.y1;
        } else if (key == "quality") {
            slot = &p.quality;
        } else {
            // doublescan, ssn and anything newer: accepted, not used for the picture
            return true;
        }
        // Only coordinates may carry a percent sign: "x0=25%" stores 25 and sets percent, while
        // "quality=80%" fails in SignedNumber.
        if (slot != &p.quality && value.ends_with('%')) {
            value.remove_suffix(1);
            p.percent = true;
        }
        *slot = SignedNumber(value);
        return slot->has_value();
    });
    return p;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    // Built once, on the first call; the language makes this initialisation thread-safe.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    // Undoing the final inversion lets a caller continue over several pieces by passing the
    // previous result as crc. With size 0 the value comes back unchanged.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace kestrel::sim::wire
