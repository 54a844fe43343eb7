// The pane argument as the file requests clean it.
#include "files/panearg.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

TEST(CleanPaneArg, Table) {
    struct Row {
        Json value;
        std::string cleaned;
    };
    const Row rows[] = {
        {Json(nullptr), ""},
        {Json(false), ""},
        {Json(0), ""},
        {Json(""), ""},
        {Json("w1:p2 (x)"), "w1:p2x"},
        {Json(12), "12"},
        {Json(true), "True"},
        {Json(1.5), "15"},
        {Json::array({"p1"}), "p1"},
        {Json("p_1-\u00e9\u4e2d\u0663\u2167;/.."), "p_1-\u00e9\u4e2d\u0663\u2167"},
        {Json(std::string(70, 'a')), std::string(64, 'a')},
        {Json("!!!" + std::string(64, 'b') + "c"), std::string(64, 'b')},
    };
    for (const Row& row : rows) EXPECT_EQ(clean_pane_arg(row.value), row.cleaned) << row.value.dump();
}

}  // namespace
}  // namespace vesk
