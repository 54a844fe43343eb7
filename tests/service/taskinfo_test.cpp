// The PowerShell answers as read from their JSON, and the account of a task's state.
#include "service/taskinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vesk {
namespace {

constexpr std::string_view kTask =
    R"({"exists":true,"enabled":true,"actions":[{"command":"C:\\vesk.exe","arguments":"serve"}],)"
    R"("instances":[{"guid":"{A}","pid":4242}],"last_run":"2024-05-01 10:00:00","last_result":267009,)"
    R"("owner":"O:S-1-5-21-1","elevated":false})";

const TaskInfo& info_of(const TaskQuery& query) {
    static const TaskInfo none;
    const auto* info = std::get_if<TaskInfo>(&query);
    EXPECT_NE(info, nullptr) << (std::holds_alternative<Error>(query) ? std::get<Error>(query).text() : "absent");
    return info ? *info : none;
}

std::string error_of(const TaskQuery& query) {
    const auto* error = std::get_if<Error>(&query);
    return error ? error->text() : "(no error)";
}

std::string with(std::string_view key_and_value_to_replace, std::string_view replacement) {
    std::string text(kTask);
    const auto at = text.find(key_and_value_to_replace);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, key_and_value_to_replace.size(), replacement);
    return text;
}

TEST(TaskListing, ReadsEveryFieldWithOrWithoutAByteOrderMark) {
    for (const std::string& output : {std::string(kTask), "\xEF\xBB\xBF" + std::string(kTask),
                                      " \n" + std::string(kTask) + "\r\n"}) {
        const TaskQuery query = read_task_listing(output);
        const TaskInfo& info = info_of(query);
        EXPECT_TRUE(info.enabled);
        ASSERT_EQ(info.actions.size(), 1u);
        EXPECT_EQ(info.actions[0].command, "C:\\vesk.exe");
        EXPECT_EQ(info.actions[0].arguments, "serve");
        ASSERT_EQ(info.instances.size(), 1u);
        EXPECT_EQ(info.instances[0].guid, "{A}");
        EXPECT_EQ(info.instances[0].pid, 4242u);
        EXPECT_EQ(info.last_run, "2024-05-01 10:00:00");
        EXPECT_EQ(info.last_result, 267009);
        EXPECT_EQ(info.owner, "S-1-5-21-1");
        EXPECT_FALSE(info.elevated);
    }
    // Without `exists` the seven keys still make a TaskInfo.
    const TaskQuery without_exists = read_task_listing(with(R"("exists":true,)", ""));
    EXPECT_EQ(info_of(without_exists).last_result, 267009);
}

TEST(TaskListing, AbsentTaskAndOwners) {
    EXPECT_TRUE(std::holds_alternative<TaskAbsent>(read_task_listing(R"({"exists":false})")));
    EXPECT_TRUE(std::holds_alternative<TaskAbsent>(read_task_listing("\xEF\xBB\xBF{\"exists\":false}")));
    const auto owner = [](std::string_view text) {
        const TaskQuery query = read_task_listing(with(R"("O:S-1-5-21-1")", text));
        return info_of(query).owner;
    };
    EXPECT_EQ(owner(R"("O:BA")"), "BA");
    EXPECT_EQ(owner(R"("O")"), "O");
    EXPECT_EQ(owner(R"("O:")"), "");
    EXPECT_EQ(owner(R"("")"), "");
}

TEST(TaskListing, AnythingElseIsAnError) {
    struct Case {
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {"", "unexpected task listing: Expecting value: line 1 column 1 (char 0)"},
        {"{\"exists\":true} x", "unexpected task listing: Extra data: line 1 column 17 (char 16)"},
        {"[]", "unexpected task listing: expected an object"},
        {R"({"exists":true})", "unexpected task listing: missing field `enabled`"},
        {with(R"("last_run":"2024-05-01 10:00:00",)", ""), "unexpected task listing: missing field `last_run`"},
        {with("4242", "4294967296"),
         "unexpected task listing: `pid` out of range: 4294967296 is not an unsigned 32-bit integer"},
        {with("4242", "-1"), "unexpected task listing: `pid` out of range: -1 is not an unsigned 32-bit integer"},
        {with("267009", "1.5"), "unexpected task listing: invalid type for `last_result`: expected an integer"},
        {with("267009", "9223372036854775808"),
         "unexpected task listing: `last_result` out of range: 9223372036854775808 is not a signed 64-bit integer"},
        {with(R"("enabled":true)", R"("enabled":"yes")"),
         "unexpected task listing: invalid type for `enabled`: expected a boolean"},
        {with(R"("elevated":false)", R"("elevated":null)"),
         "unexpected task listing: invalid type for `elevated`: expected a boolean"},
        {with(R"("instances":[{"guid":"{A}","pid":4242}])", R"("instances":{})"),
         "unexpected task listing: invalid type for `instances`: expected a list"},
        {with(R"({"command":"C:\\vesk.exe","arguments":"serve"})", R"({"command":"C:\\vesk.exe"})"),
         "unexpected task listing: missing field `arguments`"},
        // An `exists` that is not the boolean false needs the whole record.
        {R"({"exists":0})", "unexpected task listing: missing field `enabled`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_task_listing(c.output)), c.error) << c.output;
}

TEST(ProcessListing, ReadsRecordsAndUnknownCreationTimes) {
    const auto answer = read_process_listing(
        "\xEF\xBB\xBF{\"user\":\"S-1-5-21-9\",\"processes\":["
        R"({"pid":7,"created_ms":1700000000123,"created":"2023-11-14 22:13:20","path":"C:\\vesk.exe",)"
        R"("command_line":"\"C:\\vesk.exe\" serve","owner":"S-1-5-21-9","extra":1},)"
        R"({"pid":8,"created_ms":null,"created":"","path":"C:\\vesk.exe","command_line":"","owner":""}]})"
        "\n");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->user, "S-1-5-21-9");
    ASSERT_EQ(answer->processes.size(), 2u);
    EXPECT_EQ(answer->processes[0].pid, 7u);
    EXPECT_EQ(answer->processes[0].created_ms, 1700000000123);
    EXPECT_EQ(answer->processes[0].command_line, "\"C:\\vesk.exe\" serve");
    EXPECT_EQ(answer->processes[1].created_ms, std::nullopt);
    EXPECT_EQ(answer->processes[1].created, "");

    const auto trailing = read_process_listing(R"({"user":"u","processes":[]} {})");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().text(), "unexpected process listing: Extra data: line 1 column 29 (char 28)");
    const auto missing = read_process_listing(R"({"user":"u","processes":[{"pid":1}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "unexpected process listing: missing field `created_ms`");
}

TEST(DescribeTaskState, EverySentence) {
    TaskInfo info;
    info.enabled = true;
    info.last_run = "2024-05-01 10:00:00";
    struct Case {
        std::int64_t result;
        std::string hex;
    };
    const Case results[] = {{0, "0x0"}, {255, "0xFF"}, {267009, "0x41301"}, {-1, "0xFFFFFFFF"},
                            {0x1234567890, "0x34567890"}, {-2147024891, "0x80070005"}};
    for (const auto& c : results) {
        info.last_result = c.result;
        EXPECT_EQ(describe_task_state("VeskGateway", info),
                  "VeskGateway is enabled, with 0 running instance(s); last run 2024-05-01 10:00:00, last result " +
                      c.hex + ".");
    }
    info.enabled = false;
    info.instances = {{"{A}", 1}, {"{B}", 2}};
    info.last_result = 0;
    EXPECT_EQ(describe_task_state("VeskRelay", info),
              "VeskRelay is disabled, with 2 running instance(s); last run 2024-05-01 10:00:00, last result 0x0.");
    EXPECT_EQ(describe_task_state("VeskRelay", TaskAbsent{}), "The scheduled task VeskRelay does not exist.");
    EXPECT_EQ(describe_task_state("VeskRelay", fail("PowerShell failed (exit code: 1): boom")),
              "Its state could not be read again: PowerShell failed (exit code: 1): boom");
}

TEST(DescribeTaskState, AdministratorsHintOnlyForBaWhenNotElevated) {
    TaskInfo info;
    info.last_run = "t";
    const std::string base = "VeskGateway is disabled, with 0 running instance(s); last run t, last result 0x0.";
    info.owner = "BA";
    const std::string hinted = describe_task_state("VeskGateway", info);
    ASSERT_TRUE(hinted.starts_with(base));
    EXPECT_EQ(hinted.size() - base.size(), 331u);
    EXPECT_TRUE(hinted.substr(base.size()).starts_with(" It belongs to the Administrators group"));
    EXPECT_TRUE(hinted.ends_with("run install-service from a normal prompt to create one of your own."));
    info.elevated = true;
    EXPECT_EQ(describe_task_state("VeskGateway", info), base);
    info.elevated = false;
    for (const char* owner : {"ba", "BAX", "S-1-5-32-544", ""}) {
        info.owner = owner;
        EXPECT_EQ(describe_task_state("VeskGateway", info), base) << owner;
    }
}

}  // namespace
}  // namespace vesk
