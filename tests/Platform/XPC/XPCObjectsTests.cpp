/*
 * Exercises the values of the xpc API inside one process, with no connection open: scalars,
 * dictionaries, arrays and the error constants. Scalars share one parameterised test body fed from
 * a table of cases, while containers and errors have tests of their own. Ownership runs through
 * all of it: a created or copied object is a reference that Owned releases at the end of the
 * scope, whereas what a container getter returns is borrowed and is not released.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "XPCTestSupport.h"
#include "xpc/xpc.h"

namespace {

using tw::xpc::test::Owned;

// One row of the scalar table. The object is made by a function rather than stored, so each run
// creates its own reference inside the test body and can release it there.
struct ScalarCase {
  const char* name;
  std::function<xpc_object_t()> create;
  xpc_type_t type;
  const char* typeName;
  std::function<bool(xpc_object_t)> holdsTheValue;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class XPCScalar : public testing::TestWithParam<ScalarCase> {};

TEST_P(XPCScalar, IsCreatedWithItsTypeAndValueAndEqualsACopy) {
  const ScalarCase& c = GetParam();
  Owned object(c.create());
  EXPECT_EQ(xpc_get_type(object.get()), c.type);
  EXPECT_STREQ(xpc_type_get_name(xpc_get_type(object.get())), c.typeName);
  EXPECT_TRUE(c.holdsTheValue(object.get()));
  Owned copy(xpc_copy(object.get()));
  // For the NaN case this asks more than == on the doubles would give, since NaN is unequal to
  // itself: a copied NaN must still count as equal.
  EXPECT_TRUE(xpc_equal(object.get(), copy.get()));
  // The value is tested again on the copy, so a faulty copy shows even if xpc_equal were too
  // lenient. Cases that compare pointers, such as the booleans and null, thereby also require that
  // copying returns the same shared object.
  EXPECT_TRUE(c.holdsTheValue(copy.get()));
}

// The leading zero would cut the data to nothing if it were handled as a C string, and 255 lies
// outside the range of a signed byte.
const std::vector<std::uint8_t> kBytes{0, 1, 2, 255};

INSTANTIATE_TEST_SUITE_P(
    Types, XPCScalar,
    testing::Values(
        ScalarCase{"Int64", [] { return xpc_int64_create(-42); }, XPC_TYPE_INT64, "int64",
                   [](xpc_object_t o) { return xpc_int64_get_value(o) == -42; }},
        ScalarCase{"UInt64", [] { return xpc_uint64_create(std::numeric_limits<std::uint64_t>::max()); },
                   XPC_TYPE_UINT64, "uint64",
                   [](xpc_object_t o) { return xpc_uint64_get_value(o) == std::numeric_limits<std::uint64_t>::max(); }},
        ScalarCase{"Double", [] { return xpc_double_create(2.5); }, XPC_TYPE_DOUBLE, "double",
                   [](xpc_object_t o) { return xpc_double_get_value(o) == 2.5; }},
        ScalarCase{"NaN", [] { return xpc_double_create(std::nan("")); }, XPC_TYPE_DOUBLE, "double",
                   [](xpc_object_t o) { return std::isnan(xpc_double_get_value(o)); }},
        ScalarCase{"True", [] { return xpc_bool_create(true); }, XPC_TYPE_BOOL, "bool",
                   [](xpc_object_t o) { return o == XPC_BOOL_TRUE && xpc_bool_get_value(o); }},
        ScalarCase{"False", [] { return xpc_bool_create(false); }, XPC_TYPE_BOOL, "bool",
                   [](xpc_object_t o) { return o == XPC_BOOL_FALSE && !xpc_bool_get_value(o); }},
        ScalarCase{"String", [] { return xpc_string_create("héllo"); }, XPC_TYPE_STRING, "string",
                   [](xpc_object_t o) {
                     // The length counts UTF-8 bytes, not characters, and leaves out the
                     // terminator: h is 1, é is 2 and llo is 3, which makes 6.
                     return std::string(xpc_string_get_string_ptr(o)) == "héllo" && xpc_string_get_length(o) == 6;
                   }},
        ScalarCase{"Data", [] { return xpc_data_create(kBytes.data(), kBytes.size()); }, XPC_TYPE_DATA, "data",
                   [](xpc_object_t o) {
                     // The length is compared first so that memcmp runs only when the object holds
                     // as many bytes as it will read.
                     return xpc_data_get_length(o) == kBytes.size() &&
                            std::memcmp(xpc_data_get_bytes_ptr(o), kBytes.data(), kBytes.size()) == 0;
                   }},
        ScalarCase{"Null", [] { return xpc_null_create(); }, XPC_TYPE_NULL, "null",
                   [](xpc_object_t o) { return o == xpc_null_create(); }}),
    [](const testing::TestParamInfo<ScalarCase>& param) { return std::string(param.param.name); });

TEST(XPCObjects, GettersOfAnotherTypeAnswerNothing) {
  // The text is a valid number on purpose: a getter that converted would answer 7, so the zeros
  // show that no conversion takes place.
  Owned string(xpc_string_create("7"));
  EXPECT_EQ(xpc_int64_get_value(string.get()), 0);
  EXPECT_EQ(xpc_uint64_get_value(string.get()), 0u);
  EXPECT_EQ(xpc_double_get_value(string.get()), 0.0);
  EXPECT_FALSE(xpc_bool_get_value(string.get()));
  EXPECT_EQ(xpc_data_get_bytes_ptr(string.get()), nullptr);
  Owned number(xpc_int64_create(7));
  EXPECT_EQ(xpc_string_get_string_ptr(number.get()), nullptr);
  EXPECT_EQ(xpc_get_type(nullptr), nullptr);
}

TEST(XPCObjects, ValuesOfDifferentTypesOrContentsAreNotEqual) {
  Owned a(xpc_int64_create(1));
  // Same number as a, so only the type can make the two differ.
  Owned b(xpc_uint64_create(1));
  Owned c(xpc_int64_create(2));
  EXPECT_FALSE(xpc_equal(a.get(), b.get()));
  EXPECT_FALSE(xpc_equal(a.get(), c.get()));
  EXPECT_FALSE(xpc_equal(a.get(), nullptr));
}

TEST(XPCDictionary, SetsGetsReplacesAndRemovesValuesByKey) {
  Owned d(xpc_dictionary_create(nullptr, nullptr, 0));
  EXPECT_EQ(xpc_get_type(d.get()), XPC_TYPE_DICTIONARY);
  xpc_dictionary_set_string(d.get(), "name", "first");
  xpc_dictionary_set_int64(d.get(), "i", -3);
  xpc_dictionary_set_uint64(d.get(), "u", 3);
  xpc_dictionary_set_bool(d.get(), "b", true);
  xpc_dictionary_set_double(d.get(), "d", 0.5);
  xpc_dictionary_set_data(d.get(), "x", "ab", 2);
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 6u);
  EXPECT_STREQ(xpc_dictionary_get_string(d.get(), "name"), "first");
  EXPECT_EQ(xpc_dictionary_get_int64(d.get(), "i"), -3);
  EXPECT_EQ(xpc_dictionary_get_uint64(d.get(), "u"), 3u);
  EXPECT_TRUE(xpc_dictionary_get_bool(d.get(), "b"));
  EXPECT_EQ(xpc_dictionary_get_double(d.get(), "d"), 0.5);
  std::size_t length = 0;
  const void* bytes = xpc_dictionary_get_data(d.get(), "x", &length);
  // This must stop the test on a mismatch, because the memcmp after it reads two bytes.
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(std::memcmp(bytes, "ab", 2), 0);

  // Setting a key that exists replaces its value, so the count stays at 6 instead of growing to 7.
  xpc_dictionary_set_string(d.get(), "name", "second");
  EXPECT_STREQ(xpc_dictionary_get_string(d.get(), "name"), "second");
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 6u);
  // A null value removes the key, taking the count from 6 to 5.
  xpc_dictionary_set_value(d.get(), "name", nullptr);
  EXPECT_EQ(xpc_dictionary_get_value(d.get(), "name"), nullptr);
  EXPECT_EQ(xpc_dictionary_get_count(d.get()), 5u);
  EXPECT_EQ(xpc_dictionary_get_string(d.get(), "missing"), nullptr);
  // The removed key reads as 0, just like a stored zero; only xpc_dictionary_get_value tells the
  // two apart.
  EXPECT_EQ(xpc_dictionary_get_int64(d.get(), "name"), 0);
}

TEST(XPCDictionary, AppliesInKeyOrderUntilTheApplierSaysStop) {
  // The keys are given out of order so that a walk in insertion order would yield b, a, c and
  // fail.
  const char* keys[] = {"b", "a", "c"};
  Owned one(xpc_int64_create(1));
  xpc_object_t values[] = {one.get(), one.get(), one.get()};
  Owned d(xpc_dictionary_create(keys, values, 3));
  std::vector<std::string> seen;
  EXPECT_TRUE(xpc_dictionary_apply(d.get(), [&](const char* key, xpc_object_t) {
    seen.emplace_back(key);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  // Without this the stopped walk would leave four entries, three old and one new, and the size
  // check below would fail.
  seen.clear();
  EXPECT_FALSE(xpc_dictionary_apply(d.get(), [&](const char* key, xpc_object_t) {
    seen.emplace_back(key);
    return false;
  }));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(XPCDictionary, ACopyIsDeepAndEqual) {
  Owned inner(xpc_array_create(nullptr, 0));
  xpc_array_append_value(inner.get(), xpc_bool_create(true));
  Owned d(xpc_dictionary_create(nullptr, nullptr, 0));
  xpc_dictionary_set_value(d.get(), "list", inner.get());
  Owned copy(xpc_copy(d.get()));
  EXPECT_TRUE(xpc_equal(d.get(), copy.get()));
  // The copy has a list of its own, not a second reference to inner.
  EXPECT_NE(xpc_dictionary_get_value(copy.get(), "list"), inner.get());
  // The dictionary holds inner itself, so this append shows through d, whose list becomes true,
  // false, while the list in the copy remains just true.
  xpc_array_append_value(inner.get(), xpc_bool_create(false));
  EXPECT_FALSE(xpc_equal(d.get(), copy.get()));
}

TEST(XPCDictionary, AReplyCanOnlyBeMadeForAReceivedRequest) {
  Owned d(xpc_dictionary_create(nullptr, nullptr, 0));
  // A dictionary made locally has no request behind it, so there is nothing to answer. The test
  // service relies on this null to ignore messages that expect no reply.
  EXPECT_EQ(xpc_dictionary_create_reply(d.get()), nullptr);
  EXPECT_EQ(xpc_dictionary_get_remote_connection(d.get()), nullptr);
}

TEST(XPCArray, HoldsValuesInOrderAndAnswersNullPastTheEnd) {
  Owned a(xpc_int64_create(1));
  Owned b(xpc_string_create("two"));
  xpc_object_t values[] = {a.get(), b.get()};
  Owned array(xpc_array_create(values, 2));
  xpc_array_append_value(array.get(), xpc_null_create());
  ASSERT_EQ(xpc_array_get_count(array.get()), 3u);
  // Pointer equality shows that the array stores the objects it was given rather than copies of
  // them.
  EXPECT_EQ(xpc_array_get_value(array.get(), 0), a.get());
  EXPECT_EQ(xpc_array_get_value(array.get(), 1), b.get());
  EXPECT_EQ(xpc_array_get_value(array.get(), 2), xpc_null_create());
  EXPECT_EQ(xpc_array_get_value(array.get(), 3), nullptr);
}

TEST(XPCObjects, AContainerKeepsWhatItHoldsAfterTheCreatorReleasesIt) {
  Owned d(xpc_dictionary_create(nullptr, nullptr, 0));
  xpc_object_t s = xpc_string_create("kept");
  xpc_dictionary_set_value(d.get(), "s", s);
  // This drops the creator's reference; the dictionary took its own when the value was set, so s
  // stays a valid pointer for the lines below.
  xpc_release(s);
  EXPECT_STREQ(xpc_dictionary_get_string(d.get(), "s"), "kept");  // ASan would catch a freed string
  // Retain hands back its argument, which allows nested calls. The release that follows balances
  // it and leaves the dictionary's reference untouched.
  EXPECT_EQ(xpc_retain(s), s);
  xpc_release(s);
}

struct ErrorCase {
  xpc_object_t error;
  const char* description;
};

TEST(XPCErrors, AreConstantErrorObjectsWithADescription) {
  const ErrorCase cases[] = {
      {XPC_ERROR_CONNECTION_INVALID, "Connection invalid"},
      {XPC_ERROR_CONNECTION_INTERRUPTED, "Connection interrupted"},
      {XPC_ERROR_TERMINATION_IMMINENT, "Termination imminent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(xpc_get_type(c.error), XPC_TYPE_ERROR);
    EXPECT_STREQ(xpc_type_get_name(XPC_TYPE_ERROR), "error");
    // The description is read with the dictionary getter although the object's type is error, not
    // dictionary.
    EXPECT_STREQ(xpc_dictionary_get_string(c.error, XPC_ERROR_KEY_DESCRIPTION), c.description);
    // Constants ignore retain, release and changes.
    xpc_release(xpc_retain(c.error));
    // This release has no matching retain, so an ordinary counted object could be freed here; the
    // reads that follow need the constant to survive.
    xpc_release(c.error);
    xpc_dictionary_set_string(c.error, XPC_ERROR_KEY_DESCRIPTION, "changed");
    EXPECT_STREQ(xpc_dictionary_get_string(c.error, XPC_ERROR_KEY_DESCRIPTION), c.description);
  }
}

}  // namespace
