/*
 * Checks the device-level calls of the emulated tq library against the defaults and the settings
 * the tqemu_ calls control: device count, chip id, board name, serial, temperatures and host mode,
 * context handles, record layouts, failure injection and launch accounting. The EmuTest fixture
 * supplies handle_ on device 0, open() and counters(). Each tqemu_ setter changes the emulated
 * device, and the tq_ queries on a handle must then report the new value.
 */
#include <cstring>
#include <string>

#include "platform/emu_fixture.h"
#include "tq/emu_internal.h"

using DeviceTest = EmuTest;

TEST_F(DeviceTest, DefaultsDescribeOnePcieTQ7310X) {
    int count = 0;
    ASSERT_EQ(tq_dev_getcount(&count), TQ_SUCCESS);
    EXPECT_EQ(count, 1);
    // With one device the only valid id is 0, so id 1 is refused.
    EXPECT_NE(tq_dev_query(1), TQ_SUCCESS);

    unsigned int chip = 0;
    ASSERT_EQ(tq_get_chipid(handle_, &chip), TQ_SUCCESS);
    EXPECT_EQ(chip, 0x7330u);
    // Zero-filled so the string built from it ends inside the 40 bytes.
    char board[40] = {};
    ASSERT_EQ(tq_get_board_name(handle_, board), TQ_SUCCESS);
    EXPECT_NE(std::string(board).find("7310X"), std::string::npos);

    tq_misc_info_t info;
    ASSERT_EQ(tq_get_misc_info(handle_, &info), TQ_SUCCESS);
    int mode;
    unsigned int misc_chip;
    // Read by byte offset rather than by field name; offset 40 is the chipid offset pinned by the
    // layout test below. memcpy avoids alignment and aliasing problems.
    std::memcpy(&mode, reinterpret_cast<char*>(&info) + 0, 4);
    std::memcpy(&misc_chip, reinterpret_cast<char*>(&info) + 40, 4);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(misc_chip, 0x7330u);
}

// Sizes and offsets are fixed numbers, so any change to these record layouts fails here rather
// than at a caller that depends on them.
TEST_F(DeviceTest, RecordLayoutsMatchTheirCallers) {
    EXPECT_EQ(sizeof(tq_mem_desc_t), 24u);
    EXPECT_EQ(sizeof(tq_profile_t), 56u);
    EXPECT_EQ(offsetof(tq_profile_t, tpu_process_time), 32u);
    EXPECT_EQ(offsetof(tq_misc_info_t, chipid), 40u);
}

TEST_F(DeviceTest, EveryRequestOpensADistinctContext) {
    tq_handle_t second = open(0);
    EXPECT_NE(second, handle_);
    // Two contexts are open: the fixture's handle_ and second.
    EXPECT_EQ(counters(0).open_contexts, 2);
    EXPECT_EQ(tq_get_devid(second), 0);
}

TEST_F(DeviceTest, InvalidHandlesAndIdsAreRefused) {
    tq_handle_t h = nullptr;
    // Ids 1 and -1 lie outside the single default device, and a null out-pointer is refused too.
    EXPECT_NE(tq_dev_request(&h, 1), TQ_SUCCESS);
    EXPECT_NE(tq_dev_request(&h, -1), TQ_SUCCESS);
    EXPECT_NE(tq_dev_request(nullptr, 0), TQ_SUCCESS);
    unsigned int temp;
    // A null handle reports a device error, while a valid handle with a null result pointer
    // reports a parameter error.
    EXPECT_EQ(tq_get_chip_temp(nullptr, &temp), TQ_ERR_DEVICE);
    EXPECT_EQ(tq_get_chip_temp(handle_, nullptr), TQ_ERR_PARAM);
    EXPECT_EQ(tq_get_devid(nullptr), -1);

    tq_handle_t closed = nullptr;
    ASSERT_EQ(tq_dev_request(&closed, 0), TQ_SUCCESS);
    tq_dev_free(closed);
    EXPECT_EQ(tq_get_devid(closed), -1);
    tq_dev_free(closed);  // a second free is ignored
    // The count is back to one, the fixture's handle_; the second free did not lower it further.
    EXPECT_EQ(counters(0).open_contexts, 1);
}

TEST_F(DeviceTest, SettingsReachTheQueries) {
    // The count is raised first so that device 1 exists for the setters that follow.
    ASSERT_EQ(tqemu_set_device_count(2), 0);
    ASSERT_EQ(tqemu_set_generation(1, "TQ7350"), 0);
    ASSERT_EQ(tqemu_set_host_mode(1, TQEMU_HOST_SOC), 0);
    ASSERT_EQ(tqemu_set_temperatures(1, 51, 67), 0);
    ASSERT_EQ(tqemu_set_serial(1, "SERIAL-0123456789ABC"), 0);
    tq_handle_t h = open(1);

    unsigned int chip = 0, board_temp = 0, chip_temp = 0;
    tq_misc_info_t info;
    char sn[18];
    ASSERT_EQ(tq_get_chipid(h, &chip), TQ_SUCCESS);
    ASSERT_EQ(tq_get_misc_info(h, &info), TQ_SUCCESS);
    ASSERT_EQ(tq_get_board_temp(h, &board_temp), TQ_SUCCESS);
    ASSERT_EQ(tq_get_chip_temp(h, &chip_temp), TQ_SUCCESS);
    ASSERT_EQ(tq_get_sn(h, sn), TQ_SUCCESS);
    EXPECT_EQ(chip, 0x7350b400u);
    EXPECT_EQ(info.pcie_soc_mode, TQEMU_HOST_SOC);
    EXPECT_EQ(board_temp, 51u);
    EXPECT_EQ(chip_temp, 67u);
    // The serial is 20 characters but the buffer holds 18 bytes, so 17 characters fit before the
    // terminator.
    EXPECT_STREQ(sn, "SERIAL-0123456789");  // cut to the 17 characters the buffer holds

    // An unknown generation name, a count past the limit and an id equal to TQEMU_MAX_DEVICES (one
    // past the last id, since ids start at 0) are all refused with -1.
    EXPECT_EQ(tqemu_set_generation(0, "TQ9999"), -1);
    EXPECT_EQ(tqemu_set_device_count(TQEMU_MAX_DEVICES + 1), -1);
    EXPECT_EQ(tqemu_set_chip_id(TQEMU_MAX_DEVICES, 1), -1);
}

TEST_F(DeviceTest, ResetRestoresDefaults) {
    tqemu_set_chip_id(0, 0x7310);
    tqemu_set_device_count(3);
    // Reset restores the default chip id and device count, and handle_ stays usable afterwards.
    tqemu_reset();
    unsigned int chip = 0;
    ASSERT_EQ(tq_get_chipid(handle_, &chip), TQ_SUCCESS);
    EXPECT_EQ(chip, 0x7330u);
    EXPECT_EQ(tqemu_device_count(), 1);
}

TEST_F(DeviceTest, InjectedFailuresHitExactlyTheNamedCallNTimes) {
    ASSERT_EQ(tqemu_fail_next("tq_get_chipid", 2), 0);
    unsigned int chip = 0;
    char board[40];
    // Another function runs normally and does not use up the armed count.
    EXPECT_EQ(tq_get_board_name(handle_, board), TQ_SUCCESS);
    EXPECT_EQ(tq_get_chipid(handle_, &chip), TQ_ERR_INJECTED);
    EXPECT_EQ(tq_get_chipid(handle_, &chip), TQ_ERR_INJECTED);
    EXPECT_EQ(tq_get_chipid(handle_, &chip), TQ_SUCCESS);

    tqemu_fail_next("tq_dev_request", 1);
    // A count of zero disarms the failure armed on the line before.
    tqemu_fail_next("tq_dev_request", 0);  // disarmed again
    tq_handle_t h = nullptr;
    ASSERT_EQ(tq_dev_request(&h, 0), TQ_SUCCESS);
    tq_dev_free(h);
}

TEST_F(DeviceTest, LaunchesAccumulateTimeAndUtilisation) {
    tq_dev_stat_t stat;
    ASSERT_EQ(tq_get_stat(handle_, &stat), TQ_SUCCESS);
    EXPECT_EQ(stat.tpu_util, 0);

    // Launch times add up in the profile: 1500 + 2000000000 is reported as 2000001, so
    // tpu_process_time is kept in units a thousand times coarser, with the remainder dropped.
    ASSERT_EQ(tqemu_account_launch(handle_, 1500), TQ_SUCCESS);
    // A launch longer than the utilisation window keeps the device busy for all of it.
    ASSERT_EQ(tqemu_account_launch(handle_, 2000000000ULL), TQ_SUCCESS);
    tq_profile_t profile;
    ASSERT_EQ(tq_get_profile(handle_, &profile), TQ_SUCCESS);
    EXPECT_EQ(profile.tpu_process_time, 2000001u);
    // Each accounted launch is counted, here two.
    EXPECT_EQ(counters(0).launches, 2);
    ASSERT_EQ(tq_get_stat(handle_, &stat), TQ_SUCCESS);
    EXPECT_EQ(stat.tpu_util, 100);
    EXPECT_EQ(tq_thread_sync(handle_), TQ_SUCCESS);
    // A null handle is refused.
    EXPECT_NE(tq_thread_sync(nullptr), TQ_SUCCESS);
}
