// The task XML; see taskxml.h.
#include "service/taskxml.h"

#include "base/text.h"

namespace vesk {

namespace {

constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::size_t kIndentPerLevel = 2;

class XmlLines {
public:
    void open(int depth, std::string_view tag, std::string_view attributes = {}) {
        indent(depth);
        text_ += '<';
        text_ += tag;
        text_ += attributes;
        text_ += ">\n";
    }
    void close(int depth, std::string_view tag) {
        indent(depth);
        text_ += "</";
        text_ += tag;
        text_ += ">\n";
    }
    void leaf(int depth, std::string_view tag, std::string_view content) {
        indent(depth);
        text_ += '<';
        text_ += tag;
        text_ += '>';
        text_ += content;
        text_ += "</";
        text_ += tag;
        text_ += ">\n";
    }
    void raw(std::string_view line) {
        text_ += line;
        text_ += '\n';
    }
    std::string take() { return std::move(text_); }

private:
    void indent(int depth) { text_.append(static_cast<std::size_t>(depth) * kIndentPerLevel, ' '); }
    std::string text_;
};

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string task_xml_text(const TaskDefinition& definition) {
    const std::string user = xml_escape(definition.user);
    XmlLines xml;
    xml.raw(R"(<?xml version="1.0" encoding="UTF-16"?>)");
    xml.open(0, "Task", " version=\"1.2\" xmlns=\"" + std::string(kTaskXmlNamespace) + "\"");
    xml.open(1, "Triggers");
    xml.open(2, "LogonTrigger");
    xml.leaf(3, "Enabled", "true");
    xml.leaf(3, "UserId", user);
    xml.close(2, "LogonTrigger");
    xml.close(1, "Triggers");
    xml.open(1, "Principals");
    xml.open(2, "Principal", R"( id="Author")");
    xml.leaf(3, "UserId", user);
    xml.leaf(3, "LogonType", definition.logon_type);
    xml.leaf(3, "RunLevel", "LeastPrivilege");
    xml.close(2, "Principal");
    xml.close(1, "Principals");
    xml.open(1, "Settings");
    xml.leaf(2, "MultipleInstancesPolicy", definition.multiple_instances_policy);
    xml.leaf(2, "DisallowStartIfOnBatteries", "false");
    xml.leaf(2, "StopIfGoingOnBatteries", "false");
    xml.leaf(2, "AllowHardTerminate", "true");
    xml.leaf(2, "AllowStartOnDemand", "true");
    xml.leaf(2, "Enabled", "true");
    xml.leaf(2, "ExecutionTimeLimit", "PT0S");  // no time limit
    xml.close(1, "Settings");
    xml.open(1, "Actions", R"( Context="Author")");
    xml.open(2, "Exec");
    xml.leaf(3, "Command", xml_escape(definition.command));
    xml.leaf(3, "Arguments", xml_escape(definition.arguments));
    xml.close(2, "Exec");
    xml.close(1, "Actions");
    xml.close(0, "Task");
    return xml.take();
}

std::string task_xml_file_bytes(const TaskDefinition& definition) {
    std::string bytes(kUtf16LeBom);
    bytes += utf16le_encode(task_xml_text(definition));
    return bytes;
}

}  // namespace vesk
