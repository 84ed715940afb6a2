// The TFTP client against a scripted peer: exact packet sequences, error
// packets and the limits of a transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "net/GIdTFTPClient.h"

namespace {

using Packet = ScriptedPeer::Packet;
using Script = ScriptedPeer::Script;
using P = ScriptedPeer;

// Answers are queued before the client waits, so this never runs out in a
// passing test; the short one is for cases that expect time-outs.
constexpr unsigned kPatientMs = 5000;
// Every expected time-out costs this much real time, so cases with several of them still end
// quickly.
constexpr unsigned kShortMs = 60;

// The term i / 251 keeps the pattern from repeating every 256 bytes. Blocks of 1450 bytes
// therefore differ from one another: they begin with 0, 3 and 7 at offsets 0, 1450 and 2900, so
// swapped or misplaced blocks show in a comparison.
std::string Payload(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) % 256);
    }
    return bytes;
}

// With blocks of 1450 bytes this makes two full blocks and a last one of 100 bytes, which ends a
// transfer because it is short.
const std::string kBytes = Payload(3000);

std::string Slice(std::size_t from, std::size_t count) {
    return kBytes.substr(from, count);
}

// Turns a transfer into text that the case tables can compare: "ok", or the message of the
// GException it threw. An exception of another type passes through and fails the test.
std::string Outcome(const std::function<void()>& transfer) {
    try {
        transfer();
        return "ok";
    } catch (const GException& e) {
        return e.what();
    }
}

void Aim(GIdTFTPClient& client, const ScriptedPeer& peer, unsigned timeoutMs) {
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetTimeout(timeoutMs);
    // The transfer tests expect this value in the request. A client keeps a lower size that a
    // server acknowledged, so aiming it again also restores the size to ask for.
    client.SetBlockSize(1450);
}

std::string Contents(const GStream& stream) {
    // Takes the whole buffer, whatever the stream's position is. The explicit length keeps zero
    // bytes, which the payload contains.
    return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
}

unsigned Number(const Packet& packet, std::size_t at) {
    // Reads two bytes, high byte first: 0x01 0x01 gives 257. A packet that is too short makes at()
    // throw rather than read past its end.
    return static_cast<unsigned>(packet.at(at)) << 8 | packet.at(at + 1);
}

// Block numbers of the acknowledgements the client sent; fails on anything else.
std::vector<unsigned> Acks(const std::vector<Packet>& packets) {
    std::vector<unsigned> blocks;
    for (const Packet& packet : packets) {
        // The size check does not stop the loop. An empty or truncated packet then throws in at(),
        // which also fails the test.
        EXPECT_EQ(packet.size(), 4u);
        EXPECT_EQ(packet.at(0), 0);
        EXPECT_EQ(packet.at(1), 4);
        blocks.push_back(Number(packet, 2));
    }
    return blocks;
}

// Both number and content take part in the comparison, so a block sent again with different bytes
// is caught as well.
struct SentBlock {
    unsigned block;
    std::string data;
    bool operator==(const SentBlock&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SentBlock& b) {
    // Prints the size in place of the payload, which is mostly unreadable and up to 1450 bytes
    // long.
    return out << "DATA " << b.block << " (" << b.data.size() << " bytes)";
}

std::vector<SentBlock> DataPackets(const std::vector<Packet>& packets) {
    std::vector<SentBlock> blocks;
    for (const Packet& packet : packets) {
        EXPECT_GE(packet.size(), 4u);
        EXPECT_EQ(packet.at(1), 3);
        // The braces are evaluated from left to right, so for a packet below 4 bytes Number throws
        // before begin() + 4 is formed. A packet of exactly 4 bytes gives an empty string, the
        // block that ends a transfer of full blocks.
        blocks.push_back({Number(packet, 2), std::string(packet.begin() + 4, packet.end())});
    }
    return blocks;
}

// Builds the exact bytes a request must have: a two-byte opcode, 1 for a read or 2 for a write,
// then name, mode, option name and option value, each closed by a zero byte. The zeros are added
// as characters because a string literal would end at them.
Packet Request(unsigned char opcode, const std::string& name, const std::string& blockSize) {
    std::string bytes{'\0', static_cast<char>(opcode)};
    bytes += name + '\0' + "netascii" + '\0' + "blksize" + '\0' + blockSize + '\0';
    return Packet(bytes.begin(), bytes.end());
}

Script Repeat(const ScriptedPeer::Step& step, std::size_t times) {
    return Script(times, step);
}

// Puts scripts one after another, so that a row can mix single steps with a repeated one.
Script Join(std::initializer_list<Script> parts) {
    Script all;
    for (const Script& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A client aimed at a scripted peer on loopback, and the streams a transfer
// fills or reads.
class TftpTest : public ::testing::Test {
protected:
    // The members exist before this body runs, so the peer's socket is already bound and its port
    // known. Members go in reverse order: the client first, then the peer, whose destructor joins
    // its thread even if an assertion left the test early.
    TftpTest() { Aim(client, peer, kPatientMs); }

    ScriptedPeer peer;
    GIdTFTPClient client;
    GMemoryStream target;
    GMemoryStream source;
};

// ---------------------------------------------------------------- Get

struct GetCase {
    // Becomes part of the test's name, so it has to be unique within the table and made of
    // letters, digits or underscores.
    const char* name;
    Script script;
    std::string expected;             // "ok" or the exception text
    // Without a value the target has a gap of undetermined bytes, and the test compares just the
    // parts around it.
    std::optional<std::string> data;  // what the target holds afterwards
    // Block numbers in the order sent, repeats included. The 0 at the front acknowledges the
    // option acknowledgement.
    std::vector<unsigned> acks;
    unsigned timeoutMs = kPatientMs;
};

// Rows for reading. The peer mostly queues its whole script at once, so the order of packets is
// fixed and does not depend on timing. An empty script leaves the request unanswered. Where the
// transfer fails, data tells what has to remain in the target: blocks taken before the failure
// stay there, as in NineCopies, where the first 1450 bytes survive.
std::vector<GetCase> GetCases() {
    const auto oack = P::Send(P::OptionAck("blksize", "1450"));
    // The three slices cover offsets 0, 1450 and 2900 and together make the 3000 bytes of kBytes.
    // The last, with 100 bytes, ends the read.
    const auto d1 = P::Send(P::Data(1, Slice(0, 1450)));
    const auto d2 = P::Send(P::Data(2, Slice(1450, 1450)));
    const auto d3 = P::Send(P::Data(3, Slice(2900, 100)));
    // Some rows mark exact borders. Eight copies of a block pass, and the ninth is still
    // acknowledged before the read fails, hence nine 1s. FourTimeOuts sends acknowledgement 0 once
    // and then three more times before giving up. BlockSizeOverflowing uses 4294968746, which is
    // 2^32 + 1450: cut to 32 bits it would look like the size asked for. BlockAboveCycleLimit is
    // one past the 4096 blocks a read may have. Two data packets ahead of the option
    // acknowledgement are passed over without an acknowledgement, while a third ends the attempt.
    return {
        {"ThreeBlocksInOrder", {oack, d1, d2, d3}, "ok", kBytes, {0, 1, 2, 3}},
        {"EmptyAnswer", {oack, P::Send(P::Data(1, ""))}, "ok", "", {0, 1}},
        {"BlocksOutOfOrder", {oack, d2, d1, d3}, "ok", kBytes, {0, 2, 1, 3}},
        {"DuplicateBlock", {oack, d1, d2, d2, d3}, "ok", kBytes, {0, 1, 2, 2, 3}},
        {"EightCopiesAreAccepted",
         Join({{oack}, Repeat(d1, 8), {d2, d3}}),
         "ok",
         kBytes,
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3}},
        {"NineCopies",
         Join({{oack}, Repeat(d1, 9)}),
         "Error many same packets, packet: 1",
         Slice(0, 1450),
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"MissingBlock", {oack, d1, d3}, "some packets are absent", std::nullopt, {0, 1, 3}},
        {"FourTimeOuts", {oack}, "timeout", "", {0, 0, 0, 0}, kShortMs},
        {"TimeOutsThenData",
         {oack, P::Await(), P::Await(), d1, d2, d3},
         "ok",
         kBytes,
         {0, 0, 1, 2, 3},
         kShortMs * 5},
        {"OptionInCapitals",
         {P::Send(P::OptionAck("BLKSIZE", "1450")), d1, d2, d3},
         "ok",
         kBytes,
         {0, 1, 2, 3}},
        {"RepeatedOptionAck", {oack, oack, d1, d2, d3}, "ok", kBytes, {0, 0, 1, 2, 3}},
        {"LowerBlockSize",
         {P::Send(P::OptionAck("blksize", "512")), P::Send(P::Data(1, "abc"))},
         "ok",
         "abc",
         {0, 1}},
        // A server may only lower the block size: a larger one would make a
        // small answer claim a huge place in the target.
        {"BlockSizeAboveTheAskedOne",
         {P::Send(P::OptionAck("blksize", "1451"))},
         "block size is unknown",
         "",
         {}},
        {"LargestBlockSizeNotAsked",
         {P::Send(P::OptionAck("blksize", "65532"))},
         "block size is unknown",
         "",
         {}},
        {"BlockSizeAboveLargest",
         {P::Send(P::OptionAck("blksize", "65533"))},
         "block size is unknown",
         "",
         {}},
        {"BlockSizeZero", {P::Send(P::OptionAck("blksize", "0"))}, "block size is unknown", "", {}},
        {"BlockSizeWithoutDigits",
         {P::Send(P::OptionAck("blksize", ""))},
         "block size is unknown",
         "",
         {}},
        {"BlockSizeOverflowing",
         {P::Send(P::OptionAck("blksize", "4294968746"))},
         "block size is unknown",
         "",
         {}},
        {"FirstOptionNotBlockSize",
         {P::Send(P::OptionAck("tsize", "3000"))},
         "blksize field is corrupt",
         "",
         {}},
        {"ThreeDataAnswers", Repeat(d1, 3), "Get: connection limit is up", "", {}},
        {"TwoDataAnswersThenOptionAck", {d1, d1, oack, d1, d2, d3}, "ok", kBytes, {0, 1, 2, 3}},
        {"ErrorAnswer",
         {P::Send(P::Error(0x0101, "nope"))},
         "Error From Destination On GetConnect, code: 257",
         "",
         {}},
        {"AckAnswer",
         {P::Send(P::Ack(0))},
         "Destination host send unknown command on GetConnect, Command: 4",
         "",
         {}},
        {"ErrorDuringRead",
         {oack, d1, P::Send(P::Error(65535, "disk full"))},
         "Error From Destination On GetReal, code: 65535",
         Slice(0, 1450),
         {0, 1}},
        {"ShortErrorDuringRead",
         {oack, P::Send(P::Raw(std::string("\0\5\1", 3)))},
         "Error From Destination On GetReal, code: 0",
         "",
         {0}},
        {"BadOpcodeDuringRead",
         {oack, P::Send(P::Raw(std::string("\0\x09\0\1", 4)))},
         "Opcode is bad on GetReal, code: 9",
         "",
         {0}},
        {"PacketTooShort",
         {P::Send(P::Raw(std::string("\0\6", 2)))},
         "Line size is too small",
         "",
         {}},
        {"DataWithoutBlockNumber",
         {oack, P::Send(P::Raw(std::string("\0\3\1", 3)))},
         "data packet is corrupt",
         "",
         {0}},
        {"BlockZero", {oack, P::Send(P::Data(0, "xyz"))}, "data packet is corrupt", "", {0}},
        {"DataLongerThanTheBlockSize",
         {oack, P::Send(P::Data(1, 1451, 'd'))},
         "data packet is corrupt",
         "",
         {0}},
        {"OptionAckChangesTheBlockSizeAfterData",
         {oack, d1, P::Send(P::OptionAck("blksize", "512")), d2, d3},
         "block size is unknown",
         Slice(0, 1450),
         {0, 1}},
        {"BlockAboveCycleLimit",
         {oack, P::Send(P::Data(4097, "xyz"))},
         "data packet is corrupt",
         "",
         {0}},
        {"NoAnswer", {}, "timeout", "", {}, kShortMs},
        {"StrangersAreNotHeard",
         {oack, P::Await(), P::SendFromStranger(P::Error(1, "stranger")),
          P::SendFromStranger(P::Data(1, "junk")), d1, d2, d3},
         "ok",
         kBytes,
         {0, 1, 2, 3}},
        // The first answer must come from the address asked, from any port.
        {"AnswersFromAnotherAddressAreNotTaken",
         {P::SendFromImpostor(P::OptionAck("blksize", "1450")),
          P::SendFromImpostor(P::Data(1, "forged")), oack, d1, d2, d3},
         "ok",
         kBytes,
         {0, 1, 2, 3}},
        {"ErrorFromAnotherAddressIsNotTaken",
         {P::SendFromImpostor(P::Error(1, "forged")), oack, d1, d2, d3},
         "ok",
         kBytes,
         {0, 1, 2, 3}},
        {"OnlyAnotherAddressAnswers",
         {P::SendFromImpostor(P::OptionAck("blksize", "1450")),
          P::SendFromImpostor(P::Data(1, "forged"))},
         "timeout",
         "",
         {},
         kShortMs},
    };
}

// gtest finds this overload through the type of its argument and prints the name instead of the
// raw bytes of the case.
void PrintTo(const GetCase& c, std::ostream* out) {
    *out << c.name;
}

// Combines the fixture with WithParamInterface, because TestWithParam would bring in testing::Test
// a second time.
class TftpGet : public TftpTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(TftpGet, Script) {
    const GetCase& c = GetParam();
    client.SetTimeout(c.timeoutMs);
    // Get blocks until the transfer is over, so the peer has to be serving on its thread before
    // the call.
    peer.Start({c.script});
    const std::string outcome = Outcome([&] { client.Get("getreg?page=3;reg=122;", target); });
    // Joining first makes the record complete, including a last acknowledgement that no step
    // waited for.
    const auto transfers = peer.Finish();

    EXPECT_EQ(outcome, c.expected);
    if (c.data) {
        EXPECT_EQ(Contents(target), *c.data);
    } else {
        // The gap holds whatever the stream's block held; both ends are in place.
        EXPECT_EQ(Contents(target).substr(0, 1450), Slice(0, 1450));
        // Together with the 100 bytes expected here, the offset also fixes the total size at 3000.
        // A target shorter than 2900 bytes makes substr throw.
        EXPECT_EQ(Contents(target).substr(2900), Slice(2900, 100));
    }
    // Guards the index below: if no request arrived, the test ends here.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].request, Request(1, "getreg?page=3;reg=122;", "1450"));
    EXPECT_EQ(Acks(transfers[0].received), c.acks);
}

INSTANTIATE_TEST_SUITE_P(Cases, TftpGet, ::testing::ValuesIn(GetCases()),
                         [](const auto& param) { return std::string(param.param.name); });

class TftpGetDetails : public TftpTest {};

// Block n belongs at start + (n - 1) * size. From position 4 with blocks of 4 bytes, block 2 goes
// to 8, block 1 to 4 and block 3 to 12, which overwrites "+tail" and makes 13 bytes. The order of
// arrival does not matter for the place.
TEST_F(TftpGetDetails, DataLandsAfterTheStartingPosition) {
    target.Write("head+tail");
    target.SetPosition(4);
    peer.Start({{P::Send(P::OptionAck("blksize", "4")), P::Send(P::Data(2, "5678")),
                 P::Send(P::Data(1, "1234")), P::Send(P::Data(3, "9"))}});
    client.Get("x", target);
    peer.Finish();
    EXPECT_EQ(Contents(target), "head123456789");
    EXPECT_EQ(target.Position(), 13u);  // after the block written last
    EXPECT_EQ(client.BlockSize(), 4u);
}

// A short block ends the file, so one below a block already received would
// leave that block behind the end.
TEST_F(TftpGetDetails, ShortBlockBelowAHigherOneIsRefused) {
    // The dots make untouched places visible.
    target.Write("........");
    target.SetPosition(0);
    peer.Start({{P::Send(P::OptionAck("blksize", "4")), P::Send(P::Data(2, "5678")),
                 P::Send(P::Data(1, "1"))}});
    EXPECT_EQ(Outcome([&] { client.Get("x", target); }), "data packet is corrupt");
    peer.Finish();
    // Block 2 was written to bytes 4 to 7. The refused one-byte block 1 left no trace, so the
    // first four dots remain.
    EXPECT_EQ(Contents(target), "....5678");
}

// A second copy of block 1 with 2 bytes would put the end of the file at 2, although 4 bytes are
// already written. The read fails and the full copy stays.
TEST_F(TftpGetDetails, LastBlockShorterThanAnEarlierCopyIsRefused) {
    peer.Start({{P::Send(P::OptionAck("blksize", "4")), P::Send(P::Data(1, "1234")),
                 P::Send(P::Data(1, "12"))}});
    EXPECT_EQ(Outcome([&] { client.Get("x", target); }), "data packet is corrupt");
    peer.Finish();
    EXPECT_EQ(Contents(target), "1234");
}

// An empty block 1 means a file of no bytes: it ends the read without writing, cutting the stream
// or moving its position.
TEST_F(TftpGetDetails, EmptyAnswerLeavesTheTargetAlone) {
    target.Write("keep");
    peer.Start({{P::Send(P::OptionAck("blksize", "1450")), P::Send(P::Data(1, ""))}});
    client.Get("x", target);
    peer.Finish();
    EXPECT_EQ(Contents(target), "keep");
    EXPECT_EQ(target.Position(), 4u);
}

// The client asks for 2904 and is given 512, and its second request must then ask for 512. The
// second read starts where the first left the position, so the target ends as "ab".
TEST_F(TftpGetDetails, AcknowledgedBlockSizeIsKeptForLaterRequests) {
    client.SetBlockSize(2904);
    peer.Start({{P::Send(P::OptionAck("blksize", "512")), P::Send(P::Data(1, "a"))},
                {P::Send(P::OptionAck("blksize", "512")), P::Send(P::Data(1, "b"))}});
    client.Get("one", target);
    client.Get("two", target);
    const auto transfers = peer.Finish();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].request, Request(1, "one", "2904"));
    EXPECT_EQ(transfers[1].request, Request(1, "two", "512"));
    EXPECT_EQ(Contents(target), "ab");
}

// Lock-step server of `blocks` blocks of 4 bytes; the last one is short when `shortLast`.
Script LockStep(unsigned blocks, bool shortLast) {
    // Before block b goes out, the Await takes the acknowledgement of block b - 1, which is 0 for
    // the first. Waiting in step keeps thousands of datagrams from piling up in the client's
    // receive buffer. Nothing awaits the acknowledgement of the last block; Finish collects it.
    Script script{P::Send(P::OptionAck("blksize", "4"))};
    for (unsigned b = 1; b <= blocks; ++b) {
        script.push_back(P::Await());
        script.push_back(P::Send(P::Data(b, b == blocks && shortLast ? "z" : "abcd")));
    }
    return script;
}

TEST_F(TftpGetDetails, ReadOfTheCycleLimitSucceeds) {
    peer.Start({LockStep(4096, true)});
    EXPECT_EQ(Outcome([&] { client.Get("x", target); }), "ok");
    peer.Finish();
    // 4095 full blocks of 4 bytes and a last one of 1 byte make 16381 bytes.
    EXPECT_EQ(target.Size(), 4095u * 4 + 1);
}

TEST_F(TftpGetDetails, ReadBeyondTheCycleLimitFails) {
    peer.Start({LockStep(4097, true)});
    // The first 4096 blocks are all full, so the file has not ended when the limit is reached. The
    // text differs from that of the row BlockAboveCycleLimit, where number 4097 arrives as the
    // first block.
    EXPECT_EQ(Outcome([&] { client.Get("x", target); }), "cycles out of range");
    peer.Finish();
    EXPECT_EQ(target.Size(), 4096u * 4);  // what arrived stays
}

// ---------------------------------------------------------------- Put

struct PutCase {
    // Used in the test's name under the same rules as in GetCase.
    const char* name;
    std::size_t size;  // bytes of kBytes to write
    Script script;
    std::string expected;
    // Repeats are listed too. An empty list means that the write failed before any data went out.
    std::vector<unsigned> blocks;  // block numbers of the data packets sent
    unsigned timeoutMs = kPatientMs;
};

// Rows for writing. The size decides the blocks: 3000 bytes make 1450, 1450 and 100, while 2900
// make two full blocks and an empty third, because only a block below full size tells the server
// that the file has ended. An empty source still sends an empty block 1.
std::vector<PutCase> PutCases() {
    const auto oack = P::Send(P::OptionAck("blksize", "1450"));
    // Takes one data packet off the queue first, so the answer that follows is sent after the
    // client has really sent that block.
    const auto wait = P::Await();
    auto ack = [](unsigned b) { return P::Send(P::Ack(b)); };
    // The rows separate kinds of answers to a waiting block. One extra copy of the previous
    // acknowledgement sends nothing, whereas two bring the block again. A number not yet sent
    // brings it again at once. Silence ends the write after three sendings, wrong numbers after
    // four. An option acknowledgement while block 2 of 3 waits restarts at block 1, giving 1, 2,
    // 1, 2, 3; while the final block 2 waits, a single one is passed over.
    return {
        {"TwoFullBlocksEndWithAnEmptyOne",
         2900,
         {oack, wait, ack(1), wait, ack(2), wait, ack(3)},
         "ok",
         {1, 2, 3}},
        {"ShortLastBlock", 3000, {oack, wait, ack(1), wait, ack(2), wait, ack(3)}, "ok", {1, 2, 3}},
        {"EmptySource", 0, {oack, wait, ack(1)}, "ok", {1}},
        {"AckOfAnUnsentBlockResendsTheBlock",
         2900,
         {oack, wait, ack(5), wait, ack(1), wait, ack(2), wait, ack(3)},
         "ok",
         {1, 1, 2, 3}},
        // A late copy of an earlier acknowledgement is waited through: sending
        // the block again for it would make every later block go out twice.
        {"LateAckSendsNothing",
         3000,
         {oack, wait, ack(0), ack(1), wait, ack(1), ack(2), wait, ack(3)},
         "ok",
         {1, 2, 3}},
        {"LateAckThenSilenceResendsOnTimeout",
         2900,
         {oack, wait, ack(0), wait, ack(1), wait, ack(2), wait, ack(3)},
         "ok",
         {1, 1, 2, 3},
         kShortMs},
        {"EndlessLateAcksEndTheWrite",
         2900,
         Join({{oack}, Repeat(ack(0), 12)}),
         "Ack Timeout",
         {1, 1, 1, 1}},
        {"AckInsteadOfOptionAck", 100, {ack(0), wait, ack(1)}, "ok", {1}},
        {"RepeatedOptionAckStartsOver",
         2900,
         {oack, wait, ack(1), wait, oack, wait, ack(1), wait, ack(2), wait, ack(3)},
         "ok",
         {1, 2, 1, 2, 3}},
        // The final block is sent again like any other, three times in all.
        {"LostFinalAck", 1500, {oack, wait, ack(1)}, "Ack Timeout", {1, 2, 2, 2}, kShortMs},
        {"FinalBlockSentAgainAfterALostAck",
         100,
         {oack, wait, wait, ack(1)},
         "ok",
         {1, 1},
         kShortMs},
        {"FinalBlockSentAgainAfterAWrongAck",
         100,
         {oack, wait, ack(7), wait, ack(1)},
         "ok",
         {1, 1}},
        {"WrongFinalAcks", 100, Join({{oack}, Repeat(ack(7), 4)}), "Ack Timeout", {1, 1, 1, 1}},
        {"LateAcksBeforeTheFinalAck",
         3000,
         {oack, wait, ack(1), wait, ack(2), wait, ack(1), ack(2), ack(0), ack(3)},
         "ok",
         {1, 2, 3}},
        // A repeated option acknowledgement while block 1 waits for its
        // acknowledgement says the server never got it: it goes again at once.
        {"OptionAckWhileBlockOneWaits", 100, {oack, wait, oack, wait, ack(1)}, "ok", {1, 1}},
        {"LateOptionAckBeforeTheFinalAck",
         2000,
         {oack, wait, ack(1), wait, oack, ack(2)},
         "ok",
         {1, 2}},
        {"OnlyLateAcksAfterTheFinalBlock",
         3000,
         {oack, wait, ack(1), wait, ack(2), wait, ack(2), ack(2)},
         "Ack Timeout",
         {1, 2, 3, 3, 3, 3},
         kShortMs},
        // The server repeating its acknowledgement of the previous block never
        // got this one: it goes again at once, not after the wait.
        {"RepeatedAckOfThePreviousBlockResendsTheBlock",
         3000,
         {oack, wait, ack(1), ack(1), ack(1), wait, wait, ack(2), wait, ack(3)},
         "ok",
         {1, 2, 2, 3}},
        {"OptionAckInsteadOfFinalAck",
         100,
         {oack, wait, oack},
         "Ack Timeout",
         {1, 1, 1, 1},
         kShortMs},
        {"EndlessOptionAcksEndTheWrite",
         100,
         Join({{oack}, Repeat(oack, 4)}),
         "Ack Timeout",
         {1, 1, 1, 1}},
        {"ThreeFailedReceives", 2900, {oack}, "Ack Timeout", {1, 1, 1}, kShortMs},
        {"FourWrongAcks", 2900, Join({{oack}, Repeat(ack(9), 4)}), "Ack Timeout", {1, 1, 1, 1}},
        {"ErrorAnswer",
         100,
         {P::Send(P::Error(0x0101, "no"))},
         "Error From Destination On PutConnect, code: 257",
         {}},
        {"ErrorDuringWrite",
         2900,
         {oack, wait, P::Send(P::Error(3, "disk full"))},
         "Error From Destination On PutReal, code: 3",
         {1}},
        {"ThreeDataAnswers",
         100,
         Repeat(P::Send(P::Data(1, "x")), 3),
         "Put: connection limit is up",
         {}},
        {"UnknownAnswer",
         100,
         {P::Send(P::Raw(std::string("\0\7\0\0", 4)))},
         "Destination host send unknown command on PutConnect, Command: 7",
         {}},
        {"BadOpcodeDuringWrite",
         100,
         {oack, wait, P::Send(P::Raw(std::string("\0\1xx", 4)))},
         "Opcode is bad on PutReal, code: 1",
         {1}},
        {"AckWithoutBlockNumber",
         100,
         {oack, wait, P::Send(P::Raw(std::string("\0\4\0", 3)))},
         "data packet is corrupt",
         {1}},
        {"NoAnswer", 100, {}, "timeout", {}, kShortMs},
    };
}

void PrintTo(const PutCase& c, std::ostream* out) {
    *out << c.name;
}

class TftpPut : public TftpTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(TftpPut, Script) {
    const PutCase& c = GetParam();
    client.SetTimeout(c.timeoutMs);
    source.Write(kBytes.data(), static_cast<std::uint32_t>(c.size));
    // Put sends from the stream's position, which stands at the end after writing.
    source.SetPosition(0);
    peer.Start({c.script});
    const std::string outcome = Outcome([&] { client.Put(source, "j_set"); });
    const auto transfers = peer.Finish();

    EXPECT_EQ(outcome, c.expected);
    // Repeated data packets go to the same transfer port, so even a write with many of them counts
    // as one transfer here.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].request, Request(2, "j_set", "1450"));
    std::vector<SentBlock> expected;
    for (unsigned b : c.blocks) {
        // The limit keeps c.size - from from wrapping below zero. For size 2900, block 3 starts at
        // 2900 with 0 bytes; for size 3000 it starts there with 100; for size 0, block 1 is empty.
        const std::size_t from = std::min<std::size_t>((b - 1) * 1450, c.size);
        expected.push_back({b, kBytes.substr(from, std::min<std::size_t>(1450, c.size - from))});
    }
    // A block sent again has to carry the same bytes as the first time, since its number selects
    // the same slice.
    EXPECT_EQ(DataPackets(transfers[0].received), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TftpPut, ::testing::ValuesIn(PutCases()),
                         [](const auto& param) { return std::string(param.param.name); });

class TftpPutDetails : public TftpTest {};

// Position 5 skips "skip-". Of the seven bytes left, block 1 takes "payl" and block 2 takes "oad",
// which is short and ends the write.
TEST_F(TftpPutDetails, SendsFromTheStartingPosition) {
    source.Write("skip-payload");
    source.SetPosition(5);
    peer.Start({{P::Send(P::OptionAck("blksize", "4")), P::Await(), P::Send(P::Ack(1)), P::Await(),
                 P::Send(P::Ack(2))}});
    client.Put(source, "x");
    const auto transfers = peer.Finish();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(DataPackets(transfers[0].received),
              (std::vector<SentBlock>{{1, "payl"}, {2, "oad"}}));
}

// The counterpart of the row LargestBlockSizeNotAsked: the same 65532 is refused when the client
// asked for 1450 and accepted when it asked for 65532. The answer itself may still be small.
TEST_F(TftpGetDetails, LargestBlockSizeIsAcceptedWhenAskedFor) {
    client.SetBlockSize(65532);
    peer.Start({{P::Send(P::OptionAck("blksize", "65532")), P::Send(P::Data(1, "abc"))}});
    EXPECT_EQ(Outcome([&] { client.Get("x", target); }), "ok");
    peer.Finish();
    EXPECT_EQ(Contents(target), "abc");
    EXPECT_EQ(client.BlockSize(), 65532u);
}

// ---------------------------------------------------------------- requests

struct RequestCase {
    // Used in the test's name under the same rules as in GetCase.
    const char* name;
    bool put;
    // Whether the client may send the request again after a time-out.
    bool repeatable;
    int unanswered;        // requests the peer leaves without an answer
    std::string expected;  // "ok" or the exception text
    // One more than the unanswered ones when the transfer succeeds. A request that is not
    // repeatable goes out once, a repeatable one at most three times.
    std::size_t requests;  // requests the peer received
};

void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

class TftpRequest : public TftpTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(TftpRequest, IsSentAgainOnlyWhenRepeatable) {
    const RequestCase& c = GetParam();
    // Unanswered requests have to time out here, up to three in one case.
    client.SetTimeout(kShortMs);
    client.SetRequestRepeatable(c.repeatable);
    const Script answer =
        c.put ? Script{P::Send(P::OptionAck("blksize", "1450")), P::Await(), P::Send(P::Ack(1))}
              : Script{P::Send(P::OptionAck("blksize", "1450")), P::Send(P::Data(1, "ans"))};
    // An empty script takes one request and stays silent. The answering script comes last, so
    // RepeatableReadSentAgain has two silent scripts and gets its answer on the third request.
    // Where the client gives up earlier, the remaining scripts are not reached, and Finish ends
    // the peer's wait for another request.
    std::vector<Script> scripts(static_cast<std::size_t>(c.unanswered), Script{});
    scripts.push_back(answer);
    peer.Start(scripts);
    GMemoryStream stream;
    if (c.put) {
        stream.Write("cmd");
        stream.SetPosition(0);
    }
    const std::string outcome = Outcome([&] {
        if (c.put) {
            client.Put(stream, "reg_set");
        } else {
            client.Get("reg_get", stream);
        }
    });
    const auto transfers = peer.Finish();

    EXPECT_EQ(outcome, c.expected);
    // The peer opens a transfer for every request it takes, so this counts the sendings.
    ASSERT_EQ(transfers.size(), c.requests);
    for (const auto& transfer : transfers) {
        // A repeated request must match the first one byte for byte.
        EXPECT_EQ(transfer.request, Request(c.put ? 2 : 1, c.put ? "reg_set" : "reg_get", "1450"));
    }
    if (!c.put && outcome == "ok") {
        EXPECT_EQ(Contents(stream), "ans");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TftpRequest,
    ::testing::Values(RequestCase{"ReadSentOnce", false, false, 1, "timeout", 1},
                      RequestCase{"WriteSentOnce", true, false, 1, "timeout", 1},
                      RequestCase{"RepeatableReadSentAgain", false, true, 2, "ok", 3},
                      RequestCase{"RepeatableWriteSentAgain", true, true, 1, "ok", 2},
                      RequestCase{"RepeatableReadAtMostThreeTimes", false, true, 3, "timeout", 3},
                      RequestCase{"RepeatableWriteAtMostThreeTimes", true, true, 3, "timeout", 3},
                      RequestCase{"AnsweredAtOnceSentOnce", false, true, 0, "ok", 1}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- both

class TftpClient : public TftpTest {};

// One client object serves reads and writes in turn, while the peer answers each from a different
// port. The port learned in one transfer must therefore not carry over to the next. The second
// read adds its bytes behind those of the first, hence "ansans".
TEST_F(TftpClient, ServesTransfersInARowFromNewServerPorts) {
    source.Write("cmd");
    source.SetPosition(0);
    const Script get = {P::Send(P::OptionAck("blksize", "1450")), P::Send(P::Data(1, "ans"))};
    // One acknowledgement is enough for both writes: at most 3 bytes are left in the source, so
    // block 1 is short and is also the last.
    const Script put = {P::Send(P::OptionAck("blksize", "1450")), P::Await(), P::Send(P::Ack(1))};
    peer.Start({get, put, get, put});
    client.Get("a", target);
    client.Put(source, "b");
    client.Get("c", target);
    client.Put(source, "d");
    const auto transfers = peer.Finish();
    EXPECT_EQ(Contents(target), "ansans");
    EXPECT_EQ(transfers.size(), 4u);
}

// The answer to a request that timed out arrives while the next transfer
// waits; it must not be taken for the answer to the new request.
TEST_F(TftpClient, LateAnswerToAnEarlierRequestIsNotTaken) {
    client.SetTimeout(kShortMs);
    const auto oack = P::Send(P::OptionAck("blksize", "1450"));
    // The first script says nothing, so the first read times out. The second sends the stale
    // answer from the first transfer's port to the address the first request came from, ahead of
    // the real answer.
    peer.Start({{},
                {P::SendToEarlier(P::OptionAck("blksize", "1450")),
                 P::SendToEarlier(P::Data(1, "stale")), oack, P::Send(P::Data(1, "fresh"))}});
    EXPECT_EQ(Outcome([&] { client.Get("first", target); }), "timeout");
    // From here on the answer is expected, so the short time-out must not cut it off on a slow
    // machine.
    client.SetTimeout(kPatientMs);
    EXPECT_EQ(Outcome([&] { client.Get("second", target); }), "ok");
    const auto transfers = peer.Finish();
    EXPECT_EQ(Contents(target), "fresh");
    ASSERT_EQ(transfers.size(), 2u);
    // The client did not acknowledge the stale packets either; otherwise something would have
    // reached the first transfer's port.
    EXPECT_TRUE(transfers[0].received.empty());
}

// A server transfer may outlive its request (a duplicated request opens two)
// and go on sending to the client's port of then. Out of tens of thousands of
// ports the kernel would give one of the latest again now and then, and its
// next request would take those datagrams for its answer.
TEST_F(TftpClient, TakesNoLocalPortOfItsLatestTransfersAgain) {
    constexpr std::size_t kRecent = 1024;
    // Four rounds of 400 make 1600 transfers, more than the 1024 ports checked back, so the window
    // also moves past its oldest entries.
    constexpr int kRounds = 4;
    constexpr int kPerRound = 400;  // the peer keeps a socket per transfer
    const Script get = {P::Send(P::OptionAck("blksize", "1450")), P::Send(P::Data(1, "ans"))};
    std::vector<unsigned short> ports;
    for (int round = 0; round < kRounds; ++round) {
        // The same peer is started again in every round. That works because Finish joins the
        // thread and closes the round's sockets, while the listening socket and its port stay.
        peer.Start(std::vector<Script>(kPerRound, get));
        for (int i = 0; i < kPerRound; ++i) {
            target.Clear();
            ASSERT_EQ(Outcome([&] { client.Get("reg_get", target); }), "ok");
            // Read right after the transfer, while the client still holds the address it used for
            // it.
            ports.push_back(client.LocalAddress().Port());
        }
        ASSERT_EQ(peer.Finish().size(), static_cast<std::size_t>(kPerRound));
    }
    for (std::size_t i = 1; i < ports.size(); ++i) {
        // For transfer 1100 the search covers entries 76 to 1099; up to transfer 1024 it covers
        // all earlier ones. A find that returns the end of that span means the port is new within
        // it.
        const auto first =
            ports.begin() + static_cast<std::ptrdiff_t>(i > kRecent ? i - kRecent : 0);
        EXPECT_EQ(std::find(first, ports.begin() + static_cast<std::ptrdiff_t>(i), ports[i]),
                  ports.begin() + static_cast<std::ptrdiff_t>(i))
            << "transfer " << i << " took port " << ports[i] << " again";
    }
}

// Writes each event down as a line of text, so that one comparison checks which events came, in
// what order and with what values. The flag appears as 0 for a read and 1 for a write.
struct Recorder {
    std::vector<std::string> events;
    void Start(bool isPut) { events.push_back("start " + std::to_string(isPut)); }
    void Connect(bool isPut) { events.push_back("connect " + std::to_string(isPut)); }
    void Progress(bool isPut, unsigned block, unsigned bytes) {
        events.push_back("progress " + std::to_string(isPut) + " " + std::to_string(block) + " " +
                         std::to_string(bytes));
    }
    void Finish(bool isPut) { events.push_back("finish " + std::to_string(isPut)); }
    void Packet(unsigned block, unsigned size) {
        events.push_back("packet " + std::to_string(block) + " " + std::to_string(size));
    }
};

// Registers member functions; the client calls them on the object passed to its constructor.
void Wire(GIdTFTPClientUse<Recorder>& client) {
    client.SetOnStart(&Recorder::Start);
    client.SetOnConnect(&Recorder::Connect);
    client.SetOnProgress(&Recorder::Progress);
    client.SetOnFinish(&Recorder::Finish);
    client.SetOnPacket(&Recorder::Packet);
}

// The same with the events recorded by an owner.
class TftpClientUse : public ::testing::Test {
protected:
    TftpClientUse() {
        Wire(client);
        Aim(client, peer, kPatientMs);
    }

    ScriptedPeer peer;
    // Declared before the client, which holds a pointer to it, so it is destroyed after the
    // client.
    Recorder owner;
    GIdTFTPClientUse<Recorder> client{&owner};
    GMemoryStream target;
    GMemoryStream source;
};

TEST_F(TftpClientUse, RaisesTheEventsOfAReadInOrder) {
    peer.Start({{P::Send(P::OptionAck("blksize", "1450")), P::Send(P::Data(2, Slice(1450, 1450))),
                 P::Send(P::Data(1, Slice(0, 1450))), P::Send(P::Data(3, Slice(2900, 100)))}});
    client.Get("x", target);
    peer.Finish();
    // Events follow the order of arrival, 2, 1, 3, not the order in the file. The packet event
    // counts the 4 header bytes, 1454 against 1450 in the progress event, and comes before it. The
    // option acknowledgement raises no packet event.
    EXPECT_EQ(owner.events,
              (std::vector<std::string>{"start 0", "connect 0", "packet 2 1454",
                                        "progress 0 2 1450", "packet 1 1454", "progress 0 1 1450",
                                        "packet 3 104", "progress 0 3 100", "finish 0"}));
}

TEST_F(TftpClientUse, RaisesTheEventsOfAWriteInOrder) {
    source.Write(kBytes.data(), 1500);
    source.SetPosition(0);
    // The single acknowledgement 0 sends nothing, so block 1 goes out again only after the
    // client's wait of 5 s. That lies within the 10 s for which the peer's Await holds out.
    peer.Start({{P::Send(P::OptionAck("blksize", "1450")), P::Await(), P::Send(P::Ack(0)),
                 P::Await(), P::Send(P::Ack(1)), P::Await(), P::Send(P::Ack(2))}});
    client.Put(source, "x");
    peer.Finish();
    // Progress is raised per sending, so the repeated block 1 appears twice. The 1500 bytes make
    // blocks of 1450 and 50, and a write raises no packet events.
    EXPECT_EQ(owner.events,
              (std::vector<std::string>{"start 1", "connect 1", "progress 1 1 1450",
                                        "progress 1 1 1450", "progress 1 2 50", "finish 1"}));
}

TEST_F(TftpClientUse, FinishFollowsAFailure) {
    peer.Start({{P::Send(P::Error(2, "no"))}});
    EXPECT_THROW(client.Get("x", target), GIdTFTPException);
    peer.Finish();
    // The error came in place of the option acknowledgement, so no connect event was raised. The
    // finish event must still come, as it pairs with the start event.
    EXPECT_EQ(owner.events, (std::vector<std::string>{"start 0", "finish 0"}));
}

TEST_F(TftpClientUse, WithoutHandlersBehavesAsThePlainClient) {
    // No owner and no handlers: raising an event must then do nothing, and must not go through the
    // null pointer.
    GIdTFTPClientUse<Recorder> plain(nullptr);
    Aim(plain, peer, kPatientMs);
    peer.Start({{P::Send(P::OptionAck("blksize", "1450")), P::Send(P::Data(2, Slice(1450, 1450))),
                 P::Send(P::Data(1, Slice(0, 1450))), P::Send(P::Data(3, Slice(2900, 100)))}});
    plain.Get("x", target);
    const auto transfers = peer.Finish();
    EXPECT_EQ(Contents(target), kBytes);
    ASSERT_EQ(transfers.size(), 1u);
    // Acknowledgements follow the order of arrival, just as they do for the plain client in the
    // row BlocksOutOfOrder.
    EXPECT_EQ(Acks(transfers[0].received), (std::vector<unsigned>{0, 2, 1, 3}));
}

}  // namespace

namespace {

// A clock that moves a second on every reading.
std::chrono::steady_clock::time_point fakeNow{};
std::chrono::steady_clock::time_point SecondPerReading() {
    // Time depends on the number of readings and not on the machine's speed. The value is not set
    // back between transfers, so a limit has to be measured from a reading taken at the start of
    // its own transfer.
    fakeNow += std::chrono::seconds(1);
    return fakeNow;
}

// A peer that keeps every block coming: only the overall limit can end the
// transfer before its 41 blocks are through.
TEST(TftpTimeLimit, EndsATransferThatOutlastsItAsATimeOut) {
    for (const bool put : {false, true}) {
        // The free run uses the same jumping clock and must succeed, which shows that the limit
        // ends the other run and not the clock itself.
        for (const bool limited : {true, false}) {
            SCOPED_TRACE(std::string(put ? "put" : "get") + (limited ? " limited" : " free"));
            ScriptedPeer peer;
            GIdTFTPClient client;
            // The 5 s for a single answer are not what ends a limited run, because the peer's
            // answers follow without a pause.
            Aim(client, peer, kPatientMs);
            client.SetClock(&SecondPerReading);
            if (limited) {
                client.SetTimeLimit(std::chrono::seconds(10), 1000000);
            }
            Script script{P::Send(P::OptionAck("blksize", "4"))};
            for (unsigned block = 1; block <= 41; ++block) {
                if (put) {
                    script.push_back(P::Await());
                    script.push_back(P::Send(P::Ack(block)));
                } else {
                    // Blocks are queued without waiting for acknowledgements. The 41st is short
                    // and ends the read, so the target receives 40 * 4 + 1 = 161 bytes.
                    script.push_back(P::Send(P::Data(block, block < 41 ? "abcd" : "z")));
                }
            }
            peer.Start({script});
            GMemoryStream data;
            std::string outcome;
            if (put) {
                // 160 bytes fill 40 blocks of 4 and the "z" makes the short 41st, the same shape
                // as in the read.
                data.Write(std::string(160, 'x').append("z").c_str());
                data.SetPosition(0);
                outcome = Outcome([&] { client.Put(data, "j_set"); });
            } else {
                outcome = Outcome([&] { client.Get("getreg?page=3;reg=122;", data); });
            }
            const auto transfers = peer.Finish();
            ASSERT_EQ(transfers.size(), 1u);
            // What reached the peer (data blocks written) or the client (blocks read).
            const std::size_t through = put ? transfers[0].received.size() : data.Size() / 4;
            if (limited) {
                EXPECT_EQ(outcome, "timeout");
                // Ten seconds of the fake clock: about ten blocks, far from all.
                EXPECT_LT(through, 20u);
            } else {
                EXPECT_EQ(outcome, "ok");
                // A write is counted in packets, 41 with the short one. A read is counted in full
                // blocks, and 161 / 4 gives 40.
                EXPECT_EQ(through, put ? 41u : 40u);
            }
        }
    }
}

}  // namespace
