// INI reader and writer: parsing rules, lookups, integer reading, setting
// and the written form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/ini.h"

namespace {

// Lets unique_ptr release objects through etc_free. unique_ptr skips the deleter for a null
// pointer, so a failed load is never passed to it.
struct EtcDeleter {
  void operator()(EtcFile* e) const { etc_free(e); }
};
using EtcPtr = std::unique_ptr<EtcFile, EtcDeleter>;

// Each test works in its own temporary directory: write() and load() go through f.cfg, read_back()
// through out.cfg, so saving never overwrites the input.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bellcam-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string write(const std::string& text) {
    std::string path = dir_ + "/f.cfg";
    // The temporary stream is closed at the end of this statement, so the text is completely on
    // disk before the path is returned and loaded.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  EtcPtr load(const std::string& text) { return EtcPtr(etc_load(write(text).c_str())); }
  std::string read_back(const EtcFile* etc) {
    std::string path = dir_ + "/out.cfg";
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(etc_save(etc, path.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Folds value and error into one string so that a table can expect either: a missing section
  // reads as "<-2>", a missing key as "<-3>". The buffer is larger than the 1023-character pieces
  // the reader works with, so no value is cut here.
  std::string get(const EtcFile* etc, const char* sect, const char* key, int* ret = nullptr) {
    char buf[2048];
    int r = etc_get_string(etc, sect, key, buf, sizeof(buf));
    if (ret) *ret = r;
    return r == 0 ? std::string(buf) : std::string("<") + std::to_string(r) + ">";
  }

  std::string dir_;
};

struct ParseCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* expect;  // value, or "<code>" for an error result
};

// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class IniParse : public IniTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(IniParse, LookupGivesValueOrError) {
  const ParseCase& c = GetParam();
  EtcPtr etc = load(c.text);
  ASSERT_TRUE(etc);
  EXPECT_EQ(get(etc.get(), c.section, c.key), c.expect) << c.name;
}

// Blanks are treated differently by place: in "[ system ]" the leading blank goes and the trailing
// one stays, so the name is "system ". After '=' everything up to the newline belongs to the
// value, including blanks, '#' and '\r'. Before '=' a '#' ends the key, so "k#x=1" gives key "k"
// with an empty value.
const ParseCase kParseCases[] = {
    {"value keeps blank and comment", "[s]\nkey = value #comment\n", "s", "key",
     " value #comment"},
    {"blanks inside brackets keep trailing blank", "[ system ]\na=1\n", "system ", "a", "1"},
    {"bare name of blank header not found", "[ system ]\na=1\n", "system", "a", "<-2>"},
    {"entry before header ignored", "early=1\n[s]\nlate=2\n", "s", "early", "<-3>"},
    {"entry after header read", "early=1\n[s]\nlate=2\n", "s", "late", "2"},
    {"comments and blank lines skipped", "[s]\n# a=1\n  ; b=2\n\n\t c=3\n", "s", "c", "3"},
    {"commented key absent", "[s]\n# a=1\n", "s", "a", "<-3>"},
    {"line without equals gives empty value", "[s]\nflag\n", "s", "flag", ""},
    {"key ends at hash", "[s]\nk#x=1\n", "s", "k", ""},
    {"first of repeated key wins", "[s]\nk=1\nk=2\n", "s", "k", "1"},
    {"first of repeated section wins", "[s]\nk=1\n[s]\nk=2\n", "s", "k", "1"},
    {"section names are case sensitive", "[S]\nk=1\n", "s", "k", "<-2>"},
    {"no trailing newline", "[s]\nk=v", "s", "k", "v"},
    {"header ends at semicolon", "[door;x]\nk=1\n", "door", "k", "1"},
    {"carriage return kept in value", "[s]\nk=v\r\n", "s", "k", "v\r"},
};

INSTANTIATE_TEST_SUITE_P(Table, IniParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // gtest accepts only letters, digits and underscores in test names, so
                           // "no trailing newline" becomes "no_trailing_newline". The cast is
                           // needed because isalnum is undefined for negative char values.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(IniTest, FileWithoutHeaderHasNoSections) {
  EtcPtr etc = load("a=1\nb=2\n");
  ASSERT_TRUE(etc);
  // Entries belong to the header above them; without one they are dropped, so saving writes an
  // empty file.
  EXPECT_EQ(etc->sect_nr, 0);
  EXPECT_EQ(read_back(etc.get()), "");
}

TEST_F(IniTest, LongLineIsSplitIntoPiecesOf1023) {
  // 1500 characters after "k=": the first piece holds 1023 characters, the
  // rest is read as a line of its own (a key without '=').
  std::string tail(1500, 'x');
  EtcPtr etc = load("[s]\nk=" + tail + "\n");
  ASSERT_TRUE(etc);
  // The first piece of 1023 characters includes "k=", which leaves 1023 - 2 = 1021 for the value.
  EXPECT_EQ(get(etc.get(), "s", "k"), std::string(1021, 'x'));
  ASSERT_EQ(etc->sections[0].key_nr, 2);
  // The remaining 1500 - 1021 = 479 characters form a second entry in the same section, with the
  // text as key and an empty value.
  EXPECT_EQ(etc->sections[0].keys[1], std::string(1500 - 1021, 'x'));
  EXPECT_EQ(etc->sections[0].values[1], "");
}

TEST_F(IniTest, MissingFileGivesNoObjectAndNullPathAnEmptyOne) {
  EXPECT_EQ(etc_load((dir_ + "/absent").c_str()), nullptr);
  EtcPtr empty(etc_load(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sect_nr, 0);
  // The empty object still has room for 16 sections; a limit of 0 would make it read-only, as the
  // set test further down shows.
  EXPECT_EQ(empty->sect_max, 16);
}

// Forty sections exceed the starting room of 16, so the section table has to grow during the load.
TEST_F(IniTest, ManySectionsAndKeysGrowTheTables) {
  std::string text;
  for (int s = 0; s < 40; ++s) {
    text += "[s" + std::to_string(s) + "]\n";
    for (int k = 0; k < 100; ++k) text += "k" + std::to_string(k) + "=" + std::to_string(s * k) + "\n";
  }
  EtcPtr etc = load(text);
  ASSERT_TRUE(etc);
  EXPECT_EQ(etc->sect_nr, 40);
  EXPECT_GE(etc->sect_max, 40);
  // The last key of the last section is 39 * 99 = 3861; reading it shows that entries stay
  // reachable after growth.
  EXPECT_EQ(get(etc.get(), "s39", "k99"), std::to_string(39 * 99));
  EXPECT_GE(etc->sections[39].key_max, 100);
}

struct IntCase {
  const char* text;
  int value;
  int result;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IniInt : public IniTest, public ::testing::WithParamInterface<IntCase> {};

// The prefix selects the base, so "010" is octal 8. Reading stops at the first character that does
// not fit: "12abc" gives 12 and "abc" gives 0, both reported as success. Out of range returns -6
// but still stores the nearest limit.
TEST_P(IniInt, ReadsAnyBaseAndSaturates) {
  const IntCase& c = GetParam();
  EtcPtr etc = load(std::string("[s]\nv=") + c.text + "\n");
  // A starting value that no case expects shows that the result was really stored, also for "abc",
  // where it is 0.
  int v = 12345;
  EXPECT_EQ(etc_get_int(etc.get(), "s", "v", &v), c.result) << c.text;
  EXPECT_EQ(v, c.value) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, IniInt,
                         ::testing::Values(IntCase{"0x10", 16, 0}, IntCase{"010", 8, 0},
                                           IntCase{"42", 42, 0}, IntCase{"-7", -7, 0},
                                           IntCase{"abc", 0, 0}, IntCase{"12abc", 12, 0},
                                           IntCase{"99999999999", INT_MAX, -6},
                                           IntCase{"-99999999999", INT_MIN, -6},
                                           IntCase{"2147483647", INT_MAX, 0}));

TEST_F(IniTest, IntegerErrorsComeFromTheLookup) {
  EtcPtr etc = load("[s]\nv=1\n");
  int v = 5;
  EXPECT_EQ(etc_get_int(etc.get(), "x", "v", &v), -2);
  EXPECT_EQ(etc_get_int(etc.get(), "s", "x", &v), -3);
  // A failed lookup must leave the caller's variable alone, so a default set beforehand survives.
  EXPECT_EQ(v, 5);
  EXPECT_EQ(etc_get_int(nullptr, "s", "v", &v), -1);
}

TEST_F(IniTest, StringCopyIsAlwaysTerminated) {
  EtcPtr etc = load("[s]\nk=abcdefgh\nshort=ab\n");
  char buf[8];
  // Filling with 'Z' makes every byte the copy leaves untouched show up in the checks.
  std::memset(buf, 'Z', sizeof(buf));
  ASSERT_EQ(etc_get_string(etc.get(), "s", "k", buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), "abcdefg");  // cut to size - 1, terminated
  std::memset(buf, 'Z', sizeof(buf));
  ASSERT_EQ(etc_get_string(etc.get(), "s", "short", buf, sizeof(buf)), 0);
  for (size_t i = 2; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], '\0') << i;  // zero-padded
  EXPECT_EQ(etc_get_string(etc.get(), "s", "k", nullptr, 8), -1);
  EXPECT_EQ(etc_get_string(nullptr, "s", "k", buf, 8), -1);
}

TEST_F(IniTest, SetReplacesAppendsAndAddsMissingSectionAtEnd) {
  EtcPtr etc = load("[a]\nx=1\ny=2\n[b]\nz=3\n");
  ASSERT_EQ(etc_set_string(etc.get(), "a", "x", "10"), 0);
  ASSERT_EQ(etc_set_string(etc.get(), "a", "w", "4"), 0);
  ASSERT_EQ(etc_set_string(etc.get(), "new", "k", "v"), 0);
  // A replaced key keeps its place, a new key goes to the end of its section and a new section to
  // the end of the file. Saving puts a blank line after each section even though the input had
  // none.
  EXPECT_EQ(read_back(etc.get()), "[a]\nx=10\ny=2\nw=4\n\n[b]\nz=3\n\n[new]\nk=v\n\n");
}

TEST_F(IniTest, SavedFileLoadsBackTheSameValues) {
  EtcPtr etc = load("[s]\nk =  spaced value ;c\nn=0x1f\n");
  std::string first = read_back(etc.get());
  EtcPtr again(etc_load((dir_ + "/out.cfg").c_str()));
  ASSERT_TRUE(again);
  EXPECT_EQ(get(again.get(), "s", "k"), "  spaced value ;c");
  // Blanks before '=' are not kept, so the first save may differ from the input; from then on
  // loading and saving must reproduce the text exactly.
  EXPECT_EQ(read_back(again.get()), first);
}

TEST_F(IniTest, ReadOnlyObjectRefusesSet) {
  EtcPtr etc = load("[s]\nk=1\n");
  etc->sect_max = 0;
  EXPECT_EQ(etc_set_string(etc.get(), "s", "k", "2"), -8);
  // Restoring the section limit makes sure the second refusal comes from the key limit of the
  // section alone.
  etc->sect_max = 16;
  etc->sections[0].key_max = 0;
  EXPECT_EQ(etc_set_string(etc.get(), "s", "k", "2"), -8);
}

TEST_F(IniTest, NullArgumentsAreRefused) {
  EtcPtr etc(etc_load(nullptr));
  EXPECT_EQ(SetStringToEtc(nullptr, "s", "k", "v"), -7);
  EXPECT_EQ(SetStringToEtc(etc.get(), nullptr, "k", "v"), -7);
  EXPECT_EQ(SetStringToEtc(etc.get(), "s", nullptr, "v"), -7);
  EXPECT_EQ(SetStringToEtc(etc.get(), "s", "k", nullptr), -7);
  EXPECT_EQ(setValueToEtc(nullptr, "s", "k", 1), -7);
  EXPECT_EQ(setValueToEtc(etc.get(), "s", nullptr, 1), -7);
  // The lower-level setter reports a null value with -1, while the two wrappers above use -7 for
  // null arguments.
  EXPECT_EQ(etc_set_string(etc.get(), "s", "k", nullptr), -1);
  EXPECT_EQ(etc_save(nullptr, (dir_ + "/x").c_str()), -7);
  EXPECT_EQ(etc_free(nullptr), -1);
  // The refused calls added nothing, so this one has to create both the section and the key, with
  // the number stored as decimal text.
  ASSERT_EQ(setValueToEtc(etc.get(), "s", "k", -42L), 0);
  EXPECT_EQ(get(etc.get(), "s", "k"), "-42");
}

TEST_F(IniTest, SaveReportsUnwritablePathAndFullDisk) {
  EtcPtr etc = load("[s]\nk=1\n");
  EXPECT_EQ(etc_save(etc.get(), (dir_ + "/no/such/dir/f").c_str()), -5);
  // On Linux /dev/full can be opened but each write fails with ENOSPC, so this reaches a failure
  // after the open, unlike the missing directory above. The check skips systems without the
  // device.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(etc_save(etc.get(), "/dev/full"), -5);
  }
}

TEST(IniStrerror, TextsOfTheCodes) {
  EXPECT_STREQ(etc_strerror(0), "success");
  EXPECT_STREQ(etc_strerror(-2), "The section not found");
  EXPECT_STREQ(etc_strerror(-6), "Convert the value string to an integer failed");
  EXPECT_STREQ(etc_strerror(-8), "Read only to etc file");
  // For a code without a text of its own the number becomes part of the message.
  EXPECT_STREQ(etc_strerror(-99), "Unkown error code -99");
}

}  // namespace
