// The list of commands against what is made from it or written beside it: the
// parser, the installed bash completion and the manual page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliCommandList.h"
#include "cli/CliCommands.h"
#include "tests/support/TempDir.h"

namespace {

// A path that cannot be opened gives an empty string and no error, so a caller that needs the text
// has to check for emptiness itself.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names go into a set, so the order of the options in the list has no influence on a
// comparison.
std::set<std::string> OptionNames(const std::string& command) {
    std::set<std::string> names;
    for (const cli::OptionEntry* o : cli::OptionsOf(command)) {
        names.insert(o->name);
    }
    return names;
}

// Entries are compared by name alone: two that shared a name would count once here.
std::set<std::string> AllOptionNames() {
    std::set<std::string> names;
    for (const auto& o : cli::OptionList()) {
        names.insert(o.name);
    }
    return names;
}

// A set iterates in sorted order, so equal sets give equal text, and a failed comparison prints
// two readable lines instead of two containers. {"--b", "--a"} becomes "--a --b " with a trailing
// space on both sides.
std::string Joined(const std::set<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        text += w + " ";
    }
    return text;
}

// Every option given with a value: each changes what the parser returns, so
// none is declared and then ignored.
TEST(CliCommandList, EveryDeclaredOptionReachesTheOptions) {
    // Operands for a parse that should succeed, keyed by the full command name. The test creates
    // none of the named files, so parsing has to accept them without reading them. A new command
    // needs a row here.
    const std::map<std::string, std::vector<std::string>> operands{
        {"find", {}},
        {"identify", {"10.0.0.1"}},
        {"firmware", {"fwupdate_7010.txt", "10.0.0.1"}},
        {"hardware", {"hwupdate_7010.bin", "10.0.0.1"}},
        {"state save", {"10.0.0.1"}},
        {"state load", {"f.dat", "10.0.0.1"}},
        {"picture", {"10.0.0.1"}},
        {"history", {}},
        {"inventory", {}},
    };
    // Sample values keyed by the placeholder an option shows for its value. Each has to differ
    // from the option's default, or the two parses below would look alike and the option would
    // seem ignored. A new placeholder needs a row here.
    const std::map<std::string, std::string> values{
        {"N", "4"},
        {"MS", "500"},
        {"S", "5"},
        {"FILE", "f.json"},
        {"DIR", "d"},
        {"URL", "postgresql://h/db"},
        {"MAC", "02-00-00-0B-C2-3F"},
        {"DATE", "2026-12-16"},
        {"M", "7010"},
        {"VERSION", "62100"},
    };
    // Flattens the parsed options to text so that one comparison covers them all. Some fields
    // appear only in part: models by its count, atVersion by its presence, and below as 0 when
    // unset. A new field has to be added here, or the option that sets it will fail the test.
    const auto shown = [](const cli::Options& o) {
        std::ostringstream s;
        s << o.json << o.csv << o.temporaryAddresses << o.parallel << '|' << o.report << '|'
          << o.dir << '|' << o.output << '|' << o.fullPicture << o.timeoutMs << '|'
          << o.searchDeadlineS << '|' << o.timeScale << '|' << o.database << '|' << o.mac << '|'
          << o.since << '|' << o.models.size() << '|' << o.below.value_or(0) << '|'
          << o.atVersion.has_value() << '|' << o.fromReport << '|' << o.failedOnly << o.quiet
          << o.verbose;
        return s.str();
    };
    // Equal sizes catch a row left behind for a command that is gone; the lookup in the loop
    // catches a command without a row.
    ASSERT_EQ(operands.size(), cli::CommandList().size());
    for (const auto& command : cli::CommandList()) {
        ASSERT_TRUE(operands.count(command.name)) << command.name;
        for (const cli::OptionEntry* option : cli::OptionsOf(command.name)) {
            // The parser takes a two-word command as two arguments: "state save" becomes "state"
            // and "save". For a one-word name find gives npos, and substr then returns the whole
            // word.
            std::vector<std::string> base{command.name.substr(0, command.name.find(' '))};
            if (command.name.find(' ') != std::string::npos) {
                base.push_back(command.name.substr(command.name.find(' ') + 1));
            }
            base.insert(base.end(), operands.at(command.name).begin(),
                        operands.at(command.name).end());
            // --from-report goes into the base, so both parses have it and the difference can only
            // come from --failed.
            if (option->name == "--failed") {
                base.insert(base.end(), {"--from-report", "r.json"});
            }
            std::vector<std::string> args = base;
            args.push_back(option->name);
            // An option with an empty valueName is a plain switch and gets no argument after it.
            if (!option->valueName.empty()) {
                ASSERT_TRUE(values.count(option->valueName)) << option->valueName;
                args.push_back(values.at(option->valueName));
            }
            const std::string what = command.name + " " + option->name;
            cli::Options without, with;
            // A throw ends the test here, because comparing options that were not filled in would
            // say nothing about this one.
            ASSERT_NO_THROW(without = cli::ParseArguments(base)) << what;
            ASSERT_NO_THROW(with = cli::ParseArguments(args)) << what;
            EXPECT_NE(shown(with), shown(without)) << what;
            // The command's help lists it.
            EXPECT_NE(cli::HelpText(command.name).find("\n  " + option->name), std::string::npos)
                << what;
        }
    }
}

// Each command entry does its own work, and each option entry keeps its
// value and refuses numbers outside its range, naming the range.
TEST(CliCommandList, EveryEntryCarriesItsBehaviour) {
    // The same commands as in the test above, but with the command words already split off, so a
    // row can be copied straight into an argument list.
    const std::map<std::string, std::vector<std::string>> base{
        {"find", {"find"}},
        {"identify", {"identify", "10.0.0.1"}},
        {"firmware", {"firmware", "fwupdate_7010.txt", "10.0.0.1"}},
        {"hardware", {"hardware", "hwupdate_7010.bin", "10.0.0.1"}},
        {"state save", {"state", "save", "10.0.0.1"}},
        {"state load", {"state", "load", "f.dat", "10.0.0.1"}},
        {"picture", {"picture", "10.0.0.1"}},
        {"history", {"history"}},
        {"inventory", {"inventory"}},
    };
    std::set<cli::CommandHandler> handlers;
    for (const auto& command : cli::CommandList()) {
        EXPECT_NE(command.run, nullptr) << command.name;
        handlers.insert(command.run);
        // Exactly these two commands may be marked as reading the record; another one so marked
        // has to be added to this condition.
        EXPECT_EQ(command.readsRecord, command.name == "history" || command.name == "inventory")
            << command.name;
    }
    // Two commands that shared a handler would collapse to one element of the set: nine commands
    // would then give eight handlers.
    EXPECT_EQ(handlers.size(), cli::CommandList().size());
    for (const auto& option : cli::OptionList()) {
        EXPECT_NE(option.set, nullptr) << option.name;
        if (!option.range) {
            continue;
        }
        const std::uint64_t min = option.range->min;
        const std::uint64_t max = option.range->max;
        // The nearest values outside the range are tried. A range of 1 to 64 gives 65 and 0; a
        // range of 0 to 10 gives only 11, since min - 1 would wrap round to a huge unsigned
        // number.
        std::vector<std::uint64_t> outside{max + 1};
        if (min > 0) {
            outside.push_back(min - 1);
        }
        // The option is tried under each command that takes it, because the error also has to name
        // the command it arose in.
        for (const std::string& command : option.commands) {
            for (const std::uint64_t value : outside) {
                std::vector<std::string> args = base.at(command);
                args.insert(args.end(), {option.name, std::to_string(value)});
                try {
                    // A parse that returns normally reaches the failure on the next line. An
                    // exception of another type passes the handler and fails the test as well.
                    cli::ParseArguments(args);
                    ADD_FAILURE() << command << " " << option.name << " " << value;
                } catch (const cli::UsageError& e) {
                    // The whole message is compared, not a part of it. For a range of 1 to 64 and
                    // the value 65 it ends in "needs a whole number from 1 to 64, not '65'".
                    EXPECT_EQ(std::string(e.what()), option.name + " needs a whole number from " +
                                                         std::to_string(min) + " to " +
                                                         std::to_string(max) + ", not '" +
                                                         std::to_string(value) + "'");
                    EXPECT_EQ(e.command(), command);
                }
            }
            // The upper limit itself has to parse, which together with the refused max + 1 fixes
            // the edge exactly.
            std::vector<std::string> args = base.at(command);
            args.insert(args.end(), {option.name, std::to_string(max)});
            EXPECT_NO_THROW(cli::ParseArguments(args)) << command << " " << option.name;
        }
    }
}

// The line start and two spaces before the name and the space after it make the match a whole
// entry of the help, not a word inside a sentence. The rfind from position 0 can match only at the
// very start, so it tests a prefix.
TEST(CliCommandList, TheToolsHelpListsEveryCommand) {
    const std::string help = cli::HelpText("");
    for (const auto& command : cli::CommandList()) {
        EXPECT_NE(help.find("\n  " + command.name + " "), std::string::npos) << command.name;
        EXPECT_EQ(cli::HelpText(command.name).rfind("usage: kestrel-cli " + command.name + " ", 0),
                  0u)
            << command.name;
    }
}

// The completion as installed, run by bash with the two helpers of
// bash-completion it uses stood in for as bash-completion 2 behaves (-s splits
// --option=value, "split" is true or false): files offered show as <files>,
// folders as <dirs>.
class Completion : public ::testing::Test {
protected:
    // Takes the words typed after the program's name, the last being the one under completion; an
    // empty last word means that nothing of it is typed yet. The program's name is word 0, so the
    // index of the last word equals words.size(): {"state", ""} gives COMP_CWORD=2. The result is
    // a set, so order and repeats in COMPREPLY are lost.
    std::set<std::string> Offered(const std::vector<std::string>& words) {
        std::string script = R"(
_init_completion() {
    words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}
    prev=${words[cword - 1]}; split=false
    if [[ $1 == -s && $cur == --*=* ]]; then prev=${cur%%=*}; cur=${cur#*=}; split=true; fi
}
_filedir() { if [[ $1 == -d ]]; then COMPREPLY+=("<dirs>"); else COMPREPLY+=("<files>"); fi; }
source ")" + std::string(KESTREL_CLI_COMPLETION) +
                             R"("
COMP_WORDS=(kestrel-cli)";
        // Single quotes keep an empty word as a word and stop bash from expanding the text. A word
        // given here must not contain a single quote itself.
        for (const auto& w : words) {
            script += " '" + w + "'";
        }
        script += ")\nCOMP_CWORD=" + std::to_string(words.size()) +
                  "\nCOMPREPLY=()\n_kestrel_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        const std::string file = (dir_ / "case.bash").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before bash reads it.
        std::ofstream(file) << script;
        // The two switches keep the user's own bash set-up out of the result. Standard error joins
        // the output, so a complaint from bash turns up in the offered words and fails the
        // comparison.
        FILE* p = ::popen(("bash --norc --noprofile " + file + " 2>&1").c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string out;
        char buffer[4096];
        for (std::size_t n; p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
            out.append(buffer, n);
        }
        // The output has been read to its end before pclose waits for bash. A pipe that did not
        // open counts as -1 and fails too.
        EXPECT_EQ(p ? ::pclose(p) : -1, 0) << out;
        std::set<std::string> offered;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // With an empty COMPREPLY, printf still prints one empty line; dropping it makes
            // "nothing offered" an empty set.
            if (!line.empty()) {
                offered.insert(line);
            }
        }
        return offered;
    }

    // Members are initialised in the order of declaration, so temp_ has to stand before dir_,
    // which takes its path.
    TempDir temp_{"kestrel-cli-completion"};
    std::filesystem::path dir_{temp_.Path()};
};

TEST_F(Completion, OffersEveryCommandAndEachCommandsOptions) {
    // Only the first word of a name can be offered at this place. "state save" and "state load"
    // both add "state", which the set keeps once.
    std::set<std::string> first{"help", "--help", "--version"};
    for (const auto& command : cli::CommandList()) {
        first.insert(command.name.substr(0, command.name.find(' ')));
    }
    EXPECT_EQ(Offered({""}), first);
    EXPECT_EQ(Offered({"state", ""}), (std::set<std::string>{"save", "load", "--help"}));
    EXPECT_EQ(Offered({"help", "state", "l"}), (std::set<std::string>{"load"}));
    // Typing "-" after the full command has to bring up its options and no others: for "state
    // save" the words are "state", "save" and "-". --help is added by hand to what the list gives.
    for (const auto& command : cli::CommandList()) {
        std::vector<std::string> words;
        std::istringstream name(command.name);
        for (std::string w; name >> w;) {
            words.push_back(w);
        }
        words.push_back("-");
        std::set<std::string> expected = OptionNames(command.name);
        expected.insert("--help");
        EXPECT_EQ(Joined(Offered(words)), Joined(expected)) << command.name;
    }
}

TEST_F(Completion, OffersFilesFoldersAndTargetsWhereTheyBelong) {
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        {{"firmware", ""}, {"<files>"}},
        {{"firmware", "fw/", ""}, {"all"}},
        {{"firmware", "--parallel", "4", "fw/", "10.0.0.1", ""}, {"all"}},
        {{"firmware", "--report", ""}, {"<files>"}},
        {{"firmware", "--report=r"}, {"<files>"}},
        {{"firmware", "--rep"}, {"--report"}},
        {{"firmware", "--from-report", ""}, {"<files>"}},
        {{"firmware", "--model", ""}, {}},
        {{"state", "load", ""}, {"<files>"}},
        {{"state", "load", "f.dat", ""}, {"all"}},
        {{"state", "load", "f.dat", "all", ""}, {}},
        {{"state", "save", "--dir", ""}, {"<dirs>"}},
        {{"picture", "-o", ""}, {"<files>", "-"}},
        // After "--" every word is an operand: no option is offered.
        {{"picture", "--", "-"}, {}},
        {{"identify", ""}, {}},
        {{"find", ""}, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) {
            joined += w + " ";
        }
        EXPECT_EQ(Joined(Offered(c.words)), Joined(c.offered)) << joined;
    }
}

// The manual page, with the escapes that do not change its words taken out.
std::string PlainPage() {
    // In the roff source a hyphen may be written as \- and fonts change inside a line, so names
    // could not be searched for as they stand. After these steps \fB\-\-report\fR reads --report.
    std::string page = ReadFile(KESTREL_CLI_MANPAGE);
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
    page = std::regex_replace(page, std::regex(R"(\\[%&])"), "");
    return page;
}

// An option counts only at the start or after a space, comma, bracket, bar or quote, so the hyphen
// in "kestrel-cli" does not yield "-cli". The character before it is matched but stays outside
// group 1: "[--report FILE]" gives "--report".
std::set<std::string> NamedOptions(const std::string& text) {
    static const std::regex option(R"((?:^|[\s,(\[|"])(--?[A-Za-z][A-Za-z-]*))");
    std::set<std::string> names;
    for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i) {
        names.insert((*i)[1].str());
    }
    return names;
}

// The page's sections (.SH) and subsections (.SS) by title, without quotes.
std::map<std::string, std::string> Sections(const std::string& page, const std::string& macro) {
    std::map<std::string, std::string> sections;
    // Points at the text of the section being read; null drops the lines before the first heading.
    // Later insertions do not move the elements of a std::map, so the pointer stays valid.
    std::string* body = nullptr;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        // A new section also ends an open subsection when splitting by .SS; without this the last
        // subsection would run on into the next section.
        if (line.rfind(".SH ", 0) == 0) {
            body = nullptr;
        }
        if (line.rfind(macro + " ", 0) == 0) {
            // Quotes are removed so that .SS "state save" and an unquoted heading give the same
            // title. A title that occurs twice gathers both texts under one key.
            std::string title = line.substr(macro.size() + 1);
            title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
            body = &sections[title];
            continue;
        }
        if (body) {
            *body += line + "\n";
        }
    }
    return sections;
}

TEST(CliManualPage, DescribesEveryCommandWithExactlyItsOptions) {
    const std::string page = PlainPage();
    ASSERT_FALSE(page.empty()) << KESTREL_CLI_MANPAGE;
    const auto sections = Sections(page, ".SH");
    ASSERT_TRUE(sections.count("COMMANDS"));
    // The page is split twice, so that only subsections inside COMMANDS count as commands.
    const auto commands = Sections(sections.at("COMMANDS"), ".SS");
    for (const auto& command : cli::CommandList()) {
        const std::string title =
            command.name + (command.operands.empty() ? "" : " " + cli::OperandSynopsis(command));
        ASSERT_TRUE(commands.count(title)) << "no subsection \"" << title << "\" in COMMANDS";
        // Equality works both ways: an option the page leaves out fails, and so does one the
        // command does not take.
        EXPECT_EQ(Joined(NamedOptions(commands.at(title))), Joined(OptionNames(command.name)))
            << command.name;
        // The line end after the name makes the whole line match, so a longer name that starts the
        // same way does not count.
        EXPECT_NE(sections.at("SYNOPSIS").find(".B kestrel-cli " + command.name + "\n"),
                  std::string::npos)
            << command.name;
    }
    // Each command has found its own subsection above, so equal counts mean that no subsection is
    // left for an unknown command.
    EXPECT_EQ(commands.size(), cli::CommandList().size());
}

TEST(CliManualPage, ExplainsEveryOptionAndNamesNoOtherOption) {
    const std::string page = PlainPage();
    const auto sections = Sections(page, ".SH");
    ASSERT_TRUE(sections.count("OPTIONS"));
    // The first line after each .TP names the option it explains.
    std::set<std::string> explained;
    std::istringstream lines(sections.at("OPTIONS"));
    bool tag = false;
    for (std::string line; std::getline(lines, line);) {
        if (tag) {
            // Cuts off the macro before the first space: ".B --report FILE" leaves "--report
            // FILE". Without a space, npos + 1 is 0 and the whole line is kept.
            const auto named = NamedOptions(line.substr(line.find(' ') + 1));
            explained.insert(named.begin(), named.end());
        }
        // Set after the line is handled, so it applies to the next line only; options mentioned in
        // the explanation below do not count as explained.
        tag = line == ".TP";
    }
    EXPECT_EQ(Joined(explained), Joined(AllOptionNames()));

    // The search covers the whole page, examples and prose included. --help and --version are
    // allowed in addition to the listed options.
    std::set<std::string> known = AllOptionNames();
    known.insert({"--help", "--version"});
    for (const auto& name : NamedOptions(page)) {
        EXPECT_TRUE(known.count(name)) << "the page names " << name;
    }
}

}  // namespace
