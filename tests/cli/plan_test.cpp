// The plan of a run: which input goes to which output, and what is
// refused before any work.
#include "plan.hpp"

#include <unistd.h>

#include "../core/test_util.hpp"
#include "console.hpp"
#include "options.hpp"

namespace {

using namespace test;
using namespace filecrypt::cli;

// Outputs that would be one file, found by the directory's identity, not
// the spelling of the path; an output that is another file's input.
class Plan : public scratch {};

TEST_F(Plan, RefusesInputsThatShareAFile) {
    fs::create_directory("d");
    fs::create_directory_symlink("d", "link");
    const auto refusal = [](std::vector<std::string> args) -> std::string {
        try {
            make_plan(parse_command_line(args), {});
        } catch (const usage_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refusal({"encrypt", "-k", "K", "d/x", "link/x"}),
              "\"d/x\" and \"link/x\" would both be written to \"link/x.enc\"");
    EXPECT_EQ(refusal({"decrypt", "-k", "K", "d/a.enc", "d/../d/a"}),
              "\"d/a.enc\" and \"d/../d/a\" would both be written to \"d/../d/a.dec\"");
    EXPECT_EQ(refusal({"decrypt", "-k", "K", "a.enc", "a.enc.enc"}), "");  // a.dec and a.dec.dec
    EXPECT_EQ(refusal({"decrypt", "-k", "K", "a.enc", "a.dec"}),
              "\"a.dec\" is an input and also the output of \"a.enc\"; give them in separate runs");
    EXPECT_EQ(refusal({"encrypt", "-k", "K", "x", "link/../x.enc"}),
              "\"link/../x.enc\" is an input and also the output of \"x\"; give them in separate runs");
    // A file replaced by its own output is one operation, not two.
    EXPECT_EQ(refusal({"decrypt", "-k", "K", "-o", "a", "a"}), "");
    EXPECT_EQ(refusal({"encrypt", "-k", "K", "nowhere/x", "nowhere/x"}),
              "\"nowhere/x\" and \"nowhere/x\" would both be written to \"nowhere/x.enc\"");
}

TEST_F(Plan, SendsDataOfStandardInputToStandardOutput) {
    if (::isatty(1) == 1) GTEST_SKIP() << "standard output is a terminal, which a plan refuses for data";
    const plan p = make_plan(parse_command_line({"encrypt", "-k", "K", "x", "-"}), {});
    ASSERT_EQ(p.files.size(), 2u);
    EXPECT_TRUE(p.data_on_standard_output);
    EXPECT_EQ(p.files[0].output.name, "x.enc");
    EXPECT_EQ(p.files[0].result_line, std::string("Encrypted x ") + result_arrow() + " x.enc");
    EXPECT_EQ(p.files[1].input.fd, 0);
    EXPECT_EQ(p.files[1].output.fd, 1);
    EXPECT_EQ(p.files[1].result_line, "");
}

TEST_F(Plan, RefusesClosedStreamsForData) {
    closed_streams closed;
    closed.output = true;
    EXPECT_THROW(make_plan(parse_command_line({"encrypt", "-k", "K", "-o", "-", "x"}), closed), usage_error);
    EXPECT_NO_THROW(make_plan(parse_command_line({"encrypt", "-k", "K", "x"}), closed));
    closed = {};
    closed.input = true;
    EXPECT_THROW(make_plan(parse_command_line({"encrypt", "-k", "K", "-o", "out"}), closed), usage_error);
}

}  // namespace
