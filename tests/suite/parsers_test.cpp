// The command's readers of /proc's texts, given the texts themselves:
// a process's stat line and its cgroup.

#include "../../src/proc_file.hpp"
#include "../../src/unit_name.hpp"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The fields after the name: "state ppid pgrp session tty_nr" and 15 more,
// the thread count 20th and the start time 22nd.
const std::string after_name =
    " S 100 42 41 34817 42 4194560 120 0 0 0 3 1 0 0 20 0 3 0 987654 1 2 3\n";

// The line goes in whole, the expected outcome as one field: a null process means that parse_stat
// must refuse the line.
struct StatCase {
    const char *name;
    std::string line;
    const char *process; // the name read, or null where the line is none
};

// googletest finds this by argument type and prints the case's name in messages; without it, it
// would dump the struct's raw bytes.
void PrintTo(const StatCase &c, std::ostream *out)
{
    *out << c.name;
}

class StatLine : public testing::TestWithParam<StatCase>
{
};

TEST_P(StatLine, ReadsTheFieldsAfterTheLastParenthesis)
{
    const StatCase &c = GetParam();
    stat_line line;
    // line has no initial values, so its fields may be read only after parse_stat has returned
    // true.
    const bool parsed = parse_stat(c.line.c_str(), &line);
    // This must be an ASSERT: going on after a mismatch would read a line that was never filled
    // in, or compare with a null name.
    ASSERT_EQ(parsed, c.process != nullptr);
    if (!parsed)
        return;
    EXPECT_STREQ(line.name, c.process);
    // These values hold for every accepted case, because all of them end in after_name. A parser
    // that split the name wrongly would shift them.
    EXPECT_EQ(line.state, 'S');
    EXPECT_EQ(line.parent, 100);
    EXPECT_EQ(line.group, 42);
    EXPECT_EQ(line.session, 41);
    EXPECT_EQ(line.tty, 34817);
    EXPECT_EQ(line.threads, 3);
    EXPECT_EQ(line.started, 987654U);
}

// Names may themselves hold spaces, parentheses and newlines, so only the last ')' ends one: in
// "42 (x) R 9 9 9 0) S 100" the state is S and the parent 100. CutShort stops before the thread
// count and the start time, and a line without them is refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Parse, StatLine,
    testing::Values(
        StatCase{"Plain", "42 (aplaymidi)" + after_name, "aplaymidi"},
        // A parser that took the first ')' would read "R" and parent 9.
        StatCase{"ParenthesisAndSpace", "42 (x) R 9 9 9 0)" + after_name, "x) R 9 9 9 0"},
        StatCase{"Newline", "42 (a\nb (c))" + after_name, "a\nb (c)"},
        StatCase{"FifteenBytes", "42 (123456789012345)" + after_name, "123456789012345"},
        StatCase{"Empty", "", nullptr}, StatCase{"NoName", "42 aplaymidi" + after_name, nullptr},
        StatCase{"NoState", "42 (sh)", nullptr},
        StatCase{"CutShort", "42 (sh) S 100 42 41 34817 42", nullptr}),
    [](const testing::TestParamInfo<StatCase> &info) { return std::string(info.param.name); });

struct NameCase {
    const char *name;
    const char *comm;
    const char *process;
};

void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << c.name;
}

class CommFile : public testing::TestWithParam<NameCase>
{
};

TEST_P(CommFile, GivesTheNameThatKillallCompares)
{
    // Fifteen bytes and the terminating null: "kworker/u4:2-events_unbound" must be cut to
    // "kworker/u4:2-ev". Only the newline that ends the file is dropped, so "DORV\nx\n" keeps its
    // inner one.
    char name[16];
    parse_name(GetParam().comm, name);
    EXPECT_STREQ(name, GetParam().process);
}

// A kernel worker's file names more than the 15 bytes: the name read is
// no target's, and no failure.
INSTANTIATE_TEST_SUITE_P(
    Parse, CommFile,
    testing::Values(NameCase{"Plain", "aplaymidi\n", "aplaymidi"},
                    NameCase{"FifteenBytes", "123456789012345\n", "123456789012345"},
                    NameCase{"Newline", "DORV\nx\n", "DORV\nx"},
                    NameCase{"KernelWorker", "kworker/u4:2-events_unbound\n", "kworker/u4:2-ev"},
                    NameCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

struct CgroupCase {
    const char *name;
    std::string text;
    const char *service; // null for none
    // Compared only where a service is expected; the 0 in the other cases is a filler.
    uid_t user;
};

void PrintTo(const CgroupCase &c, std::ostream *out)
{
    *out << c.name;
}

class CgroupFile : public testing::TestWithParam<CgroupCase>
{
};

TEST_P(CgroupFile, NamesTheServiceAndItsManager)
{
    const CgroupCase &c = GetParam();
    // The parameter is const, so the reader gets a writable copy, which lives until the
    // comparisons below are done.
    std::string text = c.text;
    // A start value unlike the 1000 of UsersService, so that a reader which left user unset would
    // be noticed there.
    uid_t user = 12345;
    const char *service = cgroup_service(text.data(), &user);
    if (c.service == nullptr) {
        // The message is put together only on failure, when service is not null and can be
        // printed.
        EXPECT_EQ(service, nullptr) << service;
        return;
    }
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(std::string(service), c.service);
    EXPECT_EQ(user, c.user);
}

// 247 letters and the 8 of ".service" make 255 bytes, the longest file name Linux allows, and a
// cgroup is a directory. It stands at namespace scope because its case keeps only the c_str()
// pointer.
const std::string long_unit = std::string(247, 'a') + ".service";

INSTANTIATE_TEST_SUITE_P(
    Parse, CgroupFile,
    testing::Values(
        CgroupCase{"V2", "0::/system.slice/show.service\n", "show.service", system_manager},
        CgroupCase{"V2InASlice", "0::/system.slice/system-show.slice/show@night.service\n",
                   "show@night.service", system_manager},
        // Another controller's path comes first, and is not systemd's.
        CgroupCase{"V1",
                   "12:memory:/other.service\n3:cpu,cpuacct:/\n"
                   "1:name=systemd:/system.slice/show.service\n",
                   "show.service", system_manager},
        CgroupCase{"UsersService",
                   "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n",
                   "x.service", 1000},
        CgroupCase{"UsersManagerItself",
                   "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", nullptr, 0},
        CgroupCase{"SessionScope", "0::/user.slice/user-1000.slice/session-3.scope\n", nullptr, 0},
        CgroupCase{"OwnNamespace", "0::/\n", nullptr, 0},
        CgroupCase{"Escaped", "0::/system.slice/_cpu.service\n", "cpu.service", system_manager},
        CgroupCase{"LongestName", "0::/system.slice/" + long_unit + "\n", long_unit.c_str(),
                   system_manager},
        CgroupCase{"NotAService", "0::/system.slice/show.serviced\n", nullptr, 0},
        CgroupCase{"Empty", "", nullptr, 0}),
    [](const testing::TestParamInfo<CgroupCase> &info) { return std::string(info.param.name); });

} // namespace
