// What the user gives the tool: dates that exist, camera addresses as the
// search's rules allow them, and echoes of bad input that stay short and
// plain on a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliRun.h"
#include "cli/CliInput.h"

using clitest::RunCli;

TEST(CliInput, OnlyDatesThatExistAreTaken) {
    // The day has to fit its month and year: 2000 is a leap year because 400 divides it, 1900 is
    // not, and April ends at 30. A time needs hours and minutes, while seconds may be left out;
    // 24:00 and a 60 in minutes or seconds are refused.
    const struct {
        const char* text;
        bool taken;
    } cases[] = {
        {"2026-12-16", true},        {"2026-12-16T08:30", true},     {"2026-12-16T23:59:59", true},
        {"2024-02-29", true},        {"2000-02-29", true},           {"2026-13-45", false},
        {"2026-00-10", false},       {"2026-12-00", false},          {"2026-02-29", false},
        {"1900-02-29", false},       {"2026-04-31", false},          {"2026-12-16T24:00", false},
        {"2026-12-16T08:60", false}, {"2026-12-16T08:30:60", false}, {"2026-12-16T08", false},
        {"yesterday", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::IsDateOrTime(c.text), c.taken) << c.text;
    }
    // The same check seen through the whole tool: a usage error that quotes the input on standard
    // error and leaves standard output empty.
    const auto r = RunCli({"history", "--since", "2026-13-45"});
    EXPECT_EQ(r.status, cli::kExitUsage);
    EXPECT_NE(r.err.find("--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM, not "
                         "'2026-13-45'"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST(CliInput, TargetsFollowTheSearchsAddressRules) {
    using cli::TargetSource;
    const struct {
        const char* ip;
        const char* commandLine;  // why refused there; "" when taken
        const char* report;
    } cases[] = {
        {"10.0.0.5", "", ""},
        {"192.168.1.255", "", ""},
        {"127.0.0.1", "", "a loopback address"},
        {"127.9.9.9", "", "a loopback address"},
        {"0.0.0.0", "an address of 0.0.0.0/8", "an address of 0.0.0.0/8"},
        {"0.1.2.3", "an address of 0.0.0.0/8", "an address of 0.0.0.0/8"},
        {"224.0.0.1", "a multicast address", "a multicast address"},
        {"239.255.255.250", "a multicast address", "a multicast address"},
        {"255.255.255.255", "the limited broadcast address", "the limited broadcast address"},
        {"240.0.0.1", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::RefusedTarget(c.ip, TargetSource::CommandLine), c.commandLine) << c.ip;
        EXPECT_EQ(cli::RefusedTarget(c.ip, TargetSource::Report), c.report) << c.ip;
    }
    // Refused before any camera or neighbour entry is touched: a usage error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"picture", "224.0.0.1", "--timeout", "10"},
          {"state", "save", "0.0.0.0", "--timeout", "10"},
          {"picture", "10.0.0.5", "255.255.255.255", "--timeout", "10"},
          {"identify", "239.1.2.3", "--timeout", "10"}}) {
        // In the row with two targets the first is acceptable, so one refused address is enough to
        // turn the whole run into a usage error.
        const auto r = RunCli(args);
        EXPECT_EQ(r.status, cli::kExitUsage) << args[1] << r.err;
        EXPECT_NE(r.err.find(", no camera's"), std::string::npos) << r.err;
    }
}

TEST(CliInput, EchoedInputIsShortAndPlain) {
    const std::string huge(1'000'000, 'x');
    const auto mac = RunCli({"history", "--mac", huge});
    EXPECT_EQ(mac.status, cli::kExitUsage);
    // The echo stops after 200 characters and ends in an ellipsis, which takes three bytes in
    // UTF-8.
    EXPECT_NE(mac.err.find("not '" + std::string(200, 'x') + "\xe2\x80\xa6'"), std::string::npos);
    EXPECT_LT(mac.err.size(), 400u);

    // ESC ]2; begins the sequence that sets a terminal's title and \a ends it. Both controls have
    // to appear as four printable characters, \x1b and \x07, with the text between them unchanged.
    const auto target = RunCli({"picture", "\x1b]2;TITLE\a" + huge, "--timeout", "10"});
    EXPECT_EQ(target.status, cli::kExitUsage);
    EXPECT_NE(target.err.find("bad target '\\x1b]2;TITLE\\x07xxx"), std::string::npos)
        << target.err.substr(0, 300);
    EXPECT_LT(target.err.size(), 500u);
    // No raw escape byte may be left anywhere in the output, not just in the quoted part.
    EXPECT_EQ(target.err.find('\x1b'), std::string::npos);

    // An unknown option is echoed by the same rule; printed raw, this one would turn the
    // terminal's text red.
    const auto option = RunCli({"find", "--\x1b[31mred"});
    EXPECT_EQ(option.status, cli::kExitUsage);
    EXPECT_NE(option.err.find("unknown option '--\\x1b[31mred'"), std::string::npos) << option.err;
}

// A firmware file name with controls and a line end is named on one plain line.
TEST(CliInput, AFileNameReachesStandardErrorAsPlainText) {
    // The name holds a real line end, which has to come out as the four characters \x0a.
    const auto r = RunCli({"firmware", "/nonexistent/fwupdate\x1b]2;T\a\nx.txt", "10.0.0.5"});
    EXPECT_EQ(r.status, cli::kExitUsage);
    EXPECT_NE(r.err.find("fwupdate\\x1b]2;T\\x07\\x0ax.txt"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    const std::size_t line = r.err.find("cannot read the firmware file");
    ASSERT_NE(line, std::string::npos) << r.err;
    // The first line end after the start of the message has to lie behind "x.txt". Had the name's
    // own line end been printed raw, it would come before "x.txt" and the comparison would fail;
    // it also fails if "x.txt" is not found, since find then gives npos.
    EXPECT_GT(r.err.find('\n', line), r.err.find("x.txt", line)) << r.err;
}
