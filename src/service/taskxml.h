// The task definition of a scheduled task and its XML text, as `schtasks /Create /XML` reads
// it: UTF-16LE behind the byte-order mark FF FE, one element per line, two spaces per level,
// LF line ends. Pure.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kTaskXmlNamespace =
    "http://schemas.microsoft.com/windows/2004/02/mit/task";
inline constexpr std::string_view kTaskLogonType = "InteractiveToken";
inline constexpr std::string_view kTaskInstancesPolicy = "StopExisting";

struct TaskDefinition {
    std::string user;       // SAM form, "<domain>\<account>"
    std::string command;    // the program the task starts
    std::string arguments;  // its whole argument text, quoted for the Windows command line
    std::string logon_type = std::string(kTaskLogonType);
    std::string multiple_instances_policy = std::string(kTaskInstancesPolicy);
};

// `text` with & < > " ' replaced by their entities; everything else as it is.
std::string xml_escape(std::string_view text);

// The XML text (UTF-8 here); user, command and arguments escaped, the logon type and the
// policy placed as they are. Ends with a line feed after </Task>.
std::string task_xml_text(const TaskDefinition& definition);

// The file's bytes: FF FE, then the UTF-16LE code units of task_xml_text.
std::string task_xml_file_bytes(const TaskDefinition& definition);

}  // namespace vesk
