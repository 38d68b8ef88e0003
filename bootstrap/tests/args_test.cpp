/*
 * Pins down how the bootstrap's command line is split into its own options and the arguments meant
 * for the launcher. A table of cases feeds one parameterized test that compares the whole parse
 * result, and a separate test fixes the text of the start line built from it.
 */
#include "args.hpp"

#include <gtest/gtest.h>

namespace krvn::bootstrap {
namespace {

using Args = std::vector<std::string>;

// One row: the arguments given, then the three results expected. A nullopt `wait_pid` covers both
// an option that is absent and one whose value could not be read.
struct ArgsCase {
  const char* name;
  Args args;
  std::optional<std::uint32_t> wait_pid;
  bool skip_update;
  Args launcher_args;
};

// The row's name in the test names and in failure messages.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class ParseArgs : public ::testing::TestWithParam<ArgsCase> {};

// Each row checks all three fields, so an option that leaks into the launcher's arguments fails
// even when its own value was read correctly.
TEST_P(ParseArgs, ReadsOptionsAndPassesTheRestOn) {
  const ArgsCase& c = GetParam();
  const BootstrapOptions options = parse_args(c.args);
  EXPECT_EQ(options.wait_pid, c.wait_pid);
  EXPECT_EQ(options.skip_update, c.skip_update);
  EXPECT_EQ(options.launcher_args, c.launcher_args);
}

// The value after `--wait-pid` is consumed even when unreadable: `--wait-pid abc b` leaves only
// `b`, and `--wait-pid --no-update` leaves the update on. The range is that of uint32: 4294967295
// is read, 4294967296 is not. A later bad value also wipes an earlier good one, so 5 followed by
// `x` gives none. The first `--` ends option reading and is dropped, so `x -- -- y` becomes `x --
// y`.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgs,
    ::testing::Values(
        ArgsCase{"none", {}, std::nullopt, false, {}},
        ArgsCase{"pid", {"--wait-pid", "4120"}, 4120, false, {}},
        ArgsCase{"pid_last_without_value", {"a", "--wait-pid"}, std::nullopt, false, {"a"}},
        ArgsCase{
            "pid_not_a_number_is_consumed", {"--wait-pid", "abc", "b"}, std::nullopt, false, {"b"}},
        ArgsCase{"pid_plus", {"--wait-pid", "+42"}, 42, false, {}},
        ArgsCase{"pid_leading_zeros", {"--wait-pid", "007"}, 7, false, {}},
        ArgsCase{"pid_negative", {"--wait-pid", "-1"}, std::nullopt, false, {}},
        ArgsCase{"pid_too_large", {"--wait-pid", "4294967296"}, std::nullopt, false, {}},
        ArgsCase{"pid_largest", {"--wait-pid", "4294967295"}, 4294967295u, false, {}},
        ArgsCase{"pid_empty", {"--wait-pid", ""}, std::nullopt, false, {}},
        ArgsCase{"pid_lone_plus", {"--wait-pid", "+"}, std::nullopt, false, {}},
        ArgsCase{"pid_with_blank", {"--wait-pid", " 5"}, std::nullopt, false, {}},
        ArgsCase{"last_pid_wins_even_unreadable",
                 {"--wait-pid", "5", "--wait-pid", "x"},
                 std::nullopt,
                 false,
                 {}},
        ArgsCase{
            "pid_value_is_never_an_option", {"--wait-pid", "--no-update"}, std::nullopt, false, {}},
        ArgsCase{"no_update_among_arguments",
                 {"a", "--no-update", "b", "--no-update"},
                 std::nullopt,
                 true,
                 {"a", "b"}},
        ArgsCase{"after_double_dash_untouched",
                 {"--", "--no-update", "--wait-pid", "5"},
                 std::nullopt,
                 false,
                 {"--no-update", "--wait-pid", "5"}},
        ArgsCase{"only_first_double_dash_dropped",
                 {"x", "--", "--", "y"},
                 std::nullopt,
                 false,
                 {"x", "--", "y"}},
        ArgsCase{"other_case_and_joined_forms_pass_on",
                 {"--No-Update", "--wait-pid=5"},
                 std::nullopt,
                 false,
                 {"--No-Update", "--wait-pid=5"}},
        ArgsCase{"mixed_keeps_order",
                 {"-a", "--wait-pid", "9", "b c", "", "--", "--x"},
                 9,
                 false,
                 {"-a", "b c", "", "--x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The end-to-end tests compare the same wording in the log, so a change of format has to be made
// in both places.
TEST(StartLine, ShowsOptionsInDebugForm) {
  EXPECT_EQ(start_line(parse_args(Args{})), "bootstrap start (wait_pid=None, skip_update=false)");
  EXPECT_EQ(start_line(parse_args(Args{"--wait-pid", "4120", "--no-update"})),
            "bootstrap start (wait_pid=Some(4120), skip_update=true)");
}

}  // namespace
}  // namespace krvn::bootstrap
