// Data-point schemas into descriptors (a table of DP objects and the
// fields each must give, and the schemas that must be refused), and the
// bound-device list: binding, replacing an unattached entry, and unbinding
// while a reference is held.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "dev_cntl.h"
#include "dp_schema.h"
#include "gw_cntl.h"

namespace {

// Checks the schema parser and the bound-device list against fixed expectations. The parser tests
// feed JSON text to dp_schema_parse and compare each descriptor, or the error code, with a table
// row. The list tests bind and unbind devices in a list shared by the whole process, so their
// fixture resets it around each test, and they hold references across changes to see which entry a
// lookup returns and how long an old one lives.
struct Want {
    const char* obj;
    uint8_t id, mode, type, prop_tp, trig_t, stat;
    int max, min, scale, maxlen;
    std::vector<std::string> range;
};

// Zero-fills every field that is not set here. The copy is unbounded, so id must fit the
// descriptor's id array with its terminator.
dev_desc_if_t Desc(const char* id)
{
    dev_desc_if_t d{};
    strcpy(d.id, id);
    strcpy(d.s_id, "s1");
    return d;
}

// Joins n copies into a JSON array: n = 2 gives [obj,obj] and n = 0 gives [].
std::string Repeat(const std::string& obj, int n)
{
    std::string s = "[";
    for (int i = 0; i < n; i++) s += (i ? "," : "") + obj;
    return s + "]";
}

}  // namespace

TEST(DpSchema, ObjectsGiveTheirDescriptorFields)
{
    // After the JSON text, the columns follow the order of Want. In the second row the id is the
    // string "12" and still gives 12, "wr" gives mode 1, "value" gives prop_tp 1, "direct" gives
    // trig_t 1 and "total" gives stat 2. An unrecognised stat such as "x" gives 1, while an absent
    // one gives 0. Limits that an object leaves out are expected as 0.
    const std::vector<Want> table = {
        {"{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}", 1, 0, 0, 0, 0, 0, 0, 0, 0,
         0, {}},
        {"{\"id\":\"12\",\"mode\":\"wr\",\"trigger\":\"direct\",\"stat\":\"total\","
         "\"property\":{\"type\":\"value\",\"max\":100,\"min\":-5,\"scale\":2}}",
         12, 1, 0, 1, 1, 2, 100, -5, 2, 0, {}},
        {"{\"id\":3,\"mode\":\"ro\",\"stat\":\"x\",\"property\":{\"type\":\"value\",\"max\":9,"
         "\"min\":0}}",
         3, 2, 0, 1, 0, 1, 9, 0, 0, 0, {}},
        {"{\"id\":4,\"mode\":\"rw\",\"trigger\":\"pulse\",\"property\":{\"type\":\"string\","
         "\"maxlen\":255}}",
         4, 0, 0, 2, 0, 0, 0, 0, 0, 255, {}},
        // Braces and quotes inside enum texts are text.
        {"{\"id\":5,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"enum\","
         "\"range\":[\"{\",\"}}\",\"a\\\"b\",\"low\"]}}",
         5, 0, 0, 3, 0, 0, 0, 0, 0, 0, {"{", "}}", "a\"b", "low"}},
        {"{\"id\":6,\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\",\"maxlen\":8}}", 6, 0, 0, 4,
         0, 0, 0, 0, 0, 8, {}},
        {"{\"id\":7,\"mode\":\"rw\",\"type\":\"raw\"}", 7, 0, 1, 0, 0, 0, 0, 0, 0, 0, {}},
        {"{\"id\":8,\"mode\":\"rw\",\"type\":\"file\"}", 8, 0, 2, 0, 0, 0, 0, 0, 0, 0, {}},
    };
    std::string schema = "[";
    for (size_t i = 0; i < table.size(); i++) schema += (i ? "," : "") + std::string(table[i].obj);
    schema += "]";
    std::vector<dp_cntl_t> dps;
    // Starts at 1 so that the 0 expected below can only come from the parser writing it.
    int passive = 1;
    ASSERT_EQ(dp_schema_parse(schema.c_str(), &dps, &passive), 0);
    EXPECT_EQ(passive, 0);
    ASSERT_EQ(dps.size(), table.size());
    // Comparing by index also proves that descriptors keep the order of the schema. The values 0,
    // 60 and 200 at the end of the loop are the defaults, as no row sets passive, period or limit.
    for (size_t i = 0; i < table.size(); i++) {
        const Want& w = table[i];
        const dp_cntl_t& d = dps[i];
        SCOPED_TRACE(w.obj);
        EXPECT_EQ(d.id, w.id);
        EXPECT_EQ(d.mode, w.mode);
        EXPECT_EQ(d.type, w.type);
        EXPECT_EQ(d.prop_tp, w.prop_tp);
        EXPECT_EQ(d.trig_t, w.trig_t);
        EXPECT_EQ(d.stat, w.stat);
        EXPECT_EQ(d.max, w.max);
        EXPECT_EQ(d.min, w.min);
        EXPECT_EQ(d.scale, w.scale);
        EXPECT_EQ(d.maxlen, w.maxlen);
        EXPECT_EQ(d.range, w.range);
        EXPECT_EQ(d.passive, 0);
        EXPECT_EQ(d.period, 60);
        EXPECT_EQ(d.limit, 200);
    }
    // One object with "passive":true is enough to raise the flag for the schema.
    ASSERT_EQ(dp_schema_parse("[{\"id\":1,\"mode\":\"rw\",\"passive\":true,\"type\":\"raw\"}]", &dps,
                              &passive),
              0);
    EXPECT_EQ(passive, 1);
}

TEST(DpSchema, RefusedSchemas)
{
    const std::string one = "{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}";
    // The rest of that object takes 40 characters, so with this padding it is 1040 long, over the
    // limit of 1023.
    const std::string pad(1000, 'x');
    // The codes fall into groups: -929 for a count outside 1 to 254, -802 for text that is not an
    // array of objects or holds an overlong one, -803 for a field that is missing or unusable, and
    // -920 for an unknown property type.
    struct Bad {
        const char* name;
        std::string schema;
        int code;
    } const cases[] = {
        {"empty array", "[]", -929},
        {"255 objects", Repeat(one, 255), -929},
        {"not JSON", "[{\"id\":1,", -802},
        {"not an array", one, -802},
        {"an element that is no object", "[1]", -802},
        {"object of 1024 characters or more",
         "[{\"id\":1,\"mode\":\"rw\",\"type\":\"raw\",\"n\":\"" + pad + "\"}]", -802},
        {"no id", "[{\"mode\":\"rw\",\"type\":\"raw\"}]", -803},
        {"id out of a byte", "[{\"id\":256,\"mode\":\"rw\",\"type\":\"raw\"}]", -803},
        {"no mode", "[{\"id\":1,\"type\":\"raw\"}]", -803},
        {"typed without property", "[{\"id\":1,\"mode\":\"rw\"}]", -803},
        {"property without type", "[{\"id\":1,\"mode\":\"rw\",\"property\":{}}]", -803},
        {"value without min",
         "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"max\":1}}]", -803},
        {"string without maxlen",
         "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"string\"}}]", -803},
        {"enum with an empty range",
         "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[]}}]", -803},
        {"enum range with a number",
         "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",1]}}]", -803},
        {"unknown property type",
         "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"float\"}}]", -920},
        {"a bad object after good ones", "[" + one + "," + one + ",{\"id\":1}]", -803},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.name);
        // Begins with one element, so finding it empty shows that a refusal clears the output.
        // This covers the last case too, where two good objects precede the bad one.
        std::vector<dp_cntl_t> dps(1);
        int passive = 0;
        EXPECT_EQ(dp_schema_parse(b.schema.c_str(), &dps, &passive), b.code);
        EXPECT_TRUE(dps.empty());
    }
    std::vector<dp_cntl_t> dps;
    int passive = 0;
    // The largest accepted count, one below the refused 255.
    EXPECT_EQ(dp_schema_parse(Repeat(one, 254).c_str(), &dps, &passive), 0);
    EXPECT_EQ(dps.size(), 254u);
}

// Resetting on both sides keeps entries left by other tests out of the counts, and leaves none
// behind for later ones.
class DevList : public ::testing::Test {
 protected:
    void SetUp() override { gw_cntl_reset_for_test(); }
    void TearDown() override { gw_cntl_reset_for_test(); }
};

TEST_F(DevList, BindReplacesUnattachedAndSkipsAttached)
{
    const dev_desc_if_t d = Desc("sub1");
    // Binding without a schema creates an entry that is listed but not attached, the state that a
    // later bind with a schema may replace.
    ASSERT_EQ(gw_lc_bind_device_pk(&d, 0), 0);
    DevRef plain = get_dev_cntl("sub1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->attached, 0);
    // An arbitrary mark that shows whether the state survives the replacement.
    plain->report_state = 7;
    const char schema[] = "[{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
    ASSERT_EQ(__gw_lc_bind_device(&d, schema), 0);
    DevRef full = get_dev_cntl("sub1");
    ASSERT_TRUE(full);
    // The two addresses can be compared because plain still holds the old entry, so its memory
    // cannot have been reused for the new one. The old object is only marked deleted, and its
    // report_state of 7 has moved to the new one.
    EXPECT_NE(full.get(), plain.get());
    EXPECT_EQ(full->attached, 1);
    EXPECT_EQ(full->report_state, 7);
    EXPECT_EQ(plain->deleted, 1);
    EXPECT_EQ(gw_dev_count(), 1u);
    // Bound and attached: a second schema is not even read.
    EXPECT_EQ(__gw_lc_bind_device(&d, "not json"), 0);
    EXPECT_EQ(get_dev_cntl("sub1").get(), full.get());
    DpRef dp = get_dev_dp_cntl("sub1", 2);
    ASSERT_TRUE(dp);
    EXPECT_EQ(dp->id, 2);
    EXPECT_FALSE(get_dev_dp_cntl("sub1", 3));
    // A refused schema leaves the list as it was.
    const dev_desc_if_t e = Desc("sub2");
    EXPECT_EQ(__gw_lc_bind_device(&e, "[]"), -929);
    EXPECT_FALSE(get_dev_cntl("sub2"));
    EXPECT_EQ(gw_dev_count(), 1u);
    EXPECT_EQ(__gw_lc_bind_device(nullptr, schema), -2);
}

TEST_F(DevList, UnboundEntryVanishesAtOnceAndLivesWhileReferenced)
{
    const dev_desc_if_t d = Desc("sub1");
    ASSERT_EQ(__gw_lc_bind_device(&d, "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"enum\","
                                      "\"range\":[\"on\",\"off\"]}}]"),
              0);
    DpRef dp = get_dev_dp_cntl("sub1", 1);
    // A weak pointer observes the entry without keeping it alive, and the temporary reference from
    // the lookup ends with this statement. From here dp is the only reference the test itself
    // holds.
    std::weak_ptr<dev_cntl_t> watch = get_dev_cntl("sub1");
    ASSERT_TRUE(dp);
    ASSERT_EQ(gw_lc_unbind_device("sub1"), 0);
    // Lookups fail at once ...
    EXPECT_FALSE(get_dev_cntl("sub1"));
    // This lookup variant is called with the list lock held by the caller, unlike get_dev_cntl
    // above.
    gw_dev_list_lock();
    EXPECT_FALSE(__get_dev_cntl_unlock("sub1"));
    gw_dev_list_unlock();
    EXPECT_FALSE(get_dev_dp_cntl("sub1", 1));
    EXPECT_EQ(gw_dev_count(), 0u);
    // ... while the descriptor in use stays valid, however long it is held.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(dp->range[1], "off");
    // The data-point reference kept its whole device alive, so dropping it frees the entry that
    // was already unlisted.
    dp.reset();
    EXPECT_TRUE(watch.expired());
    // Unbinding again, or an unknown id, is no error.
    EXPECT_EQ(gw_lc_unbind_device("sub1"), 0);
    EXPECT_EQ(gw_lc_unbind_device(nullptr), -2);
}
