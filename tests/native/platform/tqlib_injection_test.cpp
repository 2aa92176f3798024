// Failure injection at the n-th call and call counting (tq/emu.h), the seams a failure sweep builds on.

#include <string>
#include <vector>

#include "emu_fixture.h"

namespace {

class InjectionTest : public EmuTest {
protected:
    // Statuses of `calls` calls of tq_get_chipid in a row.
    std::vector<tq_status_t> chipid_statuses(int calls) {
        std::vector<tq_status_t> statuses;
        unsigned int chip = 0;
        for (int i = 0; i < calls; ++i) statuses.push_back(tq_get_chipid(handle_, &chip));
        return statuses;
    }

    static std::string call_counts() {
        const long long size = tqemu_get_call_counts(nullptr, 0);
        std::string list(static_cast<size_t>(size) + 1, '\0');
        EXPECT_EQ(tqemu_get_call_counts(list.data(), list.size()), size);
        list.resize(static_cast<size_t>(size));
        return list;
    }
};

constexpr tq_status_t kOk = TQ_SUCCESS;
constexpr tq_status_t kInjected = TQ_ERR_INJECTED;

TEST_F(InjectionTest, FailAtFailsOnlyTheNthCall) {
    struct Case {
        int n;
        std::vector<tq_status_t> expected;
    };
    const Case cases[] = {
        {1, {kInjected, kOk, kOk, kOk}},
        {2, {kOk, kInjected, kOk, kOk}},
        {3, {kOk, kOk, kInjected, kOk}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(tqemu_fail_at("tq_get_chipid", c.n), 0);
        char board[40];
        EXPECT_EQ(tq_get_board_name(handle_, board), kOk);  // other functions do not consume the count
        EXPECT_EQ(chipid_statuses(4), c.expected) << "n = " << c.n;
    }
}

TEST_F(InjectionTest, FailAtDisarmsAndReplaces) {
    ASSERT_EQ(tqemu_fail_at("tq_get_chipid", 2), 0);
    ASSERT_EQ(tqemu_fail_at("tq_get_chipid", 0), 0);
    EXPECT_EQ(chipid_statuses(3), (std::vector<tq_status_t>{kOk, kOk, kOk}));

    ASSERT_EQ(tqemu_fail_next("tq_get_chipid", 3), 0);
    ASSERT_EQ(tqemu_fail_at("tq_get_chipid", 2), 0);  // replaces the three failures armed before
    EXPECT_EQ(chipid_statuses(3), (std::vector<tq_status_t>{kOk, kInjected, kOk}));

    ASSERT_EQ(tqemu_fail_at("tq_get_chipid", 1), 0);
    ASSERT_EQ(tqemu_fail_next("tq_get_chipid", 0), 0);  // either call disarms the other's arming
    EXPECT_EQ(chipid_statuses(2), (std::vector<tq_status_t>{kOk, kOk}));

    ASSERT_EQ(tqemu_fail_at("tq_get_chipid", 2), 0);
    tqemu_reset();
    EXPECT_EQ(chipid_statuses(2), (std::vector<tq_status_t>{kOk, kOk}));

    EXPECT_EQ(tqemu_fail_at("tq_get_chipid", -1), -1);
    EXPECT_EQ(tqemu_fail_at("", 1), -1);
    EXPECT_EQ(tqemu_fail_at(nullptr, 1), -1);
}

TEST_F(InjectionTest, CountsCallsOnlyWhileCountingIsOn) {
    ASSERT_EQ(tqemu_fail_at("tq_get_board_name", 9), 0);  // armed elsewhere: calls leave the fast path
    chipid_statuses(2);
    EXPECT_EQ(call_counts(), "");  // off by default

    ASSERT_EQ(tqemu_count_calls(1), 0);
    ASSERT_EQ(tqemu_fail_at("tq_get_chipid", 2), 0);
    chipid_statuses(3);  // the failed call counts too
    char board[40];
    tq_get_board_name(handle_, board);
    EXPECT_EQ(call_counts(), "tq_get_board_name 1\ntq_get_chipid 3\n");

    ASSERT_EQ(tqemu_count_calls(0), 0);
    ASSERT_EQ(tqemu_fail_at("tq_get_board_name", 9), 0);
    chipid_statuses(1);
    EXPECT_EQ(call_counts(), "tq_get_board_name 1\ntq_get_chipid 3\n");  // kept, not counting

    ASSERT_EQ(tqemu_count_calls(1), 0);  // counts again from zero
    chipid_statuses(1);
    EXPECT_EQ(call_counts(), "tq_get_chipid 1\n");

    tqemu_reset();  // stops counting and clears the counts
    chipid_statuses(1);
    EXPECT_EQ(call_counts(), "");
}

TEST_F(InjectionTest, CallCountListIsCutToTheBuffer) {
    ASSERT_EQ(tqemu_count_calls(1), 0);
    chipid_statuses(12);
    char small[8] = "xxxxxxx";
    EXPECT_EQ(tqemu_get_call_counts(small, sizeof small), 17);  // "tq_get_chipid 12\n"
    EXPECT_EQ(std::string(small), "tq_get_");
    EXPECT_EQ(tqemu_get_call_counts(nullptr, 100), 17);
}

}  // namespace
