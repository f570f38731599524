// The text form of error chains that failing device operations report.
#include <gtest/gtest.h>

#include "core/error_report.hpp"

namespace qn {
namespace {

// One error alone prints just its message. With a single cause, that cause follows "Caused by:"
// indented four spaces and without a number. With two or more causes, each is numbered from 0. A
// message's later lines line up under where its first line's text starts.
TEST(ErrorReport, ChainForms) {
    struct Case {
        Error error;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Error("disconnected"), "disconnected"},
        {Error("No such file or directory").context("Failed to open"),
         "Failed to open\n\nCaused by:\n    No such file or directory"},
        {Error("root").context("middle").context("outer"), "outer\n\nCaused by:\n    0: middle\n    1: root"},
        {Error("line one\nline two").context("outer"), "outer\n\nCaused by:\n    line one\n    line two"},
        {Error("c\nd").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c\n       d"},
        {Error(""), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.text);

    Error many("e0");
    // The outer error is e11, so the causes run e10 down to e0 with indices 0 to 10. Indices are
    // right-aligned to the widest one, so 8 and 9 get one more leading space than 10.
    for (int i = 1; i <= 11; ++i) many = many.context("e" + std::to_string(i));
    const std::string text = error_report(many);
    EXPECT_NE(text.find("\n    8: e2\n    9: e1\n   10: e0"), std::string::npos) << text;
}

}  // namespace
}  // namespace qn
