/*
 * Exercises the keyed archiver and unarchiver end to end: test classes implement Coding by writing
 * their fields through a KeyedArchiver and rebuilding themselves from a KeyedUnarchiver, and
 * testRegistry maps their archived class names to those readers. Fixtures kept as XML property
 * lists are converted to binary and decoded to check archives in the stored form. Other tests
 * round-trip values, or build malformed archives by hand from PropertyList parts through archiveOf
 * and classRecord and expect a DecodingError that names the cause. The later tests cover the
 * decoding bound: a caller's byte limit, sharing of repeated texts, DecodingLimitError on refusal,
 * builtBytes against measured peak memory, and an archiver that refuses exactly what a reader with
 * the same limit refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "platform/Files.h"
#include "platform/KeyedArchiver.h"
#include "platform/KeyedUnarchiver.h"
#include "testing/ChildPeakMemory.h"
#include "testing/TreePaths.h"

using namespace platform;

namespace {

// Test classes shaped like the engine's archived classes.
struct TestItem : Coding {
  // Written with encodeObject and read with decodeStringForKey, a copying read, so each decoded
  // item holds its own copy of the text, which is what the copying cases of the bound tests rely
  // on.
  std::string uid;
  // Encoded with encodeFloat and read with decodeFloatForKey, so values round-trip at float
  // precision; the tests compare against float literals such as 30.0f.
  float refreshInterval = 0;
  std::int64_t runs = 0;
  bool enabled = false;

  // The class chain written into the archive's class record; a single name here, whereas TestGroup
  // also lists its superclass.
  std::vector<std::string> classesForCoder() const override { return {"QVTestItem"}; }
  // Each field goes under its own key with a typed encoder, and initWithCoder reads it back by
  // that same key with the matching decode call.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(uid, "uid");
    coder.encodeFloat(refreshInterval, "refreshInterval");
    coder.encodeInt64(runs, "runs");
    coder.encodeBool(enabled, "enabled");
  }
  // Registered in testRegistry under the name classesForCoder writes; a missing uid becomes empty,
  // while missing scalars come back as the decode calls give absent keys (the scalar test expects
  // false and 0).
  static std::shared_ptr<TestItem> initWithCoder(KeyedUnarchiver& coder) {
    auto item = std::make_shared<TestItem>();
    item->uid = coder.decodeStringForKey("uid").value_or("");
    item->refreshInterval = coder.decodeFloatForKey("refreshInterval");
    item->runs = coder.decodeInt64ForKey("runs");
    item->enabled = coder.decodeBoolForKey("enabled");
    return item;
  }
};

struct TestGroup : Coding {
  // Optional, so a group saved without a name reads back without one instead of with an empty
  // string.
  std::optional<std::string> name;
  std::string emoji;
  // Defaults to true, and initWithCoder keeps that default when the archive has no isExpanded
  // entry.
  bool isExpanded = true;
  std::vector<std::shared_ptr<TestItem>> modules;
  std::optional<Color> color;

  // Lists the superclass too, so the class record's $classes holds both names, as
  // WritesTheKeyedArchiveFormat checks.
  std::vector<std::string> classesForCoder() const override { return {"QVTestGroup", "NSObject"}; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(name, "name");
    coder.encodeObject(emoji, "emoji");
    // Passed to encodeObject rather than encodeBool, so the flag is stored as a reference to a
    // boolean object; that is why the decoder reads it with decodeNumberForKey.
    coder.encodeObject(isExpanded, "isExpanded");
    // The items are written as an array of objects; an item that appears twice is written once and
    // referenced twice.
    coder.encodeObject(modules, "modules");
    coder.encodeObject(color, "color");
  }
  static std::shared_ptr<TestGroup> initWithCoder(KeyedUnarchiver& coder) {
    auto group = std::make_shared<TestGroup>();
    group->name = coder.decodeStringForKey("name");
    group->emoji = coder.decodeStringForKey("emoji").value_or("");
    auto expanded = coder.decodeNumberForKey("isExpanded");
    // An absent key keeps the default of true; a present number is turned into the flag through
    // boolValue.
    group->isExpanded = expanded ? *expanded->boolValue() : true;
    // Throws when the entry is not an array of TestItem objects, as the malformed group cases
    // check; an absent entry becomes an empty list.
    group->modules = coder.decodeArrayOfObjectsOfClass<TestItem>("modules").value_or(
        std::vector<std::shared_ptr<TestItem>>{});
    // An absent colour stays nullopt rather than turning into some default colour.
    group->color = coder.decodeColorForKey("color");
    return group;
  }
};

// Keeps its text as the unarchiver hands it over, shared rather than copied.
struct TestSharingItem : Coding {
  // A shared pointer to const text, so items decoded from one archived string can all point at the
  // unarchiver's single copy instead of each holding its own.
  std::shared_ptr<const std::string> text;
  std::int64_t runs = 0;

  std::vector<std::string> classesForCoder() const override { return {"QVTestSharingItem"}; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // Wrapping the shared text in an ArchiveObject lets the archiver see equal texts across items
    // and store them once.
    coder.encodeObject(ArchiveObject(text), "text");
    coder.encodeInt64(runs, "runs");
  }
  static std::shared_ptr<TestSharingItem> initWithCoder(KeyedUnarchiver& coder) {
    auto item = std::make_shared<TestSharingItem>();
    // sharedString hands over the decoded string object itself, so this reader counts against the
    // bound once however many items refer to the text.
    item->text = coder.decodeObjectForKey("text").sharedString();
    item->runs = coder.decodeInt64ForKey("runs");
    return item;
  }
};

// Holds another object strongly, to make shared and cyclic graphs.
struct TestNode : Coding {
  std::string label;
  // A strong pointer, so two nodes pointing at each other form a cycle: the archiver writes it
  // once and the unarchiver refuses it.
  std::shared_ptr<TestNode> next;

  std::vector<std::string> classesForCoder() const override { return {"QVTestNode"}; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(label, "label");
    coder.encodeObject(next, "next");
  }
  static std::shared_ptr<TestNode> initWithCoder(KeyedUnarchiver& coder) {
    auto node = std::make_shared<TestNode>();
    node->label = coder.decodeStringForKey("label").value_or("");
    // Throws when the entry decodes to an object of another class, as the
    // item-where-a-node-belongs case checks.
    node->next = coder.decodeObjectOfClass<TestNode>("next");
    return node;
  }
};

// Writes and reads its values without keys.
struct TestPair : Coding {
  // An unset value stays nil, and nils are written in their place among the unkeyed values.
  ArchiveObject first, second, third;
  std::vector<std::string> classesForCoder() const override { return {"QVTestPair"}; }
  // Unkeyed values are read back by position, so these three calls and the three in initWithCoder
  // must stay in the same order.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(first);
    coder.encodeObject(second);
    coder.encodeObject(third);
  }
  static std::shared_ptr<TestPair> initWithCoder(KeyedUnarchiver& coder) {
    auto pair = std::make_shared<TestPair>();
    pair->first = coder.decodeObject();
    pair->second = coder.decodeObject();
    pair->third = coder.decodeObject();
    return pair;
  }
};

// Makes a model of its own of `modelBytes` beside its values, as the engine's objects do: its decoder
// charges it and its encoder counts it.
struct TestModel : Coding {
  std::string name;
  // The size of the model the decoder would build of its own; stored as a value so the decoder
  // knows how much to charge.
  std::int64_t modelBytes = 0;
  std::vector<std::string> classesForCoder() const override { return {"QVTestModel"}; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(name, "name");
    coder.encodeInt64(modelBytes, "modelBytes");
    // Tells the archiver that the reader's decoder will build this many bytes more, so its count
    // matches what initWithCoder charges.
    coder.countDecoderBytes(static_cast<std::uint64_t>(modelBytes));
  }
  static std::shared_ptr<TestModel> initWithCoder(KeyedUnarchiver& coder) {
    auto model = std::make_shared<TestModel>();
    model->name = coder.decodeStringForKey("name").value_or("");
    model->modelBytes = coder.decodeInt64ForKey("modelBytes");
    // Charges the same amount against the unarchiver's bound that the encoder counted; with both
    // sides agreeing, the archiver's refusal one byte below the reader's limit matches the
    // reader's.
    coder.chargeDecoderBytes(static_cast<std::uint64_t>(model->modelBytes));
    return model;
  }
};

// Reads every scalar kind of one key, to test the scalar conversions.
struct TestScalars : Coding {
  std::vector<std::string> classesForCoder() const override { return {"QVTestScalars"}; }
  // Writes nothing: the malformed cases put the value in by hand, and only the reading side is
  // under test.
  void encodeWithCoder(KeyedArchiver&) const override {}
  static std::shared_ptr<TestScalars> initWithCoder(KeyedUnarchiver& coder) {
    // Each result is discarded; what matters is whether a conversion throws, which is how the
    // malformed cases reach the scalar errors.
    coder.decodeBoolForKey("value");
    coder.decodeInt64ForKey("value");
    coder.decodeInt32ForKey("value");
    coder.decodeDoubleForKey("value");
    coder.decodeFloatForKey("value");
    return std::make_shared<TestScalars>();
  }
};

ClassRegistry& testRegistry() {
  // A function-local static is initialised once, thread-safely by the language's rules, and the
  // registry is never deleted, so it stays valid for every test.
  static ClassRegistry* registry = [] {
    auto* r = new ClassRegistry;
    // Each name matches what the class's classesForCoder writes first, since the unarchiver finds
    // a reader by the archived class name and reports an unknown class otherwise.
    r->registerClass<TestItem>("QVTestItem");
    r->registerClass<TestSharingItem>("QVTestSharingItem");
    r->registerClass<TestGroup>("QVTestGroup");
    r->registerClass<TestNode>("QVTestNode");
    r->registerClass<TestPair>("QVTestPair");
    r->registerClass<TestScalars>("QVTestScalars");
    r->registerClass<TestModel>("QVTestModel");
    return r;
  }();
  return *registry;
}

// QV_PLATFORM_FIXTURES is a macro naming the fixtures directory; fixture names are joined to it.
std::filesystem::path fixture(const char* name) { return std::filesystem::path(QV_PLATFORM_FIXTURES) / name; }

// A hand-written XML archive, converted to the binary form the application stores.
Data binaryFromFixture(const char* name) {
  // Fixtures are kept as readable XML and converted here, so the tests decode the binary form that
  // the archiver itself writes.
  auto xml = files::readFile(fixture(name));
  EXPECT_TRUE(xml) << name;
  auto plist = PropertyList::read(*xml);
  EXPECT_TRUE(plist) << name;
  return *plist->write(PropertyList::Format::Binary);
}

// Encodes and decodes with the test registry, so objects of the test classes come back as new
// instances of those classes.
ArchiveObject roundTrip(const ArchiveObject& object) {
  return KeyedUnarchiver::unarchiveObjectWithData(KeyedArchiver::archivedDataWithRootObject(object),
                                                  testRegistry());
}

// Wraps an index into the $objects table as a property-list UID, the form every archive reference
// takes.
PropertyList::UID ref(std::uint64_t value) { return PropertyList::UID{value}; }

// An archive put together from its parts, for the malformed cases.
Data archiveOf(PropertyList::Array objects, PropertyList::Dictionary top = {{"root", ref(1)}},
               const char* archiver = "NSKeyedArchiver") {
  // $top maps names to references into $objects; the default top points root at entry 1, because
  // the hand-built tables here keep the $null placeholder at entry 0.
  PropertyList::Dictionary archive{{"$archiver", archiver},
                                   {"$version", 100000},
                                   {"$top", std::move(top)},
                                   {"$objects", std::move(objects)}};
  // Written as binary, so hand-built archives reach the unarchiver through the same reading path
  // as the archiver's own.
  return *PropertyList(std::move(archive)).write(PropertyList::Format::Binary);
}

// A class record naming one class with NSObject as its only superclass, which is all the
// unarchiver needs to find a reader by $classname.
PropertyList classRecord(const char* name) {
  return PropertyList::Dictionary{{"$classname", name}, {"$classes", PropertyList::Array{name, "NSObject"}}};
}

}  // namespace

// Decodes a fixture holding one value of each standard type, without the test registry, so only
// built-in classes are involved.
TEST(KeyedArchiveGolden, StandardTypesDecode) {
  ArchiveObject root =
      KeyedUnarchiver::unarchiveObjectWithData(binaryFromFixture("archive-standard-types.xml"));
  ASSERT_TRUE(root.asDictionary());
  const auto& d = *root.asDictionary();
  // Counting the entries guards against the decoder dropping or inventing keys; the checks below
  // then cover each of the twelve.
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(d.at("name"), ArchiveObject("Quorvane Dashboard ✓"));
  EXPECT_EQ(d.at("count"), ArchiveObject(42));
  EXPECT_EQ(d.at("ratio"), ArchiveObject(0.5));
  EXPECT_EQ(d.at("enabled"), ArchiveObject(true));
  EXPECT_EQ(d.at("negative"), ArchiveObject(-7));
  // An array keeps repeated members, so the two beta strings stay two entries.
  EXPECT_EQ(d.at("tags"), ArchiveObject(std::vector<std::string>{"alpha", "beta", "beta"}));
  ASSERT_TRUE(d.at("created").asDate());
  // Dates are seconds since the reference date; the half second must survive, so the comparison is
  // on the double.
  EXPECT_DOUBLE_EQ(d.at("created").asDate()->timeIntervalSinceReferenceDate(), 600000000.5);
  EXPECT_EQ(d.at("blob"), ArchiveObject(Data{0, 1, 2, 0xFF}));
  ASSERT_TRUE(d.at("id").asUUID());
  EXPECT_EQ(d.at("id").asUUID()->UUIDString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // isNull tells the explicit null marker apart from nil, which RoundTripsEverySupportedType
  // covers as a separate case.
  EXPECT_TRUE(d.at("nothing").isNull());
  EXPECT_EQ(d.at("mutable"), ArchiveObject("mutable text"));
  EXPECT_EQ(d.at("empty"), ArchiveObject(ArchiveObject::Array{}));
}

TEST(KeyedArchiveGolden, GroupsOfOurClassesDecode) {
  // Decoding the fixture's groups needs the test registry, since the archive names the test
  // classes.
  ArchiveObject root =
      KeyedUnarchiver::unarchiveObjectWithData(binaryFromFixture("archive-groups.xml"), testRegistry());
  ASSERT_TRUE(root.asArray());
  ASSERT_EQ(root.asArray()->size(), 2u);

  // asObjectOfClass yields the group only when the entry is an object of that class, so the
  // assertion also checks the class mapping.
  auto work = (*root.asArray())[0].asObjectOfClass<TestGroup>();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->name, "Work");
  EXPECT_EQ(work->emoji, "💼");
  EXPECT_FALSE(work->isExpanded);
  ASSERT_EQ(work->modules.size(), 3u);
  // The item referenced twice is one object; its class is known only by its superclass.
  EXPECT_EQ(work->modules[0], work->modules[2]);
  EXPECT_EQ(work->modules[0]->uid, "AAAAAAAA-1111-2222-3333-444444444444");
  EXPECT_EQ(work->modules[0]->refreshInterval, 30.0f);
  EXPECT_EQ(work->modules[0]->runs, 12);
  EXPECT_TRUE(work->modules[0]->enabled);
  EXPECT_EQ(work->modules[1]->uid, "BBBBBBBB-1111-2222-3333-444444444444");
  EXPECT_EQ(work->modules[1]->refreshInterval, 300.5f);
  EXPECT_EQ(work->modules[1]->runs, -1);
  EXPECT_FALSE(work->modules[1]->enabled);
  // Colour equality covers all four components, alpha included.
  EXPECT_EQ(work->color, Color::colorWithDeviceRed(1, 0.5, 0.25, 0.75));

  auto home = (*root.asArray())[1].asObjectOfClass<TestGroup>();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->name, "Home");
  // An empty emoji and empty modules read back as an empty string and an empty list, not as
  // failures.
  EXPECT_EQ(home->emoji, "");
  EXPECT_TRUE(home->isExpanded);
  EXPECT_TRUE(home->modules.empty());
  EXPECT_EQ(home->color, Color::colorWithDeviceRed(0.5, 0.25, 1, 1));
}

// Checks the written bytes against the keyed archive layout directly, through PropertyList,
// instead of relying on the unarchiver to accept what the archiver wrote.
TEST(KeyedArchive, WritesTheKeyedArchiveFormat) {
  auto group = std::make_shared<TestGroup>();
  group->name = "G";
  group->emoji = "G";  // the same text as the name: stored once
  auto bytes = KeyedArchiver::archivedDataWithRootObject(ArchiveObject::Array{group});
  // bplist00 is the header of a binary property list.
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
  auto plist = PropertyList::read(bytes);
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist->find("$archiver"), PropertyList("NSKeyedArchiver"));
  EXPECT_EQ(*plist->find("$version"), PropertyList(100000));
  const PropertyList* root = plist->find("$top")->find("root");
  ASSERT_TRUE(root && root->asUID());
  const auto& objects = *plist->find("$objects")->asArray();
  // Entry 0 of the object table is the $null placeholder that nil references point to.
  EXPECT_EQ(objects[0], PropertyList("$null"));

  // References are UIDs indexing $objects: root leads to the array's record, whose $class leads to
  // its class record.
  const PropertyList& array = objects[root->asUID()->value];
  const PropertyList& arrayClass = objects[array.find("$class")->asUID()->value];
  EXPECT_EQ(*arrayClass.find("$classname"), PropertyList("NSArray"));
  EXPECT_EQ(*arrayClass.find("$classes"), PropertyList(PropertyList::Array{"NSArray", "NSObject"}));

  // NS.objects holds references rather than members; the first one leads to the encoded group.
  const PropertyList& encoded = objects[array.find("NS.objects")->asArray()->at(0).asUID()->value];
  const PropertyList& groupClass = objects[encoded.find("$class")->asUID()->value];
  EXPECT_EQ(*groupClass.find("$classname"), PropertyList("QVTestGroup"));
  EXPECT_EQ(*groupClass.find("$classes"), PropertyList(PropertyList::Array{"QVTestGroup", "NSObject"}));
  EXPECT_EQ(*encoded.find("name"), *encoded.find("emoji"));
  // A nil colour refers to "$null"; "isExpanded" is an object reference to a boolean.
  EXPECT_EQ(*encoded.find("color"), PropertyList(ref(0)));
  EXPECT_EQ(objects[encoded.find("isExpanded")->asUID()->value], PropertyList(true));
  // Counting entries equal to G shows the text was stored once, rather than name and emoji merely
  // pointing at equal copies.
  std::size_t strings = 0;
  for (const auto& entry : objects) strings += entry == PropertyList("G");
  EXPECT_EQ(strings, 1u);
}

// Each case goes through the archive and back and must compare equal, edge values included: the
// minimum 64-bit integer, infinity, a negative date, and the literal text $null, which must not be
// taken for the placeholder.
TEST(KeyedArchive, RoundTripsEverySupportedType) {
  struct Case {
    const char* name;
    ArchiveObject value;
  } cases[] = {
      {"nil", ArchiveObject()},
      {"null marker", Null{}},
      {"string", "text ✓"},
      {"empty string", ""},
      {"the text $null", "$null"},
      {"true", true},
      {"false", false},
      {"integer", std::numeric_limits<std::int64_t>::min()},
      {"real", 0.1},
      {"infinite real", std::numeric_limits<double>::infinity()},
      {"data", Data{0, 0, 1, 0xFE}},
      {"date", Date::fromTimeIntervalSinceReferenceDate(-123.456)},
      {"UUID", *UUIDBytes::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")},
      {"colour", Color::colorWithDeviceRed(0.1, 1.0 / 3.0, 2.0 / 7.0, 0.999)},
      {"clear colour", Color::clearColor()},
      {"empty array", ArchiveObject::Array{}},
      {"mixed array", ArchiveObject::Array{1, "1", 1.0, true, Null{}, ArchiveObject::Array{"nested"}}},
      {"dictionary", ArchiveObject::Dictionary{{"a", 1}, {"b", ArchiveObject::Dictionary{{"c", Data{1}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(c.value), c.value);
  }
}

// The group appears twice in the root array and the item twice in its modules; decoding must
// rebuild one object for each, so pointers are compared, not just fields.
TEST(KeyedArchive, RoundTripsObjectsWithSharingAndScalars) {
  auto item = std::make_shared<TestItem>();
  item->uid = "U";
  item->refreshInterval = 0.1f;
  // The largest 64-bit value checks that encodeInt64 keeps every bit.
  item->runs = std::numeric_limits<std::int64_t>::max();
  item->enabled = true;
  auto group = std::make_shared<TestGroup>();
  group->name = std::nullopt;
  group->isExpanded = false;
  group->modules = {item, item};
  group->color = Color::colorWithDeviceRed(0.2, 0.4, 0.6, 0.8);

  ArchiveObject decoded = roundTrip(ArchiveObject::Array{group, group});
  auto back = decoded.asArray();
  ASSERT_TRUE(back);
  auto first = (*back)[0].asObjectOfClass<TestGroup>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, (*back)[1].asObjectOfClass<TestGroup>());
  EXPECT_EQ(first->name, std::nullopt);
  EXPECT_FALSE(first->isExpanded);
  EXPECT_EQ(first->color, group->color);
  ASSERT_EQ(first->modules.size(), 2u);
  EXPECT_EQ(first->modules[0], first->modules[1]);
  // 0.1f is not exact in binary, so equality shows the float survived unchanged.
  EXPECT_EQ(first->modules[0]->refreshInterval, 0.1f);
  EXPECT_EQ(first->modules[0]->runs, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(first->modules[0]->enabled);
}

TEST(KeyedArchive, AbsentValuesStayAbsent) {
  // A group saved without a colour or a name reads back without them, not with defaults.
  auto group = std::make_shared<TestGroup>();
  group->emoji = "";
  auto back = roundTrip(group).asObjectOfClass<TestGroup>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->color, std::nullopt);
  EXPECT_EQ(back->name, std::nullopt);
  EXPECT_EQ(back->emoji, "");
  EXPECT_TRUE(back->modules.empty());
}

// Const objects, held alone or inside a vector, must convert to archive values; both refer to the
// same item, so decoding yields one shared object.
TEST(KeyedArchive, ObjectsHeldAsConstValuesArchiveToo) {
  auto item = std::make_shared<TestItem>();
  item->uid = "const";
  std::shared_ptr<const TestItem> value = item;
  std::vector<std::shared_ptr<const TestItem>> values{value};
  ArchiveObject decoded = roundTrip(ArchiveObject::Array{value, values});
  auto back = decoded.asArray();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].asObjectOfClass<TestItem>()->uid, "const");
  EXPECT_EQ((*(*back)[1].asArray())[0].asObjectOfClass<TestItem>(), (*back)[0].asObjectOfClass<TestItem>());
}

TEST(KeyedArchive, UnkeyedValuesKeepTheirOrderAndNils) {
  auto pair = std::make_shared<TestPair>();
  pair->first = "one";
  pair->third = 3;
  auto back = roundTrip(pair).asObjectOfClass<TestPair>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, ArchiveObject("one"));
  // isNil rather than isNull: an unset ArchiveObject is nil, and the unkeyed slot must come back
  // nil, not as the null marker.
  EXPECT_TRUE(back->second.isNil());
  EXPECT_EQ(back->third, ArchiveObject(3));
}

// Archiving the cycle ends because each object is written once and met again by reference; reading
// it throws DecodingError instead of rebuilding it.
TEST(KeyedArchive, ACycleIsWrittenOnceAndRefusedOnReading) {
  auto a = std::make_shared<TestNode>();
  auto b = std::make_shared<TestNode>();
  a->label = "a";
  b->label = "b";
  a->next = b;
  b->next = a;
  Data bytes = KeyedArchiver::archivedDataWithRootObject(a);
  a->next.reset();  // break the cycle so the test does not leak
  EXPECT_THROW(KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry()), DecodingError);
}

// fromJson maps JSON null to the null marker and true to a boolean; the trip through the archive
// and back to JSON must give the same document, nested empty array and object included.
TEST(KeyedArchive, JSONValuesConvertBothWays) {
  auto json =
      nlohmann::json::parse(R"({"s":"x","n":null,"b":true,"i":-3,"r":2.5,"a":[1,"2",[]],"o":{"k":{}}})");
  ArchiveObject object = ArchiveObject::fromJson(json);
  EXPECT_TRUE(object.asDictionary()->at("n").isNull());
  EXPECT_EQ(object.asDictionary()->at("b"), ArchiveObject(true));
  EXPECT_EQ(roundTrip(object).toJson(), json);
}

// Conversions truncate toward zero, give 0 for NaN and clamp past the range to the 64-bit limit; a
// text is not a number, so boolValue gives no value for it.
TEST(KeyedArchive, NumbersConvertAsNumberObjectsDo) {
  EXPECT_EQ(ArchiveObject(2.9).integerValue(), 2);
  EXPECT_EQ(ArchiveObject(-2.9).integerValue(), -2);
  EXPECT_EQ(ArchiveObject(std::nan("")).integerValue(), 0);
  EXPECT_EQ(ArchiveObject(1e300).integerValue(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ArchiveObject(true).doubleValue(), 1.0);
  EXPECT_EQ(ArchiveObject(0.0).boolValue(), false);
  EXPECT_EQ(ArchiveObject("1").boolValue(), std::nullopt);
}

// Each case is a hand-built or damaged archive that must raise a DecodingError whose message names
// the problem, and must also fail through unarchiveTopLevelObjectWithData with nil and an error
// code.
TEST(KeyedArchive, MalformedArchivesRaiseADecodingError) {
  PropertyList null("$null");
  PropertyList arrayClass = classRecord("NSArray");
  // An array record whose members are the given entry indexes and whose class record is entry
  // classUID.
  auto arrayOf = [](std::initializer_list<std::uint64_t> refs, std::uint64_t classUID) {
    PropertyList::Array items;
    for (auto r : refs) items.emplace_back(ref(r));
    return PropertyList(PropertyList::Dictionary{{"NS.objects", items}, {"$class", ref(classUID)}});
  };
  // Any other object record: its keyed values plus the $class reference, which overrides any
  // $class already given.
  auto object = [](PropertyList::Dictionary values, std::uint64_t classUID) {
    values.insert_or_assign("$class", ref(classUID));
    return PropertyList(std::move(values));
  };

  // 40 arrays each holding the next one twice: 2^40 values once copied out.
  PropertyList::Array bomb{null};
  // Entry i (1 to 40) holds entry i+1 twice, and entry 41 is the leaf text; class 0 is a
  // placeholder replaced below.
  for (std::uint64_t i = 1; i <= 40; ++i) bomb.push_back(arrayOf({i + 1, i + 1}, 0));
  bomb.push_back(PropertyList("leaf"));
  // One null, 40 arrays and the leaf make 42 entries, so the array class record is pushed at index
  // 42, only known once the leaf is in place.
  std::uint64_t bombClass = bomb.size();
  for (std::size_t i = 1; i <= 40; ++i) bomb[i].asDictionary()->insert_or_assign("$class", ref(bombClass));
  bomb.push_back(arrayClass);

  // An array referenced 8 times holding 131,072 references to one empty dictionary: 128 KiB of
  // references that would decode to a million dictionaries.
  PropertyList::Array manyReferences(131072, ref(3));
  // Entry 1 holds entry 2 eight times; entry 2 holds the references to entry 3, the empty
  // dictionary, whose class is entry 5, while entry 4 is the array class.
  PropertyList::Array shared{
      null,
      arrayOf({2, 2, 2, 2, 2, 2, 2, 2}, 4),
      PropertyList::Dictionary{{"NS.objects", manyReferences}, {"$class", ref(4)}},
      object({{"NS.keys", PropertyList::Array{}}, {"NS.objects", PropertyList::Array{}}}, 5),
      arrayClass,
      classRecord("NSDictionary")};

  // Entries 1 to 300 each hold the next, 301 is an empty array and 302 the array class: a chain of
  // 301 nested arrays.
  PropertyList::Array deep{null};
  for (std::uint64_t i = 1; i <= 300; ++i) deep.push_back(arrayOf({i + 1}, 302));
  deep.push_back(arrayOf({}, 302));
  deep.push_back(arrayClass);

  // A valid archive whose last three bytes are cut off gives the truncated case.
  Data valid = KeyedArchiver::archivedDataWithRootObject(ArchiveObject::Array{"a", 1});

  struct Case {
    const char* name;
    Data bytes;
    const char* why;
  } cases[] = {
      {"not a property list", dataFromString("nonsense"), "could not be read"},
      {"truncated", Data(valid.begin(), valid.end() - 3), "could not be read"},
      {"another archiver", archiveOf({null, "x"}, {{"root", ref(1)}}, "NSArchiver"), "not a keyed archive"},
      {"no object table",
       *PropertyList(PropertyList::Dictionary{{"$archiver", "NSKeyedArchiver"}})
            .write(PropertyList::Format::Binary),
       "no object table"},
      {"no root", archiveOf({null, "x"}, {{"other", ref(1)}}), "no root"},
      {"root is not a reference", archiveOf({null, "x"}, {{"root", 1}}), "not an object reference"},
      {"dangling root", archiveOf({null, "x"}, {{"root", ref(9)}}), "missing object"},
      {"dangling member", archiveOf({null, arrayOf({7}, 2), arrayClass}), "missing object"},
      {"array holding nil", archiveOf({null, arrayOf({0}, 2), arrayClass}), "holds nil"},
      {"array holding itself", archiveOf({null, arrayOf({1}, 2), arrayClass}), "refer to themselves"},
      {"two arrays holding each other", archiveOf({null, arrayOf({2}, 3), arrayOf({1}, 3), arrayClass}),
       "refer to themselves"},
      {"array without members", archiveOf({null, object({}, 2), arrayClass}), "has no NS.objects"},
      {"member that is not a reference",
       archiveOf({null,
                  PropertyList(
                      PropertyList::Dictionary{{"NS.objects", PropertyList::Array{1}}, {"$class", ref(2)}}),
                  arrayClass}),
       "not a reference"},
      {"object without class", archiveOf({null, PropertyList(PropertyList::Dictionary{{"a", 1}})}),
       "no class"},
      {"class that is not a reference",
       archiveOf({null, PropertyList(PropertyList::Dictionary{{"$class", 2}}), arrayClass}), "no class"},
      {"class record without a name", archiveOf({null, object({}, 2), PropertyList::Dictionary{}}),
       "no name"},
      {"unknown class", archiveOf({null, object({}, 2), classRecord("QVUnknown")}),
       "unknown class \"QVUnknown\""},
      {"bare array entry", archiveOf({null, PropertyList::Array{}}), "no known form"},
      {"bare reference entry", archiveOf({null, ref(0)}), "no known form"},
      {"dictionary with a number key",
       archiveOf(
           {null,
            object({{"NS.keys", PropertyList::Array{ref(3)}}, {"NS.objects", PropertyList::Array{ref(3)}}},
                   2),
            classRecord("NSDictionary"), 5}),
       "key that is not a string"},
      {"dictionary with unpaired keys",
       archiveOf(
           {null,
            object({{"NS.keys", PropertyList::Array{ref(3)}}, {"NS.objects", PropertyList::Array{}}}, 2),
            classRecord("NSDictionary"), "k"}),
       "unpaired"},
      {"UUID of 15 bytes",
       archiveOf({null, object({{"NS.uuidbytes", Data(15, 1)}}, 2), classRecord("NSUUID")}), "16 bytes"},
      {"date without time", archiveOf({null, object({{"NS.time", "soon"}}, 2), classRecord("NSDate")}),
       "no time"},
      {"colour without components",
       archiveOf({null, object({{"NSColorSpace", 2}}, 2), classRecord("NSColor")}), "no RGB"},
      {"colour with a text component",
       archiveOf({null, object({{"red", "1"}, {"green", 0}, {"blue", 0}}, 2), classRecord("NSColor")}),
       "not a number"},
      {"objects nested too deeply", archiveOf(deep), "nest too deeply"},
      {"shared arrays that expand exponentially", archiveOf(bomb), "expand beyond"},
      {"an array referenced 8 times holding references to one empty dictionary", archiveOf(shared),
       "expand beyond"},
      {"string where a group name belongs",
       archiveOf({null, object({{"name", ref(3)}}, 2), classRecord("QVTestGroup"), 5}),
       "\"name\" is not a string"},
      {"group where an item belongs",
       archiveOf({null, object({{"modules", ref(3)}}, 2), classRecord("QVTestGroup"), arrayOf({4}, 5),
                  object({}, 2), arrayClass}),
       "\"modules\" is not an array of objects"},
      {"group holding itself",
       archiveOf(
           {null, object({{"modules", ref(3)}}, 2), classRecord("QVTestGroup"), arrayOf({1}, 4), arrayClass}),
       "refer to themselves"},
      {"string where items belong",
       archiveOf({null, object({{"modules", ref(3)}}, 2), classRecord("QVTestGroup"), arrayOf({4}, 5), "x",
                  arrayClass}),
       "\"modules\" is not an array of objects"},
      {"item where a node belongs",
       archiveOf({null, object({{"next", ref(3)}}, 2), classRecord("QVTestNode"), object({}, 4),
                  classRecord("QVTestItem")}),
       "\"next\" is not an object"},
      {"text scalar", archiveOf({null, object({{"value", "1"}}, 2), classRecord("QVTestScalars")}),
       "not a number"},
      {"real beyond 64 bits", archiveOf({null, object({{"value", 1e19}}, 2), classRecord("QVTestScalars")}),
       "64-bit"},
      {"NaN as an integer",
       archiveOf({null, object({{"value", std::nan("")}}, 2), classRecord("QVTestScalars")}), "64-bit"},
      {"integer beyond 32 bits",
       archiveOf({null, object({{"value", std::int64_t(1) << 40}}, 2), classRecord("QVTestScalars")}),
       "32-bit"},
      {"reference to data as a scalar",
       archiveOf({null, object({{"value", ref(3)}}, 2), classRecord("QVTestScalars"), Data{1}}),
       "not a number"},
  };
  // Both entry points are checked: the throwing one must name the cause, and the top-level one
  // must return nil and fill in the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      KeyedUnarchiver::unarchiveObjectWithData(c.bytes, testRegistry());
      ADD_FAILURE() << "decoded without error";
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    Error error;
    EXPECT_TRUE(KeyedUnarchiver::unarchiveTopLevelObjectWithData(c.bytes, &error, testRegistry()).isNil());
    // Every case gives the same error code; only the message tells them apart.
    EXPECT_EQ(error.code, 4864);
  }
}

// A caller's limit on what decoding builds bounds the property list read and the values decoded from
// it; an archive within it decodes as it would without it.
TEST(KeyedArchive, ACallersLimitBoundsWhatTheArchiveBuilds) {
  // Each text is about 108 bytes, so the thousand need some 108 KB: well within 1 MiB, yet far
  // past 4096.
  ArchiveObject::Array texts;
  for (int i = 0; i < 1000; ++i) texts.emplace_back("text " + std::to_string(i) + std::string(100, '.'));
  const Data bytes = KeyedArchiver::archivedDataWithRootObject(ArchiveObject(texts));
  EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry(), 1 << 20), ArchiveObject(texts));
  // Even a limit equal to the archive's own size is refused, since the bound covers what decoding
  // builds, the property list read and the values decoded, not just the input bytes.
  for (std::uint64_t limit : {std::uint64_t(4096), std::uint64_t(bytes.size())}) {
    SCOPED_TRACE(limit);
    Error error;
    EXPECT_TRUE(
        KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes, &error, testRegistry(), limit).isNil());
    // The message names the limit it was given, which confirms that the caller's limit, not some
    // other, was applied.
    EXPECT_NE(error.description.find("expand beyond " + std::to_string(limit) + " bytes"), std::string::npos)
        << error.description;
  }
}

// Numbers of each property-list kind must convert to bool, 64-bit integer and double as the number
// conversions do; the real -2.75 truncates to -2 and is true.
TEST(KeyedArchive, ScalarsConvertBetweenNumberKinds) {
  struct Case {
    const char* name;
    PropertyList value;
    bool asBool;
    std::int64_t asInt;
    double asDouble;
  } cases[] = {
      {"true", true, true, 1, 1.0},
      {"integer", 7, true, 7, 7.0},
      {"zero", 0, false, 0, 0.0},
      {"real", -2.75, true, -2, -2.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data bytes = archiveOf({"$null", PropertyList::Dictionary{{"value", c.value}, {"$class", ref(2)}},
                            classRecord("QVTestScalars")});
    // Read the scalar as the object's class would, through a registry of one reader.
    ClassRegistry registry;
    struct Seen {
      bool b;
      std::int64_t i;
      double d;
    } seen{};
    // The reader returns nullptr, so the root decodes to nil; what it read is kept in seen for the
    // checks after the call.
    registry.registerClass("QVTestScalars", [&](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> {
      seen = {coder.decodeBoolForKey("value"), coder.decodeInt64ForKey("value"),
              coder.decodeDoubleForKey("value")};
      // Absent keys read as false and zero rather than throwing.
      EXPECT_FALSE(coder.decodeBoolForKey("absent"));
      EXPECT_EQ(coder.decodeInt64ForKey("absent"), 0);
      return nullptr;
    });
    EXPECT_TRUE(KeyedUnarchiver::unarchiveObjectWithData(bytes, registry).isNil());
    EXPECT_EQ(seen.b, c.asBool);
    EXPECT_EQ(seen.i, c.asInt);
    EXPECT_EQ(seen.d, c.asDouble);
  }
}

TEST(KeyedArchive, ADecoderThatCatchesAFaultCanCarryOn) {
  // A decoder that treats a bad value as absent must not leave the archive half-marked: the
  // entry it gave up on reads normally through another reference.
  Data bytes =
      archiveOf({"$null", PropertyList::Dictionary{{"bad", ref(3)}, {"good", ref(3)}, {"$class", ref(2)}},
                 classRecord("QVTestTolerant"),
                 PropertyList::Dictionary{{"NS.objects", PropertyList::Array{ref(4)}}, {"$class", ref(5)}},
                 "x", classRecord("NSArray")});
  ClassRegistry registry;
  ArchiveObject good;
  registry.registerClass("QVTestTolerant", [&](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> {
    // "bad" refers to entry 3, an array, where a string is expected; catching the error must leave
    // that entry decodable when "good" reaches it.
    EXPECT_THROW(coder.decodeStringForKey("bad"), DecodingError);
    good = coder.decodeObjectForKey("good");
    return nullptr;
  });
  KeyedUnarchiver::unarchiveObjectWithData(bytes, registry);
  // "good" yields the array intact, so the failed attempt left entry 3 unmarked.
  EXPECT_EQ(good, ArchiveObject(ArchiveObject::Array{"x"}));
}

// Each prefix, from empty to one byte short, must raise DecodingError rather than return a value.
TEST(KeyedArchive, EveryTruncationOfAnArchiveFailsCleanly) {
  auto group = std::make_shared<TestGroup>();
  group->name = "N";
  group->modules = {std::make_shared<TestItem>()};
  Data bytes = KeyedArchiver::archivedDataWithRootObject(group);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    Data prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(KeyedUnarchiver::unarchiveObjectWithData(prefix, testRegistry()), DecodingError) << size;
  }
}

namespace {

// Random archive values in which a few long texts and data are referenced from thousands of places,
// within arrays, dictionaries and objects of our classes that keep them shared.
class SharingArchiveValues {
 public:
  // Four texts of 20 to 60,000 random capital letters, each with data made from its last two
  // thirds, are made once and reused, so the values drawn later share them.
  explicit SharingArchiveValues(std::uint32_t seed) : random_(seed) {
    for (std::size_t length : {20, 1000, 20000, 60000}) {
      std::string text(length, ' ');
      for (auto& c : text) c = static_cast<char>('A' + pick(26));
      texts_.push_back(text);
      data_.push_back(dataFromString(text.substr(length / 3)));
    }
  }

  // Below depth 3 any of six kinds may be drawn; from depth 3 only leaves (cases 2 to 5), so
  // recursion stops by depth 4.
  ArchiveObject value(std::size_t depth = 0) {
    switch (depth >= 3 ? 2 + pick(4) : pick(6)) {
      case 0: {
        ArchiveObject::Array array;
        // The root may hold up to 2,999 members and deeper containers up to 9, so some archives
        // refer to the same texts thousands of times.
        for (std::size_t i = 0, n = pick(depth == 0 ? 3000 : 10); i < n; ++i)
          array.push_back(value(depth + 1));
        return ArchiveObject(std::move(array));
      }
      case 1: {
        ArchiveObject::Dictionary dictionary;
        for (std::size_t i = 0, n = pick(depth == 0 ? 3000 : 10); i < n; ++i)
          dictionary.insert_or_assign(pick(2) ? texts_[0] + std::to_string(i) : "k" + std::to_string(i),
                                      value(depth + 1));
        return ArchiveObject(std::move(dictionary));
      }
      case 2:
      // Two of the six cases pick a text, drawing texts more often than data.
      case 3:
        return ArchiveObject(texts_[pick(texts_.size())]);
      case 4:
        return ArchiveObject(data_[pick(data_.size())]);
      default: {
        auto item = std::make_shared<TestSharingItem>();
        // Each item gets its own shared pointer to a copy of a pool text; the archiver still
        // stores equal texts once.
        item->text = std::make_shared<const std::string>(texts_[pick(texts_.size())]);
        item->runs = static_cast<std::int64_t>(pick(100));
        items_.push_back(item);
        return ArchiveObject(item);
      }
    }
  }

  // What the archive's objects of our classes held, in the order they were made.
  const std::vector<std::shared_ptr<TestSharingItem>>& items() const { return items_; }

 private:
  // An empty range gives 0 instead of building a distribution over 0 to n - 1 with n zero.
  std::size_t pick(std::size_t n) {
    return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(random_) : 0;
  }

  std::mt19937 random_;
  std::vector<std::string> texts_;
  std::vector<Data> data_;
  std::vector<std::shared_ptr<TestSharingItem>> items_;
};

// Values equal, objects of our classes by their fields (they are new objects once decoded).
void expectSameValue(const ArchiveObject& read, const ArchiveObject& written) {
  // Kinds must match before shapes are compared; decoded objects are new instances, so items are
  // compared by text and runs.
  ASSERT_EQ(read.kind(), written.kind());
  if (auto item = written.asObjectOfClass<TestSharingItem>()) {
    auto back = read.asObjectOfClass<TestSharingItem>();
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back->text == *item->text);
    EXPECT_EQ(back->runs, item->runs);
  } else if (const auto* array = written.asArray()) {
    ASSERT_EQ(read.asArray()->size(), array->size());
    for (std::size_t i = 0; i < array->size(); ++i) expectSameValue((*read.asArray())[i], (*array)[i]);
  } else if (const auto* dictionary = written.asDictionary()) {
    ASSERT_EQ(read.asDictionary()->size(), dictionary->size());
    for (const auto& [key, value] : *dictionary) {
      auto it = read.asDictionary()->find(key);
      ASSERT_NE(it, read.asDictionary()->end());
      expectSameValue(it->second, value);
    }
  } else {
    // Leaves such as texts, data and numbers compare by value.
    EXPECT_TRUE(read == written);
  }
}

}  // namespace

// The archiver stores an equal text or data once, however many places hold it; the unarchiver shares
// it with every value it decodes it into, so where its decoders keep it shared it counts once against
// the bound: such archives read back whole, in memory near their own size.
TEST(KeyedArchive, ArchivesSharingTextsAndDataInManyPlacesReadBackWhole) {
  // Twelve seeds give different mixes of sharing; a DecodingError becomes a failure that also
  // reports the archive's size.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    SharingArchiveValues values(seed);
    const ArchiveObject value = values.value();
    const Data bytes = KeyedArchiver::archivedDataWithRootObject(value);
    try {
      expectSameValue(KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry()), value);
    } catch (const DecodingError& e) {
      ADD_FAILURE() << e.what() << " (" << bytes.size() << " bytes)";
    }
  }
  // One 60,000-byte text and 20,000 bytes of data in 5,000 objects and 5,000 arrays: some 440 KB of
  // archive that decoded copy by copy would take 700 MB.
  const std::string text(60000, 'x');
  const Data data(20000, 0x5A);
  ArchiveObject::Array all;
  const auto sharedText = std::make_shared<const std::string>(text);
  for (int i = 0; i < 5000; ++i) {
    auto item = std::make_shared<TestSharingItem>();
    // All 5,000 items share one text pointer, and each array repeats the same text and data, so
    // the archive stores each once.
    item->text = sharedText;
    all.emplace_back(item);
    all.emplace_back(ArchiveObject::Array{text, data});
  }
  const Data bytes = KeyedArchiver::archivedDataWithRootObject(ArchiveObject(all));
  // Under 500,000 bytes shows the text and data were written once, not at each of their 10,000
  // places.
  EXPECT_LT(bytes.size(), std::size_t(500000));
  ArchiveObject back = KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry());
  ASSERT_EQ(back.asArray()->size(), all.size());
  for (std::size_t i = 0; i < all.size(); i += 2) {
    ASSERT_EQ(*(*back.asArray())[i].asObjectOfClass<TestSharingItem>()->text, text);
    ASSERT_EQ((*back.asArray())[i + 1], all[i + 1]);
  }
  // The decoded values and objects share the one text.
  EXPECT_EQ((*(*back.asArray())[1].asArray())[0].asString(), (*(*back.asArray())[3].asArray())[0].asString());
  // The item's text is that same string object, so the decoder that keeps it shared and the plain
  // values use one copy.
  EXPECT_EQ((*back.asArray())[0].asObjectOfClass<TestSharingItem>()->text.get(),
            (*(*back.asArray())[1].asArray())[0].asString());
}

// A refusal of the bound is told apart from a value of another kind (which a tolerant reader may take
// for an absent one): it is a DecodingLimitError. A text the archive refers to from many places costs
// once where the decoder keeps it shared, and at every copy where a decoder copies it (decodeStringForKey,
// copiedText, copiedJson): a copy at each of a thousand places is refused, however the copies are taken.
TEST(KeyedArchive, TheBoundsRefusalIsADecodingLimitError) {
  PropertyList null("$null");
  PropertyList::Array manyReferences(131072, ref(3));
  // The eight-fold expansion of the malformed cases again: here the refusal must come out as the
  // DecodingLimitError subtype.
  PropertyList::Array shared{
      null,
      PropertyList::Dictionary{{"NS.objects", PropertyList::Array(8, ref(2))}, {"$class", ref(4)}},
      PropertyList::Dictionary{{"NS.objects", manyReferences}, {"$class", ref(4)}},
      PropertyList::Dictionary{
          {"NS.keys", PropertyList::Array{}}, {"NS.objects", PropertyList::Array{}}, {"$class", ref(5)}},
      classRecord("NSArray"),
      classRecord("NSDictionary")};
  EXPECT_THROW(KeyedUnarchiver::unarchiveObjectWithData(archiveOf(shared), testRegistry()),
               DecodingLimitError);

  // A thousand references to one text of 100,000 bytes: 100 MB once copied at each.
  const std::string text(100000, 't');
  const Data texts =
      KeyedArchiver::archivedDataWithRootObject(ArchiveObject(ArchiveObject::Array(1000, text)));
  ArchiveObject::Array items;
  for (int i = 0; i < 1000; ++i) {
    auto item = std::make_shared<TestItem>();
    item->uid = text;
    items.emplace_back(item);
  }
  // Each item's uid is the same text, but TestItem's decoder copies it with decodeStringForKey, so
  // reading this archive pays for every copy.
  const Data objects = KeyedArchiver::archivedDataWithRootObject(ArchiveObject(items));
  // As plain values the thousand texts decode shared, so this read stays within the bound and
  // yields one string object.
  const ArchiveObject read = KeyedUnarchiver::unarchiveObjectWithData(texts, testRegistry());
  ASSERT_EQ(read.asArray()->size(), 1000u);
  EXPECT_EQ(read.asArray()->front().asString(), read.asArray()->back().asString()) << "not shared";

  struct Copying {
    const char* name;
    std::function<void()> read;
  };
  const Copying copying[] = {
      {"a decoder copying with decodeStringForKey",
       [&] { KeyedUnarchiver::unarchiveObjectWithData(objects, testRegistry()); }},
      {"copiedText of every element",
       [&] {
         // An unarchiver object, not the static call, decodes the shared root and then copies each
         // element through the same unarchiver, so the copies are charged to its bound.
         KeyedUnarchiver unarchiver(texts, testRegistry());
         const ArchiveObject root = unarchiver.decodeObjectForKey("root");
         for (const auto& item : *root.asArray()) (void)unarchiver.copiedText(*item.asString());
       }},
      {"copiedJson of every element",
       [&] {
         KeyedUnarchiver unarchiver(texts, testRegistry());
         const ArchiveObject root = unarchiver.decodeObjectForKey("root");
         for (const auto& item : *root.asArray()) (void)unarchiver.copiedJson(item);
       }},
  };
  for (const auto& c : copying) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "copied past the bound";
    } catch (const DecodingLimitError& e) {
      // Only DecodingLimitError is caught, so any other error escapes this block and fails the
      // test.
      EXPECT_NE(std::string(e.what()).find("expand beyond"), std::string::npos) << e.what();
    }
  }
}

// The decoder holds what it counts: at its peak a read takes no more than the unarchiver counts for it
// (the property list, its tables, the values decoded), which the archiver tells, measured in a process of
// its own. 140,000 references to one number: a list of 140 KB whose array is 8 MB once read and again
// once decoded.
TEST(KeyedArchive, TheDecoderHoldsNoMoreThanItCounts) {
  // An archiver object rather than the static call gives access to builtBytes, its count of what
  // the reader will build.
  KeyedArchiver archiver;
  archiver.encodeObject(ArchiveObject(ArchiveObject::Array(140000, 7)), "root");
  const Data bytes = archiver.encodedData();
  const std::uint64_t counted = archiver.builtBytes(KeyedArchiver::ReaderCopies::nothing);
  // The count must exceed 14 MiB for the peak check below to mean anything.
  ASSERT_GT(counted, std::uint64_t(14) << 20);
  // The read runs with 512 MiB passed as the child's limit, and its answer is the decoded size as
  // text so it can be compared here.
  const auto peak = qvtesting::peakMemoryInChild(
      [&] {
        return std::to_string(
            KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry()).asArray()->size());
      },
      std::uint64_t(512) << 20);
  ASSERT_TRUE(peak.finished) << peak.answer;
  EXPECT_EQ(peak.answer, "140000");
  // Beside what it counts, only the allocator's own overhead.
  EXPECT_LE(peak.growth, counted + (std::uint64_t(2) << 20)) << "counted " << counted;
}

namespace {

// The smallest limit with which the unarchiver reads the archive whole.
std::uint64_t smallestReadingLimit(const Data& bytes) {
  // Binary search between a refused bound and a readable one, taking 0 as refused and 2^40 as
  // readable, and keeping that pair true until the two are adjacent.
  std::uint64_t refused = 0, read = std::uint64_t(1) << 40;
  while (read - refused > 1) {
    const std::uint64_t limit = refused + (read - refused) / 2;
    Error error;
    // A nil result means the limit was refused; the values searched here are arrays and
    // dictionaries, which are not nil.
    if (KeyedUnarchiver::unarchiveTopLevelObjectWithData(bytes, &error, testRegistry(), limit).isNil()) {
      refused = limit;
    } else {
      read = limit;
    }
  }
  // The smallest readable limit: if 5,000 reads and 4,999 is refused, the loop ends with refused
  // at 4,999 and returns 5,000.
  return read;
}

// Whether the archiver writes the value for a reader with the limit, whose decoders copy `copies`; the
// bytes when it does.
std::optional<Data> archivedWithin(
    const ArchiveObject& value, std::uint64_t limit, std::string* why = nullptr,
    KeyedArchiver::ReaderCopies copies = KeyedArchiver::ReaderCopies::nothing) {
  try {
    // Given the limit and what the reader's decoders copy, the archiver works out what its reader
    // would build and refuses by throwing.
    return KeyedArchiver::archivedDataWithRootObject(value, limit, copies);
  } catch (const std::runtime_error& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

}  // namespace

// The archiver refuses, for a reader with a limit, what that reader would refuse and nothing it reads:
// at the smallest limit the reader reads an archive with, the archiver writes it and it reads back
// whole; one byte below, the archiver refuses it, as the reader refuses the same bytes. Told what the
// reader's decoders copy (the test groups and items copy every text), it counts their copies too.
TEST(KeyedArchive, TheArchiverRefusesWhatItsReaderWithTheSameLimitRefuses) {
  const std::string longText(1000, 't');
  const std::string longKey(2000, 'k');
  auto shared = std::make_shared<TestItem>();
  // A 300-byte item put into each of the 20 groups, so one object of ours is shared across the
  // value.
  shared->uid = std::string(300, 'u');
  using Copies = KeyedArchiver::ReaderCopies;
  struct Case {
    const char* name;
    std::function<ArchiveObject()> make;
    Copies copies = Copies::nothing;
  };
  // The cases cover shared texts, data and keys, nested arrays, shared objects, nothing shared and
  // decoders that charge models; those whose decoders copy texts pass Copies::texts.
  const Case cases[] = {
      {"one text at many places", [&] { return ArchiveObject(ArchiveObject::Array(200, longText)); }},
      {"data at many places", [&] { return ArchiveObject(ArchiveObject::Array(50, Data(500, 7))); }},
      {"one long key in many dictionaries",
       [&] {
         return ArchiveObject(
             ArchiveObject::Array(100, ArchiveObject(ArchiveObject::Dictionary{{longKey, 1}})));
       }},
      {"arrays within arrays",
       [&] {
         ArchiveObject::Array inner;
         for (int i = 0; i < 20; ++i) inner.emplace_back(i);
         return ArchiveObject(ArchiveObject::Array(50, ArchiveObject(inner)));
       }},
      {"groups sharing objects of ours",
       [&] {
         ArchiveObject::Array groups;
         for (int g = 0; g < 20; ++g) {
           auto group = std::make_shared<TestGroup>();
           group->name = "group " + std::to_string(g) + std::string(100, 'n');
           group->color = Color{0.1, 0.2, 0.3, 1};
           for (int i = 0; i < 10; ++i) {
             auto item = std::make_shared<TestItem>();
             item->uid = std::to_string(g) + "." + std::to_string(i) + longText;
             group->modules.push_back(item);
           }
           group->modules.push_back(shared);
           groups.emplace_back(group);
         }
         return ArchiveObject(groups);
       },
       Copies::texts},
      {"a value with nothing shared",
       [&] {
         return ArchiveObject(
             ArchiveObject::Dictionary{{"text", longText},
                                       {"data", Data(300, 1)},
                                       {"list", ArchiveObject::Array{1, 2.5, true, Null{}}}});
       }},
      {"objects whose decoders make models of their own",
       [&] {
         ArchiveObject::Array models;
         for (int i = 0; i < 100; ++i) {
           auto model = std::make_shared<TestModel>();
           model->name = "model " + std::to_string(i) + longText;
           model->modelBytes = 1000 + i;
           models.emplace_back(model);
         }
         return ArchiveObject(models);
       },
       Copies::texts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchiveObject value = c.make();
    const Data bytes = KeyedArchiver::archivedDataWithRootObject(value);
    const std::uint64_t limit = smallestReadingLimit(bytes);
    // Guards that the found limit is small enough to be the limit actually under test.
    ASSERT_LT(limit, std::uint64_t(1) << 20) << "the case does not test the caller's limit";

    const auto written = archivedWithin(value, limit, nullptr, c.copies);
    ASSERT_TRUE(written) << "refused at the limit its reader reads it with";
    // A limit must not change the output: bytes written with one equal those written without.
    EXPECT_EQ(*written, bytes);
    const ArchiveObject back = KeyedUnarchiver::unarchiveObjectWithData(*written, testRegistry(), limit);
    // Archiving again what was read must give the same bytes, showing nothing was dropped at the
    // limit.
    EXPECT_EQ(KeyedArchiver::archivedDataWithRootObject(back), bytes) << "not read back whole";

    std::string why;
    // One byte below, archiver and reader must both refuse, which pins the archiver's count to the
    // reader's exactly.
    EXPECT_FALSE(archivedWithin(value, limit - 1, &why, c.copies)) << "written past the limit of its reader";
    EXPECT_NE(why.find("its reader would refuse it"), std::string::npos) << why;
    EXPECT_THROW(KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry(), limit - 1), DecodingError);
  }
}

// What decoders make of their own is counted once whatever their reader copies: it is no value they
// could copy.
TEST(KeyedArchive, WhatDecodersMakeOfTheirOwnCountsOnceForEveryReader) {
  auto model = std::make_shared<TestModel>();
  // A model of 1 MiB dwarfs the empty name and the fields, so builtBytes is mostly the charged
  // model.
  model->modelBytes = std::int64_t(1) << 20;
  KeyedArchiver archiver;
  archiver.encodeObject(ArchiveObject(ArchiveObject::Array{ArchiveObject(model)}), "root");
  archiver.encodedData();
  using Copies = KeyedArchiver::ReaderCopies;
  const std::uint64_t nothing = archiver.builtBytes(Copies::nothing);
  EXPECT_GT(nothing, std::uint64_t(1) << 20);
  // Copying texts or JSON adds under 1 KiB here, so the model's bytes were not counted a second
  // time.
  EXPECT_LT(archiver.builtBytes(Copies::texts), nothing + (std::uint64_t(1) << 10));
  EXPECT_LT(archiver.builtBytes(Copies::json), nothing + (std::uint64_t(1) << 10));
}

namespace {

// The archive that KeyedArchiver writes for `count` dictionaries each holding `key` with the value 1,
// put together by hand so that it exists where the archiver refuses to write it.
Data dictionariesSharingAKey(std::size_t count, const std::string& key) {
  // Layout: 0 null, 1 the root array, 2 the first dictionary, 3 the key, 4 the value 1, 5 the
  // dictionary class, 6 to count+4 the other dictionaries, count+5 the array class.
  const std::uint64_t dictionaryClass = 5, arrayClass = count + 5;
  auto dictionary = [&] {
    return PropertyList(PropertyList::Dictionary{{"NS.keys", PropertyList::Array{ref(3)}},
                                                 {"NS.objects", PropertyList::Array{ref(4)}},
                                                 {"$class", ref(dictionaryClass)}});
  };
  PropertyList::Array refs;
  // The first dictionary is at 2, ahead of its key and value; the rest follow the dictionary class
  // record.
  for (std::size_t i = 0; i < count; ++i) refs.emplace_back(ref(i == 0 ? 2 : i + 5));
  PropertyList::Array objects{
      "$null",
      PropertyList::Dictionary{{"NS.objects", std::move(refs)}, {"$class", ref(arrayClass)}},
      dictionary(),
      key,
      1,
      classRecord("NSDictionary")};
  for (std::size_t i = 1; i < count; ++i) objects.push_back(dictionary());
  objects.push_back(classRecord("NSArray"));
  return archiveOf(std::move(objects));
}

}  // namespace

// A long key stored once and held by many dictionaries is copied into each by the reader, past the
// multiple of the archive's size it reads within: the archiver, with no limit of the caller's, writes
// the largest such archive its reader reads and refuses the next.
TEST(KeyedArchive, TheArchiverRefusesOneLongKeyInMoreDictionariesThanItsReaderBuilds) {
  // With a 4,000-byte key, each extra dictionary costs the reader another copy of the key, while
  // the archive grows only by a few references.
  const std::string key(4000, 'k');
  auto value = [&](std::size_t count) {
    return ArchiveObject(ArchiveObject::Array(count, ArchiveObject(ArchiveObject::Dictionary{{key, 1}})));
  };
  // Binary search for the largest count the archiver writes with no limit of the caller's,
  // starting from 1 known written and 4,096 known refused.
  std::size_t written = 1, refused = 4096;
  ASSERT_TRUE(archivedWithin(value(written), std::numeric_limits<std::uint64_t>::max()));
  ASSERT_FALSE(archivedWithin(value(refused), std::numeric_limits<std::uint64_t>::max()));
  while (refused - written > 1) {
    const std::size_t count = written + (refused - written) / 2;
    (archivedWithin(value(count), std::numeric_limits<std::uint64_t>::max()) ? written : refused) = count;
  }
  SCOPED_TRACE(written);
  const Data bytes = KeyedArchiver::archivedDataWithRootObject(value(written));
  // Matching the archiver's bytes shows the hand-made layout is exact, so the hand-made archive at
  // the refused count is the one the archiver declined to write.
  ASSERT_EQ(dictionariesSharingAKey(written, key), bytes) << "the hand-made archive is not the archiver's";
  // The largest written count reads back equal, so the archiver refused nothing its reader reads.
  EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(bytes, testRegistry()), value(written));

  std::string why;
  EXPECT_FALSE(archivedWithin(value(refused), std::numeric_limits<std::uint64_t>::max(), &why));
  EXPECT_NE(why.find("expand beyond"), std::string::npos) << why;
  // The reader refuses the next count with the limit error, so archiver and reader draw the line
  // at the same count.
  EXPECT_THROW(
      KeyedUnarchiver::unarchiveObjectWithData(dictionariesSharingAKey(refused, key), testRegistry()),
      DecodingLimitError);
}
