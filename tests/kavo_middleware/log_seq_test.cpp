// Log sequences: ring, freezing, repeat counts and the rendered line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http_inf.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "uni_time.h"

namespace {

ls_data_t Rec(uint8_t id, uint8_t type = LDT_NULL, int32_t val = 0)
{
    ls_data_t d;
    memset(&d, 0, sizeof(d));
    d.id = id;
    d.type = type;
    d.value.val = val;
    return d;
}

ls_data_t Text(uint8_t id, const char* text)
{
    ls_data_t d = Rec(id, LDT_STRING);
    // Longer texts are cut to the record's field, as the producer does.
    memcpy(d.value.text, text, strnlen(text, LOG_SEQ_TEXT_MAX));
    return d;
}

// Gives the rendered line, or "error <code>" so that a test can compare both outcomes as text. The
// buffer comes from the library and is released with Free, not free or delete.
std::string Render(log_seq_t* ls)
{
    char* out = nullptr;
    int ret = make_log_seq_string(ls, &out);
    if (ret != 0) return "error " + std::to_string(ret);
    std::string s(out);
    Free(out);
    return s;
}

struct Calls {
    int n = 0;
    uint8_t repeat = 0;
    std::string text;
};
// Global because the callback gets no pointer of the test's own; SetUp resets it so that counts do
// not carry over between tests.
Calls g_calls;

void OnError(log_seq_t* ls, TIME_T, uint8_t repeat)
{
    g_calls.n++;
    g_calls.repeat = repeat;
    g_calls.text = Render(ls);  // the callback may render: no mutex held
}

class LogSeqTest : public ::testing::Test {
 protected:
    void SetUp() override
    {
        g_calls = Calls{};
        // 2024-03-07 06:05:09 UTC
        uni_set_posix_time(1709791509, 1);
        ASSERT_EQ(0, create_log_seq("http", OnError, &ls_));
    }
    void TearDown() override { delete_log_seq(ls_); }
    log_seq_t* ls_ = nullptr;
};

TEST_F(LogSeqTest, FailedHttpRequestRendersItsSteps)
{
    ls_data_t steps[] = {Rec(1), Rec(2, LDT_DEC, 200), Rec(3), Rec(4)};
    for (const ls_data_t& s : steps) ASSERT_EQ(0, insert_log_seq(ls_, &s));
    ls_data_t err = Rec(5, LDT_DEC, -711);
    // The error record becomes the last entry, freezes the sequence and runs OnError before
    // returning. Rendering afterwards gives the same line, so rendering does not use up the
    // records.
    ASSERT_EQ(0, insert_error_log_seq(ls_, &err));
    const char* want = "http | 30.01 | 03-07 06:05:09 | erc:0 | [1 | 2:200 | 3 | 4 | 5:-711]";
    EXPECT_EQ(1, g_calls.n);
    EXPECT_EQ(want, g_calls.text);
    EXPECT_EQ(want, Render(ls_));
}

TEST_F(LogSeqTest, ValueTypesPrintAsDeclared)
{
    // The 26 letters come out cut to the first 19, a to s. The type 9 is unknown to the renderer,
    // so record 4 prints its id alone and the 77 is dropped.
    ls_data_t steps[] = {Rec(1, LDT_HEX, 0xbeef), Rec(2, LDT_TIMESTAMP, 1709791509),
                         Text(3, "abcdefghijklmnopqrstuvwxyz"), Rec(4, 9, 77)};
    for (const ls_data_t& s : steps) ASSERT_EQ(0, insert_log_seq(ls_, &s));
    ls_data_t err = Text(6, "boom");
    ASSERT_EQ(0, insert_error_log_seq(ls_, &err));
    EXPECT_EQ("http | 30.01 | 03-07 06:05:09 | erc:0 | [1:0xbeef | 2:03-07 06:05:09 | "
              "3:abcdefghijklmnopqrs | 4 | 6:boom]",
              Render(ls_));
}

TEST_F(LogSeqTest, RingKeepsTheNewestAndErrorTakesTheOldestSlot)
{
    // The ring holds ten records: after twelve inserts 3 to 12 are left, and the error then takes
    // the slot of 3, so the line runs from 4 to 99.
    for (int id = 1; id <= 12; ++id) {
        ls_data_t r = Rec(static_cast<uint8_t>(id));
        ASSERT_EQ(0, insert_log_seq(ls_, &r));
    }
    ls_data_t err = Rec(99, LDT_DEC, -1);
    ASSERT_EQ(0, insert_error_log_seq(ls_, &err));
    EXPECT_EQ("http | 30.01 | 03-07 06:05:09 | erc:0 | [4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 99:-1]",
              Render(ls_));
}

TEST_F(LogSeqTest, SameIdAndTypeReplacesTheValue)
{
    ls_data_t a = Rec(2, LDT_DEC, 100);
    ls_data_t b = Rec(2, LDT_DEC, 200);
    // Id and type together identify a record. The second DEC record overwrites 100 with 200, while
    // the HEX one differs in type and gets its own entry, 16 printed as 0x10.
    ls_data_t c = Rec(2, LDT_HEX, 16);
    ASSERT_EQ(0, insert_log_seq(ls_, &a));
    ASSERT_EQ(0, insert_log_seq(ls_, &b));
    ASSERT_EQ(0, insert_log_seq(ls_, &c));
    ls_data_t err = Rec(3);
    ASSERT_EQ(0, insert_error_log_seq(ls_, &err));
    EXPECT_EQ("http | 30.01 | 03-07 06:05:09 | erc:0 | [2:200 | 2:0x10 | 3]", Render(ls_));
}

TEST_F(LogSeqTest, FrozenUntilClearedAndRepeatsCounted)
{
    ls_data_t step = Rec(1);
    ls_data_t err = Rec(5, LDT_DEC, -711);
    ls_data_t other = Rec(5, LDT_DEC, -708);
    // A sequence can only be rendered once an error has frozen it; before that, and again after
    // clearing, the call fails.
    EXPECT_EQ("error -1201", Render(ls_));
    ASSERT_EQ(0, insert_log_seq(ls_, &step));
    ASSERT_EQ(0, insert_error_log_seq(ls_, &err));
    ls_data_t seven = Rec(7);
    EXPECT_EQ(OPRT_LOG_SEQ_FROZEN, insert_log_seq(ls_, &seven));
    // While frozen, a further error is refused as well, and neither the callback nor the count
    // moves.
    EXPECT_EQ(OPRT_LOG_SEQ_FROZEN, insert_error_log_seq(ls_, &err));
    EXPECT_EQ(1, g_calls.n);

    // Clearing drops the records but not the memory of the last error. The same error again counts
    // 1, then 2; the value -708 makes it a different error, so the count restarts at 0 and its
    // repetition gives 1.
    const struct {
        const ls_data_t* e;
        uint8_t repeat;
    } rounds[] = {{&err, 1}, {&err, 2}, {&other, 0}, {&other, 1}};
    for (const auto& r : rounds) {
        ASSERT_EQ(0, clear_log_seq(ls_));
        EXPECT_EQ("error -1201", Render(ls_));
        ASSERT_EQ(0, insert_log_seq(ls_, &step));
        ASSERT_EQ(0, insert_error_log_seq(ls_, r.e));
        EXPECT_EQ(r.repeat, g_calls.repeat);
    }
    EXPECT_NE(std::string::npos, Render(ls_).find("| erc:1 |"));
}

TEST(LogSeq, CreationAndArgumentErrors)
{
    log_seq_t* ls = nullptr;
    // Sixteen characters are too long and fifteen are accepted, which leaves room for the NUL in a
    // 16-byte name.
    EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq("0123456789abcdef", nullptr, &ls));
    EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq(nullptr, nullptr, &ls));
    ASSERT_EQ(0, create_log_seq("0123456789abcde", nullptr, &ls));
    char* out = nullptr;
    EXPECT_EQ(OPRT_LOG_SEQ_NOT_FROZEN, make_log_seq_string(ls, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(OPRT_INVALID_PARM, insert_log_seq(nullptr, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, insert_error_log_seq(ls, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, clear_log_seq(nullptr));
    EXPECT_EQ(0, delete_log_seq(ls));
}

TEST(LogSeq, NetworkConfigSequencesCarryNoTime)
{
    log_seq_t* ls = nullptr;
    ASSERT_EQ(0, create_log_seq("ap_cfg", nullptr, &ls));
    ls_data_t err = Rec(1, LDT_DEC, 3);
    ASSERT_EQ(0, insert_error_log_seq(ls, &err));
    // For the name "ap_cfg" the line has neither the time nor the erc field.
    EXPECT_EQ("ap_cfg | 30.01 | [1:3]", Render(ls));
    delete_log_seq(ls);
}

TEST(LogSeq, HttpSequenceIsCreatedOnce)
{
    ASSERT_EQ(0, http_log_seq_init(nullptr));
    log_seq_t* first = http_get_log_seq();
    ASSERT_NE(nullptr, first);
    // A second init succeeds without replacing the sequence, so pointers already handed out stay
    // valid.
    EXPECT_EQ(0, http_log_seq_init(nullptr));
    EXPECT_EQ(first, http_get_log_seq());
    EXPECT_STREQ("http", first->name);
}

}  // namespace
