/*
 * Checks a JSON context that writes registered C++ types to text and reads them back, using
 * per-record tables found through overloads of JsonRecordTableOf. A table pairs JSON names with
 * member pointers and optional rules, and a macro registers a type with one context. Reading
 * starts from the record's empty value, fills members as names match, skips unknown names and
 * fails if a required name was absent. CoreJsonContext ignores case when matching names and
 * ExactNamesContext does not; both write the same text. A document that is just null gives no
 * value or an exception, depending on the type.
 */
#include "engine/core/json/core_json_context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace brevantix {
namespace {

// The fixed 32-bit underlying type lets the enum hold numbers without an enumerator, such as the 7
// and 9 used below, and sets the range a JSON number has to fit.
enum class Color : std::int32_t { Red = 0, Green = 1 };

struct Inner {
    std::int32_t Value = 0;
    bool operator==(const Inner&) const = default;
};

// Exercises every kind of member the context supports, in a declared order unlike alphabetical order.
struct Sample {
    std::optional<std::string> BatchId;
    std::optional<std::vector<std::string>> RejectedItems;
    std::int64_t Count = 0;
    std::int32_t Small = 0;
    bool Flag = false;
    double Ratio = 0;
    Guid Id;
    std::optional<Guid> MaybeId;
    DateTime When;
    Color Shade = Color::Red;
    std::optional<Color> MaybeShade;
    std::optional<Inner> Nested;
    std::optional<std::string> Note;
    std::map<std::string, std::string> Tags;
    bool operator==(const Sample&) const = default;
};

// The argument is an empty tag that carries only the record type. Overload resolution picks the
// table by it, so no record object is needed to find one.
constexpr auto JsonRecordTableOf(std::type_identity<Inner>) {
    return JsonRecordTable<Inner>("Inner", JsonField("Value", &Inner::Value));
}

constexpr auto JsonRecordTableOf(std::type_identity<Sample>) {
    using R = Sample;
    // Table order is the order of writing. The first two JSON names differ from the member names
    // by an underscore, so ignoring case does not make "BatchId" match "batch_id". Required asks
    // for the name to be present, and null satisfies it; OmitWhenNull leaves the name out of the
    // output when there is no value.
    return JsonRecordTable<R>("Sample", JsonField("batch_id", &R::BatchId, JsonRule::Required),
                              JsonField("rejected_items", &R::RejectedItems, JsonRule::Required),
                              JsonField("Count", &R::Count), JsonField("Small", &R::Small), JsonField("Flag", &R::Flag),
                              JsonField("Ratio", &R::Ratio), JsonField("Id", &R::Id), JsonField("MaybeId", &R::MaybeId),
                              JsonField("When", &R::When), JsonField("Shade", &R::Shade),
                              JsonField("MaybeShade", &R::MaybeShade), JsonField("Nested", &R::Nested),
                              JsonField("Note", &R::Note, JsonRule::OmitWhenNull), JsonField("Tags", &R::Tags));
}

// Members that cannot hold null in C++: a JSON null read into them is their empty value.
struct Plain {
    std::string Text;
    std::vector<std::string> List;
    std::map<std::string, std::string> Map;
    bool operator==(const Plain&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<Plain>) {
    using R = Plain;
    return JsonRecordTable<R>("Plain", JsonField("Text", &R::Text), JsonField("List", &R::List),
                              JsonField("Map", &R::Map));
}

// A context that matches member names exactly, as the audit documents need.
class ExactNamesContext final : public JsonContext<ExactNamesContext> {
public:
    constexpr ExactNamesContext() : JsonContext("ExactNamesContext", /*caseInsensitiveNames=*/false) {}
};

// Two member names that differ only by case: ignoring case, a name of the input always reads into the first.
struct Twins {
    std::int32_t Upper = 0;
    std::int32_t Lower = 0;
    bool operator==(const Twins&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<Twins>) {
    // Both names are distinct only to a context that compares exactly. Ignoring case, the entry
    // listed first takes each spelling, which makes the order of these two entries significant.
    return JsonRecordTable<Twins>("Twins", JsonField("Value", &Twins::Upper), JsonField("value", &Twins::Lower));
}

// Registration belongs to a pair of context and type: Sample and Twins are registered with both
// contexts, Plain with the core one only.
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Sample)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Plain)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Twins)
BREVANTIX_JSON_CONTEXT_TYPE(ExactNamesContext, Sample)
BREVANTIX_JSON_CONTEXT_TYPE(ExactNamesContext, Twins)

struct Unregistered {
    int X = 0;
};
static_assert(CoreJsonContext::IsRegistered<Sample>());
static_assert(CoreJsonContext::IsRegistered<std::optional<Guid>>());
static_assert(!CoreJsonContext::IsRegistered<Unregistered>());
static_assert(!CoreJsonContext::IsRegistered<Inner>());  // usable as a member, not registered on its own
// A context knows just the types registered for it: std::string, which the core context handles in
// the tests below, is not available in this one.
static_assert(!ExactNamesContext::IsRegistered<std::string>());

const CoreJsonContext& Core() {
    return CoreJsonContext::Default();
}

// A record with values chosen to show how each is written: Count lies outside the 32-bit range,
// MaybeId stays empty, MaybeShade holds a number with no enumerator, and Tags are listed b before
// a although std::map keeps them as a, b.
Sample FullSample() {
    Sample s;
    s.BatchId = "b\xC3\xA9";
    s.RejectedItems = std::vector<std::string>{"x", "y<z"};
    s.Count = -9000000000;
    s.Small = 7;
    s.Flag = true;
    s.Ratio = 0.25;
    s.Id = Guid::Parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    s.When = DateTime::FromUtcTicks(*ParseRoundTrip("2024-05-01T10:20:30.2500000Z"));
    s.Shade = Color::Green;
    s.MaybeShade = static_cast<Color>(9);
    s.Nested = Inner{3};
    s.Note = "n";
    s.Tags = {{"b", "2"}, {"a", "1"}};
    return s;
}

TEST(CoreJsonContext, WritesMembersInDeclaredOrderCompactly) {
    EXPECT_EQ(Core().Serialize(FullSample()),
              R"({"batch_id":"b\u00E9","rejected_items":["x","y\u003Cz"],"Count":-9000000000,"Small":7,"Flag":true,)"
              R"("Ratio":0.25,"Id":"00112233-4455-6677-8899-aabbccddeeff","MaybeId":null,)"
              R"("When":"2024-05-01T10:20:30.25Z","Shade":1,"MaybeShade":9,"Nested":{"Value":3},"Note":"n",)"
              R"("Tags":{"a":"1","b":"2"}})");
    // Nulls are written except where omitted; an empty list is [] and an absent one null.
    Sample empty;
    empty.RejectedItems = std::vector<std::string>{};
    // Note is missing here because of its rule, while the other empty optionals appear as null.
    // The default DateTime is written without the Z that the UTC value above carries.
    EXPECT_EQ(Core().Serialize(empty),
              R"({"batch_id":null,"rejected_items":[],"Count":0,"Small":0,"Flag":false,"Ratio":0,)"
              R"("Id":"00000000-0000-0000-0000-000000000000","MaybeId":null,"When":"0001-01-01T00:00:00",)"
              R"("Shade":0,"MaybeShade":null,"Nested":null,"Tags":{}})");
    empty.RejectedItems.reset();
    EXPECT_NE(Core().Serialize(empty).find(R"("rejected_items":null)"), std::string::npos);
}

TEST(CoreJsonContext, ReadsWhatItWrites) {
    const Sample s = FullSample();
    // The defaulted comparison covers each member, so a value lost or changed in either direction
    // fails here, including the enum number 9 and the empty MaybeId.
    EXPECT_EQ(Core().Deserialize<Sample>(Core().Serialize(s)), s);
}

TEST(CoreJsonContext, ReadingRules) {
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    };
    // Supplies both required members, so a case built on it passes or fails because of the text
    // added after it and not because a name is missing.
    const std::string req = R"("batch_id":"b","rejected_items":null)";
    // The number cases sit on edges. 2147483648 is one past the largest 32-bit integer, and
    // 4294967296 would become 0, a valid Red, if it were cut to 32 bits. 5.0 and 5e0 equal 5 but
    // are refused for an integer because of their spelling, whereas Ratio takes a plain 3. Being
    // in range is enough for an enum, so 7 passes.
    const std::vector<Case> cases = {
        {"upper-case names", R"({"BATCH_ID":"b","REJECTED_ITEMS":["r"],"COUNT":2})", true},
        {"PascalCase names differ by more than case", R"({"BatchId":"b","RejectedItems":[]})", false},
        {"one required member missing", R"({"batch_id":"b"})", false},
        {"required member present as null", R"({"batch_id":null,"rejected_items":null})", true},
        {"unknown members with nested values", "{" + req + R"(,"extra":{"a":[1,{"b":[]}]},"more":[[]],"Count":3})",
         true},
        {"reference metadata members are skipped", "{" + req + R"(,"$id":"1","$type":"x"})", true},
        {"enum as string", "{" + req + R"(,"Shade":"Green"})", false},
        {"enum outside its members", "{" + req + R"(,"Shade":7})", true},
        {"enum beyond 32 bits", "{" + req + R"(,"Shade":4294967296})", false},
        {"quoted integer", "{" + req + R"(,"Small":"5"})", false},
        {"integer with fraction", "{" + req + R"(,"Small":5.0})", false},
        {"integer with exponent", "{" + req + R"(,"Small":5e0})", false},
        {"null integer", "{" + req + R"(,"Small":null})", false},
        {"int32 overflow", "{" + req + R"(,"Small":2147483648})", false},
        {"null boolean", "{" + req + R"(,"Flag":null})", false},
        {"number for text", R"({"batch_id":5,"rejected_items":null})", false},
        {"text for list", "{" + req + R"(,"rejected_items":"x"})", false},
        {"32-digit GUID", "{" + req + R"(,"Id":"00112233445566778899aabbccddeeff"})", false},
        {"braced GUID", "{" + req + R"(,"MaybeId":"{00112233-4455-6677-8899-aabbccddeeff}"})", false},
        {"null GUID", "{" + req + R"(,"Id":null})", false},
        {"nullable GUID null", "{" + req + R"(,"MaybeId":null})", true},
        {"malformed date", "{" + req + R"(,"When":"2024-13-01"})", false},
        {"double from integer", "{" + req + R"(,"Ratio":3})", true},
        {"nested record of wrong kind", "{" + req + R"(,"Nested":[]})", false},
        {"array instead of record", "[]", false},
        {"comment", "{" + req + "/*x*/}", false},
        {"trailing comma", "{" + req + ",}", false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(Core().Deserialize<Sample>(c.json)) << c.name;
        } else {
            // Each refusal has to surface as JsonException; another exception type fails the case
            // as well.
            EXPECT_THROW(Core().Deserialize<Sample>(c.json), JsonException) << c.name;
        }
    }
}

TEST(CoreJsonContext, ReadValuesAndDefaults) {
    const auto upper = Core().Deserialize<Sample>(R"({"BATCH_ID":"b","Rejected_Items":["r"],"ratio":1E+20})");
    // Stops the test here if there is no value, because the lines below dereference the result.
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->BatchId, "b");
    EXPECT_EQ(upper->RejectedItems, std::vector<std::string>{"r"});
    EXPECT_EQ(upper->Ratio, 1e20);
    EXPECT_EQ(upper->Small, 0);  // absent: the default
    EXPECT_FALSE(upper->Nested);

    const auto escaped = Core().Deserialize<Sample>(R"({"batch_id":"\u0022\u003C\u0026\u00E9","rejected_items":null})");
    // The same four characters as above, this time with "<", "&" and the accented letter as raw
    // UTF-8. Only the quote still needs a backslash. Both spellings must read to the same string.
    const auto raw = Core().Deserialize<Sample>("{\"batch_id\":\"\\\"<&\xC3\xA9\",\"rejected_items\":null}");
    EXPECT_EQ(escaped->BatchId, "\"<&\xC3\xA9");
    EXPECT_EQ(raw->BatchId, escaped->BatchId);
    EXPECT_FALSE(raw->RejectedItems);

    // A date without a time is accepted, and as it names no zone its kind is Unspecified.
    const auto e =
        Core().Deserialize<Sample>(R"({"batch_id":"b","rejected_items":null,"Shade":7,"When":"2024-05-01"})");
    EXPECT_EQ(static_cast<int>(e->Shade), 7);
    EXPECT_EQ(e->When.Kind, DateTimeKind::Unspecified);

    // The last of two members with the same name wins.
    EXPECT_EQ(Core().Deserialize<Sample>(R"({"batch_id":"a","BATCH_ID":"b","rejected_items":null})")->BatchId, "b");
}

TEST(CoreJsonContext, NullIntoATextListOrDictionaryIsTheEmptyValue) {
    EXPECT_EQ(Core().Deserialize<Plain>(R"({"Text":null,"List":null,"Map":null})"), Plain{});
    // The rule also holds inside containers: the null element becomes "" and stays in its place,
    // and the null under "k" keeps its key with an empty string.
    EXPECT_EQ(Core().Deserialize<Plain>(R"({"Text":"t","List":[null,"a"],"Map":{"k":null}})"),
              (Plain{"t", {"", "a"}, {{"k", ""}}}));
    // Empty values are written as "", [] and {}, so a null read into such a member does not come
    // back as null.
    EXPECT_EQ(Core().Serialize(Plain{}), R"({"Text":"","List":[],"Map":{}})");
    // Null stays refused where C++ has no empty value to give.
    EXPECT_THROW(Core().Deserialize<std::vector<std::int32_t>>("[null]"), JsonException);
}

TEST(CoreJsonContext, MissingRequiredMembersAreNamed) {
    try {
        Core().Deserialize<Sample>("{}");
        FAIL();
    } catch (const JsonException& ex) {
        // Both names appear in one message, in table order, so the check for required members
        // collects what is missing instead of stopping at the first.
        EXPECT_NE(std::string(ex.what()).find("'batch_id', 'rejected_items'"), std::string::npos) << ex.what();
    }
}

TEST(CoreJsonContext, DocumentNullIsNoValue) {
    // An empty optional is not an error here: the text was valid and said null. White space around
    // it changes nothing.
    EXPECT_EQ(Core().Deserialize<Sample>("null"), std::nullopt);
    EXPECT_EQ(Core().Deserialize<std::string>(" null "), std::nullopt);
    EXPECT_EQ(Core().Deserialize<std::vector<Guid>>("null"), std::nullopt);
    // An integer and a GUID have no null form, so the same document is refused for them.
    EXPECT_THROW(Core().Deserialize<std::int32_t>("null"), JsonException);
    EXPECT_THROW(Core().Deserialize<Guid>("null"), JsonException);
    // Empty text is not a JSON document, so it throws and is not treated like null.
    EXPECT_THROW(Core().Deserialize<Sample>(""), JsonException);
}

TEST(CoreJsonContext, SharedValueTypes) {
    EXPECT_EQ(Core().Serialize(std::vector<std::int32_t>{1, -2}), "[1,-2]");
    EXPECT_EQ(Core().Serialize(std::optional<bool>{}), "null");
    // The plus sign is escaped although JSON does not require it; readers get the same character
    // back.
    EXPECT_EQ(Core().Serialize(std::string("a+b")), R"("a\u002Bb")");
    // A zero offset is written as +00:00 and not as Z, and a fraction of only zeros is left out.
    EXPECT_EQ(Core().Serialize(DateTimeOffset{*ParseRoundTrip("2024-05-01T10:20:30.0000000Z"), 0}),
              R"("2024-05-01T10:20:30+00:00")");
    const std::map<std::string, std::vector<Guid>> dict = {{"k", {Guid()}}};
    EXPECT_EQ(Core().Serialize(dict), R"({"k":["00000000-0000-0000-0000-000000000000"]})");
    using DictionaryStringListGuid = std::map<std::string, std::vector<Guid>>;
    // The alias keeps the comma between the map's template arguments out of the macro call, where
    // the preprocessor would take it for an argument separator.
    EXPECT_EQ(Core().Deserialize<DictionaryStringListGuid>(Core().Serialize(dict)), dict);
    EXPECT_EQ(Core().Deserialize<std::vector<std::optional<std::string>>>(R"(["a",null])"),
              (std::vector<std::optional<std::string>>{"a", std::nullopt}));
    EXPECT_EQ(Core().Deserialize<std::optional<std::int64_t>>("null"), std::nullopt);
    EXPECT_EQ(Core().Deserialize<double>("0.1"), 0.1);
    // JSON has no spelling for infinity. The value handed in is at fault, so the error is
    // ArgumentException and not the JsonException used for bad text.
    EXPECT_THROW(Core().Serialize(std::numeric_limits<double>::infinity()), ArgumentException);
}

// Lists compared by identity and a record whose default constructor is not its empty value.
struct Shared {
    std::shared_ptr<const std::vector<std::string>> Names;
    std::shared_ptr<std::vector<Inner>> Items;
    std::shared_ptr<const std::map<std::string, std::string>> Tags;
    // Compares the pointers and not the lists behind them: equal lists in separate allocations
    // make two records unequal, while null pointers compare equal, which the all-null check below
    // relies on.
    bool operator==(const Shared&) const = default;
};

struct WithDefaults {
    std::int32_t Limit = 100;
    std::optional<std::string> Name = "unnamed";
    bool operator==(const WithDefaults&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<Shared>) {
    // The rules work on shared pointers as they do on optionals, with a null pointer standing for
    // JSON null.
    return JsonRecordTable<Shared>("Shared", JsonField("names", &Shared::Names, JsonRule::Required),
                                   JsonField("items", &Shared::Items),
                                   JsonField("tags", &Shared::Tags, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<WithDefaults>) {
    return JsonRecordTable<WithDefaults>("WithDefaults", JsonField("limit", &WithDefaults::Limit),
                                         JsonField("name", &WithDefaults::Name));
}

// Supplies the value that reading starts from for this record. Members absent from the input keep
// what is set here, so they read as 0 and no name, not as the 100 and "unnamed" a
// default-constructed record has.
WithDefaults JsonRecordEmptyOf(std::type_identity<WithDefaults>) {
    return {.Limit = 0, .Name = std::nullopt};
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, Shared)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, WithDefaults)

TEST(CoreJsonContext, SharedListsReadIntoNewInstances) {
    Shared s;
    s.Names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    s.Items = std::make_shared<std::vector<Inner>>(std::vector<Inner>{{1}});
    EXPECT_EQ(Core().Serialize(s), R"({"names":["a","b"],"items":[{"Value":1}]})");
    // names is Required and still written as null: that rule constrains reading only. tags
    // disappears because of OmitWhenNull.
    EXPECT_EQ(Core().Serialize(Shared{}), R"({"names":null,"items":null})");

    const auto back = Core().Deserialize<Shared>(R"({"names":["a","b"],"items":[{"Value":1}],"tags":{"k":"v"}})");
    ASSERT_TRUE(back && back->Names && back->Items && back->Tags);
    EXPECT_NE(back->Names, s.Names);  // identity differs, contents agree
    EXPECT_EQ(*back->Names, *s.Names);
    EXPECT_EQ(*back->Items, *s.Items);
    EXPECT_EQ(back->Tags->at("k"), "v");
    EXPECT_NE(*back, s);
    Shared copy = s;
    EXPECT_EQ(copy, s);  // a copy shares the lists

    const auto nulls = Core().Deserialize<Shared>(R"({"names":null,"items":null,"tags":null})");
    // Null for a required name is accepted, and each null leaves its pointer empty instead of
    // creating an empty list.
    EXPECT_EQ(nulls, Shared{});
    EXPECT_THROW(Core().Deserialize<Shared>(R"({"items":[]})"), JsonException);          // required
    EXPECT_THROW(Core().Deserialize<Shared>(R"({"names":[1]})"), JsonException);         // element kind
    EXPECT_THROW(Core().Deserialize<Shared>(R"({"names":null,"tags":[]})"), JsonException);  // map kind
}

TEST(CoreJsonContext, MembersMatchByNameInAnyOrderAndTheLastRepeatWins) {
    const Sample s = FullSample();
    // The written members in reverse order, with Count repeated in another case at the end.
    const JsonValue written = ParseJsonDocument(Core().Serialize(s));
    std::string reversed = "{";
    std::vector<std::string> members;
    // Dumping the key through a JsonValue puts it in quotes with any escapes it needs, so each
    // piece is a complete name and value pair.
    for (const auto& [key, value] : written.items()) members.push_back(JsonValue(key).dump() + ":" + value.dump());
    // Each piece brings a trailing comma, which is valid only because the COUNT member appended
    // next closes the object.
    for (auto it = members.rbegin(); it != members.rend(); ++it) reversed += *it + ",";
    reversed += R"("COUNT":12})";
    Sample expected = s;
    // The reader meets "Count" with -9000000000 first and "COUNT" with 12 last, so only this
    // member should differ from the original.
    expected.Count = 12;
    EXPECT_EQ(Core().Deserialize<Sample>(reversed), expected);

    const std::string twins = R"({"Value":1,"value":2,"VALUE":3})";
    // Ignoring case, the three names all resolve to the first entry, so Upper goes through 1, 2
    // and 3 while Lower stays 0. With exact names, "Value" sets Upper to 1, "value" sets Lower to
    // 2, and "VALUE" is unknown and skipped.
    EXPECT_EQ(Core().Deserialize<Twins>(twins), (Twins{.Upper = 3, .Lower = 0}));
    EXPECT_EQ(ExactNamesContext().Deserialize<Twins>(twins), (Twins{.Upper = 1, .Lower = 2}));
}

TEST(CoreJsonContext, ReadingStartsFromTheEmptyValue) {
    EXPECT_EQ(Core().Deserialize<WithDefaults>("{}"), (WithDefaults{.Limit = 0, .Name = std::nullopt}));
    EXPECT_EQ(Core().Deserialize<WithDefaults>(R"({"LIMIT":5})"), (WithDefaults{.Limit = 5, .Name = std::nullopt}));
    EXPECT_EQ(WithDefaults{}.Limit, 100);  // code keeps its own defaults
}

TEST(CoreJsonContext, ExactNamesContextMatchesCaseSensitively) {
    const ExactNamesContext exact;
    // To this context "BATCH_ID" is an unknown name, so it is skipped and batch_id counts as
    // missing, which makes the read fail instead of leaving the member empty.
    EXPECT_THROW(exact.Deserialize<Sample>(R"({"BATCH_ID":"b","rejected_items":null})"), JsonException);
    const auto ok = exact.Deserialize<Sample>(R"({"batch_id":"b","rejected_items":null,"count":5,"Count":6})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Count, 6);                                                   // "count" is an unknown member here
    EXPECT_EQ(exact.Serialize(FullSample()), Core().Serialize(FullSample()));  // writing is the same everywhere
}

}  // namespace
}  // namespace brevantix
