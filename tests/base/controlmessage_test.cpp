// The control message plaintext against python3: b"\x01" + json.dumps(v, separators=(",", ":")).
#include "base/controlmessage.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.h"

namespace vesk {
namespace {

TEST(ControlMessage, EqualsPythonsCompactText) {
    VESK_SKIP_WITHOUT_PYTHON();
    const char* kOracle =
        "import json, sys\n"
        "v = json.loads(sys.stdin.read())\n"
        "sys.stdout.buffer.write(b'\\x01' + json.dumps(v, separators=(',', ':')).encode())\n";
    // Keys out of order, non-ASCII (also beyond U+FFFF), controls, DEL, numbers, nesting.
    const std::string document =
        R"({"t": "api_res", "commands": [{"name": "git:commit", "description": "提交 \u00e9 😀 \u0001 \u007f",)"
        R"( "n": [1, -2, 3.5, 1e+300, true, null]}], "a": {"z": {}, "b": []}, "": "\"\\/"})";
    const Json value = Json::parse(document);
    EXPECT_EQ(control_message_bytes(value), support::run_python(kOracle, document));
    EXPECT_EQ(control_message_bytes(Json::object()), std::string("\x01{}"));
}

}  // namespace
}  // namespace vesk
