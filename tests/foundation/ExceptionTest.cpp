/*
 * Checks the exception classes for their text, error code, ancestry and copying, and then how
 * ErrorText words a failure for display. There are two separate families: GException and its
 * descendants are std::exceptions, while Exception and its descendants are not, so a handler for
 * std::exception misses the second family. Static assertions fix the tree at compile time, and
 * throwing and catching shows that handlers really follow it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"

namespace {

struct Made {
    const char* name;
    // Throws the object by its own type, so the loop sees it through a base reference just as a
    // real handler would.
    std::function<void()> raise;
    const char* text;
    std::int32_t code;
};

// Every constructor: what it stores, and that the object is caught as its
// documented ancestors.
TEST(GException, ConstructorsStoreTextAndCode) {
    // A constructor given only a text leaves the code at 0, and one given only a code leaves the
    // text empty.
    const Made cases[] = {
        {"code only", [] { throw GException(17); }, "", 17},
        {"text only", [] { throw GException("pool"); }, "pool", 0},
        {"code and text", [] { throw GException(5, "flow"); }, "flow", 5},
        {"EStreamSome", [] { throw EStreamSome("load error"); }, "load error", 0},
        {"EStreamNoMemory", [] { throw EStreamNoMemory("memory not allocated"); },
         "memory not allocated", 0},
        {"EKSException", [] { throw EKSException("ks"); }, "ks", 0},
        {"EKSParameterOutOfRange", [] { throw EKSParameterOutOfRange("range"); }, "range", 0},
        {"EKSParameterUnknown()", [] { throw EKSParameterUnknown(); }, "", 0},
        {"EKSParameterUnknown", [] { throw EKSParameterUnknown("unknown"); }, "unknown", 0},
        {"EKSCameraUnknown", [] { throw EKSCameraUnknown("camera"); }, "camera", 0},
        {"EKSNotSupported", [] { throw EKSNotSupported("no"); }, "no", 0},
        {"GIdException", [] { throw GIdException("WSAStartup failed!", 10091); },
         "WSAStartup failed!", 10091},
        {"GIdETimeout", [] { throw GIdETimeout(); }, "timeout", 0},
        {"GIdTFTPException", [] { throw GIdTFTPException("tftp"); }, "tftp", 0},
        {"GIdTFTPNoAllPacketsException", [] { throw GIdTFTPNoAllPacketsException("lost"); }, "lost",
         0},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.name << " not thrown";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text) << c.name;
            // The handler takes std::exception, which has no ErrorCode. The pointer form of the
            // cast gives null for a class outside the GException family, so the row fails with its
            // name instead of a bad_cast.
            const auto* g = dynamic_cast<const GException*>(&e);
            ASSERT_NE(g, nullptr) << c.name;
            EXPECT_EQ(g->ErrorCode(), c.code) << c.name;
        }
    }
}

// The derived class comes first here, the reverse of std::is_base_of_v. That trait also holds for
// private and ambiguous bases, which a handler would not catch, so the tests throw as well.
template <class E, class Base>
constexpr bool kIs = std::is_base_of_v<Base, E>;

TEST(GException, FamiliesFollowTheTree) {
    static_assert(kIs<GException, std::exception>);
    static_assert(kIs<EStreamSome, EStreamException> && kIs<EStreamNoMemory, EStreamException>);
    static_assert(kIs<EStreamException, GException>);
    static_assert(kIs<EKSParameterOutOfRange, EKSException> &&
                  kIs<EKSParameterUnknown, EKSException> && kIs<EKSCameraUnknown, EKSException> &&
                  kIs<EKSNotSupported, EKSException> && kIs<EKSException, GException>);
    static_assert(kIs<GIdETimeout, GIdException> && kIs<GIdEBroadcast, GIdException> &&
                  kIs<GIdEClosedGracefully, GIdException> && kIs<GIdTFTPException, GIdException>);
    static_assert(kIs<GIdTFTPNoAllPacketsException, GIdTFTPException>);
    static_assert(kIs<GIdException, GException>);
    static_assert(!kIs<GIdException, EKSException> && !kIs<EKSException, GIdException>);
    static_assert(!kIs<EStreamException, GIdException>);
    // A network handler catches the TFTP failures but not a camera-client one.
    bool network = false;
    try {
        throw GIdTFTPNoAllPacketsException("x");
    } catch (const GIdException&) {
        network = true;
    }
    EXPECT_TRUE(network);
    // The inner handler must let the exception pass, and EXPECT_THROW then has to see it arrive as
    // an EKSException.
    EXPECT_THROW(
        {
            try {
                throw EKSNotSupported("x");
            } catch (const GIdException&) {
                ADD_FAILURE() << "camera error caught as a network one";
            }
        },
        EKSException);
}

TEST(GException, SocketErrorsRecordTheLastErrorNumber) {
    // These constructors read errno themselves, so it is set directly before the object is made: a
    // call in between could change it.
    errno = ECONNREFUSED;
    const GIdEClosedGracefully closed;
    EXPECT_STREQ(closed.what(), "closed gracefully");
    EXPECT_EQ(closed.ErrorCode(), ECONNREFUSED);
    // A second, different number shows that the value is read anew for this object and not left
    // over from the first.
    errno = EACCES;
    const GIdEBroadcast broadcast("broadcast failed");
    EXPECT_STREQ(broadcast.what(), "broadcast failed");
    EXPECT_EQ(broadcast.ErrorCode(), EACCES);
}

TEST(GException, LongTextsAreCutAfter254Characters) {
    // Pairs of given and kept length. A text of 254 characters stays whole, and one of 255 loses
    // its last.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {1, 1}, {253, 253}, {254, 254}, {255, 254}, {300, 254}, {5000, 254}};
    for (const auto& [length, kept] : cases) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            // The letters run through the alphabet, so a text cut at the wrong end or shifted by
            // one differs from the expected start.
            text += static_cast<char>('a' + i % 26);
        }
        const GException e(3, text);
        EXPECT_EQ(std::string(e.what()), text.substr(0, kept)) << length;
        EXPECT_EQ(e.ErrorCode(), 3);
        // The limit must hold for a text handed up through a derived class too.
        const GIdTFTPException derived(text);
        EXPECT_EQ(std::string(derived.what()), text.substr(0, kept)) << length;
    }
}

TEST(GException, NullTextIsEmpty) {
    // A null C string counts as no text: what() still returns a readable empty string, with or
    // without a code.
    EXPECT_STREQ(GException(static_cast<const char*>(nullptr)).what(), "");
    EXPECT_STREQ(GException(4, static_cast<const char*>(nullptr)).what(), "");
}

TEST(GException, CopiesKeepTextAndCode) {
    const std::string longText(300, 'q');
    // Declared outside the try block because it is read after the handler has ended and the thrown
    // object is gone.
    GIdException thrownCopy("", 0);
    try {
        throw GIdException(longText, -42);
    } catch (const GIdException& caught) {
        thrownCopy = caught;  // a copy of the thrown object
    }
    // Of the 300 characters 254 were kept when the object was made, and assigning it must lose
    // neither those nor the negative code.
    EXPECT_EQ(std::string(thrownCopy.what()), longText.substr(0, 254));
    EXPECT_EQ(thrownCopy.ErrorCode(), -42);

    GException original(9, "original");
    GException copy(original);
    // If the two objects shared one buffer, the copy would now read "changed".
    original = GException(1, "changed");  // the copy owns its own text
    EXPECT_STREQ(copy.what(), "original");
    EXPECT_EQ(copy.ErrorCode(), 9);

    try {
        try {
            throw EStreamNoMemory("memory not allocated");
        } catch (const GException&) {
            // Throwing the caught reference by name would copy it as a plain GException, and the
            // outer handler for EStreamNoMemory would not match.
            throw;  // rethrown as it was: same type, same text
        }
    } catch (const EStreamNoMemory& e) {
        EXPECT_STREQ(e.what(), "memory not allocated");
    }
}

TEST(PlatformException, FamilyIsApartFromStdException) {
    static_assert(!std::is_base_of_v<std::exception, Exception>);
    static_assert(std::is_base_of_v<Exception, EConvertError>);
    static_assert(std::is_base_of_v<Exception, EAccessViolation>);
    static_assert(std::is_base_of_v<Exception, EInvalidOperation>);
    static_assert(std::is_base_of_v<Exception, EIniFileException>);
    static_assert(std::is_base_of_v<ELMException, ESETException>);
    static_assert(std::is_base_of_v<Exception, ELMException>);
    static_assert(!std::is_base_of_v<GException, ESETException>);

    // Handlers are tried in order, so the one for std::exception stands first: it would win if the
    // families were related.
    try {
        throw ESETException("settings failed");
    } catch (const std::exception&) {
        ADD_FAILURE() << "caught as std::exception";
    } catch (const ELMException& e) {
        EXPECT_EQ(e.message(), "settings failed");
    }
    // The copy keeps only the Exception part of the EConvertError, so the text has to live in that
    // base to survive.
    const Exception copy = EConvertError("bad");
    EXPECT_EQ(copy.message(), "bad");
}

}  // namespace

// A socket failure is shown in words with the system's reason, never by the
// name of the call that failed; every other text as it is.
TEST(ErrorTextTest, NetworkFailuresInWords) {
    // An exception_ptr can hold either family, so one table covers both. With a code, the shown
    // text is a phrase plus the system's reason: SendBufferTo with ENETUNREACH gives "sending
    // failed: " and the strerror text. With code 0 there is no reason to add, and the phrase
    // stands alone. The timeout, TFTP and canceled rows keep their own text.
    const struct {
        std::exception_ptr failure;
        std::string shown;
    } cases[] = {
        {std::make_exception_ptr(GIdException("SendBufferTo", ENETUNREACH)),
         std::string("sending failed: ") + std::strerror(ENETUNREACH)},
        {std::make_exception_ptr(GIdException("ReceiveBuffer failed!", ECONNREFUSED)),
         std::string("receiving failed: ") + std::strerror(ECONNREFUSED)},
        {std::make_exception_ptr(GIdException("Send Size Failed", 0)),
         "the datagram was not sent whole"},
        {std::make_exception_ptr(GIdETimeout()), "timeout"},
        {std::make_exception_ptr(GIdTFTPException("File not found")), "File not found"},
        {std::make_exception_ptr(Exception("canceled")), "canceled"},
    };
    for (const auto& c : cases) {
        const std::string shown = ErrorText(c.failure);
        EXPECT_EQ(shown, c.shown);
        // Checked for all rows, although only the first one carries this call name in its
        // exception.
        EXPECT_EQ(shown.find("SendBufferTo"), std::string::npos);
    }
}
